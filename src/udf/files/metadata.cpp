// The Metadata File and its mirror, the File Set Descriptor, and the fields
// that every Extended File Entry of the image shares.
#include "udf/files/metadata.h"

#include <cassert>

namespace orlevant {

using namespace udf;

void finishExtendedFileEntry(BuildContext& context, Bytes out, const ExtendedFileEntryFields& fields,
                             uint32_t allocationLength) {
  assert(efe::kAllocationDescriptors + allocationLength <= out.size());
  assert(efe::kAllocationDescriptors + allocationLength <= kSectorSize);
  const uint8_t* time = context.plan.recordingTime;
  put32(out, efe::kIcbPriorEntries, 0);
  put16(out, efe::kIcbStrategyType, 4);
  put16(out, efe::kIcbStrategyParameter, 0);
  put16(out, efe::kIcbMaxEntries, 1);
  put8(out, efe::kIcbFileType, fields.fileType);
  put16(out, efe::kIcbFlags, fields.flags);
  put32(out, efe::kUid, 0xFFFFFFFF);
  put32(out, efe::kGid, 0xFFFFFFFF);
  put32(out, efe::kPermissions, fields.permissions);
  put16(out, efe::kFileLinkCount, fields.fileLinkCount);
  put64(out, efe::kInformationLength, fields.informationLength);
  put64(out, efe::kObjectSize, fields.informationLength);
  put64(out, efe::kLogicalBlocksRecorded, fields.logicalBlocksRecorded);
  // The one recording time of the build stands for every time of every entry.
  putBytes(out, efe::kAccessTime, time, 12);
  putBytes(out, efe::kModificationTime, time, 12);
  putBytes(out, efe::kCreationTime, time, 12);
  putBytes(out, efe::kAttributeTime, time, 12);
  put32(out, efe::kCheckpoint, 1);
  putImplementationId(out, efe::kImplementationId);
  put64(out, efe::kUniqueId, fields.uniqueId);
  put32(out, efe::kExtendedAttributesLength, 0);
  put32(out, efe::kAllocationDescriptorsLength, allocationLength);
  finishDescriptor(out, kTagExtendedFileEntry, static_cast<uint16_t>(200 + allocationLength), fields.tagLocation);
}

namespace {

// Both metadata files: one short_ad of D - 13 blocks from extentBlock.
void buildMetadataEntry(BuildContext& context, uint8_t* out, uint8_t fileType, uint32_t tagLocation,
                        uint32_t extentBlock) {
  Bytes entry(out, kSectorSize);
  const uint32_t blocks = metadataFileBlockCount(context.plan);
  putShortAd(entry, efe::kAllocationDescriptors, blocks * kSectorSize, extentBlock);
  finishExtendedFileEntry(context, entry,
                          {.fileType = fileType,
                           .flags = 0x0020,
                           .permissions = 0,
                           .fileLinkCount = 0,
                           .informationLength = uint64_t{blocks} * kSectorSize,
                           .logicalBlocksRecorded = blocks,
                           .uniqueId = 0,
                           .tagLocation = tagLocation},
                          8);
}

}  // namespace

void buildMetadataFileEntry(BuildContext& context, uint8_t* out) {
  buildMetadataEntry(context, out, kFileTypeMetadataFile, 0, kMetadataFileStartBlock);
}

void buildMetadataMirrorFileEntry(BuildContext& context, uint8_t* out, uint32_t mirrorBlock) {
  buildMetadataEntry(context, out, kFileTypeMetadataMirrorFile, mirrorBlock, mirrorBlock + 1);
}

void buildFileSetDescriptor(BuildContext& context, uint8_t* out) {
  const LayoutPlan& plan = context.plan;
  Bytes fsdBytes(out, fsd::kLength);
  putBytes(fsdBytes, fsd::kRecordingTime, plan.recordingTime, 12);
  put16(fsdBytes, fsd::kInterchangeLevel, 3);
  put16(fsdBytes, fsd::kMaxInterchangeLevel, 3);
  put32(fsdBytes, fsd::kCharacterSetList, 1);
  put32(fsdBytes, fsd::kMaxCharacterSetList, 1);
  put32(fsdBytes, fsd::kFileSetNumber, 0);
  put32(fsdBytes, fsd::kFileSetDescriptorNumber, 0);
  putCharspec(fsdBytes, fsd::kLogicalVolumeIdCharset);
  // Both identifiers carry the whole 31-byte label area and its length in
  // the field's last byte.
  putBytes(fsdBytes, fsd::kLogicalVolumeId, plan.volumeIdentifier, sizeof plan.volumeIdentifier);
  put8(fsdBytes, fsd::kLogicalVolumeId + fsd::kLogicalVolumeIdWidth - 1, plan.volumeIdentifierLength);
  putCharspec(fsdBytes, fsd::kFileSetCharset);
  putBytes(fsdBytes, fsd::kFileSetId, plan.volumeIdentifier, sizeof plan.volumeIdentifier);
  put8(fsdBytes, fsd::kFileSetId + fsd::kFileSetIdWidth - 1, plan.volumeIdentifierLength);
  // The root's entry is the first directory-structure block, metadata block 1.
  putLongAd(fsdBytes, fsd::kRootDirectoryIcb, kSectorSize, plan.firstDirectoryBlock - plan.metadataStartSector, 1);
  putEntityId(fsdBytes, fsd::kDomainId, kOstaDomainId, kSuffixUdfRevision);
  putLongAd(fsdBytes, fsd::kSystemStreamDirectoryIcb, kSectorSize, systemStreamDirectoryBlock(plan), 1);
  finishDescriptor(fsdBytes, kTagFileSet, fsd::kLength - tag::kLength, plan.fsdSector - plan.metadataStartSector);
}

}  // namespace orlevant
