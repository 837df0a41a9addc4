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

// out: zeroed memory of at least 2048 bytes.
void buildMetadataFileEntry(BuildContext& context, uint8_t* out);
void buildMetadataMirrorFileEntry(BuildContext& context, uint8_t* out, uint32_t mirrorBlock);
void buildFileSetDescriptor(BuildContext& context, uint8_t* out);

}  // namespace orlevant
