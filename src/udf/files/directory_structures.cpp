// The walk that writes the directory-structure blocks in the order the
// layout plan numbered them, and the File Identifier Descriptor.
#include "udf/files/directory_structures.h"

#include <cassert>
#include <cstring>

#include "udf/files/file_entry.h"
#include "udf/files/metadata.h"

namespace orlevant {

using namespace udf;

uint16_t writeFileIdentifier(Bytes out, uint8_t characteristics, uint32_t icbBlock, uint32_t uniqueId,
                             std::span<const uint8_t> cs0, uint32_t tagLocation) {
  assert(cs0.size() <= kMaxFileIdentifierBytes);
  const std::size_t length = (fid::kFileIdentifier + cs0.size() + 3) & ~std::size_t{3};
  assert(length <= out.size());
  std::memset(out.data(), 0, length);
  put16(out, fid::kFileVersionNumber, 1);
  put8(out, fid::kFileCharacteristics, characteristics);
  put8(out, fid::kFileIdentifierLength, static_cast<uint8_t>(cs0.size()));
  putLongAd(out, fid::kIcb, kSectorSize, icbBlock, 1);
  put32(out, fid::kIcbUniqueId, uniqueId);
  put16(out, fid::kImplementationUseLength, 0);
  putBytes(out, fid::kFileIdentifier, cs0.data(), cs0.size());
  finishDescriptor(out.subspan(0, length), kTagFileIdentifier, static_cast<uint16_t>(length - tag::kLength),
                   tagLocation);
  return static_cast<uint16_t>(length);
}

namespace {

uint32_t identifierTagLocation(const BuildContext& context, const DirectoryNode& directory) {
  return directory.dataBlock - context.plan.metadataStartSector + context.fidBlockIndex;
}

// The identifier of a named entry: the name in CS0 under the one compression
// rule, so that its length is the one the plan counted.
uint16_t writeNamedIdentifier(BuildContext& context, uint8_t characteristics, uint32_t entryBlock, uint32_t uniqueId,
                              std::u16string_view name, const DirectoryNode& directory, Bytes out) {
  // Longer names never get here: the scanner refuses them.
  assert(compressedLength(name) <= kMaxFileIdentifierBytes);
  uint8_t cs0[kMaxFileIdentifierBytes + 1];
  int length =
      encodeOstaCompressedUnicode(static_cast<int32_t>(name.size()), chooseCompressionId(name), name.data(), cs0);
  uint16_t written = writeFileIdentifier(out, characteristics, entryBlock - context.plan.metadataStartSector, uniqueId,
                                         std::span<const uint8_t>(cs0, static_cast<std::size_t>(length)),
                                         identifierTagLocation(context, directory));
  assert(written == fileIdentifierSize(name));
  return written;
}

}  // namespace

uint16_t buildFileIdentifier(BuildContext& context, const DirectoryNode& node, const DirectoryNode& directory,
                             Bytes out) {
  if (&node == directory.parent) {
    return writeFileIdentifier(out, kCharacteristicDirectory | kCharacteristicParent,
                               node.entryBlock - context.plan.metadataStartSector, node.map.uniqueId, {},
                               identifierTagLocation(context, directory));
  }
  return writeNamedIdentifier(context, kCharacteristicDirectory, node.entryBlock, node.map.uniqueId, node.name,
                              directory, out);
}

uint16_t buildFileIdentifier(BuildContext& context, const EntryNode& file, const DirectoryNode& directory, Bytes out) {
  return writeNamedIdentifier(context, 0, file.entryBlock, file.map.uniqueId, file.name, directory, out);
}

namespace {

// Moves the walk to entry of walkDirectory's chain: into a subdirectory
// (phase 0), to a file's entry (phase 2), or, at the end of the chain, up to
// the parent's next entry; back at the root's end the walk is finished.
void continueWalkAt(BuildContext& context, EntryNode* entry) {
  for (;;) {
    DirectoryNode* directory = context.walkDirectory;
    directory->walkCursor = entry;
    context.walkDirectoryEnded = entry == nullptr;
    if (entry == nullptr) {
      if (directory->isRoot()) {
        context.walkFinished = true;
        return;
      }
      // The parent's cursor still stands on this directory's entry.
      context.walkDirectory = directory->parent;
      entry = directory->parent->walkCursor->nextSibling;
      continue;
    }
    if (entry->isDirectory()) {
      assert(entry->childDirectory != nullptr);
      context.walkDirectory = entry->childDirectory;
      context.walkPhase = 0;
    } else {
      context.walkPhase = 2;
    }
    return;
  }
}

}  // namespace

int buildDirectoryStructures(BuildContext& context, uint8_t* buffer) {
  if (context.walkFinished) return 0;
  const LayoutPlan& plan = context.plan;
  const uint32_t blockCount = plan.directoryBlockCount;
  const uint32_t reserve = plan.reserveBlockCount;
  assert(reserve >= 32 && reserve % 32 == 0 && reserve < blockCount);
  Bytes all(buffer, std::size_t{blockCount} * kSectorSize);
  auto blockAt = [&](uint32_t i) { return all.subspan(std::size_t{i} * kSectorSize, kSectorSize); };
  // Buffer block j holds sector firstDirectoryBlock + j.
  [[maybe_unused]] auto planned = [&](uint32_t sector) { return sector - plan.firstDirectoryBlock; };

  context.mappingTable.clear();
  context.mappingTable.reserve(std::size_t{plan.directoryCount} + plan.fileCount);
  // The tree's structures end before the reserve at buffer block D - R; the
  // walk never writes into it.
  const uint32_t limit = blockCount - reserve;
  uint32_t i = 0;
  while (i < limit && !context.walkFinished) {
    DirectoryNode& directory = *context.walkDirectory;
    if (context.walkPhase == 0) {
      assert(i == planned(directory.entryBlock));
      buildFileEntry(context, directory, blockAt(i).data());
      context.mappingTable.push_back(directory.map);
      ++i;
      context.fidBlockIndex = 0;
      directory.walkCursor = directory.firstEntry;
      context.walkPhase = 1;
    } else if (context.walkPhase == 1) {
      assert(i == planned(directory.dataBlock));
      // Identifiers are packed without gaps and may straddle two blocks; each
      // carries the block in which it begins.
      std::size_t offset = buildFileIdentifier(context, *directory.parent, directory, blockAt(i));
      Bytes scratch(context.fidScratch, sizeof context.fidScratch);
      for (EntryNode* entry = directory.walkCursor; entry != nullptr; entry = entry->nextSibling) {
        uint16_t length = entry->isDirectory()
                              ? buildFileIdentifier(context, *entry->childDirectory, directory, scratch)
                              : buildFileIdentifier(context, *entry, directory, scratch);
        putBytes(all, std::size_t{i} * kSectorSize + offset, context.fidScratch, length);
        offset += length;
        if (offset >= kSectorSize) {
          offset -= kSectorSize;
          ++i;
          ++context.fidBlockIndex;
        }
      }
      if (offset > 0) ++i;
      assert(i == planned(directory.dataBlock) + (directory.directorySize + kSectorSize - 1) / kSectorSize);
      continueWalkAt(context, directory.firstEntry);
    } else {
      EntryNode& file = *directory.walkCursor;
      assert(i == planned(file.entryBlock));
      buildFileEntry(context, file, directory, blockAt(i).data());
      context.mappingTable.push_back(file.map);
      ++i;
      continueWalkAt(context, file.nextSibling);
    }
  }
  assert(context.walkFinished);
  assert(context.mappingTable.size() == std::size_t{plan.directoryCount} + plan.fileCount);

  // The system stream directory: buffer block D - R, metadata block D - R + 1.
  buildSystemStreamDirectory(context, all.subspan(std::size_t{limit} * kSectorSize), systemStreamDirectoryBlock(plan),
                             context.mappingTable);
  return 1;
}

}  // namespace orlevant
