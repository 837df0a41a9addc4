// The header region (sectors 0 to 320) and the tail region, assembled in
// memory in the order of their sectors.
#include "udf/volume/regions.h"

#include <cassert>
#include <cstring>
#include <new>
#include <vector>

#include "diag/fault.h"
#include "diag/log.h"
#include "platform/test_hooks.h"
#include "udf/files/metadata.h"
#include "udf/volume/integrity.h"
#include "udf/volume/volume_descriptors.h"

namespace orlevant {
namespace {

const uint8_t kZeroSector[kSectorSize] = {};

// The tail sector of the first closing anchor: the last one before the
// 32-sector boundary behind the copy of the directory structures (the copy's
// own last sector when the copy ends on that boundary).
uint32_t firstClosingAnchor(uint32_t tailSectors) { return tailSectors - 257; }

void appendZeroSectors(BuildContext& context, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) writeToSink(kZeroSector, kSectorSize, context);
}

}  // namespace

void writeToSink(const uint8_t* data, uint32_t length, BuildContext& context) {
  std::memcpy(context.headerRegionBuffer.get() + context.outputLength, data, length);
  context.outputLength += static_cast<int32_t>(length);
}

int writeHeaderRegion(BuildContext& context) {
  if (!context.layoutPlanned) return 0;
  LayoutPlan& plan = context.plan;
  // Zero sectors are written explicitly below, so the buffer needs no clearing.
  context.headerRegionBuffer.reset(new uint8_t[std::size_t{kHeaderContentSectors} * kSectorSize]);
  context.outputLength = 0;

  appendZeroSectors(context, plan.vrsSector);

  std::vector<uint8_t> scratch(kVolumeDescriptorSequenceBytes);
  buildRecognitionSequence(scratch.data());
  writeToSink(scratch.data(), kRecognitionSequenceBytes, context);
  appendZeroSectors(context, plan.mainVdsSector - plan.vrsSector - 3);

  buildVolumeDescriptorSequence(context, scratch.data(), context.volumeLabel, plan.mainVdsSector);
  writeToSink(scratch.data(), kVolumeDescriptorSequenceBytes, context);

  buildIntegritySequence(context, scratch.data());
  writeToSink(scratch.data(), kIntegritySequenceBytes, context);
  appendZeroSectors(context, plan.anchorSector - plan.integritySector - kIntegritySequenceBytes / kSectorSize);

  // The anchors name the reserve sequence, which lies 256 sectors before the
  // image's end.
  plan.reserveVdsSector = plan.totalSectors - 256;
  std::memset(scratch.data(), 0, 2 * kSectorSize);
  buildAnchor(context, scratch.data(), plan.anchorSector);
  writeToSink(scratch.data(), kSectorSize, context);
  appendZeroSectors(context, kPhysicalPartitionStartSector - plan.anchorSector - 1);

  std::memset(scratch.data(), 0, 2 * kSectorSize);
  buildMetadataFileEntry(context, scratch.data());
  writeToSink(scratch.data(), kSectorSize, context);
  appendZeroSectors(context, plan.fsdSector - kPhysicalPartitionStartSector - 1);

  std::memset(scratch.data(), 0, 2 * kSectorSize);
  buildFileSetDescriptor(context, scratch.data());
  writeToSink(scratch.data(), kSectorSize, context);
  assert(context.outputLength == static_cast<int32_t>(kHeaderContentSectors * kSectorSize));
  return 1;
}

