// SPDX-License-Identifier: LGPL-2.1-or-later
// The directory-structure blocks: the walk, the File Identifier Descriptors
// and the system stream directory behind the tree.
#include "udf/files/directory_structures.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "udf/files/file_entry.h"
#include "udf/files/file_structure_fixtures.h"
#include "udf/files/metadata.h"

namespace orlevant {
namespace {

namespace efe = udf::efe;
namespace fsd = udf::fsd;
namespace mapping = udf::mapping;

using test::readLe;
using testing::cs0;
using testing::expectFields;
using testing::isValidDescriptor;
using testing::readIdentifiers;
using testing::TestTree;

using Span = std::span<const uint8_t>;

Span blockAt(const std::vector<uint8_t>& buffer, uint32_t index) {
  return Span(buffer).subspan(std::size_t{index} * kSectorSize, kSectorSize);
}

std::u16string numberedName(int number, std::size_t width, std::u16string_view suffix) {
  std::u16string digits;
  for (char c : std::to_string(number)) digits += static_cast<char16_t>(c);
  while (digits.size() < width) digits.insert(digits.begin(), u'0');
  return u"F" + digits + std::u16string(suffix);
}

// CS0 as a reader expects it: ID 16 (high byte first) when any unit is
// above U+00FF, else ID 8.
std::vector<uint8_t> expectedCs0(std::u16string_view name) {
  bool wide = false;
  for (char16_t unit : name) wide = wide || unit > 0xFF;
  std::vector<uint8_t> bytes{static_cast<uint8_t>(wide ? 16 : 8)};
  for (char16_t unit : name) {
    if (wide) bytes.push_back(static_cast<uint8_t>(unit >> 8));
    bytes.push_back(static_cast<uint8_t>(unit));
  }
  return bytes;
}

// Reads the whole buffer back against the plan: every entry at its block
// with a valid tag, every directory's identifiers naming its entries, the
// system stream directory at D - R with the mapping data of every record,
// and the File Set Descriptor and Metadata File agreeing with it.
void expectConsistent(TestTree& tree, const std::vector<uint8_t>& buffer) {
  BuildContext& context = tree.context();
  const LayoutPlan& plan = tree.layout();
  const uint32_t blockCount = plan.directoryBlockCount;
  const uint32_t reserve = plan.reserveBlockCount;
  ASSERT_EQ(buffer.size(), std::size_t{blockCount} * kSectorSize);
  // The tree's blocks end where the reserve begins.
  EXPECT_EQ(plan.systemStreamDirectorySector, 321 + blockCount - reserve);
  auto entryAt = [&](uint32_t sector) { return blockAt(buffer, sector - 321); };

  uint32_t files = 0;
  for (int d = 0; d < context.directoryNodeCount; ++d) {
    const DirectoryNode& directory = *context.directoryNodes[d];
    SCOPED_TRACE("directory " + std::to_string(d));
    Span entry = entryAt(directory.entryBlock);
    ASSERT_TRUE(isValidDescriptor(entry, udf::kTagExtendedFileEntry, directory.entryBlock - 320));
    uint16_t subdirectories = 0;
    for (const EntryNode* e = directory.firstEntry; e != nullptr; e = e->nextSibling)
      subdirectories += e->isDirectory();
    expectFields(entry, {{efe::kIcbFileType, 1, 4},
                         {efe::kFileLinkCount, 2, 1u + subdirectories},
                         {efe::kInformationLength, 8, directory.directorySize},
                         {efe::kUniqueId, 8, directory.map.uniqueId},
                         {216, 4, directory.directorySize},
                         {220, 4, directory.dataBlock - 320}});
    EXPECT_EQ(directory.dataBlock, directory.entryBlock + 1);
    auto identifiers = readIdentifiers(Span(buffer).subspan(std::size_t{directory.dataBlock - 321} * kSectorSize),
                                       directory.directorySize, directory.dataBlock - 320);
    ASSERT_FALSE(identifiers.empty());
    EXPECT_EQ(identifiers[0].characteristics, 0x0A);
    EXPECT_EQ(identifiers[0].icbBlock, directory.parent->entryBlock - 320);
    EXPECT_EQ(identifiers[0].uniqueId, directory.parent->map.uniqueId);
    EXPECT_TRUE(identifiers[0].name.empty());
    std::size_t i = 1;
    for (const EntryNode* e = directory.firstEntry; e != nullptr; e = e->nextSibling, ++i) {
      ASSERT_LT(i, identifiers.size());
      const bool isDirectory = e->isDirectory();
      const uint32_t block = isDirectory ? e->childDirectory->entryBlock : e->entryBlock;
      EXPECT_EQ(identifiers[i].characteristics, isDirectory ? 0x02 : 0x00);
      EXPECT_EQ(identifiers[i].icbBlock, block - 320);
      EXPECT_EQ(identifiers[i].uniqueId, isDirectory ? e->childDirectory->map.uniqueId : e->map.uniqueId);
      EXPECT_EQ(identifiers[i].name, expectedCs0(e->name));
      if (!isDirectory) {
        ++files;
        Span fileEntry = entryAt(e->entryBlock);
        EXPECT_TRUE(isValidDescriptor(fileEntry, udf::kTagExtendedFileEntry, e->entryBlock - 320));
        expectFields(fileEntry, {{efe::kIcbFileType, 1, 5}, {efe::kUniqueId, 8, e->map.uniqueId}});
        EXPECT_EQ(e->map.parentBlock, directory.entryBlock - 320);
      }
    }
    EXPECT_EQ(i, identifiers.size());
  }
  EXPECT_EQ(files, plan.fileCount);

  // The system stream directory from buffer block D - R, metadata block a.
  const uint32_t count = plan.directoryCount + plan.fileCount;
  const uint32_t a = blockCount - reserve + 1;
  EXPECT_EQ(plan.systemStreamDirectorySector - 320, a);
  EXPECT_TRUE(isValidDescriptor(blockAt(buffer, a - 1), udf::kTagExtendedFileEntry, a));
  EXPECT_EQ(blockAt(buffer, a - 1)[efe::kIcbFileType], 13);
  auto stream = readIdentifiers(blockAt(buffer, a), 108, a + 1);
  ASSERT_EQ(stream.size(), 2u);
  EXPECT_EQ(stream[0].icbBlock, a);
  EXPECT_EQ(stream[1].icbBlock, a + 2);
  Span mappingEntry = blockAt(buffer, a + 1);
  EXPECT_TRUE(isValidDescriptor(mappingEntry, udf::kTagExtendedFileEntry, a + 2));
  const uint32_t dataLength = (count + 2) * 16;
  expectFields(mappingEntry, {{efe::kInformationLength, 8, dataLength},
                              {efe::kLogicalBlocksRecorded, 8, (dataLength + 2047) / 2048},
                              {216, 4, dataLength},
                              {220, 4, 32 + a + 3},
                              {224, 2, 0}});
  // The mapping data, read across its blocks.
  Span data = Span(buffer).subspan(std::size_t{a + 2} * kSectorSize);
  ASSERT_LE(std::size_t{a + 2} * kSectorSize + dataLength, buffer.size());
  EXPECT_EQ(readLe(data, mapping::kEntryCount, 4), count - 1);
  ASSERT_EQ(context.mappingTable.size(), count);
  EXPECT_EQ(context.mappingTable[0].uniqueId, 16u);
  EXPECT_EQ(context.mappingTable[0].objectBlock, 1u);
  uint32_t previousBlock = 1;
  for (uint32_t r = 1; r < count; ++r) {
    const std::size_t at = 48 + 16 * std::size_t{r - 1};
    const UniqueIdMapEntry& record = context.mappingTable[r];
    ASSERT_EQ(readLe(data, at, 4), record.uniqueId) << r;
    ASSERT_EQ(readLe(data, at + 4, 4), record.parentBlock) << r;
    ASSERT_EQ(readLe(data, at + 8, 4), record.objectBlock) << r;
    ASSERT_EQ(readLe(data, at + 12, 4), 0x00010001u) << r;
    // Walk order is block order.
    ASSERT_GT(record.objectBlock, previousBlock) << r;
    previousBlock = record.objectBlock;
  }
  for (std::size_t i = std::size_t{a + 2} * kSectorSize + dataLength; i < buffer.size(); ++i) {
    ASSERT_EQ(buffer[i], 0) << "byte " << i << " behind the mapping data";
  }

  // The File Set Descriptor names the stream directory; the Metadata File
  // covers D - 13 blocks, the stream directory's three blocks among them.
  std::vector<uint8_t> fsdBytes(kSectorSize, 0);
  buildFileSetDescriptor(context, fsdBytes.data());
  EXPECT_EQ(readLe(fsdBytes, fsd::kSystemStreamDirectoryIcb + 4, 4), a);
  std::vector<uint8_t> metadataEntry(kSectorSize, 0);
  buildMetadataFileEntry(context, metadataEntry.data());
  EXPECT_EQ(readLe(metadataEntry, efe::kLogicalBlocksRecorded, 8), blockCount - 13u);
  EXPECT_LE(a + 2, blockCount - 14);
}

TEST(DirectoryStructures, WorkedExample) {
  TestTree tree;
  EntryNode& aTxt = tree.addFile(tree.root(), u"A.TXT");
  DirectoryNode& dir = tree.addDirectory(tree.root(), u"DIR");
  EntryNode& bM = tree.addFile(dir, u"B.M");
  std::vector<uint8_t> buffer = tree.build();
  const LayoutPlan& plan = tree.layout();
  ASSERT_EQ(plan.directoryBlockCount, 38u);
  EXPECT_EQ(tree.root().map.uniqueId, 16u);
  EXPECT_EQ(aTxt.map.uniqueId, 17u);
  EXPECT_EQ(dir.map.uniqueId, 18u);
  EXPECT_EQ(bM.map.uniqueId, 19u);

  // Block 0: the root's entry, metadata block 1.
  EXPECT_TRUE(isValidDescriptor(blockAt(buffer, 0), udf::kTagExtendedFileEntry, 1));
  expectFields(blockAt(buffer, 0), {{efe::kIcbFileType, 1, 4},
                                    {efe::kFileLinkCount, 2, 2},
                                    {efe::kInformationLength, 8, 128},
                                    {efe::kUniqueId, 8, 16},
                                    {216, 4, 128},
                                    {220, 4, 2}});
  // Block 1: parent 40 bytes, A.TXT 44, DIR 44.
  auto root = readIdentifiers(blockAt(buffer, 1), 128, 2);
  ASSERT_EQ(root.size(), 3u);
  EXPECT_EQ(root[0].offset, 0u);
  EXPECT_EQ(root[0].length, 40u);
  EXPECT_EQ(root[0].characteristics, 0x0A);
  EXPECT_EQ(root[0].icbBlock, 1u);
  EXPECT_EQ(root[0].uniqueId, 16u);
  EXPECT_EQ(root[1].offset, 40u);
  EXPECT_EQ(root[1].length, 44u);
  EXPECT_EQ(root[1].characteristics, 0);
  EXPECT_EQ(root[1].icbBlock, 3u);
  EXPECT_EQ(root[1].uniqueId, 17u);
  EXPECT_EQ(root[1].name, cs0("A.TXT"));
  EXPECT_EQ(root[2].offset, 84u);
  EXPECT_EQ(root[2].length, 44u);
  EXPECT_EQ(root[2].characteristics, 0x02);
  EXPECT_EQ(root[2].icbBlock, 4u);
  EXPECT_EQ(root[2].uniqueId, 18u);
  EXPECT_EQ(root[2].name, cs0("DIR"));
  expectFields(blockAt(buffer, 1), {{16, 2, 1},
                                    {20, 4, 2048},
                                    {28, 2, 1},
                                    {30, 2, 0},
                                    {36, 2, 0},
                                    {40 + 10, 2, 28},
                                    {40 + 19, 1, 6},
                                    {84 + 19, 1, 4},
                                    {84 + 36, 2, 0}});
  // Block 2: A.TXT; block 3: DIR; block 4: DIR's identifiers; block 5: B.M.
  EXPECT_TRUE(isValidDescriptor(blockAt(buffer, 2), udf::kTagExtendedFileEntry, 3));
  expectFields(blockAt(buffer, 2), {{efe::kIcbFileType, 1, 5}, {efe::kUniqueId, 8, 17}});
  EXPECT_TRUE(isValidDescriptor(blockAt(buffer, 3), udf::kTagExtendedFileEntry, 4));
  expectFields(blockAt(buffer, 3), {{efe::kIcbFileType, 1, 4},
                                    {efe::kFileLinkCount, 2, 1},
                                    {efe::kInformationLength, 8, 84},
                                    {efe::kUniqueId, 8, 18},
                                    {220, 4, 5}});
  auto sub = readIdentifiers(blockAt(buffer, 4), 84, 5);
  ASSERT_EQ(sub.size(), 2u);
  EXPECT_EQ(sub[0].icbBlock, 1u);
  EXPECT_EQ(sub[0].uniqueId, 16u);
  EXPECT_EQ(sub[1].icbBlock, 6u);
  EXPECT_EQ(sub[1].uniqueId, 19u);
  EXPECT_EQ(sub[1].name, cs0("B.M"));
  EXPECT_TRUE(isValidDescriptor(blockAt(buffer, 5), udf::kTagExtendedFileEntry, 6));
  expectFields(blockAt(buffer, 5), {{efe::kIcbFileType, 1, 5}, {efe::kUniqueId, 8, 19}});
  // Blocks 6 on: the system stream directory at metadata block 7 = D - 31.
  EXPECT_TRUE(isValidDescriptor(blockAt(buffer, 6), udf::kTagExtendedFileEntry, 7));
  expectFields(blockAt(buffer, 8), {{216, 4, 6 * 16}, {220, 4, 42}});
  expectFields(blockAt(buffer, 9), {{mapping::kEntryCount, 4, 3},
                                    {48, 4, 17},
                                    {52, 4, 1},
                                    {56, 4, 3},
                                    {64, 4, 18},
                                    {68, 4, 1},
                                    {72, 4, 4},
                                    {80, 4, 19},
                                    {84, 4, 4},
                                    {88, 4, 6}});

  ASSERT_EQ(tree.context().mappingTable.size(), 4u);
  const uint32_t order[] = {16, 17, 18, 19};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(tree.context().mappingTable[i].uniqueId, order[i]);
  expectConsistent(tree, buffer);
}

TEST(DirectoryStructures, RootAlone) {
  TestTree tree;
  std::vector<uint8_t> buffer = tree.build();
  ASSERT_EQ(tree.layout().directoryBlockCount, 34u);
  EXPECT_TRUE(isValidDescriptor(blockAt(buffer, 0), udf::kTagExtendedFileEntry, 1));
  auto identifiers = readIdentifiers(blockAt(buffer, 1), 40, 2);
  ASSERT_EQ(identifiers.size(), 1u);
  EXPECT_EQ(identifiers[0].icbBlock, 1u);
  EXPECT_EQ(identifiers[0].uniqueId, 16u);
  // The stream directory at buffer block 2, metadata block 3; the mapping
  // stream names physical block 38, 48 bytes, no entries.
  EXPECT_TRUE(isValidDescriptor(blockAt(buffer, 2), udf::kTagExtendedFileEntry, 3));
  expectFields(blockAt(buffer, 4), {{216, 4, 48}, {220, 4, 38}, {224, 2, 0}});
  expectFields(blockAt(buffer, 5), {{mapping::kEntryCount, 4, 0}});
  expectConsistent(tree, buffer);
}

TEST(DirectoryStructures, SecondBuildWithoutNewPlanWritesNothing) {
  TestTree tree;
  std::vector<uint8_t> buffer = tree.build();
  std::vector<uint8_t> again(buffer.size(), 0);
  EXPECT_EQ(buildDirectoryStructures(tree.context(), again), 0);
  EXPECT_EQ(again, std::vector<uint8_t>(buffer.size(), 0));
}

// 41 identifiers of 48 bytes behind the 40-byte parent entry end 40 bytes
// before the block's end; the next one begins there and straddles.
TEST(DirectoryStructures, IdentifierStraddlingTwoBlocks) {
  TestTree tree;
  for (int i = 0; i < 44; ++i) tree.addFile(tree.root(), numberedName(i, 4, u".TXT"));
  std::vector<uint8_t> buffer = tree.build();
  const DirectoryNode& root = tree.root();
  ASSERT_EQ(root.directorySize, 40u + 44 * 48);
  auto identifiers = readIdentifiers(Span(buffer).subspan(kSectorSize), root.directorySize, 2);
  ASSERT_EQ(identifiers.size(), 45u);
  EXPECT_EQ(identifiers[42].offset, 2008u);
  EXPECT_EQ(readLe(blockAt(buffer, 1), 2008 + 12, 4), 2u);  // begins in metadata block 2
  EXPECT_EQ(identifiers[43].offset, 2056u);
  EXPECT_EQ(readLe(blockAt(buffer, 2), 8 + 12, 4), 3u);  // the one after it, in block 3
  // Two identifier blocks, then the first file's entry.
  EXPECT_TRUE(isValidDescriptor(blockAt(buffer, 3), udf::kTagExtendedFileEntry, 4));
  expectConsistent(tree, buffer);
}

// 41 identifiers of 48 bytes and one of 40 fill the block exactly; the next
// structure follows in the next block, and an identifier after them begins
// the next block and carries it.
TEST(DirectoryStructures, IdentifiersFillingExactlyOneBlock) {
  for (bool oneMore : {false, true}) {
    SCOPED_TRACE(oneMore ? "one more identifier" : "exactly one block");
    TestTree tree;
    for (int i = 0; i < 41; ++i) tree.addFile(tree.root(), numberedName(i, 4, u".TXT"));
    tree.addFile(tree.root(), u"Z");
    if (oneMore) tree.addFile(tree.root(), u"Y");
    std::vector<uint8_t> buffer = tree.build();
    ASSERT_EQ(tree.root().directorySize, oneMore ? 2088u : 2048u);
    EXPECT_TRUE(isValidDescriptor(blockAt(buffer, 1).subspan(2008), udf::kTagFileIdentifier, 2));
    const uint32_t dataBlocks = oneMore ? 2 : 1;
    if (oneMore) {
      EXPECT_TRUE(isValidDescriptor(blockAt(buffer, 2).subspan(0, 40), udf::kTagFileIdentifier, 3));
    }
    EXPECT_EQ(tree.root().firstEntry->entryBlock, 322u + dataBlocks);
    EXPECT_TRUE(isValidDescriptor(blockAt(buffer, 1 + dataBlocks), udf::kTagExtendedFileEntry, 2 + dataBlocks));
    expectConsistent(tree, buffer);
  }
}

// Names with a unit above U+00FF are written with compression ID 16, in
// identifiers of files and of directories alike, at the lengths the plan
// counted.
TEST(DirectoryStructures, WideNamesUseCompressionId16) {
  TestTree tree;
  EntryNode& wide = tree.addFile(tree.root(), u"\u0141\u00F3d\u017A.TXT");
  tree.addFile(tree.root(), u"caf\u00E9.TXT");
  DirectoryNode& wideDirectory = tree.addDirectory(tree.root(), u"\u65E5\u672C");
  tree.addFile(wideDirectory, std::u16string(127, u'\u0141'));
  std::vector<uint8_t> buffer = tree.build();
  auto identifiers = readIdentifiers(blockAt(buffer, 1), tree.root().directorySize, 2);
  ASSERT_EQ(identifiers.size(), 4u);
  EXPECT_EQ(identifiers[1].name,
            (std::vector<uint8_t>{16, 0x01, 0x41, 0x00, 0xF3, 0x00, 'd', 0x01, 0x7A, 0, '.', 0, 'T', 0, 'X', 0, 'T'}));
  EXPECT_EQ(identifiers[1].length, 56u);  // 38 + 17, padded
  EXPECT_EQ(identifiers[1].icbBlock, wide.entryBlock - 320);
  EXPECT_EQ(identifiers[2].name, (std::vector<uint8_t>{8, 'c', 'a', 'f', 0xE9, '.', 'T', 'X', 'T'}));
  EXPECT_EQ(identifiers[3].name, (std::vector<uint8_t>{16, 0x65, 0xE5, 0x67, 0x2C}));
  auto inner = readIdentifiers(Span(buffer).subspan(std::size_t{wideDirectory.dataBlock - 321} * kSectorSize),
                               wideDirectory.directorySize, wideDirectory.dataBlock - 320);
  ASSERT_EQ(inner.size(), 2u);
  EXPECT_EQ(inner[1].length, 296u);  // the longest identifier: 38 + 255, padded
  expectConsistent(tree, buffer);
}

// Subdirectories first and last in a chain, an empty one, and a return over
// several levels at once.
TEST(DirectoryStructures, WalkOrderMatchesThePlan) {
  TestTree tree;
  DirectoryNode& s1 = tree.addDirectory(tree.root(), u"S1");
  DirectoryNode& s2 = tree.addDirectory(s1, u"S2");
  DirectoryNode& s3 = tree.addDirectory(s2, u"S3");
  tree.addDirectory(s3, u"EMPTY");
  tree.addFile(s2, u"IN_S2.M");
  tree.addFile(tree.root(), u"F.TXT");
  tree.addDirectory(tree.root(), u"LAST");
  tree.addFile(s1, u"IN_S1.M");
  std::vector<uint8_t> buffer = tree.build();
  EXPECT_EQ(tree.layout().directoryCount, 6u);
  EXPECT_EQ(tree.layout().fileCount, 3u);
  expectConsistent(tree, buffer);
}

TEST(DirectoryStructures, DeepTree) {
  TestTree tree;
  DirectoryNode* directory = &tree.root();
  for (int depth = 0; depth < 3000; ++depth) {
    if (depth % 100 == 0) tree.addFile(*directory, u"F.M");
    directory = &tree.addDirectory(*directory, u"D");
  }
  tree.addFile(*directory, u"LAST.M");
  std::vector<uint8_t> buffer = tree.build();
  expectConsistent(tree, buffer);
}

// 3,709 and 3,710 entries below the root: count 3,710 keeps the reserve of
// 32 blocks, count 3,711 needs 64.
TEST(DirectoryStructures, MappingDataBeyondThe32BlockReserve) {
  for (int entries : {3709, 3710}) {
    SCOPED_TRACE(entries);
    TestTree tree;
    DirectoryNode* directory = &tree.root();
    for (int i = 0; i < entries; ++i) {
      if (i % 500 == 0) {
        directory = &tree.addDirectory(tree.root(), numberedName(i, 5, u""));
      } else {
        tree.addFile(*directory, numberedName(i, 5, u".M2TS"), 2048u * i);
      }
    }
    std::vector<uint8_t> buffer = tree.build();
    EXPECT_EQ(tree.layout().reserveBlockCount, entries == 3709 ? 32u : 64u);
    expectConsistent(tree, buffer);
  }
}

// A window of the directory structures: the blocks a sink received, and
// where.
class CollectingSink final : public DirectoryBlockSink {
 public:
  explicit CollectingSink(int refuseAt = -1) : refuseAt_(refuseAt) {}
  bool take(uint32_t sector, std::span<const uint8_t> blocks) override {
    if (static_cast<int>(handovers.size()) == refuseAt_) return false;
    handovers.push_back({sector, blocks.size()});
    bytes.insert(bytes.end(), blocks.begin(), blocks.end());
    return true;
  }
  std::vector<std::pair<uint32_t, std::size_t>> handovers;
  std::vector<uint8_t> bytes;

