// Extended File Entries of directories and stored files, and the system
// stream directory with the unique-ID mapping stream.
#include "udf/files/file_entry.h"

#include <cassert>

#include "udf/files/directory_structures.h"
#include "udf/files/metadata.h"

namespace orlevant {

using namespace udf;

namespace {

uint64_t blocksFor(uint64_t bytes) { return (bytes + kSectorSize - 1) / kSectorSize; }

}  // namespace

void buildFileEntry(BuildContext& context, DirectoryNode& directory, uint8_t* out) {
  const uint32_t base = context.plan.metadataStartSector;
  Bytes entry(out, kSectorSize);
  putShortAd(entry, efe::kAllocationDescriptors, static_cast<uint32_t>(directory.directorySize),
             directory.dataBlock - base);
  finishExtendedFileEntry(context, entry,
                          {.fileType = kFileTypeDirectory,
                           .flags = kIcbFlagsShortAd,
                           .permissions = kPermissionsDirectory,
                           .fileLinkCount = directory.linkCount,
                           .informationLength = directory.directorySize,
                           .logicalBlocksRecorded = blocksFor(directory.directorySize),
                           .uniqueId = directory.map.uniqueId,
                           .tagLocation = directory.entryBlock - base},
                          8);
  directory.map.parentBlock = directory.parent->entryBlock - base;
  directory.map.objectBlock = directory.entryBlock - base;
  directory.map.parentPartition = 1;
  directory.map.objectPartition = 1;
}

void buildFileEntry(BuildContext& context, EntryNode& file, const DirectoryNode& holder, uint8_t* out) {
  const LayoutPlan& plan = context.plan;
  const uint32_t base = plan.metadataStartSector;
  assert(file.size <= kMaxStoredFileBytes);
  Bytes entry(out, kSectorSize);
  // The data is one contiguous run in the physical partition, cut into
  // extents of at most kMaxExtentBytes; an empty file still gets one extent
  // of length 0 at its place.
  const uint32_t firstBlock = file.startSector + plan.headerSectorCount - kPhysicalPartitionStartSector;
  const uint64_t fullExtents = file.size == 0 ? 0 : (file.size - 1) / kMaxExtentBytes;
  for (uint64_t k = 0; k < fullExtents; ++k) {
    putLongAd(entry, efe::kAllocationDescriptors + 16 * k, kMaxExtentBytes,
              firstBlock + static_cast<uint32_t>(k) * kMaxExtentBlocks, 0);
  }
  const uint64_t lastLength = file.size - fullExtents * kMaxExtentBytes;
  putLongAd(entry, efe::kAllocationDescriptors + 16 * fullExtents, static_cast<uint32_t>(lastLength),
            firstBlock + static_cast<uint32_t>(fullExtents) * kMaxExtentBlocks, 0);
  const uint32_t allocationLength = static_cast<uint32_t>(16 * (fullExtents + 1));
  finishExtendedFileEntry(context, entry,
                          {.fileType = kFileTypeFile,
                           .flags = kIcbFlagsLongAd,
                           .permissions = kPermissionsFile,
                           .fileLinkCount = 1,
                           .informationLength = file.size,
                           .logicalBlocksRecorded = blocksFor(file.size),
                           .uniqueId = file.map.uniqueId,
                           .tagLocation = file.entryBlock - base},
                          allocationLength);
  file.map.parentBlock = holder.entryBlock - base;
  file.map.objectBlock = file.entryBlock - base;
  file.map.parentPartition = 1;
  file.map.objectPartition = 1;
}

void buildSystemStreamDirectory(BuildContext& context, Bytes out, uint32_t block,
                                std::span<const UniqueIdMapEntry> records) {
  assert(!records.empty());
  const uint32_t count = static_cast<uint32_t>(records.size());
  const uint32_t dataLength = mappingDataLength(count);
  assert((kMappingDataOffset + blocksFor(dataLength)) * kSectorSize <= out.size());

  // Block a: the stream directory's entry, over its identifiers at a + 1.
  Bytes directoryEntry = out.subspan(0, kSectorSize);
  putShortAd(directoryEntry, efe::kAllocationDescriptors, kStreamIdentifiersLength, block + kStreamIdentifiersOffset);
  finishExtendedFileEntry(context, directoryEntry,
                          {.fileType = kFileTypeStreamDirectory,
                           .flags = kIcbFlagsShortAd,
                           .permissions = 0,
                           .fileLinkCount = 1,
                           .informationLength = kStreamIdentifiersLength,
                           .logicalBlocksRecorded = 1,
                           .uniqueId = 0,
                           .tagLocation = block},
                          8);

  // Block a + 1: the parent entry names the stream directory itself; then
  // the entry of the mapping stream.
  Bytes identifiers = out.subspan(kStreamIdentifiersOffset * kSectorSize, kSectorSize);
  const uint32_t identifiersBlock = block + kStreamIdentifiersOffset;
  uint16_t parentLength = writeFileIdentifier(identifiers, kCharacteristicDirectory | kCharacteristicParent, block, 0,
                                              {}, identifiersBlock);
  uint8_t name[1 + kMappingStreamName.size()];
  encodeOstaCompressedUnicode(static_cast<int32_t>(kMappingStreamName.size()), 8, kMappingStreamName.data(), name);
  uint16_t mappingLength = writeFileIdentifier(identifiers.subspan(parentLength), kCharacteristicMetadata,
                                               block + kMappingEntryOffset, 0, name, identifiersBlock);
  assert(parentLength + mappingLength == kStreamIdentifiersLength);
  (void)mappingLength;

  // Block a + 2: the mapping stream's entry. Its long_ad names the mapping
  // data at a + 3 through the physical partition (metadata block m is
  // physical block 32 + m).
  Bytes mappingEntry = out.subspan(kMappingEntryOffset * kSectorSize, kSectorSize);
  putLongAd(mappingEntry, efe::kAllocationDescriptors, dataLength, kMetadataFileStartBlock + block + kMappingDataOffset,
            0);
  finishExtendedFileEntry(context, mappingEntry,
                          {.fileType = kFileTypeFile,
                           .flags = kIcbFlagsMappingStream,
                           .permissions = 0,
                           .fileLinkCount = 1,
                           .informationLength = dataLength,
                           .logicalBlocksRecorded = blocksFor(dataLength),
                           .uniqueId = 0,
                           .tagLocation = block + kMappingEntryOffset},
                          16);

  // From a + 3: the mapping data, every record but the root's.
  Bytes data = out.subspan(kMappingDataOffset * kSectorSize, dataLength);
  putImplementationId(data, mapping::kIdentifier);
  put32(data, mapping::kFlags, 0);
  put32(data, mapping::kEntryCount, count - 1);
  std::size_t offset = mapping::kEntries;
  for (const UniqueIdMapEntry& record : records.subspan(1)) {
    put32(data, offset + 0, record.uniqueId);
    put32(data, offset + 4, record.parentBlock);
    put32(data, offset + 8, record.objectBlock);
    put16(data, offset + 12, record.parentPartition);
    put16(data, offset + 14, record.objectPartition);
    offset += mapping::kEntryLength;
  }
}

}  // namespace orlevant
