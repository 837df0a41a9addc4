// The one build driver: from the stored files of an image to every
// structure of its file system, made in memory, and the pieces to write
// where. BuildISOHeader and CloseAll write them; ISO_PlanImage runs the
// planning part alone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "image/regions.h"
#include "orlevant/orlevant.h"
#include "tree/build_context.h"

namespace orlevant {

// What a build is made from.
struct BuildRequest {
  std::string_view rootPath;     // without a trailing backslash
  std::string_view volumeLabel;  // UTF-8, as given to Create
  const FileItemList* items = nullptr;
  int64_t recordingTime = -1;  // seconds since 1970, or -1 for the clock
  uint32_t headerSectors = kDefaultHeaderSectors;
  uint32_t dataEndSector = 0;  // the image's length in sectors when the build starts
  std::u16string_view volumeSetIdentifier;     // empty for the default
  const ItemTimesByName* itemTimes = nullptr;  // the host's times, or null
  const SharedFiles* sharedFiles = nullptr;  // the files made of other stored files' data, or null
};

// Resets the context and plans the request's items: the label, the tree
// scan and the plan. Gives false when the build is refused (the reason is in
// context.error, logged at level 8); nothing has been made then. Whether the
// header region has room for the directory structures is for the caller to
// ask (headerRegionRefusal).
bool planImage(BuildContext& context, const BuildRequest& request);

// What one build gives the image.
struct ImageBuild {
  int result = 0;             // the header bytes made, 0 when the build failed
  bool writeNothing = true;   // leave the image as it was: refused before any structure was made, or a planning fault
  Pieces header;              // to write at offset 0: the header content and the directory structures
  Pieces tail;                // to write at dataEndSector: zero sectors up to the tail, then the tail region
  int64_t zeroTailBytes = 0;  // a tail too large for its buffer: zero bytes to stand at the tail instead
};

// The whole build on a context: planImage, then every structure. The
// pieces point into the context, which must outlive them. When
// defaultList is given, the listing's default list becomes it.
ImageBuild buildImage(BuildContext& context, const BuildRequest& request, FileItemList* defaultList);

// ISO_PlanImage: what a build of these stored names and sizes would make.
int planStoredNames(const char* rootPath, const char* const* names, const uint64_t* sizes, uint32_t count,
                    ISO_PLAN* plan);
// ISO_PlanItems: the same for stored files, markers and shared files.
int planItems(const char* rootPath, const ISO_PLAN_ITEM* items, uint32_t count, ISO_PLAN* plan);

// The start sector of an entry's stored data counted from the plan's
// headerContentSectors (what the build prints), or -1 when the entry has
// no stored item.
int32_t lookupStoredFileSector(const BuildContext& context, const EntryNode& entry);

}  // namespace orlevant