int buildTailRegion(BuildContext& context, bool copyDirectoryStructures) {
  const LayoutPlan& plan = context.plan;
  const uint32_t t = plan.totalSectors - plan.tailStartSector;
  const std::size_t tailBytes = std::size_t{t} * kSectorSize;
  assert(copyDirectoryStructures || context.directoryStructureBuffer);
  context.tailRegionBuffer.reset(new uint8_t[tailBytes + 20 * kSectorSize]);
  uint8_t* tail = context.tailRegionBuffer.get();
  const std::size_t copyStart = std::size_t{kTailDirectoryCopySector} * kSectorSize;
  const std::size_t copyBytes = std::size_t{plan.directoryBlockCount} * kSectorSize;
  if (copyDirectoryStructures) {
    std::memset(tail, 0, tailBytes);
  } else {
    // The sectors of the copy stay untouched: their pages are never faulted in.
    std::memset(tail, 0, copyStart);
    std::memset(tail + copyStart + copyBytes, 0, tailBytes - copyStart - copyBytes);
  }
  context.outputLength = static_cast<int32_t>(tailBytes);

  buildMetadataMirrorFileEntry(context, tail, plan.tailStartSector - kPhysicalPartitionStartSector);
  buildFileSetDescriptor(context, tail + kSectorSize);

  const uint32_t anchor = firstClosingAnchor(t);
  try {
    runWithFaultTranslation([&context, tail, t, anchor, copyDirectoryStructures, copyStart, copyBytes] {
      const LayoutPlan& plan = context.plan;
      logMessage(kLogProgress, "ISO_NumberOfDirStruct=%d", static_cast<int>(plan.directoryBlockCount));
      if (TestHooks* hooks = testHooks(); hooks != nullptr && hooks->insideTailGuard != nullptr) {
        hooks->insideTailGuard();
      }
      // Without directory structures (the header had no room for them) the
      // copy stays zero.
      if (context.directoryStructureBuffer) {
        const uint8_t* structures = context.directoryStructureBuffer.get();
        if (copyDirectoryStructures) {
          std::memcpy(tail + copyStart, structures, copyBytes);
        } else if (anchor >= kTailDirectoryCopySector && anchor < kTailDirectoryCopySector + plan.directoryBlockCount) {
          // The anchor below is built over this sector of the copy.
          std::memcpy(tail + std::size_t{anchor} * kSectorSize,
                      structures + std::size_t{anchor - kTailDirectoryCopySector} * kSectorSize, kSectorSize);
        }
      }
      buildAnchor(context, tail + std::size_t{anchor} * kSectorSize, plan.totalSectors - 257);
      buildVolumeDescriptorSequence(context, tail + std::size_t{t - 256} * kSectorSize, context.volumeLabel,
                                    plan.totalSectors - 256);
      buildAnchor(context, tail + std::size_t{t - 1} * kSectorSize, plan.totalSectors - 1);
    });
  } catch (CException* exception) {
    char message[1024 + sizeof "BuildLastHeader"] = {};
    exception->GetErrorMessage(message, 1024, nullptr);
    exception->Delete();
    std::strcat(message, "BuildLastHeader");
    logMessage(kLogError, "%s\n", message);
    // The tail keeps its full length, but the image is not sound.
    if (!context.failed()) context.error = message;
  } catch (...) {
    logMessage(kLogError, "%s exception\n", "BuildLastHeader");
    if (!context.failed()) context.error = "BuildLastHeader exception";
  }
  // A fault stopped the guarded steps before any copy: the buffer then holds
  // the whole tail, with the copy's sectors zero as the copying build leaves them.
  if (!copyDirectoryStructures && context.failed()) std::memset(tail + copyStart, 0, copyBytes);
  return 1;
}

std::vector<std::span<const uint8_t>> tailRegionPieces(const BuildContext& context) {
  const LayoutPlan& plan = context.plan;
  const uint32_t t = plan.totalSectors - plan.tailStartSector;
  const uint32_t copyStart = kTailDirectoryCopySector;
  const uint32_t copyEnd = copyStart + plan.directoryBlockCount;
  const uint8_t* tail = context.tailRegionBuffer.get();
  const uint8_t* copy = context.directoryStructureBuffer.get();
  auto tailSectors = [&](uint32_t from, uint32_t to) {
    return std::span<const uint8_t>(tail + std::size_t{from} * kSectorSize, std::size_t{to - from} * kSectorSize);
  };
  auto copySectors = [&](uint32_t from, uint32_t to) {  // tail sectors inside the copy
    return std::span<const uint8_t>(copy + std::size_t{from - copyStart} * kSectorSize,
                                    std::size_t{to - from} * kSectorSize);
  };
  std::vector<std::span<const uint8_t>> pieces;
  pieces.push_back(tailSectors(0, copyStart));
  // The first closing anchor is built over the copy's last sector when the
  // copy ends on the 32-sector boundary; that sector comes from the tail.
  const uint32_t anchor = firstClosingAnchor(t);
  if (anchor >= copyStart && anchor < copyEnd) {
    pieces.push_back(copySectors(copyStart, anchor));
    pieces.push_back(tailSectors(anchor, anchor + 1));
    pieces.push_back(copySectors(anchor + 1, copyEnd));
  } else {
    pieces.push_back(copySectors(copyStart, copyEnd));
  }
  pieces.push_back(tailSectors(copyEnd, t));
  return pieces;
}

}  // namespace orlevant
