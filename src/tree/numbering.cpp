// The numbering of the tree, depth first in pre-order: unique IDs and the
// blocks of the directory structures, handed to the layout plan.
#include "tree/numbering.h"

#include "platform/clock.h"
#include "platform/test_hooks.h"
#include "platform/text.h"
#include "udf/codec/encoding.h"

namespace orlevant {
namespace {

// The size of the identifier that names the entry in its directory; the
// builder writes the same name (a subdirectory's comes from its node).
uint32_t identifierSize(const EntryNode& entry) {
  return udf::fileIdentifierSize(entry.isDirectory() ? entry.childDirectory->name : entry.name);
}

// A stored file whose extents would not fit one file entry cannot be
// described; refuse it before anything is written.
void checkStoredFileSize(BuildContext& context, const EntryNode& file) {
  if (file.size <= udf::kMaxStoredFileBytes) return;
  const std::u16string& name = file.storedName.empty() ? file.name : file.storedName;
  failBuild(context, "stored file " + platform::utf16ToUtf8(name) + " is " + platform::withThousands(file.size) +
                         " bytes, more than the " + platform::withThousands(udf::kMaxStoredFileBytes) +
                         " bytes one file entry can describe; store it as several smaller files");
}

// The walk's counters: the next block and unique ID to hand out.
struct Numbering {
  TreeCounts counts;
  uint32_t nextBlock = 0;
};

// First visit of a directory: its ID, counts, size, its entry block and the
// blocks of its identifiers. Gives its first entry.
EntryNode* visitDirectory(Numbering& numbering, DirectoryNode& directory) {
  TreeCounts& counts = numbering.counts;
  directory.linkCount = 1;
  directory.walkCursor = nullptr;
  directory.directorySize = udf::fileIdentifierSize(u"");  // the parent entry
  directory.map.uniqueId = static_cast<uint32_t>(counts.nextUniqueId++);
  for (const EntryNode* entry = directory.firstEntry; entry != nullptr; entry = entry->nextSibling) {
    if (entry->isDirectory()) {
      ++directory.linkCount;
      ++counts.directoryCount;
    } else {
      ++counts.fileCount;
    }
    directory.directorySize += identifierSize(*entry);
  }
  directory.entryBlock = numbering.nextBlock++;
  directory.dataBlock = numbering.nextBlock;
  numbering.nextBlock += static_cast<uint32_t>((directory.directorySize + kSectorSize - 1) / kSectorSize);
  return directory.firstEntry;
}

// Numbers the tree from firstBlock on. Depth-first pre-order without
// recursion: each directory's walkCursor keeps the subdirectory entry the
// walk stands on while inside it.
TreeCounts numberTree(BuildContext& context, uint32_t firstBlock) {
  Numbering numbering;
  numbering.counts.directoryCount = 1;
  numbering.counts.nextUniqueId = kFirstUniqueId;
  numbering.nextBlock = firstBlock;
  DirectoryNode* directory = context.root;
  EntryNode* entry = visitDirectory(numbering, *directory);
  for (;;) {
    if (entry == nullptr) {
      if (directory->isRoot()) break;
      directory = directory->parent;
      entry = directory->walkCursor->nextSibling;
    } else if (entry->isDirectory()) {
      directory->walkCursor = entry;
      directory = entry->childDirectory;
      entry = visitDirectory(numbering, *directory);
    } else {
      checkStoredFileSize(context, *entry);
      entry->entryBlock = numbering.nextBlock++;
      entry->map.uniqueId = static_cast<uint32_t>(numbering.counts.nextUniqueId++);
      entry = entry->nextSibling;
    }
  }
  numbering.counts.treeBlockCount = numbering.nextBlock - firstBlock;
  if (TestHooks* hooks = testHooks(); hooks != nullptr) numbering.counts.treeBlockCount += hooks->treeBlockError;
  return numbering.counts;
}

}  // namespace

uint32_t planLayout(BuildContext& context) {
  context.layoutPlanned = false;
  LayoutInputs inputs;
  inputs.headerSectors = context.headerSectors;
  inputs.dataEndSector = context.dataEndSector;
  inputs.recordingTime = context.fixedRecordingTime >= 0 ? context.fixedRecordingTime : platform::currentUnixSeconds();
  inputs.volumeLabel = context.volumeLabel;
  inputs.volumeSetIdentifier = context.volumeSetIdentifier;
  startLayoutPlan(context.plan, inputs);

  const TreeCounts counts = numberTree(context, context.plan.firstDirectoryBlock);
  std::string refusal = finishLayoutPlan(context.plan, counts);
  if (!refusal.empty()) failBuild(context, std::move(refusal));

  context.walkDirectory = context.root;
  context.walkPhase = 0;
  context.walkDirectoryEnded = false;
  context.walkFinished = false;
  context.fidBlockIndex = 0;
  if (context.failed()) return 0;
  context.layoutPlanned = true;
  return context.plan.headerContentSectors;
}

}  // namespace orlevant
