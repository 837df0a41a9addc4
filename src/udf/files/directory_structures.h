// The directory structures of the metadata partition: every directory's and
// file's Extended File Entry and every directory's File Identifier
// Descriptors, block after block, then the system stream directory.
#pragma once

#include <cstdint>
#include <span>

#include "tree/build_context.h"
#include "udf/volume/encoding.h"

namespace orlevant {

// Offsets of the File Identifier Descriptor.
namespace fid {
inline constexpr std::size_t kFileVersionNumber = 16;
inline constexpr std::size_t kFileCharacteristics = 18;
inline constexpr std::size_t kFileIdentifierLength = 19;
inline constexpr std::size_t kIcb = 20;  // long_ad
inline constexpr std::size_t kIcbExtentLength = 20;
inline constexpr std::size_t kIcbLogicalBlock = 24;
inline constexpr std::size_t kIcbPartition = 28;
inline constexpr std::size_t kIcbFlags = 30;
inline constexpr std::size_t kIcbUniqueId = 32;
inline constexpr std::size_t kImplementationUseLength = 36;
inline constexpr std::size_t kFileIdentifier = 38;
static_assert(kImplementationUseLength + 2 == kFileIdentifier);
// The longest identifier: 38 + 255 bytes of name, padded to a multiple of 4.
inline constexpr std::size_t kMaxLength = 296;
}  // namespace fid

// File Characteristics bits.
inline constexpr uint8_t kCharacteristicDirectory = 0x02;
inline constexpr uint8_t kCharacteristicParent = 0x08;
inline constexpr uint8_t kCharacteristicMetadata = 0x10;

// Fills metadata blocks 1 to D into buffer (D x 2048 zeroed bytes). Every
// structure lands at the block the plan gave it; the system stream
// directory at buffer block D - R. Leaves the records of every entry written,
// the root's first, in mappingTable. REQUIRES: a finished plan. Gives 1; 0
// without writing when the walk has already finished since the last plan.
int buildDirectoryStructures(BuildContext& context, uint8_t* buffer);

// One File Identifier Descriptor at out (zeroed here over its length), with
// the tag made last at Tag Location directory.dataBlock - metadataStartSector
// + fidBlockIndex: the metadata block in which it begins. Gives its length
// (at most 296). This overload names a directory: the parent entry when node
// is directory's parent (the root's names the root), else node's subdirectory
// entry. REQUIRES: the name's CS0 form fits the one-byte length (the scanner
// refuses longer names).
uint16_t buildFileIdentifier(BuildContext& context, const DirectoryNode& node, const DirectoryNode& directory,
                             udf::Bytes out);
// The identifier of a stored file of directory.
uint16_t buildFileIdentifier(BuildContext& context, const EntryNode& file, const DirectoryNode& directory,
                             udf::Bytes out);

// The fields of any File Identifier Descriptor at out: ICB (2048 bytes at
// metadata block icbBlock, partition 1, unique ID in the implementation use),
// the CS0 name (empty for a parent entry), zero padding, the tag last. Gives
// the length, 38 + cs0.size() padded to a multiple of 4.
uint16_t writeFileIdentifier(udf::Bytes out, uint8_t characteristics, uint32_t icbBlock, uint32_t uniqueId,
                             std::span<const uint8_t> cs0, uint32_t tagLocation);

}  // namespace orlevant
