// The header build and finalisation of an image: BuildISOHeader, CloseAll,
// the build driver, and the planning-only extension ISO_PlanImage.
#include "image/header_build.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <unordered_set>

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

std::unique_ptr<uint8_t[]> allocateCleared(std::size_t bytes) {
  return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[bytes]());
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

int buildImageStructures(std::string_view rootPath, std::string_view volumeLabel, const FileItemList& items,
                         uint8_t* headerBuffer, uint32_t& headerLength, uint32_t& imageSectors, uint8_t* tailBuffer,
                         uint32_t& tailLength, int64_t recordingTime, std::string* error, bool* wroteNothing) {
  std::unique_ptr<BuildContext> owned = createBuildContext();
  BuildContext& context = *owned;
  context.fixedRecordingTime = recordingTime;
  resetBuildContext(context);
  setDefaultFileList(const_cast<FileItemList*>(&items));
  *wroteNothing = true;

  const uint32_t capacity = headerLength;
  headerLength = 0;
  if (!scanAndPlan(context, rootPath, volumeLabel, items, imageSectors)) {
    *error = context.error;
    destroyBuildContext(std::move(owned));
    return 0;
  }

  // Every file entry takes its data from the item the scanner found for it.
  // An entry without one would point into the directory structures.
  for (int i = 0; i < context.entryNodeCount; ++i) {
    EntryNode& entry = *context.entryNodes[i];
    if (entry.isDirectory()) continue;
    if (entry.item == nullptr) {
      failBuild(context, "no stored data for " + platform::utf16ToUtf8(entry.storedName) +
                             "; store the file again before building");
      *error = context.error;
      destroyBuildContext(std::move(owned));
      return 0;
    }
  }

  writeHeaderRegion(context);
  *wroteNothing = false;
  if (static_cast<uint32_t>(context.outputLength) <= capacity) {
    std::memcpy(headerBuffer, context.headerRegionBuffer.get(), static_cast<std::size_t>(context.outputLength));
    headerLength = static_cast<uint32_t>(context.outputLength);
  }

  for (int i = 0; i < context.entryNodeCount; ++i) {
    EntryNode& entry = *context.entryNodes[i];
    if (entry.isDirectory()) continue;
    int32_t sector = lookupStoredFileSector(context, entry);
    entry.startSector = static_cast<uint32_t>(sector);
    if (standardOutputEnabled()) std::printf("Get position: %s = %d \n", entry.item->name.c_str(), sector);
  }

  const std::size_t directoryBytes = std::size_t{context.plan.directoryBlockCount} * kSectorSize;
  if (headerLength + directoryBytes > capacity) {
    failBuild(context, "the directory structures of " + std::to_string(context.plan.directoryBlockCount) +
                           " blocks do not fit the header region of " + std::to_string(kHeaderRegionSectors) +
                           " sectors (at most " + std::to_string(kHeaderRegionSectors - 321) +
                           " blocks); store fewer files and directories, or shorter names");
    headerLength = 0;
  } else {
    context.directoryStructureBuffer = allocateCleared(directoryBytes);
    if (!context.directoryStructureBuffer) {
      failBuild(context, "out of memory for " + std::to_string(directoryBytes) + " bytes of directory structures");
      headerLength = 0;
    } else {
      buildDirectoryStructures(context, context.directoryStructureBuffer.get());
      std::memcpy(headerBuffer + headerLength, context.directoryStructureBuffer.get(), directoryBytes);
      headerLength += static_cast<uint32_t>(directoryBytes);
    }
  }
  logMessage(kLogProgress, "ISO_NumberOfDirStruct=%d", static_cast<int>(context.plan.directoryBlockCount));

  buildTailRegion(context);
  if (static_cast<uint32_t>(context.outputLength) <= tailLength) {
    std::memcpy(tailBuffer, context.tailRegionBuffer.get(), static_cast<std::size_t>(context.outputLength));
    tailLength = static_cast<uint32_t>(context.outputLength);
  } else {
    failBuild(context, "the tail region of " + std::to_string(context.outputLength / kSectorSize) +
                           " sectors does not fit its buffer");
  }
  logMessage(kLogProgress, "ISO_NumberOfDirStruct =%d", static_cast<int>(context.plan.directoryBlockCount));

  imageSectors = context.plan.tailStartSector;
  int result = context.failed() ? 0 : static_cast<int>(headerLength);
  if (context.failed()) *error = context.error;
  destroyBuildContext(std::move(owned));
  return result;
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
  std::unique_ptr<uint8_t[]> headerBuffer(new (std::nothrow) uint8_t[kHeaderRegionBytes]());
  std::unique_ptr<uint8_t[]> tailBuffer(new (std::nothrow) uint8_t[kHeaderRegionBytes]());
  if (!headerBuffer || !tailBuffer) {
    logMessage(kLogError, "out of memory for the %u-byte build buffers of %s", 2 * kHeaderRegionBytes,
               imagePath.c_str());
    return 0;
  }
  uint32_t headerLength = kHeaderRegionBytes;
  uint32_t tailLength = kHeaderRegionBytes;
  uint32_t imageSectors = imageSectorsAtStart;
  std::string error;
  bool wroteNothing = false;
  int result = orlevant::buildImageStructures(rootPath, volumeLabel, items, headerBuffer.get(), headerLength,
                                              imageSectors, tailBuffer.get(), tailLength, state.fixedRecordingTime,
                                              &error, &wroteNothing);
  if (wroteNothing) return 0;  // refused; the image is as it was and the host may mend and build again

  namespace platform = orlevant::platform;
  auto writeAt = [&](int64_t offset, const uint8_t* data, std::size_t count, const char* what) {
    int systemError = 0;
    if (platform::seekFile(imageHandle, offset, 0, &systemError) < 0 ||
        !platform::writeAll(imageHandle, data, count, &systemError)) {
      CIsoFileState::noteIoError(*this, systemError,
                                 std::string("writing ") + std::to_string(count) + " bytes of " + what +
                                     " at offset " + std::to_string(offset) + " of " + imagePath);
      return false;
    }
    return true;
  };
  bool written = writeAt(0, headerBuffer.get(), headerLength, "the header region");
  headerBuffer.reset();
  if (written && imageSectors > imageSectorsAtStart) {
    // Zero sectors up to the tail, which starts on a 32-sector boundary.
    std::vector<uint8_t> zeros(std::size_t{imageSectors - imageSectorsAtStart} * kSectorSize, 0);
    written = writeAt(int64_t{imageSectorsAtStart} * kSectorSize, zeros.data(), zeros.size(), "zero sectors");
  }
  if (written) {
    written = writeAt(int64_t{imageSectors} * kSectorSize, tailBuffer.get(), tailLength, "the tail region");
  }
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