 private:
  int refuseAt_;
};

// A tree whose identifiers straddle blocks and windows: a root of 300 files
// and 20 folders of 30 files each, made through windows of a few sizes, one
// of them that of the reserve. The blocks arrive in order, each window whole
// but the last, and are those of the build into one buffer.
TEST(DirectoryStructures, AWindowAtATimeGivesTheBlocksOfOneBuffer) {
  TestTree tree;
  for (int i = 0; i < 300; ++i) tree.addFile(tree.root(), numberedName(i, 4, u".TXT"), 10);
  for (int d = 0; d < 20; ++d) {
    DirectoryNode& folder = tree.addDirectory(tree.root(), numberedName(d, 2, u""));
    for (int i = 0; i < 30; ++i) tree.addFile(folder, numberedName(i, 3, u".BIN"), 3000);
  }
  const std::vector<uint8_t> whole = tree.build();
  const uint32_t blocks = tree.layout().directoryBlockCount;
  ASSERT_GT(blocks, 3u * 37);
  for (uint32_t windowBlocks : {32u, 33u, 37u, blocks}) {
    SCOPED_TRACE(windowBlocks);
    startDirectoryWalk(tree.context());
    std::vector<uint8_t> window(std::size_t{windowBlocks} * kSectorSize, 0);
    CollectingSink sink;
    ASSERT_EQ(buildDirectoryStructures(tree.context(), window, sink), 1);
    uint32_t next = tree.layout().firstDirectoryBlock;
    for (std::size_t i = 0; i < sink.handovers.size(); ++i) {
      const auto [sector, size] = sink.handovers[i];
      EXPECT_EQ(sector, next);
      EXPECT_EQ(size % kSectorSize, 0u);
      // A window goes whole, unless the reserve does not fit its rest.
      if (i + 1 < sink.handovers.size()) {
        EXPECT_GE(size + 32 * kSectorSize, window.size());
      }
      next += static_cast<uint32_t>(size / kSectorSize);
    }
    EXPECT_EQ(next, tree.layout().firstDirectoryBlock + blocks);
    EXPECT_TRUE(sink.bytes == whole);
  }
}

// A sink that stops the walk stops it without a planning fault; a window
// that cannot hold the reserve is one.
TEST(DirectoryStructures, AStoppedWalkAndATooSmallWindow) {
  TestTree tree;
  for (int i = 0; i < 200; ++i) tree.addFile(tree.root(), numberedName(i, 4, u".TXT"));
  tree.plan();
  std::vector<uint8_t> window(std::size_t{32} * kSectorSize, 0);
  CollectingSink refusing(2);
  EXPECT_EQ(buildDirectoryStructures(tree.context(), window, refusing), 0);
  EXPECT_EQ(refusing.handovers.size(), 2u);
  EXPECT_FALSE(tree.context().planningFault);
  EXPECT_FALSE(tree.context().failed());

  startDirectoryWalk(tree.context());
  std::vector<uint8_t> small(std::size_t{31} * kSectorSize, 0);
  CollectingSink sink;
  EXPECT_EQ(buildDirectoryStructures(tree.context(), small, sink), 0);
  EXPECT_TRUE(tree.context().planningFault);
  EXPECT_NE(tree.context().error.find("the reserve of 32 blocks does not fit a window of 31 blocks"), std::string::npos)
      << tree.context().error;
}

}  // namespace
}  // namespace orlevant
