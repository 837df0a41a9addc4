// The header region (sectors 0 to 320) and the tail region, assembled in
// memory in the order of their sectors.
#include "udf/volume/regions.h"

#include <cstring>
#include <new>
#include <vector>

#include "diag/fault.h"
#include "diag/log.h"
#include "udf/files/metadata.h"
#include "udf/volume/integrity.h"
#include "udf/volume/volume_descriptors.h"

#if ORLEVANT_TEST_HOOKS
#include "udf/volume/regions_test_hooks.h"
#endif

namespace orlevant {
namespace {

const uint8_t kZeroSector[kSectorSize] = {};

void appendZeroSectors(BuildContext& context, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) writeToSink(kZeroSector, kSectorSize, context);
}

}  // namespace

#if ORLEVANT_TEST_HOOKS
namespace testing {
void (*tailGuardHook)() = nullptr;
}  // namespace testing
#endif

void writeToSink(const uint8_t* data, uint32_t length, BuildContext& context) {
  std::memcpy(context.headerRegionBuffer.get() + context.outputLength, data, length);
  context.outputLength += static_cast<int32_t>(length);
}

int writeHeaderRegion(BuildContext& context) {
  if (!context.layoutPlanned) return 0;
  LayoutPlan& plan = context.plan;
  context.headerRegionBuffer.reset(new uint8_t[std::size_t{plan.headerSectorCount} * kSectorSize]());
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
  return 1;
}

int buildTailRegion(BuildContext& context) {
  const LayoutPlan& plan = context.plan;
  const uint32_t t = plan.totalSectors - plan.tailStartSector;
  const std::size_t tailBytes = std::size_t{t} * kSectorSize;
  context.tailRegionBuffer.reset(new uint8_t[tailBytes + 20 * kSectorSize]);
  uint8_t* tail = context.tailRegionBuffer.get();
  std::memset(tail, 0, tailBytes);
  context.outputLength = static_cast<int32_t>(tailBytes);

  buildMetadataMirrorFileEntry(context, tail, plan.tailStartSector - kPhysicalPartitionStartSector);
  buildFileSetDescriptor(context, tail + kSectorSize);

  try {
    runWithFaultTranslation([&context, tail, t] {
      const LayoutPlan& plan = context.plan;
      logMessage(kLogProgress, "ISO_NumberOfDirStruct=%d", static_cast<int>(plan.directoryBlockCount));
#if ORLEVANT_TEST_HOOKS
      if (testing::tailGuardHook != nullptr) testing::tailGuardHook();
#endif
      // Without directory structures (the header had no room for them) the
      // copy stays zero.
      if (context.directoryStructureBuffer) {
        std::memcpy(tail + 2 * kSectorSize, context.directoryStructureBuffer.get(),
                    std::size_t{plan.directoryBlockCount} * kSectorSize);
      }
      buildAnchor(context, tail + std::size_t{t - 257} * kSectorSize, plan.totalSectors - 257);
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
  return 1;
}

}  // namespace orlevant
