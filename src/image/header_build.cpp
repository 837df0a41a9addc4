// The header build and finalisation of an image: the build driver,
// BuildISOHeader, CloseAll, and the planning behind ISO_PlanImage.
#include "image/header_build.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "diag/boundary.h"
#include "diag/log.h"
#include "image/iso_file_state.h"
#include "platform/file.h"
#include "platform/memory.h"
#include "platform/text.h"
#include "tree/listing.h"
#include "tree/numbering.h"
#include "tree/scanner.h"
#include "udf/files/directory_structures.h"

namespace orlevant {
namespace {

// The tail region is made for at most this many bytes, the header region's
// default size; a larger one (only ever behind directory structures that did
// not fit the header region) stands in the image as that many zero bytes.
constexpr int64_t kTailBufferBytes = int64_t{kDefaultHeaderSectors} * kSectorSize;

static_assert(udf::kMaxStoredFileBytes == ORLEVANT_MAX_FILE_SIZE);
static_assert(kMaxEntryNodes == ORLEVANT_MAX_ENTRIES && kMaxDirectoryNodes == ORLEVANT_MAX_DIRECTORIES);

}  // namespace

bool planImage(BuildContext& context, const BuildRequest& request) {
  context.fixedRecordingTime = request.recordingTime;
  context.headerSectors = request.headerSectors;
  context.dataEndSector = request.dataEndSector;
  context.volumeLabel = platform::utf8ToUtf16(request.volumeLabel);
  context.volumeSetIdentifier = request.volumeSetIdentifier;
  context.itemTimes = request.itemTimes;
  context.sharedFiles = request.sharedFiles;
  resetBuildContext(context);
  if (!scanStoredFiles(context, request.rootPath, *request.items)) return false;
  planLayout(context);
  return !context.failed();
}

int32_t lookupStoredFileSector(const BuildContext& context, const EntryNode& entry) {
  if (entry.item == nullptr) return -1;
  return static_cast<int32_t>(entry.item->startSector - context.plan.headerContentSectors);
}

ImageBuild buildImage(BuildContext& context, const BuildRequest& request, FileItemList* defaultList) {
  // What the steps below allocate and do not name more closely.
  AllocationScope buildScope("the structures of the image");
  ImageBuild build;
  if (defaultList != nullptr) setDefaultFileList(defaultList);
  if (!planImage(context, request)) return build;

  // Every file entry takes its data from the item the scanner found for it.
  // An entry without one would point into the directory structures.
  for (int i = 0; i < context.entryNodeCount; ++i) {
    const EntryNode& entry = *context.entryNodes[i];
    if (entry.isDirectory() || entry.item != nullptr) continue;
    failBuild(context, "no stored data for " + platform::utf16ToUtf8(entry.storedName) +
                           "; store the file again before building");
    return build;
  }

  {
    AllocationScope scope("the header region's buffer");
    if (writeHeaderRegion(context) == 0) return build;  // a planning fault
  }
  // The plan took each file's data sector from its item; a shared file
  // stores no data of its own.
  for (int i = 0; i < context.entryNodeCount; ++i) {
    const EntryNode& entry = *context.entryNodes[i];
    if (entry.isDirectory() || !entry.pieces.empty()) continue;
    if (standardOutputEnabled()) {
      std::printf("Get position: %s = %d \n", entry.item->name.c_str(), lookupStoredFileSector(context, entry));
    }
  }

  // The directory structures, when the header region has room for them;
  // else the header region stays zero and the tail is written without them.
  const LayoutPlan& plan = context.plan;
  if (std::string refusal = headerRegionRefusal(plan); !refusal.empty()) {
    failBuild(context, std::move(refusal));
  } else {
    const std::size_t directoryBytes = std::size_t{plan.directoryBlockCount} * kSectorSize;
    context.directoryStructureBuffer = platform::allocateCleared(directoryBytes);
    if (!context.directoryStructureBuffer) {
      failBuild(context, "out of memory for " + std::to_string(directoryBytes) + " bytes of directory structures");
    } else {
      AllocationScope scope("the records of the unique-ID mapping");
      if (buildDirectoryStructures(context, udf::Bytes(context.directoryStructureBuffer.get(), directoryBytes)) == 0) {
        return build;  // a planning fault
      }
      build.header.emplace_back(context.headerRegionBuffer.get(), static_cast<std::size_t>(context.outputLength));
      build.header.emplace_back(context.directoryStructureBuffer.get(), directoryBytes);
    }
  }
  logMessage(kLogProgress, "ISO_NumberOfDirStruct=%d", static_cast<int>(plan.directoryBlockCount));

  {
    AllocationScope scope("the tail region's buffer");
    if (buildTailRegion(context) == 0) return build;  // a planning fault
  }
  AllocationScope piecesScope("the list of pieces to write");
  // The zero sectors up to the tail (it starts on a 32-sector boundary) go
  // out in one write with it.
  const std::size_t padding = std::size_t{plan.tailStartSector - plan.dataEndSector} * kSectorSize;
  if (padding > 0) build.tail.push_back(zeroSectors().first(padding));
  if (context.outputLength <= kTailBufferBytes) {
    for (Piece piece : tailRegionPieces(context)) build.tail.push_back(piece);
  } else {
    failBuild(context, "the tail region of " + std::to_string(context.outputLength / kSectorSize) +
                           " sectors does not fit its buffer");
    build.zeroTailBytes = kTailBufferBytes;
  }
  logMessage(kLogProgress, "ISO_NumberOfDirStruct =%d", static_cast<int>(plan.directoryBlockCount));
  build.writeNothing = false;
  if (!context.failed()) build.result = static_cast<int>(std::size_t{plan.headerContentSectors} * kSectorSize);
  return build;
}

}  // namespace orlevant

