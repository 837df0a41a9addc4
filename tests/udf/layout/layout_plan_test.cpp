// SPDX-License-Identifier: LGPL-2.1-or-later
// The layout plan: sector numbers, unique IDs, sizes and the reserve behind
// the tree.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/clock.h"
#include "tree/numbering.h"
#include "udf/files/file_structure_fixtures.h"

namespace orlevant {
namespace {

using testing::TestTree;

std::u16string numberedName(const char16_t* prefix, int number, std::size_t width = 5) {
  std::u16string digits;
  for (std::string s = std::to_string(number); digits.size() < s.size();)
    digits += static_cast<char16_t>(s[digits.size()]);
  while (digits.size() < width) digits.insert(digits.begin(), u'0');
  return prefix + digits;
}

TEST(LayoutPlan, RootAlone) {
  TestTree tree;
  EXPECT_EQ(tree.plan(10000), 355u);
  const LayoutPlan& plan = tree.layout();
  const DirectoryNode& root = tree.root();
  EXPECT_EQ(root.map.uniqueId, 16u);
  EXPECT_EQ(root.entryBlock, 321u);
  EXPECT_EQ(root.dataBlock, 322u);
  EXPECT_EQ(root.directorySize, 40u);
  EXPECT_EQ(root.linkCount, 1);
  EXPECT_EQ(plan.directoryBlockCount, 34u);
  EXPECT_EQ(plan.reserveBlockCount, 32u);
  EXPECT_EQ(plan.headerContentSectors, 355u);
  EXPECT_EQ(plan.directoryCount, 1u);
  EXPECT_EQ(plan.fileCount, 0u);
  EXPECT_EQ(plan.nextUniqueId, 17u);
  EXPECT_EQ(plan.systemStreamDirectorySector, 323u);
  EXPECT_EQ(plan.vrsSector, 16u);
  EXPECT_EQ(plan.mainVdsSector, 32u);
  EXPECT_EQ(plan.integritySector, 64u);
  EXPECT_EQ(plan.anchorSector, 256u);
  EXPECT_EQ(plan.metadataStartSector, 320u);
  EXPECT_EQ(plan.fsdSector, 320u);
  EXPECT_EQ(plan.firstDirectoryBlock, 321u);
  // A tail of 320 sectors: D + 2 = 36 rounds up to 64, then 256.
  EXPECT_EQ(plan.tailStartSector, 10016u);
  EXPECT_EQ(plan.totalSectors, 10336u);
  EXPECT_TRUE(tree.context().layoutPlanned);
  EXPECT_FALSE(tree.context().failed());
}

TEST(LayoutPlan, NestedTreeInPreOrder) {
  TestTree tree;
  EntryNode& ab = tree.addFile(tree.root(), u"A.B");
  EntryNode& cd = tree.addFile(tree.root(), u"C.D");
  DirectoryNode& s = tree.addDirectory(tree.root(), u"S");
  EntryNode& ef = tree.addFile(s, u"E.F");
  EXPECT_EQ(tree.plan(10003), 360u);
  const LayoutPlan& plan = tree.layout();
  const DirectoryNode& root = tree.root();

  EXPECT_EQ(root.map.uniqueId, 16u);
  EXPECT_EQ(root.entryBlock, 321u);
  EXPECT_EQ(root.dataBlock, 322u);
  EXPECT_EQ(root.directorySize, 168u);
  EXPECT_EQ(root.linkCount, 2);
  EXPECT_EQ(ab.entryBlock, 323u);
  EXPECT_EQ(ab.map.uniqueId, 17u);
  EXPECT_EQ(cd.entryBlock, 324u);
  EXPECT_EQ(cd.map.uniqueId, 18u);
  EXPECT_EQ(s.map.uniqueId, 19u);
  EXPECT_EQ(s.entryBlock, 325u);
  EXPECT_EQ(s.dataBlock, 326u);
  EXPECT_EQ(s.directorySize, 84u);
  EXPECT_EQ(s.linkCount, 1);
  EXPECT_EQ(ef.entryBlock, 327u);
  EXPECT_EQ(ef.map.uniqueId, 20u);
  EXPECT_EQ(plan.directoryBlockCount, 39u);
  EXPECT_EQ(plan.headerContentSectors, 360u);
  EXPECT_EQ(plan.directoryCount, 2u);
  EXPECT_EQ(plan.fileCount, 3u);

  EXPECT_EQ(plan.tailStartSector, 10016u);
  EXPECT_EQ(plan.totalSectors, 10336u);
  EXPECT_EQ(plan.closingAnchorSector, 10079u);
  EXPECT_EQ(plan.lastAnchorSector, 10335u);
  EXPECT_EQ(plan.reserveVdsSector, 10080u);  // the sequence at 10080 to 10085
  EXPECT_EQ(plan.mirrorEntrySector, 10016u);
  EXPECT_EQ(plan.tailFsdSector, 10017u);
  EXPECT_EQ(plan.directoryCopySector, 10018u);
  EXPECT_EQ(plan.partitionLength, 10079u - 288);
}

TEST(LayoutPlan, PlanningAgainGivesTheSamePlan) {
  TestTree tree;
  DirectoryNode& s = tree.addDirectory(tree.root(), u"S");
  tree.addFile(s, u"E.F", 5000);
  tree.plan(10003);
  const LayoutPlan first = tree.layout();
  const uint32_t firstEntry = s.entryBlock;
  tree.context().plan.tailStartSector = 10003;
  planLayout(tree.context());
  EXPECT_EQ(tree.layout().directoryBlockCount, first.directoryBlockCount);
  EXPECT_EQ(tree.layout().nextUniqueId, first.nextUniqueId);
  EXPECT_EQ(tree.layout().directoryCount, first.directoryCount);
  EXPECT_EQ(tree.layout().totalSectors, first.totalSectors);
  EXPECT_EQ(s.entryBlock, firstEntry);
}

TEST(LayoutPlan, RecordingTimeIsTheFixedTimeWithoutMicroseconds) {
  TestTree tree;
  tree.context().fixedRecordingTime = 951827696;  // 2000-02-29 12:34:56
  tree.plan();
  const uint8_t expected[12] = {0x00, 0x10, 0xD0, 0x07, 2, 29, 12, 34, 56, 0, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(tree.layout().recordingTime, tree.layout().recordingTime + 12),
            std::vector<uint8_t>(expected, expected + 12));
}

TEST(LayoutPlan, RecordingTimeFromTheClockWithoutAFixedTime) {
  TestTree tree;
  tree.context().fixedRecordingTime = -1;
  const int64_t before = platform::currentUnixSeconds();
  tree.plan();
  const int64_t after = platform::currentUnixSeconds();
  bool matched = false;
  for (int64_t seconds = before; seconds <= after && !matched; ++seconds) {
    uint8_t expected[12];
    udf::makeTimestamp(expected, seconds, 0);
    matched = std::memcmp(expected, tree.layout().recordingTime, 12) == 0;
  }
  EXPECT_TRUE(matched);
}

struct NameSizeCase {
  std::u16string name;
  uint64_t identifierSize;
};

class IdentifierSizeTest : public ::testing::TestWithParam<NameSizeCase> {};

// The plan counts 38 + CS0 length, padded to 4: one byte per unit with ID 8,
// two with ID 16 (any unit above U+00FF).
TEST_P(IdentifierSizeTest, DirectorySizeCountsTheNamedIdentifier) {
  TestTree tree;
  tree.addFile(tree.root(), GetParam().name);
  tree.plan();
  EXPECT_EQ(tree.root().directorySize, 40 + GetParam().identifierSize);
}

INSTANTIATE_TEST_SUITE_P(ByNameLength, IdentifierSizeTest,
                         ::testing::Values(NameSizeCase{u"A", 40}, NameSizeCase{u"AB", 44}, NameSizeCase{u"ABCDE", 44},
                                           NameSizeCase{u"ABCDEF", 48}, NameSizeCase{u"ABCDEFGHI", 48},
                                           NameSizeCase{u"\u00E9\u00FF", 44},  // still ID 8
                                           NameSizeCase{std::u16string(254, u'x'), 296},
                                           NameSizeCase{u"\u0141", 44},     // 38 + 3
                                           NameSizeCase{u"A\u0141", 44},    // 38 + 5
                                           NameSizeCase{u"AB\u0141", 48},   // 38 + 7
                                           NameSizeCase{u"ABC\u0141", 48},  // 38 + 9
                                           NameSizeCase{std::u16string(127, u'\u0141'), 296}));

// 41 nine-character names (48 bytes each) and a one-character name (40)
// fill the 2048 bytes of one block behind the 40-byte parent entry.
TEST(LayoutPlan, DirectoryOfExactlyOneBlockThenOneMore) {
  for (bool oneMore : {false, true}) {
    SCOPED_TRACE(oneMore ? "2052 bytes" : "2048 bytes");
    TestTree tree;
    for (int i = 0; i < 41; ++i) tree.addFile(tree.root(), numberedName(u"F", i, 4) + u".TXT");
    EntryNode& last = tree.addFile(tree.root(), oneMore ? u"AB" : u"A");
    tree.plan();
    EXPECT_EQ(tree.root().directorySize, oneMore ? 2052u : 2048u);
    const uint32_t dataBlocks = oneMore ? 2 : 1;
    EXPECT_EQ(tree.root().entryBlock, 321u);
    EXPECT_EQ(tree.root().dataBlock, 322u);
    EXPECT_EQ(tree.root().firstEntry->entryBlock, 322u + dataBlocks);
    EXPECT_EQ(last.entryBlock, 322u + dataBlocks + 41);
    EXPECT_EQ(tree.layout().directoryBlockCount, 1 + dataBlocks + 42 + 32);
  }
}

TEST(LayoutPlan, TailStartsOnA32SectorBoundary) {
  struct Case {
    uint32_t imageSectors, tailStart;
  };
  for (Case c : {Case{10000, 10016}, Case{10003, 10016}, Case{10016, 10016}, Case{10017, 10048}, Case{10048, 10048}}) {
    TestTree tree;
    tree.plan(c.imageSectors);
    EXPECT_EQ(tree.layout().tailStartSector, c.tailStart) << c.imageSectors;
  }
}

// The partition ends on the sector before the tail's first anchor, and holds
// the stored data and the whole extent of the metadata mirror file.
TEST(LayoutPlan, PartitionEndsBeforeTheFirstTailAnchor) {
  struct Case {
    int files;  // in the root, each taking one block
    uint32_t imageSectors;
  };
  // D = 34 + files; D + 2 = 64 puts the anchor right behind the copy.
  for (Case c : {Case{0, 10000}, Case{1, 10003}, Case{28, 10016}, Case{29, 12345}, Case{30, 10031}}) {
    TestTree tree;
    for (int i = 0; i < c.files; ++i) tree.addFile(tree.root(), numberedName(u"F", i) + u".M");
    tree.plan(c.imageSectors);
    const LayoutPlan& plan = tree.layout();
    const uint32_t partitionEnd = 288 + plan.partitionLength;  // first sector behind the partition
    EXPECT_EQ(partitionEnd, plan.totalSectors - 257) << c.files;
    EXPECT_GE(plan.tailStartSector, c.imageSectors);
    // The mirror's extent: from T + 1 over D - 13 blocks.
    const uint32_t mirrorEnd = plan.tailStartSector + 1 + plan.directoryBlockCount - 13;
    EXPECT_LE(mirrorEnd, partitionEnd) << c.files;
    EXPECT_LE(plan.tailStartSector + plan.directoryBlockCount + 1, plan.totalSectors - 257) << c.files;
  }
}

// R = 32 x ceil((3 + ceil((count + 2) x 16 / 2048)) / 32), count = entries + 1.
TEST(LayoutPlan, ReserveGrowsInStepsOf32Blocks) {
  struct Case {
    int entries;
    uint32_t reserve;
  };
  for (Case c : {Case{3709, 32}, Case{3710, 64}, Case{7805, 64}, Case{7806, 96}}) {
    TestTree tree;
    // Files in a few subdirectories, so that directories count too.
    DirectoryNode* directory = &tree.root();
    for (int i = 0; i < c.entries; ++i) {
      if (i % 1000 == 0) {
        directory = &tree.addDirectory(tree.root(), numberedName(u"D", i));
      } else {
        tree.addFile(*directory, numberedName(u"F", i) + u".M");
      }
    }
    tree.plan();
    const LayoutPlan& plan = tree.layout();
    EXPECT_EQ(plan.directoryCount + plan.fileCount, static_cast<uint32_t>(c.entries) + 1);
    EXPECT_EQ(plan.reserveBlockCount, c.reserve) << c.entries;
    EXPECT_EQ(plan.directoryBlockCount, plan.systemStreamDirectorySector - 321 + c.reserve) << c.entries;
    // The mapping data ends inside the buffer: a + 3 + its blocks <= D + 1.
    const uint32_t mappingBlocks = (mappingDataLengthFor(c.entries + 1) + 2047) / 2048;
    EXPECT_LE(plan.directoryBlockCount - plan.reserveBlockCount + 1 + 3 + mappingBlocks, plan.directoryBlockCount + 1);
  }
}

// The walk keeps its place in the nodes, not on the call stack.
TEST(LayoutPlan, DeepestTreeIsPlannedWithoutRecursion) {
  TestTree tree;
  DirectoryNode* directory = &tree.root();
  for (int depth = 1; depth < kMaxDirectoryNodes; ++depth) directory = &tree.addDirectory(*directory, u"D");
  EntryNode& file = tree.addFile(*directory, u"F.M");
  tree.plan();
  const LayoutPlan& plan = tree.layout();
  EXPECT_EQ(plan.directoryCount, static_cast<uint32_t>(kMaxDirectoryNodes));
  EXPECT_EQ(directory->entryBlock, 321u + 2 * (kMaxDirectoryNodes - 1));
  EXPECT_EQ(directory->map.uniqueId, 16u + kMaxDirectoryNodes - 1);
  EXPECT_EQ(file.entryBlock, directory->entryBlock + 2);
  EXPECT_EQ(file.map.uniqueId, 16u + kMaxDirectoryNodes);
  // count 65,001: (65,003 x 16) / 2048 rounds up to 508 blocks, + 3 -> 512.
  EXPECT_EQ(plan.reserveBlockCount, 512u);
  EXPECT_EQ(plan.directoryBlockCount, 2u * kMaxDirectoryNodes + 1 + 512);
}

// The extents of a range of a run of stored data: cut at the cuts inside
// the range, and each part every 0x3FFFF800 bytes from its own start.
TEST(LayoutPlan, RunExtentsAreCutAtTheCutsAndTheLongestExtent) {
  constexpr uint64_t kMax = 0x3FFFF800;
  struct Case {
    const char* what;
    uint64_t from, to;
    std::vector<uint64_t> cuts;
    std::vector<DataExtent> expected;  // sectors from 1000
  };
  const std::vector<Case> cases = {
      {"empty", 4096, 4096, {}, {{1002, 0}}},
      {"no cuts", 0, 5000, {}, {{1000, 5000}}},
      {"cuts outside or at the ends", 2048, 10240, {0, 2048, 10240, 20480}, {{1001, 8192}}},
      {"cuts inside", 0, 10000, {2048, 6144}, {{1000, 2048}, {1001, 4096}, {1003, 10000 - 6144}}},
      {"the longest extent", 0, kMax + 1, {}, {{1000, 0x3FFFF800}, {1000 + 524287, 1}}},
      {"the longest from a cut", 0, kMax + 4096, {2048}, {{1000, 2048}, {1001, 0x3FFFF800}, {1001 + 524287, 2048}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<DataExtent> extents = {{7, 7}};  // appended behind what is there
    appendRunExtents(extents, 1000, c.from, c.to, c.cuts);
    std::vector<DataExtent> expected = {{7, 7}};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(extents, expected);
  }
}

// A file of more extents than its entry holds (114) is no longer refused:
// its allocation descriptors continue in Allocation Extent Descriptors, in
// the blocks right behind its entry (113 in the entry, 125 in each block but
// the last, up to 126 in the last). The next structure follows them.
TEST(LayoutPlan, AFileOfMoreExtentsThanItsEntryHoldsGetsAChain) {
  struct Case {
    uint64_t extents;
    uint32_t chainBlocks;
  };
  for (const Case c : {Case{114, 0}, Case{115, 1}, Case{239, 1}, Case{240, 2}, Case{364, 2}, Case{365, 3}}) {
    SCOPED_TRACE(c.extents);
    TestTree tree;
    DirectoryNode& bdmv = tree.addDirectory(tree.root(), u"BDMV");
    // The largest file of this many extents: all of them full.
    EntryNode& file = tree.addFile(bdmv, u"Str\u00F6m.m2ts", c.extents * udf::kMaxExtentBytes);
    EntryNode& after = tree.addFile(bdmv, u"B.M2TS", 1);
    file.dataSector = 10000;
    EXPECT_EQ(tree.plan(), tree.layout().headerContentSectors);
    ASSERT_TRUE(tree.context().layoutPlanned) << tree.context().error;
    EXPECT_EQ(file.extentCount, c.extents);
    EXPECT_EQ(file.allocationExtentBlocks, c.chainBlocks);
    EXPECT_EQ(after.entryBlock, file.entryBlock + 1 + c.chainBlocks);
    EXPECT_EQ(tree.layout().allocationExtentBlockCount, c.chainBlocks);
    // The root's entry and identifiers, BDMV's, the two files' entries and the chain.
    EXPECT_EQ(tree.layout().treeBlockCount, 6 + c.chainBlocks);
    // Every extent is full and they follow one another.
    const DataExtent& last = tree.context().extents[file.firstExtent + file.extentCount - 1];
    EXPECT_EQ(last.length, udf::kMaxExtentBytes);
    EXPECT_EQ(last.sector, 10000 + (c.extents - 1) * udf::kMaxExtentBlocks);
  }
}

}  // namespace
}  // namespace orlevant
