// The header build and finalisation of an image: BuildISOHeader, CloseAll,
// the build driver, and the planning-only extension ISO_PlanImage.
#include "image/header_build.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cassert>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <span>
#include <unordered_set>
#include <vector>

#include "diag/log.h"
#include "image/iso_file_state.h"
#include "platform/file.h"
#include "platform/text.h"
#include "tree/listing.h"
#include "tree/scanner.h"
#include "udf/files/directory_structures.h"
#include "udf/volume/layout_plan.h"
#include "udf/volume/regions.h"

namespace orlevant {
namespace {

#ifdef MADV_POPULATE_WRITE
constexpr int kPopulateWrite = MADV_POPULATE_WRITE;
#else
constexpr int kPopulateWrite = 23;  // Linux 5.14
#endif

// Plans the tree of items: create and reset the context, label, scan, plan.
// Gives false when the build was refused (the reason is in context.error).
bool scanAndPlan(BuildContext& context, std::string_view rootPath, std::string_view volumeLabel,
                 const FileItemList& items, uint32_t imageSectors) {
  setVolumeLabel(context, volumeLabel);
  context.plan.tailStartSector = imageSectors;
  if (!scanStoredFiles(context, rootPath, items)) return false;
  planLayout(context);
  return !context.failed();
}

// A cleared buffer of bytes. Its pages are made present in one call before
// they are cleared: far cheaper than a fault for each page of a large buffer.
std::unique_ptr<uint8_t[]> allocateCleared(std::size_t bytes) {
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[bytes]);
  if (!buffer) return buffer;
  const std::uintptr_t pageSize = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const std::uintptr_t start = (reinterpret_cast<std::uintptr_t>(buffer.get()) + pageSize - 1) & ~(pageSize - 1);
  const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(buffer.get()) + bytes) & ~(pageSize - 1);
  // Kernels without MADV_POPULATE_WRITE refuse it; the pages then come one fault at a time.
  if (end > start) madvise(reinterpret_cast<void*>(start), end - start, kPopulateWrite);
  std::memset(buffer.get(), 0, bytes);
  return buffer;
}

}  // namespace

void setVolumeLabel(BuildContext& context, std::string_view label) {
  std::u16string wide = platform::utf8ToUtf16(label);
  std::size_t kept = wide.size() < 31 ? wide.size() : 31;
  if (kept < wide.size() && kept > 0 && wide[kept - 1] >= 0xD800 && wide[kept - 1] <= 0xDBFF) --kept;
  std::memset(context.volumeLabel, 0, sizeof context.volumeLabel);
  std::memcpy(context.volumeLabel, wide.data(), kept * sizeof(char16_t));
}

int32_t lookupStoredFileSector(const BuildContext& context, const EntryNode& entry) {
  if (entry.item == nullptr) return -1;
  return static_cast<int32_t>(entry.item->startSector - context.plan.headerSectorCount);
}

