// The Metadata File and Metadata Mirror File entries, the File Set
// Descriptor, and the fields that every Extended File Entry shares.
#pragma once

#include <cstdint>

#include "tree/build_context.h"
#include "udf/volume/encoding.h"

namespace orlevant {

// Offsets of the Extended File Entry.
namespace efe {
inline constexpr std::size_t kIcbPriorEntries = 16;
inline constexpr std::size_t kIcbStrategyType = 20;
inline constexpr std::size_t kIcbStrategyParameter = 22;
inline constexpr std::size_t kIcbMaxEntries = 24;
inline constexpr std::size_t kIcbFileType = 27;
inline constexpr std::size_t kIcbParentLocation = 28;
inline constexpr std::size_t kIcbFlags = 34;
inline constexpr std::size_t kUid = 36;
inline constexpr std::size_t kGid = 40;
inline constexpr std::size_t kPermissions = 44;
inline constexpr std::size_t kFileLinkCount = 48;
inline constexpr std::size_t kRecordFormat = 50;
inline constexpr std::size_t kRecordDisplayAttributes = 51;
inline constexpr std::size_t kRecordLength = 52;
inline constexpr std::size_t kInformationLength = 56;
inline constexpr std::size_t kObjectSize = 64;
inline constexpr std::size_t kLogicalBlocksRecorded = 72;
inline constexpr std::size_t kAccessTime = 80;
inline constexpr std::size_t kModificationTime = 92;
inline constexpr std::size_t kCreationTime = 104;
inline constexpr std::size_t kAttributeTime = 116;
inline constexpr std::size_t kCheckpoint = 128;
inline constexpr std::size_t kExtendedAttributeIcb = 136;
inline constexpr std::size_t kStreamDirectoryIcb = 152;
inline constexpr std::size_t kImplementationId = 168;
inline constexpr std::size_t kUniqueId = 200;
inline constexpr std::size_t kExtendedAttributesLength = 208;
inline constexpr std::size_t kAllocationDescriptorsLength = 212;
inline constexpr std::size_t kAllocationDescriptors = 216;
}  // namespace efe

// Offsets of the File Set Descriptor (512 bytes).
namespace fsd {
inline constexpr std::size_t kRecordingTime = 16;
inline constexpr std::size_t kInterchangeLevel = 28;
inline constexpr std::size_t kMaxInterchangeLevel = 30;
inline constexpr std::size_t kCharacterSetList = 32;
inline constexpr std::size_t kMaxCharacterSetList = 36;
inline constexpr std::size_t kFileSetNumber = 40;
inline constexpr std::size_t kFileSetDescriptorNumber = 44;
inline constexpr std::size_t kLogicalVolumeIdCharset = 48;
inline constexpr std::size_t kLogicalVolumeId = 112;
inline constexpr std::size_t kLogicalVolumeIdWidth = 128;
inline constexpr std::size_t kFileSetCharset = 240;
inline constexpr std::size_t kFileSetId = 304;
inline constexpr std::size_t kFileSetIdWidth = 32;
inline constexpr std::size_t kCopyrightFileId = 336;
inline constexpr std::size_t kAbstractFileId = 368;
inline constexpr std::size_t kRootDirectoryIcb = 400;
inline constexpr std::size_t kDomainId = 416;
inline constexpr std::size_t kNextExtent = 448;
inline constexpr std::size_t kSystemStreamDirectoryIcb = 464;
inline constexpr std::size_t kReserved = 480;
inline constexpr std::size_t kLength = 512;
static_assert(kReserved + 32 == kLength);
}  // namespace fsd

// File Types of the two metadata files.
inline constexpr uint8_t kFileTypeMetadataFile = 250;
inline constexpr uint8_t kFileTypeMetadataMirrorFile = 251;
// The metadata file starts at physical block 32: metadata block m is
// physical block 32 + m.
inline constexpr uint32_t kMetadataFileStartBlock = 32;
inline constexpr uint32_t kMetadataFileEntryLength = 224;

// Blocks covered by the Metadata File and by its mirror: D - 13, metadata
// blocks 0 to D - 14. The extent runs on over the system stream directory
// into the reserve; readers reach the mapping data through the physical
// partition.
inline uint32_t metadataFileBlockCount(const LayoutPlan& plan) { return plan.directoryBlockCount - 13; }
// Metadata block of the system stream directory's Extended File Entry: the
// first block of the reserve behind the tree, D - R + 1.
inline uint32_t systemStreamDirectoryBlock(const LayoutPlan& plan) {
  return plan.directoryBlockCount - plan.reserveBlockCount + 1;
}

// What differs between the kinds of Extended File Entry; the builder fills
// the common fields from it and makes the tag last.
struct ExtendedFileEntryFields {
  uint8_t fileType;
  uint16_t flags;
  uint32_t permissions;
  uint16_t fileLinkCount;
  uint64_t informationLength;  // also the Object Size
  uint64_t logicalBlocksRecorded;
  uint64_t uniqueId;
  uint32_t tagLocation;
};
// Fills the common fields into out (zeroed, 2048 bytes) with the given
// allocation descriptors (already at offset 216, allocationLength bytes)
// and makes the tag over 200 + allocationLength bytes.
void finishExtendedFileEntry(BuildContext& context, udf::Bytes out, const ExtendedFileEntryFields& fields,
                             uint32_t allocationLength);

// The 224-byte entries of the Metadata File (recorded at physical block 0,
// extent from physical block 32) and of its mirror (recorded at physical
// block mirrorBlock = tailStartSector - 288, extent from mirrorBlock + 1),
// and the 512-byte File Set Descriptor (metadata block 0). REQUIRES: a
// finished plan; for the File Set Descriptor also the volume identifier of
// the plan. out: zeroed memory of at least 2048 bytes.
void buildMetadataFileEntry(BuildContext& context, uint8_t* out);
void buildMetadataMirrorFileEntry(BuildContext& context, uint8_t* out, uint32_t mirrorBlock);
void buildFileSetDescriptor(BuildContext& context, uint8_t* out);

}  // namespace orlevant
