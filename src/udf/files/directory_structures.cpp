// The walk that writes the directory-structure blocks in the order the
// layout plan numbered them, checking that each lands at its planned block.
#include "udf/files/directory_structures.h"

#include <cassert>
#include <cstring>
#include <string>

#include "platform/text.h"
#include "udf/files/file_entry.h"
#include "udf/files/file_identifier.h"

namespace orlevant {

using namespace udf;

namespace {

uint32_t identifierTagLocation(const BuildContext& context, const DirectoryNode& directory) {
  return context.plan.metadataBlock(directory.dataBlock) + context.fidBlockIndex;
}

// The identifier of a named entry: the name in CS0 under the one compression
// rule, so that its length is the one the plan counted.
uint16_t writeNamedIdentifier(const BuildContext& context, uint8_t characteristics, uint32_t entryBlock,
                              uint32_t uniqueId, std::u16string_view name, const DirectoryNode& directory, Bytes out) {
  // Longer names never get here: the scanner refuses them.
  assert(compressedLength(name) <= kMaxFileIdentifierBytes);
  uint8_t cs0[kMaxFileIdentifierBytes + 1];
  int length =
      encodeOstaCompressedUnicode(static_cast<int32_t>(name.size()), chooseCompressionId(name), name.data(), cs0);
  uint16_t written = writeFileIdentifier(out, characteristics, context.plan.metadataBlock(entryBlock), uniqueId,
                                         std::span<const uint8_t>(cs0, static_cast<std::size_t>(length)),
                                         identifierTagLocation(context, directory));
  assert(written == fileIdentifierSize(name));
  return written;
}

std::string directoryName(const BuildContext& context, const DirectoryNode& directory) {
  return platform::utf16ToUtf8(buildDirectoryPath(context, directory));
}

}  // namespace

uint16_t buildFileIdentifier(const BuildContext& context, const DirectoryNode& node, const DirectoryNode& directory,
                             Bytes out) {
  if (&node == directory.parent) {
    return writeFileIdentifier(out, kCharacteristicDirectory | kCharacteristicParent,
                               context.plan.metadataBlock(node.entryBlock), node.map.uniqueId, {},
                               identifierTagLocation(context, directory));
  }
  return writeNamedIdentifier(context, kCharacteristicDirectory, node.entryBlock, node.map.uniqueId, node.name,
                              directory, out);
}

uint16_t buildFileIdentifier(const BuildContext& context, const EntryNode& file, const DirectoryNode& directory,
                             Bytes out) {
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

int buildDirectoryStructures(BuildContext& context, Bytes buffer) {
  if (context.walkFinished) return 0;
  const LayoutPlan& plan = context.plan;
  const uint32_t first = plan.firstDirectoryBlock;
  // The tree's structures fill the sectors up to the system stream
  // directory, which opens the reserve.
  const uint32_t limit = plan.systemStreamDirectorySector;
  if (buffer.size() != std::size_t{plan.directoryBlockCount} * kSectorSize || limit < first ||
      limit >= first + plan.directoryBlockCount) {
    failPlanning(context, "the system stream directory at sector " + std::to_string(limit) +
                              " lies outside the directory structures of " + std::to_string(plan.directoryBlockCount) +
                              " sectors from sector " + std::to_string(first));
    return 0;
  }
  auto blockAt = [&](uint32_t sector) {
    return buffer.subspan(std::size_t{sector - first} * kSectorSize, kSectorSize);
  };
  // A structure of count blocks that the walk writes at sector `at` must lie
  // where the plan put it, before the reserve.
  auto landsAsPlanned = [&](uint32_t at, uint32_t planned, uint64_t count, const std::string& what) {
    if (at == planned && at + count <= limit) return true;
    failPlanning(context, what + " would be written at sector " + std::to_string(at) + ", the plan gives it sector " +
                              std::to_string(planned) + " and the tree's structures sectors " + std::to_string(first) +
                              " to " + std::to_string(limit - 1));
    return false;
  };

  context.mappingTable.clear();
  context.mappingTable.reserve(std::size_t{plan.directoryCount} + plan.fileCount);
  uint32_t at = first;  // the sector the walk writes next
  while (!context.walkFinished) {
    DirectoryNode& directory = *context.walkDirectory;
    if (context.walkPhase == 0) {
      if (!landsAsPlanned(at, directory.entryBlock, 1, "the entry of directory " + directoryName(context, directory))) {
        return 0;
      }
      buildFileEntry(context, directory, blockAt(at).data());
      context.mappingTable.push_back(directory.map);
      ++at;
      context.fidBlockIndex = 0;
      directory.walkCursor = directory.firstEntry;
      context.walkPhase = 1;
    } else if (context.walkPhase == 1) {
      const uint64_t blocks = (directory.directorySize + kSectorSize - 1) / kSectorSize;
      if (!landsAsPlanned(at, directory.dataBlock, blocks,
                          "the identifiers of directory " + directoryName(context, directory))) {
        return 0;
      }
      // Identifiers are packed without gaps and may straddle two blocks; each
      // carries the block in which it begins.
      const std::size_t start = std::size_t{at - first} * kSectorSize;
      std::size_t offset = buildFileIdentifier(context, *directory.parent, directory, blockAt(at));
      Bytes scratch(context.fidScratch, sizeof context.fidScratch);
      for (EntryNode* entry = directory.walkCursor; entry != nullptr; entry = entry->nextSibling) {
        uint16_t length = entry->isDirectory()
                              ? buildFileIdentifier(context, *entry->childDirectory, directory, scratch)
                              : buildFileIdentifier(context, *entry, directory, scratch);
        if (offset + length > directory.directorySize) break;
        putBytes(buffer, start + offset, context.fidScratch, length);
        offset += length;
        context.fidBlockIndex = static_cast<uint32_t>(offset / kSectorSize);
      }
      if (offset != directory.directorySize) {
        failPlanning(context, "the identifiers of directory " + directoryName(context, directory) +
                                  " do not take the " + std::to_string(directory.directorySize) +
                                  " bytes the plan counted for them");
        return 0;
      }
      at += static_cast<uint32_t>(blocks);
      continueWalkAt(context, directory.firstEntry);
    } else {
      // The file's entry and the Allocation Extent Descriptors behind it.
      EntryNode& file = *directory.walkCursor;
      const uint64_t blocks = uint64_t{1} + file.allocationExtentBlocks;
      if (!landsAsPlanned(at, file.entryBlock, blocks,
                          "the entry of stored file " + platform::utf16ToUtf8(file.storedName))) {
        return 0;
      }
      buildFileEntry(context, file, directory, blockAt(at).data());
      context.mappingTable.push_back(file.map);
      at += static_cast<uint32_t>(blocks);
      continueWalkAt(context, file.nextSibling);
    }
  }
  if (at != limit) {
    failPlanning(context, "the tree's structures end at sector " + std::to_string(at) +
                              ", the plan puts the system stream directory at sector " + std::to_string(limit));
    return 0;
  }

  if (!buildSystemStreamDirectory(context, buffer.subspan(std::size_t{limit - first} * kSectorSize),
                                  context.mappingTable)) {
    failPlanning(context, "the unique-ID mapping data of " + std::to_string(plan.mappingDataLength) +
                              " bytes from sector " + std::to_string(plan.mappingDataSector) +
                              " does not end inside the " + std::to_string(plan.reserveBlockCount) +
                              " sectors of the reserve from sector " + std::to_string(limit));
    return 0;
  }
  return 1;
}

}  // namespace orlevant