namespace {

// What one build left in its context for the image.
struct BuildOutcome {
  int result = 0;               // header bytes, 0 when the build failed
  bool wroteNothing = true;     // refused before any structure was made
  uint32_t contentLength = 0;   // header content (headerRegionBuffer), 0 when it does not fit
  uint32_t directoryBytes = 0;  // directory structures behind it, 0 when they do not fit
  bool tailFits = false;        // the tail region fits its capacity
  bool tailCopied = true;       // tailRegionBuffer holds the whole tail (else tailRegionPieces)
};

// Runs the build on a created context and leaves its output there: header
// content, directory structures and the tail region. headerCapacity and
// tailCapacity are the bytes the image has room for; imageSectors comes in as
// the image's length in sectors and goes out as the tail's first sector.
// With copyIntoTail false and directory structures made, the tail is built
// without its copy of them (tailRegionPieces gives it).
BuildOutcome runBuild(BuildContext& context, std::string_view rootPath, std::string_view volumeLabel,
                      const FileItemList& items, int64_t recordingTime, uint32_t headerCapacity, uint32_t tailCapacity,
                      uint32_t& imageSectors, bool copyIntoTail) {
  BuildOutcome outcome;
  context.fixedRecordingTime = recordingTime;
  resetBuildContext(context);
  setDefaultFileList(const_cast<FileItemList*>(&items));

  if (!scanAndPlan(context, rootPath, volumeLabel, items, imageSectors)) return outcome;

  // Every file entry takes its data from the item the scanner found for it.
  // An entry without one would point into the directory structures.
  for (int i = 0; i < context.entryNodeCount; ++i) {
    EntryNode& entry = *context.entryNodes[i];
    if (entry.isDirectory()) continue;
    if (entry.item == nullptr) {
      failBuild(context, "no stored data for " + platform::utf16ToUtf8(entry.storedName) +
                             "; store the file again before building");
      return outcome;
    }
  }

  writeHeaderRegion(context);
  outcome.wroteNothing = false;
  if (static_cast<uint32_t>(context.outputLength) <= headerCapacity) {
    outcome.contentLength = static_cast<uint32_t>(context.outputLength);
  }

  for (int i = 0; i < context.entryNodeCount; ++i) {
    EntryNode& entry = *context.entryNodes[i];
    if (entry.isDirectory()) continue;
    int32_t sector = lookupStoredFileSector(context, entry);
    entry.startSector = static_cast<uint32_t>(sector);
    if (standardOutputEnabled()) std::printf("Get position: %s = %d \n", entry.item->name.c_str(), sector);
  }

  const std::size_t directoryBytes = std::size_t{context.plan.directoryBlockCount} * kSectorSize;
  if (outcome.contentLength + directoryBytes > headerCapacity) {
    failBuild(context, "the directory structures of " + std::to_string(context.plan.directoryBlockCount) +
                           " blocks do not fit the header region of " + std::to_string(kHeaderRegionSectors) +
                           " sectors (at most " + std::to_string(kHeaderRegionSectors - 321) +
                           " blocks); store fewer files and directories, or shorter names");
    outcome.contentLength = 0;
  } else {
    context.directoryStructureBuffer = allocateCleared(directoryBytes);
    if (!context.directoryStructureBuffer) {
      failBuild(context, "out of memory for " + std::to_string(directoryBytes) + " bytes of directory structures");
      outcome.contentLength = 0;
    } else {
      buildDirectoryStructures(context, context.directoryStructureBuffer.get());
      outcome.directoryBytes = static_cast<uint32_t>(directoryBytes);
    }
  }
  logMessage(kLogProgress, "ISO_NumberOfDirStruct=%d", static_cast<int>(context.plan.directoryBlockCount));

  const bool withoutCopy = !copyIntoTail && context.directoryStructureBuffer && !context.failed();
  buildTailRegion(context, !withoutCopy);
  // A build that failed in the tail left the whole tail in its buffer.
  outcome.tailCopied = !withoutCopy || context.failed();
  if (static_cast<uint32_t>(context.outputLength) <= tailCapacity) {
    outcome.tailFits = true;
  } else {
    failBuild(context, "the tail region of " + std::to_string(context.outputLength / kSectorSize) +
                           " sectors does not fit its buffer");
  }
  logMessage(kLogProgress, "ISO_NumberOfDirStruct =%d", static_cast<int>(context.plan.directoryBlockCount));

  imageSectors = context.plan.tailStartSector;
  outcome.result = context.failed() ? 0 : static_cast<int>(outcome.contentLength + outcome.directoryBytes);
  return outcome;
}

}  // namespace

