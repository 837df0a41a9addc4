// The closed logical volume integrity sequence and the anchor volume
// descriptor pointer.
#include "udf/volume/integrity.h"

#include <cstring>

#include "udf/volume/encoding.h"

namespace orlevant {
namespace {

using udf::Bytes;

// Logical Volume Integrity Descriptor with one partition and the UDF
// implementation use area.
namespace lvid {
inline constexpr std::size_t kRecordingDateAndTime = 16;
inline constexpr std::size_t kIntegrityType = 28;
inline constexpr std::size_t kNextIntegrityExtent = 32;
inline constexpr std::size_t kUniqueId = 40;  // Logical Volume Header Descriptor
inline constexpr std::size_t kContentsUseReserved = 48;
inline constexpr std::size_t kNumberOfPartitions = 72;
inline constexpr std::size_t kLengthOfImplementationUse = 76;
inline constexpr std::size_t kFreeSpaceTable = 80;
inline constexpr std::size_t kSizeTable = 84;
inline constexpr std::size_t kImplementationId = 88;
inline constexpr std::size_t kNumberOfFiles = 120;
inline constexpr std::size_t kNumberOfDirectories = 124;
inline constexpr std::size_t kMinimumUdfReadRevision = 128;
inline constexpr std::size_t kMinimumUdfWriteRevision = 130;
inline constexpr std::size_t kMaximumUdfWriteRevision = 132;
inline constexpr std::size_t kImplementationUseRemainder = 134;
inline constexpr std::size_t kLength = 136;
inline constexpr uint32_t kImplementationUseLength = kLength - kImplementationId;
inline constexpr uint32_t kCloseIntegrity = 1;
static_assert(kNextIntegrityExtent + 8 == kUniqueId && kContentsUseReserved + 24 == kNumberOfPartitions);
static_assert(kImplementationUseRemainder + 2 == kLength);
static_assert(kImplementationUseLength == 48);
}  // namespace lvid

// Terminating Descriptor of the integrity sequence.
namespace td {
inline constexpr std::size_t kLength = 512;
}  // namespace td

// Anchor Volume Descriptor Pointer.
namespace avdp {
inline constexpr std::size_t kMainVdsLength = 16;
inline constexpr std::size_t kMainVdsLocation = 20;
inline constexpr std::size_t kReserveVdsLength = 24;
inline constexpr std::size_t kReserveVdsLocation = 28;
inline constexpr std::size_t kReserved = 32;
inline constexpr std::size_t kLength = 512;  // the part the CRC covers; the sector's rest is zero
static_assert(kReserved + 480 == kLength);
}  // namespace avdp

// Both sequences are recorded with 16 sectors, of the 32 the layout gives
// each of them.
inline constexpr uint32_t kVdsExtentLength = 16 * kSectorSize;

constexpr uint16_t crcLength(std::size_t length) { return static_cast<uint16_t>(length - udf::tag::kLength); }

}  // namespace

int buildIntegritySequence(BuildContext& context, uint8_t* output) {
  const LayoutPlan& plan = context.plan;
  std::memset(output, 0, kIntegritySequenceBytes);

  Bytes integrity(output, lvid::kLength);
  udf::putBytes(integrity, lvid::kRecordingDateAndTime, plan.recordingTime, sizeof plan.recordingTime);
  udf::put32(integrity, lvid::kIntegrityType, lvid::kCloseIntegrity);
  // Above every unique ID the plan handed out (16 + directories + files - 1).
  udf::put64(integrity, lvid::kUniqueId, uint64_t{plan.directoryCount} + plan.fileCount + 17);
  udf::put32(integrity, lvid::kNumberOfPartitions, 1);
  udf::put32(integrity, lvid::kLengthOfImplementationUse, lvid::kImplementationUseLength);
  udf::put32(integrity, lvid::kFreeSpaceTable, 0);
  udf::put32(integrity, lvid::kSizeTable, plan.partitionLength);
  udf::putImplementationId(integrity, lvid::kImplementationId);
  udf::put32(integrity, lvid::kNumberOfFiles, plan.fileCount);
  udf::put32(integrity, lvid::kNumberOfDirectories, plan.directoryCount);
  udf::put16(integrity, lvid::kMinimumUdfReadRevision, udf::kUdfRevision);
  udf::put16(integrity, lvid::kMinimumUdfWriteRevision, udf::kUdfRevision);
  udf::put16(integrity, lvid::kMaximumUdfWriteRevision, udf::kUdfRevision);
  udf::finishDescriptor(integrity, udf::kTagLogicalVolumeIntegrity, crcLength(lvid::kLength), plan.integritySector);

  Bytes terminating(output + kSectorSize, td::kLength);
  udf::finishDescriptor(terminating, udf::kTagTerminating, crcLength(td::kLength), plan.integritySector + 1);
  return 1;
}

int buildAnchor(BuildContext& context, uint8_t* output, uint32_t sector) {
  const LayoutPlan& plan = context.plan;
  assert(plan.reserveVdsSector != 0);
  std::memset(output, 0, kSectorSize);
  Bytes anchor(output, avdp::kLength);
  udf::put32(anchor, avdp::kMainVdsLength, kVdsExtentLength);
  udf::put32(anchor, avdp::kMainVdsLocation, plan.mainVdsSector);
  udf::put32(anchor, avdp::kReserveVdsLength, kVdsExtentLength);
  udf::put32(anchor, avdp::kReserveVdsLocation, plan.reserveVdsSector);
  udf::finishDescriptor(anchor, udf::kTagAnchor, crcLength(avdp::kLength), sector);
  return 1;
}

}  // namespace orlevant
