// The Extended File Entries of directories and stored files with their
// allocation descriptors, and the system stream directory that carries the
// unique-ID mapping stream.
#pragma once

#include <cstdint>
#include <span>

#include "tree/build_context.h"
#include "udf/volume/encoding.h"

namespace orlevant {

// The largest extent of a stored file: the largest multiple of 2048 that the
// 30-bit extent length holds (524,287 blocks).
inline constexpr uint32_t kMaxExtentBytes = 0x3FFFF800;
inline constexpr uint32_t kMaxExtentBlocks = kMaxExtentBytes / kSectorSize;
// The long_ads that fit one 2048-byte entry behind its 216 fixed bytes. No
// allocation extent chain is written, so this bounds a stored file's size.
inline constexpr uint32_t kMaxLongAdsPerEntry = (kSectorSize - 216) / 16;
inline constexpr uint64_t kMaxStoredFileBytes = uint64_t{kMaxLongAdsPerEntry} * kMaxExtentBytes;
static_assert(kMaxLongAdsPerEntry == 114);

// File Types, ICB flags and permissions of the entries written here.
inline constexpr uint8_t kFileTypeDirectory = 4;
inline constexpr uint8_t kFileTypeFile = 5;
inline constexpr uint8_t kFileTypeStreamDirectory = 13;
inline constexpr uint16_t kIcbFlagsShortAd = 0x0020;        // short_ad, Archive
inline constexpr uint16_t kIcbFlagsLongAd = 0x0021;         // long_ad, Archive
inline constexpr uint16_t kIcbFlagsMappingStream = 0x2421;  // long_ad, Archive, System, Stream
inline constexpr uint32_t kPermissionsDirectory = 0x14A5;   // read and execute for all
inline constexpr uint32_t kPermissionsFile = 0x1084;        // read for all

// Blocks of the system stream directory, counted from its Extended File
// Entry at metadata block a: a its entry, a + 1 its identifiers, a + 2 the
// mapping stream's entry, a + 3 on the mapping data.
inline constexpr uint32_t kStreamIdentifiersOffset = 1;
inline constexpr uint32_t kMappingEntryOffset = 2;
inline constexpr uint32_t kMappingDataOffset = 3;
inline constexpr uint32_t kStreamIdentifiersLength = 108;  // parent entry 40 + mapping entry 68
inline constexpr std::u16string_view kMappingStreamName = u"*UDF Unique ID Mapping Data";

// Unique-ID mapping data: a 48-byte header, then the 16-byte records.
namespace mapping {
inline constexpr std::size_t kIdentifier = 0;
inline constexpr std::size_t kFlags = 32;
inline constexpr std::size_t kEntryCount = 36;
inline constexpr std::size_t kReserved = 40;
inline constexpr std::size_t kEntries = 48;
inline constexpr std::size_t kEntryLength = 16;
static_assert(kReserved + 8 == kEntries);
}  // namespace mapping

// Bytes of the mapping data for count records (the root's record is not
// written): (count + 2) x 16.
inline uint32_t mappingDataLength(uint32_t count) {
  return static_cast<uint32_t>(mapping::kEntries + (count - 1) * mapping::kEntryLength);
}

// The Extended File Entry of a directory at out (a zeroed 2048-byte block):
// short_ad over its identifiers in the metadata partition. Completes the
// directory's UniqueIdMapEntry (parent: the parent's entry block; the root
// names itself).
void buildFileEntry(BuildContext& context, DirectoryNode& directory, uint8_t* out);
// The Extended File Entry of a stored file at out (a zeroed 2048-byte
// block): long_ads in the physical partition over the file's contiguous data
// from physical block startSector + headerSectorCount - 288, in extents of
// at most kMaxExtentBytes. holder is the directory whose identifiers name the
// file; it becomes the parent of the file's UniqueIdMapEntry.
// REQUIRES: size <= kMaxStoredFileBytes (the layout plan refuses larger).
void buildFileEntry(BuildContext& context, EntryNode& file, const DirectoryNode& holder, uint8_t* out);

// Writes the system stream directory from metadata block `block` (a) on:
// out is the buffer from that block to the end of the directory-structure
// buffer, zeroed. records are the mapping records in walk order, the root's
// first; the root's is left out of the mapping data.
// REQUIRES: out holds the blocks up to the end of the mapping data.
void buildSystemStreamDirectory(BuildContext& context, udf::Bytes out, uint32_t block,
                                std::span<const UniqueIdMapEntry> records);

}  // namespace orlevant
