// SPDX-License-Identifier: LGPL-2.1-or-later
// The directory structures of the metadata partition: every directory's and
// file's Extended File Entry and every directory's File Identifier
// Descriptors, block after block, then the system stream directory.
#pragma once

#include <cstdint>
#include <span>

#include "tree/build_context.h"
#include "udf/codec/encoding.h"

namespace orlevant {

// Takes the directory structures as they are made, in the order of their
// sectors: whole blocks from the image sector `sector` on. Gives false to
// stop the walk (the build then fails; the sink says why).
class DirectoryBlockSink {
 public:
  virtual bool take(uint32_t sector, std::span<const uint8_t> blocks) = 0;

 protected:
  ~DirectoryBlockSink() = default;
};

// The most blocks one step of the walk makes at once: the reserve with the
// system stream directory and the mapping data of the most entries an image
// holds. A window of this many holds the reserve of any tree.
inline constexpr uint32_t kLargestDirectoryStep = reserveBlocksFor(kMaxEntryNodes + 1);

// Makes the plan's directory structures (directoryBlockCount sectors from
// firstDirectoryBlock) in the order of their sectors, through window (whole
// blocks, zeroed, at least the plan's reserveBlockCount of them): each time
// the window is full or the reserve does not fit its rest, and at the end, its
// blocks go to sink, and it is zeroed and filled again. Every structure is
// written at the block the plan gave it, and checked to land there, inside
// the tree's blocks or the reserve behind them; the system stream directory
// at systemStreamDirectorySector. Leaves the records of every entry written,
// the root's first, in mappingTable. REQUIRES: a finished plan, the walk
// started (planLayout starts it; startDirectoryWalk again). Gives 1
// when every block went to sink; 0 without making anything when the walk has
// already finished; 0 when sink stopped it; 0 with the build failed as a
// planning fault (failPlanning) when a structure would land elsewhere.
int buildDirectoryStructures(BuildContext& context, udf::Bytes window, DirectoryBlockSink& sink);
// The same into buffer, which holds exactly the directory structures, zeroed.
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