using orlevant::CIsoFileState;
using orlevant::kLogError;
using orlevant::kSectorSize;
using orlevant::logMessage;

int CIsoFile::BuildISOHeader() {
  return CIsoFileState::call(*this, "CIsoFile::BuildISOHeader", 0, [&] {
    CIsoFileState& state = CIsoFileState::of(*this);
    if (state.structuresWritten) return state.buildResult;
    if (!state.created || !imageHandle.isOpen()) {
      logMessage(kLogError, "no image to build: Create the image file first");
      return 0;
    }
    if (openItem != nullptr) {
      logMessage(kLogError, "stored file %s is still open; Close it before building the image", openItem->name.c_str());
      return 0;
    }
    if (state.ioError != 0) {
      logMessage(kLogError, "the image %s is incomplete: %s", imagePath.c_str(), state.ioErrorPhrase().c_str());
      return 0;
    }

    // Behind the last sector of a placed file even where the host left that
    // sector unwritten (it reads as zero).
    const int64_t dataEnd = std::max(GetIsoLength(), state.dataEnd) / kSectorSize * kSectorSize;
    std::unique_ptr<orlevant::BuildContext> context;
    {
      orlevant::AllocationScope scope("the build context");
      context = orlevant::createBuildContext();
    }
    const orlevant::BuildRequest request{rootPath,
                                         volumeLabel,
                                         &items,
                                         state.fixedRecordingTime,
                                         state.headerSectors,
                                         static_cast<uint32_t>(dataEnd / kSectorSize),
                                         state.volumeSetIdentifier,
                                         &state.itemTimes,
                                         &state.sharedFiles};
    orlevant::ImageBuild build = orlevant::buildImage(*context, request, &items);
    // Refused before anything was made (the host may mend the cause and build
    // again), or a planning fault: the image is as it was.
    if (build.writeNothing) return 0;

    // From here nothing needs memory until the writes are done.
    namespace platform = orlevant::platform;
    auto writeAt = [&](int64_t offset, const orlevant::Pieces& pieces, const char* what) {
      int systemError = 0;
      if (platform::writePiecesAt(imageHandle, pieces, offset, &systemError)) return true;
      CIsoFileState::noteIoError(*this, systemError, [&] {
        std::size_t count = 0;
        for (orlevant::Piece piece : pieces) count += piece.size();
        return std::string("writing ") + std::to_string(count) + " bytes of " + what + " at offset " +
               std::to_string(offset) + " of " + imagePath;
      });
      return false;
    };
    const bool padded = int64_t{context->plan.tailStartSector} * kSectorSize > dataEnd;
    bool written = writeAt(0, build.header, "the header region") &&
                   writeAt(dataEnd, build.tail, padded ? "the zero sectors and the tail region" : "the tail region");
    if (written && build.zeroTailBytes > 0) {
      const int64_t tailOffset = int64_t{context->plan.tailStartSector} * kSectorSize;
      int systemError = 0;
      if (!platform::extendFile(imageHandle, tailOffset + build.zeroTailBytes, &systemError)) {
        CIsoFileState::noteIoError(*this, systemError, [&] {
          return "extending " + imagePath + " with " + std::to_string(build.zeroTailBytes) + " zero bytes at offset " +
                 std::to_string(tailOffset);
        });
        written = false;
      }
    }
    state.structuresWritten = true;
    state.buildResult = written ? build.result : 0;
    if (!written) {
      logMessage(kLogError, "the image %s is incomplete: %s", imagePath.c_str(), state.ioErrorPhrase().c_str());
    }
    return state.buildResult;
  });
}