int buildImageStructures(std::string_view rootPath, std::string_view volumeLabel, const FileItemList& items,
                         uint8_t* headerBuffer, uint32_t& headerLength, uint32_t& imageSectors, uint8_t* tailBuffer,
                         uint32_t& tailLength, int64_t recordingTime, std::string* error, bool* wroteNothing) {
  std::unique_ptr<BuildContext> owned = createBuildContext();
  BuildContext& context = *owned;
  BuildOutcome outcome = runBuild(context, rootPath, volumeLabel, items, recordingTime, headerLength, tailLength,
                                  imageSectors, /*copyIntoTail=*/true);
  *wroteNothing = outcome.wroteNothing;
  headerLength = 0;
  if (outcome.contentLength > 0) {
    std::memcpy(headerBuffer, context.headerRegionBuffer.get(), outcome.contentLength);
    if (outcome.directoryBytes > 0) {
      std::memcpy(headerBuffer + outcome.contentLength, context.directoryStructureBuffer.get(), outcome.directoryBytes);
    }
    headerLength = outcome.contentLength + outcome.directoryBytes;
  }
  if (outcome.tailFits) {
    std::memcpy(tailBuffer, context.tailRegionBuffer.get(), static_cast<std::size_t>(context.outputLength));
    tailLength = static_cast<uint32_t>(context.outputLength);
  }
  if (context.failed()) *error = context.error;
  destroyBuildContext(std::move(owned));
  return outcome.result;
}

}  // namespace orlevant

using orlevant::CIsoFileState;
using orlevant::kHeaderRegionBytes;
using orlevant::kLogError;
using orlevant::kSectorSize;
using orlevant::logMessage;

int CIsoFile::BuildISOHeader() {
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
    logMessage(kLogError, "the image %s is incomplete: %s failed: %s", imagePath.c_str(), state.ioErrorContext.c_str(),
               std::strerror(state.ioError));
    return 0;
  }

  const int64_t imageBytes = GetIsoLength();
  const uint32_t imageSectorsAtStart = static_cast<uint32_t>(imageBytes / kSectorSize);
  uint32_t imageSectors = imageSectorsAtStart;
  // The image is written straight from the build's own buffers: the header
  // content with the directory structures behind it, and the tail with the
  // same directory structures as its copy.
  std::unique_ptr<orlevant::BuildContext> owned = orlevant::createBuildContext();
  orlevant::BuildContext& context = *owned;
  orlevant::BuildOutcome outcome = orlevant::runBuild(context, rootPath, volumeLabel, items, state.fixedRecordingTime,
                                                      kHeaderRegionBytes, kHeaderRegionBytes, imageSectors,
                                                      /*copyIntoTail=*/false);
  if (outcome.wroteNothing) {  // refused; the image is as it was and the host may mend and build again
    orlevant::destroyBuildContext(std::move(owned));
    return 0;
  }

  namespace platform = orlevant::platform;
  using Piece = std::span<const uint8_t>;
  auto writeAt = [&](int64_t offset, std::span<const Piece> pieces, const char* what) {
    std::size_t count = 0;
    for (Piece piece : pieces) count += piece.size();
    int systemError = 0;
    if (!platform::writePiecesAt(imageHandle, pieces, offset, &systemError)) {
      CIsoFileState::noteIoError(*this, systemError,
                                 std::string("writing ") + std::to_string(count) + " bytes of " + what +
                                     " at offset " + std::to_string(offset) + " of " + imagePath);
      return false;
    }
    return true;
  };
  std::vector<Piece> header;
  if (outcome.contentLength > 0) header.emplace_back(context.headerRegionBuffer.get(), outcome.contentLength);
  if (outcome.directoryBytes > 0) header.emplace_back(context.directoryStructureBuffer.get(), outcome.directoryBytes);
  bool written = writeAt(0, header, "the header region");

  // The zero sectors up to the tail, which starts on a 32-sector boundary
  // (at most 31 of them), go out in one write with the tail.
  static const uint8_t kZeroSectors[31 * kSectorSize] = {};
  const int64_t dataEnd = int64_t{imageSectorsAtStart} * kSectorSize;
  const int64_t tailOffset = int64_t{imageSectors} * kSectorSize;
  std::vector<Piece> tail;
  if (imageSectors > imageSectorsAtStart) {
    assert(tailOffset - dataEnd <= static_cast<int64_t>(sizeof kZeroSectors));
    tail.emplace_back(kZeroSectors, static_cast<std::size_t>(tailOffset - dataEnd));
  }
  if (!outcome.tailFits) {
    // The tail did not fit its 20,480,000 bytes: they stand there as zeros.
  } else if (outcome.tailCopied) {
    tail.emplace_back(context.tailRegionBuffer.get(), static_cast<std::size_t>(context.outputLength));
  } else {
    for (Piece piece : orlevant::tailRegionPieces(context)) tail.push_back(piece);
  }
  if (written) {
    written = writeAt(dataEnd, tail,
                      imageSectors > imageSectorsAtStart ? "the zero sectors and the tail region" : "the tail region");
  }
  if (written && !outcome.tailFits) {
    int systemError = 0;
    if (!platform::extendFile(imageHandle, tailOffset + kHeaderRegionBytes, &systemError)) {
      CIsoFileState::noteIoError(*this, systemError,
                                 "extending " + imagePath + " with " + std::to_string(kHeaderRegionBytes) +
                                     " zero bytes at offset " + std::to_string(tailOffset));
      written = false;
    }
  }
  int result = outcome.result;
  orlevant::destroyBuildContext(std::move(owned));
  state.structuresWritten = true;
  if (!written) {
    logMessage(kLogError, "the image %s is incomplete: %s failed: %s", imagePath.c_str(), state.ioErrorContext.c_str(),
               std::strerror(state.ioError));
    result = 0;
  }
  state.buildResult = result;
  return result;
}

