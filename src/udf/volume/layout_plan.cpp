// The layout plan: numbers the tree depth-first and sizes the header, the
// directory structures and the tail before anything is written.
#include "udf/volume/layout_plan.h"

#include <cstdio>

#include "platform/clock.h"
#include "platform/text.h"
#include "udf/files/file_entry.h"
#include "udf/volume/encoding.h"

namespace orlevant {
namespace {

constexpr uint32_t kMetadataStartSector = 320;
constexpr uint32_t kTailAlignment = 32;
// The tail ends with the reserve volume descriptor sequence and the last
// anchor: 256 sectors behind the copy of the directory structures.
constexpr uint32_t kTailClosingSectors = 256;

uint64_t alignUp(uint64_t value, uint64_t alignment) { return (value + alignment - 1) / alignment * alignment; }

// The size of the identifier that names the entry in its directory; the
// builder writes the same name (a subdirectory's comes from its node).
uint32_t identifierSize(const EntryNode& entry) {
  return udf::fileIdentifierSize(entry.isDirectory() ? entry.childDirectory->name : entry.name);
}

std::string withThousands(uint64_t value) {
  const std::string digits = std::to_string(value);
  std::string grouped;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (digits.size() - i) % 3 == 0) grouped += ',';
    grouped += digits[i];
  }
  return grouped;
}

// A stored file whose extents would not fit one file entry cannot be
// described; refuse it before anything is written.
void checkStoredFileSize(BuildContext& context, const EntryNode& file) {
  if (file.size <= kMaxStoredFileBytes) return;
  const std::u16string& name = file.storedName.empty() ? file.name : file.storedName;
  failBuild(context, "stored file " + platform::utf16ToUtf8(name) + " is " + withThousands(file.size) +
                         " bytes, more than the " + withThousands(kMaxStoredFileBytes) +
                         " bytes one file entry can describe; store it as several smaller files");
}

// First visit of a directory: its ID, counts, size, its entry block and the
// blocks of its identifiers. Gives its first entry.
EntryNode* visitDirectory(BuildContext& context, DirectoryNode& directory) {
  LayoutPlan& plan = context.plan;
  directory.linkCount = 1;
  directory.walkCursor = nullptr;
  directory.directorySize = udf::fileIdentifierSize(u"");  // the parent entry
  directory.map.uniqueId = static_cast<uint32_t>(plan.nextUniqueId++);
  for (const EntryNode* entry = directory.firstEntry; entry != nullptr; entry = entry->nextSibling) {
    if (entry->isDirectory()) {
      ++directory.linkCount;
      ++plan.directoryCount;
    } else {
      ++plan.fileCount;
    }
    directory.directorySize += identifierSize(*entry);
  }
  directory.entryBlock = plan.nextDirectoryBlock;
  plan.nextDirectoryBlock += 1;
  plan.directoryBlockCount += 1;
  directory.dataBlock = plan.nextDirectoryBlock;
  const uint32_t dataBlocks = static_cast<uint32_t>((directory.directorySize + kSectorSize - 1) / kSectorSize);
  plan.nextDirectoryBlock += dataBlocks;
  plan.directoryBlockCount += dataBlocks;
  return directory.firstEntry;
}

}  // namespace

void initLayoutPlan(BuildContext& context, uint32_t firstRecognitionSector) {
  LayoutPlan& plan = context.plan;
  const int64_t seconds = context.fixedRecordingTime >= 0 ? context.fixedRecordingTime : platform::currentUnixSeconds();
  udf::makeTimestamp(plan.recordingTime, seconds, 0);
  plan.vrsSector = firstRecognitionSector;
  plan.directoryCount = 1;
  plan.fileCount = 0;
  plan.nextUniqueId = 16;
  plan.directoryBlockCount = 0;
  plan.reserveBlockCount = 0;
  plan.mainVdsSector = 32;
  plan.integritySector = 64;
  plan.anchorSector = 256;
  plan.metadataStartSector = kMetadataStartSector;
  plan.fsdSector = kMetadataStartSector;
  plan.firstDirectoryBlock = 0;
  plan.nextDirectoryBlock = 0;
  plan.headerSectorCount = 0;
  plan.totalSectors = 0;
  plan.reserveVdsSector = 0;
  plan.partitionLength = 0;
}