int CIsoFile::CloseAll() {
  return CIsoFileState::call(*this, "CIsoFile::CloseAll", 0, [&] {
    int result = BuildISOHeader();
    if (imageHandle.isOpen()) {
      orlevant::platform::closeFile(imageHandle);
      imageHandle = orlevant::FileHandle();
    }
    return result;
  });
}

namespace orlevant {

int planItems(const char* rootPath, const ISO_PLAN_ITEM* planned, uint32_t count, ISO_PLAN* plan) {
  if (rootPath == nullptr || plan == nullptr || (count > 0 && planned == nullptr)) return 0;
  AllocationScope scope("the records of the planned names");
  // The items a host would make by adding these one after another: each new
  // stored file appended at the image's end on a sector boundary, a shared
  // file's item holding no data.
  std::vector<FILE_ITEM> storage(count);
  FileItemList items;
  items.reserve(count);
  SharedFiles shared;
  std::unordered_set<std::string> seen;
  const uint32_t headerSectors = kDefaultHeaderSectors;
  uint64_t nextSector = headerSectors;
  uint64_t dataBytes = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const ISO_PLAN_ITEM& from = planned[i];
    if (from.name == nullptr || (from.pieces == nullptr && from.pieceCount > 0)) {
      logMessage(kLogError, "planned item %u has no name, or a piece count without pieces", i + 1);
      return 0;
    }
    std::string_view name = from.name;
    if (!seen.insert(platform::asciiLowerCopy(name)).second) continue;
    FILE_ITEM& item = storage[i];
    const bool marker = isMarkerName(name);
    item.New(std::string(name), static_cast<uint32_t>(nextSector));
    item.dataOffset = static_cast<int64_t>(nextSector * kSectorSize);
    item.writeOpen = 0;
    if (from.pieces != nullptr && !marker) {
      std::vector<DeclaredPiece>& pieces = shared[&item];
      uint64_t length = 0;
      for (uint32_t k = 0; k < from.pieceCount; ++k) {
        const ISO_PIECE& piece = from.pieces[k];
        pieces.push_back({piece.source != nullptr ? piece.source : "", piece.offset, piece.length});
        if (__builtin_add_overflow(length, piece.length, &length)) length = INT64_MAX;
      }
      item.startSector = 0;
      item.dataOffset = -1;
      item.length = static_cast<int64_t>(std::min<uint64_t>(length, INT64_MAX));
    } else if (!marker) {
      item.length = static_cast<int64_t>(from.size);
      item.sectorCount = static_cast<uint32_t>((from.size + kSectorSize - 1) / kSectorSize);
      nextSector += (from.size + kSectorSize - 1) / kSectorSize;
      dataBytes += from.size;
    }
    items.push_back(&item);
  }
  if (nextSector > UINT32_MAX - 2 * uint64_t{headerSectors}) {
    logMessage(kLogError, "the image would exceed %u sectors", UINT32_MAX);
    return 0;
  }
  std::unique_ptr<BuildContext> context = createBuildContext();
  const BuildRequest request{rootPath, "", &items, -1, headerSectors, static_cast<uint32_t>(nextSector), {}, nullptr, &shared};
  if (!planImage(*context, request)) return 0;
  if (std::string refusal = headerRegionRefusal(context->plan); !refusal.empty()) {
    failBuild(*context, std::move(refusal));
    return 0;
  }
  plan->totalSectors = context->plan.totalSectors;
  plan->directoryBlockCount = context->plan.directoryBlockCount;
  plan->fileCount = context->plan.fileCount;
  plan->directoryCount = context->plan.directoryCount;
  plan->dataBytes = dataBytes;
  return 1;
}

int planStoredNames(const char* rootPath, const char* const* names, const uint64_t* sizes, uint32_t count,
                    ISO_PLAN* plan) {
  if (rootPath == nullptr || plan == nullptr || (count > 0 && (names == nullptr || sizes == nullptr))) return 0;
  AllocationScope scope("the records of the planned names");
  std::vector<ISO_PLAN_ITEM> planned(count);
  for (uint32_t i = 0; i < count; ++i) planned[i] = ISO_PLAN_ITEM{names[i], sizes[i], nullptr, 0};
  return planItems(rootPath, planned.data(), count, plan);
}

}  // namespace orlevant
