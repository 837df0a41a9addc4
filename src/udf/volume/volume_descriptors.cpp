// The volume recognition sequence and the volume descriptor sequence: PVD,
// IUVD, PD, LVD with a physical and a metadata partition map, USD, TD.
#include "udf/volume/volume_descriptors.h"

#include <cstring>
#include <string_view>

#include "udf/volume/encoding.h"

namespace orlevant {
namespace {

using udf::Bytes;

// Volume structure descriptor of the recognition sequence (one sector each).
namespace vsd {
inline constexpr std::size_t kStructureType = 0;
inline constexpr std::size_t kStandardIdentifier = 1;
inline constexpr std::size_t kStructureVersion = 6;
inline constexpr std::size_t kStructureData = 7;
inline constexpr std::size_t kLength = kSectorSize;
static_assert(kStructureData + 2041 == kLength);
}  // namespace vsd

// Primary Volume Descriptor.
namespace pvd {
inline constexpr std::size_t kVolumeDescriptorSequenceNumber = 16;
inline constexpr std::size_t kPrimaryVolumeDescriptorNumber = 20;
inline constexpr std::size_t kVolumeIdentifier = 24;  // d-string of 32
inline constexpr std::size_t kVolumeSequenceNumber = 56;
inline constexpr std::size_t kMaximumVolumeSequenceNumber = 58;
inline constexpr std::size_t kInterchangeLevel = 60;
inline constexpr std::size_t kMaximumInterchangeLevel = 62;
inline constexpr std::size_t kCharacterSetList = 64;
inline constexpr std::size_t kMaximumCharacterSetList = 68;
inline constexpr std::size_t kVolumeSetIdentifier = 72;  // d-string of 128
inline constexpr std::size_t kDescriptorCharacterSet = 200;
inline constexpr std::size_t kExplanatoryCharacterSet = 264;
inline constexpr std::size_t kVolumeAbstract = 328;
inline constexpr std::size_t kVolumeCopyrightNotice = 336;
inline constexpr std::size_t kApplicationIdentifier = 344;
inline constexpr std::size_t kRecordingDateAndTime = 376;
inline constexpr std::size_t kImplementationIdentifier = 388;
inline constexpr std::size_t kImplementationUse = 420;
inline constexpr std::size_t kPredecessorVdsLocation = 484;
inline constexpr std::size_t kFlags = 488;
inline constexpr std::size_t kReserved = 490;
inline constexpr std::size_t kLength = 512;
static_assert(kVolumeAbstract + 8 == kVolumeCopyrightNotice && kVolumeCopyrightNotice + 8 == kApplicationIdentifier);
static_assert(kApplicationIdentifier + 32 == kRecordingDateAndTime);
static_assert(kImplementationUse + 64 == kPredecessorVdsLocation);
static_assert(kReserved + 22 == kLength);
}  // namespace pvd

// Implementation Use Volume Descriptor with the "*UDF LV Info" contents.
namespace iuvd {
inline constexpr std::size_t kVolumeDescriptorSequenceNumber = 16;
inline constexpr std::size_t kImplementationIdentifier = 20;
inline constexpr std::size_t kLviCharset = 52;
inline constexpr std::size_t kLogicalVolumeIdentifier = 116;  // d-string of 128
inline constexpr std::size_t kLvInfo1 = 244;
inline constexpr std::size_t kLvInfo2 = 280;
inline constexpr std::size_t kLvInfo3 = 316;
inline constexpr std::size_t kImplementationId = 352;
inline constexpr std::size_t kImplementationUse = 384;
inline constexpr std::size_t kLength = 512;
static_assert(kLvInfo1 + 36 == kLvInfo2 && kLvInfo2 + 36 == kLvInfo3 && kLvInfo3 + 36 == kImplementationId);
static_assert(kImplementationUse + 128 == kLength);
}  // namespace iuvd

// Partition Descriptor.
namespace pd {
inline constexpr std::size_t kVolumeDescriptorSequenceNumber = 16;
inline constexpr std::size_t kPartitionFlags = 20;
inline constexpr std::size_t kPartitionNumber = 22;
inline constexpr std::size_t kPartitionContents = 24;
inline constexpr std::size_t kPartitionContentsUse = 56;
inline constexpr std::size_t kAccessType = 184;
inline constexpr std::size_t kPartitionStartingLocation = 188;
inline constexpr std::size_t kPartitionLength = 192;
inline constexpr std::size_t kImplementationIdentifier = 196;
inline constexpr std::size_t kImplementationUse = 228;
inline constexpr std::size_t kReserved = 356;
inline constexpr std::size_t kLength = 512;
static_assert(kPartitionContentsUse + 128 == kAccessType);
static_assert(kImplementationUse + 128 == kReserved);
static_assert(kReserved + 156 == kLength);
}  // namespace pd

// Logical Volume Descriptor with its two partition maps.
namespace lvd {
inline constexpr std::size_t kVolumeDescriptorSequenceNumber = 16;
inline constexpr std::size_t kDescriptorCharacterSet = 20;
inline constexpr std::size_t kLogicalVolumeIdentifier = 84;  // d-string of 128
inline constexpr std::size_t kLogicalBlockSize = 212;
inline constexpr std::size_t kDomainIdentifier = 216;
inline constexpr std::size_t kLogicalVolumeContentsUse = 248;  // long_ad of the File Set Descriptor
inline constexpr std::size_t kMapTableLength = 264;
inline constexpr std::size_t kNumberOfPartitionMaps = 268;
inline constexpr std::size_t kImplementationIdentifier = 272;
inline constexpr std::size_t kImplementationUse = 304;
inline constexpr std::size_t kIntegritySequenceLength = 432;
inline constexpr std::size_t kIntegritySequenceLocation = 436;
inline constexpr std::size_t kPartitionMaps = 440;
// Partition map 0, type 1: the physical partition.
inline constexpr std::size_t kMap0Type = 440;
inline constexpr std::size_t kMap0Length = 441;
inline constexpr std::size_t kMap0VolumeSequenceNumber = 442;
inline constexpr std::size_t kMap0PartitionNumber = 444;
// Partition map 1, type 2: the Metadata Partition.
inline constexpr std::size_t kMap1Type = 446;
inline constexpr std::size_t kMap1Length = 447;
inline constexpr std::size_t kMap1Reserved = 448;
inline constexpr std::size_t kMap1PartitionTypeIdentifier = 450;
inline constexpr std::size_t kMap1VolumeSequenceNumber = 482;
inline constexpr std::size_t kMap1PartitionNumber = 484;
inline constexpr std::size_t kMap1MetadataFileLocation = 486;
inline constexpr std::size_t kMap1MetadataMirrorFileLocation = 490;
inline constexpr std::size_t kMap1MetadataBitmapFileLocation = 494;
inline constexpr std::size_t kMap1AllocationUnitSize = 498;
inline constexpr std::size_t kMap1AlignmentUnitSize = 502;
inline constexpr std::size_t kMap1Flags = 504;
inline constexpr std::size_t kMap1Reserved2 = 505;
inline constexpr std::size_t kLength = 510;
inline constexpr uint32_t kType1MapLength = 6;
inline constexpr uint32_t kType2MapLength = 64;
static_assert(kImplementationUse + 128 == kIntegritySequenceLength);
static_assert(kMap0PartitionNumber + 2 == kMap1Type);
static_assert(kMap1Reserved2 + 5 == kLength);
static_assert(kPartitionMaps + kType1MapLength + kType2MapLength == kLength);
}  // namespace lvd

// Unallocated Space Descriptor without allocation descriptors.
namespace usd {
inline constexpr std::size_t kVolumeDescriptorSequenceNumber = 16;
inline constexpr std::size_t kNumberOfAllocationDescriptors = 20;
inline constexpr std::size_t kLength = 24;
static_assert(kNumberOfAllocationDescriptors + 4 == kLength);
}  // namespace usd

// Terminating Descriptor: the tag and a zero body.
namespace td {
inline constexpr std::size_t kReserved = 16;
inline constexpr std::size_t kLength = 512;
static_assert(kReserved + 496 == kLength);
}  // namespace td

// The CRC covers the descriptor behind its tag, except for the LVD whose
// length stops at its last partition map.
constexpr uint16_t crcLength(std::size_t length) { return static_cast<uint16_t>(length - udf::tag::kLength); }

// Fixed Volume Set Identifier: compression ID 8, "0250f373", eight spaces,
// "BDROM" (22 bytes of CS0).
inline constexpr uint8_t kVolumeSetIdentifier[] = {0x08, 0x30, 0x32, 0x35, 0x30, 0x66, 0x33, 0x37,
                                                   0x33, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20,
                                                   0x20, 0x42, 0x44, 0x52, 0x4F, 0x4D};

inline constexpr uint32_t kIntegrityExtentLength = kSectorSize;
inline constexpr uint32_t kNoMetadataBitmap = 0xFFFFFFFF;
inline constexpr uint32_t kMetadataUnitSize = 32;

// A d-string that carries the plan's label: its 31 bytes, the length in the
// field's last byte.
void putLabel(Bytes out, std::size_t offset, std::size_t width, const LayoutPlan& plan) {
  udf::putDString(out, offset, width, plan.volumeIdentifier, plan.volumeIdentifierLength);
}

void fillPrimaryVolume(Bytes out, const LayoutPlan& plan) {
  udf::put32(out, pvd::kVolumeDescriptorSequenceNumber, 0);
  udf::put32(out, pvd::kPrimaryVolumeDescriptorNumber, 0);
  putLabel(out, pvd::kVolumeIdentifier, 32, plan);
  udf::put16(out, pvd::kVolumeSequenceNumber, 1);
  udf::put16(out, pvd::kMaximumVolumeSequenceNumber, 1);
  udf::put16(out, pvd::kInterchangeLevel, 2);
  udf::put16(out, pvd::kMaximumInterchangeLevel, 2);
  udf::put32(out, pvd::kCharacterSetList, 1);
  udf::put32(out, pvd::kMaximumCharacterSetList, 1);
  udf::putDString(out, pvd::kVolumeSetIdentifier, 128, kVolumeSetIdentifier, sizeof kVolumeSetIdentifier);
  udf::putCharspec(out, pvd::kDescriptorCharacterSet);
  udf::putCharspec(out, pvd::kExplanatoryCharacterSet);
  udf::putBytes(out, pvd::kRecordingDateAndTime, plan.recordingTime, sizeof plan.recordingTime);
  udf::putImplementationId(out, pvd::kImplementationIdentifier);
  udf::put32(out, pvd::kPredecessorVdsLocation, 0);
  udf::put16(out, pvd::kFlags, 0);
}

void fillImplementationUseVolume(Bytes out, const LayoutPlan& plan) {
  udf::put32(out, iuvd::kVolumeDescriptorSequenceNumber, 2);
  udf::putEntityId(out, iuvd::kImplementationIdentifier, udf::kLvInfoId, udf::kSuffixUdfRevision);
  udf::putCharspec(out, iuvd::kLviCharset);
  putLabel(out, iuvd::kLogicalVolumeIdentifier, 128, plan);
  udf::putImplementationId(out, iuvd::kImplementationId);
}

void fillPartition(Bytes out, const LayoutPlan& plan) {
  udf::put32(out, pd::kVolumeDescriptorSequenceNumber, 3);
  udf::put16(out, pd::kPartitionFlags, 1);  // space allocated
  udf::put16(out, pd::kPartitionNumber, 0);
  udf::putEntityId(out, pd::kPartitionContents, udf::kNsr03Id, udf::kSuffixZero);
  udf::put32(out, pd::kAccessType, 1);  // read only
  udf::put32(out, pd::kPartitionStartingLocation, kPhysicalPartitionStartSector);
  udf::put32(out, pd::kPartitionLength, plan.partitionLength);
  udf::putImplementationId(out, pd::kImplementationIdentifier);
}

void fillLogicalVolume(Bytes out, const LayoutPlan& plan) {
  udf::put32(out, lvd::kVolumeDescriptorSequenceNumber, 4);
  udf::putCharspec(out, lvd::kDescriptorCharacterSet);
  putLabel(out, lvd::kLogicalVolumeIdentifier, 128, plan);
  udf::put32(out, lvd::kLogicalBlockSize, kSectorSize);
  udf::putEntityId(out, lvd::kDomainIdentifier, udf::kOstaDomainId, udf::kSuffixUdfRevision);
  // The File Set Descriptor: metadata block 0 of partition reference 1.
  udf::putLongAd(out, lvd::kLogicalVolumeContentsUse, kSectorSize, 0, 1);
  udf::put32(out, lvd::kMapTableLength, lvd::kType1MapLength + lvd::kType2MapLength);
  udf::put32(out, lvd::kNumberOfPartitionMaps, 2);
  udf::putImplementationId(out, lvd::kImplementationIdentifier);
  udf::put32(out, lvd::kIntegritySequenceLength, kIntegrityExtentLength);
  udf::put32(out, lvd::kIntegritySequenceLocation, plan.integritySector);

  udf::put8(out, lvd::kMap0Type, 1);
  udf::put8(out, lvd::kMap0Length, lvd::kType1MapLength);
  udf::put16(out, lvd::kMap0VolumeSequenceNumber, 1);
  udf::put16(out, lvd::kMap0PartitionNumber, 0);

  udf::put8(out, lvd::kMap1Type, 2);
  udf::put8(out, lvd::kMap1Length, lvd::kType2MapLength);
  udf::put16(out, lvd::kMap1Reserved, 0);
  udf::putEntityId(out, lvd::kMap1PartitionTypeIdentifier, udf::kMetadataPartitionId, udf::kSuffixUdfRevision);
  udf::put16(out, lvd::kMap1VolumeSequenceNumber, 1);
  udf::put16(out, lvd::kMap1PartitionNumber, 0);
  // Physical blocks: the metadata file at sector 288, its mirror at the tail.
  udf::put32(out, lvd::kMap1MetadataFileLocation, 0);
  udf::put32(out, lvd::kMap1MetadataMirrorFileLocation, plan.tailStartSector - kPhysicalPartitionStartSector);
  udf::put32(out, lvd::kMap1MetadataBitmapFileLocation, kNoMetadataBitmap);
  udf::put32(out, lvd::kMap1AllocationUnitSize, kMetadataUnitSize);
  udf::put16(out, lvd::kMap1AlignmentUnitSize, kMetadataUnitSize);
  udf::put8(out, lvd::kMap1Flags, 1);  // duplicate metadata
}

void fillUnallocatedSpace(Bytes out) {
  udf::put32(out, usd::kVolumeDescriptorSequenceNumber, 5);
  udf::put32(out, usd::kNumberOfAllocationDescriptors, 0);
}

}  // namespace

int buildRecognitionSequence(uint8_t* output) {
  static constexpr std::string_view kIdentifiers[] = {"BEA01", "NSR03", "TEA01"};
  std::memset(output, 0, kRecognitionSequenceBytes);
  for (std::size_t i = 0; i < 3; ++i) {
    Bytes sector(output + i * kSectorSize, vsd::kLength);
    udf::put8(sector, vsd::kStructureType, 0);
    udf::putBytes(sector, vsd::kStandardIdentifier, kIdentifiers[i].data(), kIdentifiers[i].size());
    udf::put8(sector, vsd::kStructureVersion, 1);
  }
  return 1;
}

int buildVolumeDescriptorSequence(BuildContext& context, uint8_t* output, const char16_t* label,
                                  uint32_t firstSector) {
  LayoutPlan& plan = context.plan;
  // The label is cut to what the 31-byte area holds (30 characters of one
  // byte, or 15 of two when a character lies above U+00FF), so no character
  // is ever stored as a part of itself.
  const udf::EncodedLabel encoded = udf::encodeLabel(label != nullptr ? std::u16string_view(label) : u"");
  std::memcpy(plan.volumeIdentifier, encoded.bytes, sizeof plan.volumeIdentifier);
  plan.volumeIdentifierLength = encoded.length;

  std::memset(output, 0, kVolumeDescriptorSequenceBytes);
  // Each descriptor is built in place at the start of its zeroed sector; the
  // span is the descriptor's length, so nothing lands behind it.
  auto descriptorAt = [&](uint32_t index, std::size_t length) {
    return Bytes(output + index * kSectorSize, length);
  };

  Bytes primary = descriptorAt(0, pvd::kLength);
  fillPrimaryVolume(primary, plan);
  udf::finishDescriptor(primary, udf::kTagPrimaryVolume, crcLength(pvd::kLength), firstSector);

  Bytes implementationUse = descriptorAt(1, iuvd::kLength);
  fillImplementationUseVolume(implementationUse, plan);
  udf::finishDescriptor(implementationUse, udf::kTagImplementationUseVolume, crcLength(iuvd::kLength),
                        firstSector + 1);

  Bytes partition = descriptorAt(2, pd::kLength);
  fillPartition(partition, plan);
  udf::finishDescriptor(partition, udf::kTagPartition, crcLength(pd::kLength), firstSector + 2);

  Bytes logical = descriptorAt(3, lvd::kLength);
  fillLogicalVolume(logical, plan);
  udf::finishDescriptor(logical, udf::kTagLogicalVolume, crcLength(lvd::kLength), firstSector + 3);

  Bytes unallocated = descriptorAt(4, usd::kLength);
  fillUnallocatedSpace(unallocated);
  udf::finishDescriptor(unallocated, udf::kTagUnallocatedSpace, crcLength(usd::kLength), firstSector + 4);

  Bytes terminating = descriptorAt(5, td::kLength);
  udf::finishDescriptor(terminating, udf::kTagTerminating, crcLength(td::kLength), firstSector + 5);
  return 1;
}

}  // namespace orlevant