void assignDirectoryBlocks(BuildContext& context) {
  LayoutPlan& plan = context.plan;
  // Depth-first pre-order without recursion: each directory's walkCursor
  // keeps the subdirectory entry the walk stands on while inside it.
  DirectoryNode* directory = context.root;
  EntryNode* entry = visitDirectory(context, *directory);
  for (;;) {
    if (entry == nullptr) {
      if (directory->isRoot()) break;
      directory = directory->parent;
      entry = directory->walkCursor->nextSibling;
    } else if (entry->isDirectory()) {
      directory->walkCursor = entry;
      directory = entry->childDirectory;
      entry = visitDirectory(context, *directory);
    } else {
      checkStoredFileSize(context, *entry);
      entry->entryBlock = plan.nextDirectoryBlock;
      plan.nextDirectoryBlock += 1;
      plan.directoryBlockCount += 1;
      entry->map.uniqueId = static_cast<uint32_t>(plan.nextUniqueId++);
      entry = entry->nextSibling;
    }
  }

  // The reserve R behind the tree's blocks holds the system stream directory
  // (its entry, its identifiers, the mapping stream's entry: 3 blocks) and
  // the unique-ID mapping data of (count + 2) x 16 bytes, count being every
  // directory and file with the root. It grows in steps of 32 blocks:
  //   R = 32 x ceil((3 + ceil((count + 2) x 16 / 2048)) / 32),
  // which is 32 up to count 3,710. nextDirectoryBlock stays at the reserve's
  // first block; the stream directory is written there.
  const uint32_t count = plan.directoryCount + plan.fileCount;
  const uint64_t mappingBlocks = (mappingDataLength(count) + kSectorSize - 1) / kSectorSize;
  plan.reserveBlockCount = static_cast<uint32_t>(alignUp(kMappingDataOffset + mappingBlocks, 32));
  plan.directoryBlockCount += plan.reserveBlockCount;
}

void planDirectoryStructures(BuildContext& context, uint32_t firstBlock) {
  context.plan.firstDirectoryBlock = firstBlock;
  context.plan.nextDirectoryBlock = firstBlock;
  assignDirectoryBlocks(context);
  context.walkDirectory = context.root;
  context.walkPhase = 0;
  context.walkDirectoryEnded = false;
  context.walkFinished = false;
  context.fidBlockIndex = 0;
}

uint32_t planLayout(BuildContext& context) {
  LayoutPlan& plan = context.plan;
  initLayoutPlan(context);
  planDirectoryStructures(context, kMetadataStartSector + 1);
  plan.headerSectorCount = kMetadataStartSector + 1 + plan.directoryBlockCount;

  const uint64_t tailStart = alignUp(plan.tailStartSector, kTailAlignment);
  // The tail: mirror entry, File Set Descriptor copy and the copy of the
  // directory structures, filled up to a 32-sector boundary, then the
  // closing anchors and the reserve sequence.
  const uint64_t totalSectors =
      tailStart + alignUp(uint64_t{plan.directoryBlockCount} + 2, kTailAlignment) + kTailClosingSectors;
  if (totalSectors > UINT32_MAX) {
    failBuild(context, "the image would be " + withThousands(totalSectors) + " sectors long, more than the " +
                           withThousands(UINT32_MAX) + " sectors a volume can address; store less data");
  }
  plan.tailStartSector = static_cast<uint32_t>(tailStart);
  plan.totalSectors = static_cast<uint32_t>(totalSectors);
  // The physical partition runs from sector 288 up to the sector before the
  // tail's first anchor (N - 257): the largest extent the layout allows. It
  // holds the metadata file, the stored data and the metadata mirror file,
  // whose extent ends at T + D - 13, well before that anchor.
  plan.partitionLength = plan.totalSectors - 257 - kPhysicalPartitionStartSector;

  if (context.failed()) return 0;
  context.layoutPlanned = true;
  return plan.headerSectorCount;
}

}  // namespace orlevant
