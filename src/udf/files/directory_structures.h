// The directory structures of the metadata partition: every directory's and
// file's Extended File Entry and every directory's File Identifier
// Descriptors, block after block, then the system stream directory.
#pragma once

#include <cstdint>
#include <span>

#include "tree/build_context.h"
#include "udf/codec/encoding.h"

namespace orlevant {

// Fills the plan's directory structures (directoryBlockCount sectors from
// firstDirectoryBlock) into buffer, which holds exactly those sectors,
// zeroed. Every structure is written at the block the plan gave it, and
// checked to land there, inside the tree's blocks or the reserve behind
// them; the system stream directory at systemStreamDirectorySector. Leaves
// the records of every entry written, the root's first, in mappingTable.
// REQUIRES: a finished plan. Gives 1; 0 without writing when the walk has
// already finished since the last plan; 0 with the build failed as a
// planning fault (failPlanning) when a structure would land elsewhere.
int buildDirectoryStructures(BuildContext& context, udf::Bytes buffer);

// One File Identifier Descriptor at out (zeroed here over its length), with
// the tag made last at the metadata block in which it begins: the one of
// directory.dataBlock + fidBlockIndex. Gives its length (at most 296). This
// overload names a directory: the parent entry when node is directory's
// parent (the root's names the root), else node's subdirectory entry.
// REQUIRES: the name's CS0 form fits the one-byte length (the scanner
// refuses longer names).
uint16_t buildFileIdentifier(const BuildContext& context, const DirectoryNode& node, const DirectoryNode& directory,
                             udf::Bytes out);
// The identifier of a stored file of directory.
uint16_t buildFileIdentifier(const BuildContext& context, const EntryNode& file, const DirectoryNode& directory,
                             udf::Bytes out);

}  // namespace orlevant