int CIsoFile::CloseAll() {
  int result = BuildISOHeader();
  if (imageHandle.isOpen()) {
    orlevant::platform::closeFile(imageHandle);
    imageHandle = orlevant::FileHandle();
  }
  return result;
}

extern "C" int ISO_PlanImage(const char* rootPath, const char* const* names, const uint64_t* sizes, uint32_t count,
                             ISO_PLAN* plan) {
  using namespace orlevant;
  if (rootPath == nullptr || plan == nullptr || (count > 0 && (names == nullptr || sizes == nullptr))) return 0;
  // The items a host would make by storing these names one after another:
  // each new name appended at the image's end on a sector boundary.
  std::vector<FILE_ITEM> storage(count);
  FileItemList items;
  items.reserve(count);
  std::unordered_set<std::string> seen;
  uint64_t nextSector = kHeaderRegionSectors;
  uint64_t dataBytes = 0;
  for (uint32_t i = 0; i < count; ++i) {
    std::string_view name = names[i];
    if (!seen.insert(platform::asciiLowerCopy(name)).second) continue;
    FILE_ITEM& item = storage[i];
    bool marker = isMarkerName(name);
    item.New(std::string(name), static_cast<uint32_t>(nextSector));
    item.dataOffset = static_cast<int64_t>(nextSector * kSectorSize);
    item.writeOpen = 0;
    if (!marker) {
      item.length = static_cast<int64_t>(sizes[i]);
      item.sectorCount = static_cast<uint32_t>((sizes[i] + kSectorSize - 1) / kSectorSize);
      nextSector += (sizes[i] + kSectorSize - 1) / kSectorSize;
      dataBytes += sizes[i];
    }
    items.push_back(&item);
  }
  if (nextSector > 0xFFFFFFFFull - 20000) {
    logMessage(kLogError, "the image would exceed %u sectors", 0xFFFFFFFFu);
    return 0;
  }
  std::unique_ptr<BuildContext> owned = createBuildContext();
  resetBuildContext(*owned);
  bool planned = scanAndPlan(*owned, rootPath, "", items, static_cast<uint32_t>(nextSector));
  if (planned && owned->plan.directoryBlockCount > kHeaderRegionSectors - 321) {
    failBuild(*owned, "the directory structures of " + std::to_string(owned->plan.directoryBlockCount) +
                          " blocks do not fit the header region (at most " +
                          std::to_string(kHeaderRegionSectors - 321) + " blocks)");
    planned = false;
  }
  if (planned) {
    plan->totalSectors = owned->plan.totalSectors;
    plan->directoryBlockCount = owned->plan.directoryBlockCount;
    plan->fileCount = owned->plan.fileCount;
    plan->directoryCount = owned->plan.directoryCount;
    plan->dataBytes = dataBytes;
  }
  destroyBuildContext(std::move(owned));
  return planned ? 1 : 0;
}
