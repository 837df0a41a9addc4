// SPDX-License-Identifier: LGPL-2.1-or-later
// Extended File Entries of directories and stored files, and the system
// stream directory with the unique-ID mapping stream.
#include "udf/files/file_entry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "udf/files/file_structure_fixtures.h"
#include "udf/files/metadata.h"

namespace orlevant {
namespace {

namespace efe = udf::efe;
namespace mapping = udf::mapping;

using test::readLe;
using testing::expectFields;
using testing::isValidDescriptor;
using testing::TestTree;

// Checks the bytes that buildFileEntry and buildSystemStreamDirectory write against offsets and
// values worked out by hand. Each test fills a TestTree, plans it and only then builds into zeroed
// blocks, because the expected block numbers come from the plan. The plan gives absolute sectors:
// minus 320 they become blocks of the metadata partition, which holds entries and directory data,
// and minus 288 blocks of partition 0, which holds the data of stored files. Tag locations and the
// nodes' map records are checked in the first numbering, file extents in the second.
std::vector<uint8_t> block() { return std::vector<uint8_t>(kSectorSize, 0); }

TEST(DirectoryFileEntry, FieldsAndLinkCounts) {
  TestTree tree;
  DirectoryNode& a = tree.addDirectory(tree.root(), u"A");
  tree.addDirectory(tree.root(), u"B");
  tree.addFile(tree.root(), u"F.TXT");
  tree.addDirectory(tree.root(), u"C");
  tree.addFile(a, u"G.TXT");
  tree.plan();
  DirectoryNode& root = tree.root();
  std::vector<uint8_t> entry = block();
  buildFileEntry(tree.context(), root, entry.data());
  EXPECT_TRUE(isValidDescriptor(entry, udf::kTagExtendedFileEntry, 1));
  // The parent identifier has no name and takes 38 bytes, rounded up to a multiple of four: 40. A
  // name costs its characters plus one compression byte, so each one-letter directory takes 38 + 2
  // = 40 and F.TXT takes 38 + 6 = 44, which makes 204 in all. G.TXT lies in A and adds nothing
  // here.
  const uint64_t size = 40 + 40 + 40 + 44 + 40;
  ASSERT_EQ(root.directorySize, size);
  // The CRC covers what follows the 16-byte tag: 200 bytes up to offset 216, then one 8-byte
  // allocation descriptor, hence 208. That descriptor holds the length at 216 and the metadata
  // block at 220. The root's data is in block 2, right behind its entry in block 1.
  expectFields(entry, {{10, 2, 208},
                       {efe::kIcbStrategyType, 2, 4},
                       {efe::kIcbMaxEntries, 2, 1},
                       {efe::kIcbFileType, 1, 4},
                       {efe::kIcbFlags, 2, 0x0020},
                       {efe::kUid, 4, 0xFFFFFFFF},
                       {efe::kGid, 4, 0xFFFFFFFF},
                       {efe::kPermissions, 4, 0x14A5},
                       {efe::kFileLinkCount, 2, 4},  // three subdirectories
                       {efe::kInformationLength, 8, size},
                       {efe::kObjectSize, 8, size},
                       {efe::kLogicalBlocksRecorded, 8, 1},
                       {efe::kCheckpoint, 4, 1},
                       {efe::kUniqueId, 8, 16},
                       {efe::kExtendedAttributesLength, 4, 0},
                       {efe::kAllocationDescriptorsLength, 4, 8},
                       {216, 4, size},
                       {220, 4, 2}});
  EXPECT_EQ(std::memcmp(entry.data() + efe::kCreationTime, tree.layout().recordingTime, 12), 0);
  // The root is its own parent.
  EXPECT_EQ(root.map.parentBlock, 1u);
  EXPECT_EQ(root.map.objectBlock, 1u);
  EXPECT_EQ(root.map.parentPartition, 1);
  EXPECT_EQ(root.map.objectPartition, 1);

  std::vector<uint8_t> child = block();
  buildFileEntry(tree.context(), a, child.data());
  EXPECT_TRUE(isValidDescriptor(child, udf::kTagExtendedFileEntry, a.entryBlock - 320));
  // A holds only a file, so its link count stays at 1, whereas three subdirectories raise the
  // root's to 4.
  expectFields(child, {{efe::kFileLinkCount, 2, 1}, {efe::kUniqueId, 8, a.map.uniqueId}, {220, 4, a.dataBlock - 320}});
  EXPECT_EQ(a.map.parentBlock, 1u);
  EXPECT_EQ(a.map.objectBlock, a.entryBlock - 320);
}

// One file size and the allocation it must lead to. blocksRecorded is the size divided by 2048,
// rounded up; extentCount is 1 even for an empty file, whose single extent has length 0.
struct StoredFileCase {
  const char* label;
  uint64_t size;
  uint64_t blocksRecorded;
  uint32_t extentCount;
  uint32_t lastLength;  // of the last extent; the others are full
};

class StoredFileEntryTest : public ::testing::TestWithParam<StoredFileCase> {};

TEST_P(StoredFileEntryTest, ExtentsOfAtMost0x3FFFF800Bytes) {
  const StoredFileCase& c = GetParam();
  TestTree tree;
  DirectoryNode& directory = tree.addDirectory(tree.root(), u"STREAM");
  EntryNode& file = tree.addFile(directory, u"00000.M2TS", c.size);
  // This first plan is needed to learn headerContentSectors, from which the data sector is
  // derived. Planning has to be repeated once dataSector is set, before the entry is built.
  tree.plan();
  // The data lies 7 sectors behind the header content; the plan takes the
  // extents from there.
  file.dataSector = tree.layout().headerContentSectors + 7;
  tree.plan();
  const uint32_t firstBlock = file.dataSector - 288;
  std::vector<uint8_t> entry = block();
  buildFileEntry(tree.context(), file, directory, entry.data());

  // Stored files use 16-byte allocation descriptors, which also name a partition; the directories
  // above use 8-byte ones. Two extents take 32 bytes, so the CRC length is then 200 + 32 = 232.
  const uint32_t allocationLength = 16 * c.extentCount;
  EXPECT_TRUE(isValidDescriptor(entry, udf::kTagExtendedFileEntry, file.entryBlock - 320));
  expectFields(entry, {{10, 2, 200 + allocationLength},
                       {efe::kIcbFileType, 1, 5},
                       {efe::kIcbFlags, 2, 0x0021},
                       {efe::kPermissions, 4, 0x1084},
                       {efe::kFileLinkCount, 2, 1},
                       {efe::kInformationLength, 8, c.size},
                       {efe::kObjectSize, 8, c.size},
                       {efe::kLogicalBlocksRecorded, 8, c.blocksRecorded},
                       {efe::kUniqueId, 8, file.map.uniqueId},
                       {efe::kAllocationDescriptorsLength, 4, allocationLength}});
  // Every extent but the last is full and they follow each other.
  for (uint32_t k = 0; k < c.extentCount; ++k) {
    const std::size_t at = 216 + 16 * k;
    // With 5000000000 bytes, k = 0 to 3 must give full extents, together 4294959104 bytes, and k =
    // 4 the remaining 705040896.
    EXPECT_EQ(readLe(entry, at, 4), k + 1 < c.extentCount ? udf::kMaxExtentBytes : c.lastLength) << k;
    // A full extent of 0x3FFFF800 bytes is exactly 524287 blocks of 2048, so extent k starts that
    // many blocks times k behind the first.
    EXPECT_EQ(readLe(entry, at + 4, 4), firstBlock + k * 524287) << k;
    EXPECT_EQ(readLe(entry, at + 8, 8), 0u) << k;  // partition 0, implementation use zero
  }
  // In the largest case the descriptors end at 216 + 114 * 16 = 2040. Only eight bytes are left to
  // check, too few for a 115th descriptor.
  for (std::size_t i = 216 + allocationLength; i < kSectorSize; ++i) ASSERT_EQ(entry[i], 0) << i;

  EXPECT_EQ(file.map.parentBlock, directory.entryBlock - 320);
  EXPECT_EQ(file.map.objectBlock, file.entryBlock - 320);
  EXPECT_EQ(file.map.parentPartition, 1);
  EXPECT_EQ(file.map.objectPartition, 1);
}

// The sizes sit on the edges of the splitting: nothing, one byte, one extent exactly full, one
// byte beyond it, several extents with a partial last one, and as many full extents as a single
// entry block can hold.
INSTANTIATE_TEST_SUITE_P(
    BySize, StoredFileEntryTest,
    ::testing::Values(StoredFileCase{"Empty", 0, 0, 1, 0}, StoredFileCase{"OneByte", 1, 1, 1, 1},
                      StoredFileCase{"OneFullExtent", 0x3FFFF800, 524287, 1, 0x3FFFF800},
                      StoredFileCase{"OneByteMore", 0x3FFFF801, 524288, 2, 1},
                      StoredFileCase{"FiveGigabytes", 5000000000, 2441407, 5, 705040896},
                      StoredFileCase{"Largest", udf::kMaxStoredFileBytes, uint64_t{114} * 524287, 114, 0x3FFFF800}),
    [](const ::testing::TestParamInfo<StoredFileCase>& info) { return std::string(info.param.label); });

// A file of 240 extents: the entry records 113 and names the next extent of
// allocation descriptors; two Allocation Extent Descriptors in the blocks
// behind it hold 125 (and the name of the next) and the last 2.
TEST(StoredFileEntry, AllocationExtentDescriptorsContinueTheExtents) {
  TestTree tree;
  DirectoryNode& directory = tree.addDirectory(tree.root(), u"STREAM");
  // 239 full extents and a last one of 5 bytes make the 240, so the final descriptor can be told
  // apart by its length.
  EntryNode& file = tree.addFile(directory, u"00000.M2TS", 239 * uint64_t{0x3FFFF800} + 5);
  file.dataSector = 20000;
  tree.plan();
  ASSERT_EQ(file.allocationExtentBlocks, 2u);
  // The builder writes the entry and its two continuation blocks in one run, so the buffer must
  // hold all three.
  std::vector<uint8_t> blocks(3 * kSectorSize, 0);
  buildFileEntry(tree.context(), file, directory, blocks.data());
  const std::span<const uint8_t> entry(blocks.data(), kSectorSize);
  const std::span<const uint8_t> first(blocks.data() + kSectorSize, kSectorSize);
  const std::span<const uint8_t> second(blocks.data() + 2 * kSectorSize, kSectorSize);
  const uint32_t block = file.entryBlock - 320;
  const uint32_t data = 20000 - 288;

  EXPECT_TRUE(isValidDescriptor(entry, udf::kTagExtendedFileEntry, block));
  // All 114 slots of the entry are in use: 0 to 112 hold file extents and slot 113 the link. The
  // link is an address in metadata blocks, so it names partition 1, while the data extents before
  // it count in blocks of partition 0.
  expectFields(entry, {{10, 2, 200 + 114 * 16},
                       {212, 4, 114 * 16},
                       {72, 8, 239 * uint64_t{524287} + 1},
                       {216 + 112 * 16, 4, 0x3FFFF800},
                       {216 + 112 * 16 + 4, 4, data + 112 * 524287},
                       {216 + 113 * 16, 4, 0xC0000800},  // type 3: the next extent of allocation descriptors
                       {216 + 113 * 16 + 4, 4, block + 1},
                       {216 + 113 * 16 + 8, 2, 1}});  // in the metadata partition

  EXPECT_TRUE(isValidDescriptor(first, 258, block + 1));
  // The descriptors start at offset 24, behind the 16-byte tag, the 4-byte previous location and
  // the 4-byte length. Numbering goes on from the entry: slot 0 is extent 113, slot 124 is extent
  // 113 + 124 = 237, and slot 125 links to the next block.
  expectFields(first, {{10, 2, 8 + 126 * 16},
                       {16, 4, block},  // the previous extent of allocation descriptors: the entry's
                       {20, 4, 126 * 16},
                       {24, 4, 0x3FFFF800},
                       {28, 4, data + 113 * 524287},
                       {32, 2, 0},
                       {24 + 124 * 16 + 4, 4, data + 237 * 524287},
                       {24 + 125 * 16, 4, 0xC0000800},
                       {24 + 125 * 16 + 4, 4, block + 2},
                       {24 + 125 * 16 + 8, 2, 1}});
  EXPECT_TRUE(isValidDescriptor(second, 258, block + 2));
  // Extents 238 and 239 remain. No link follows them, so the chain ends here and the length counts
  // just two descriptors.
  expectFields(second, {{10, 2, 8 + 2 * 16},
                        {16, 4, block + 1},
                        {20, 4, 2 * 16},
                        {24, 4, 0x3FFFF800},
                        {28, 4, data + 238 * 524287},
                        {40, 4, 5},
                        {44, 4, data + 239 * 524287}});
  for (std::size_t i = 24 + 2 * 16; i < kSectorSize; ++i) ASSERT_EQ(second[i], 0) << i;
}

// Three records: the root, a directory and a file in it. The plan puts the
// stream directory behind the tree's five blocks: metadata block a = 6.
TEST(SystemStreamDirectory, BlocksAndMappingData) {
  TestTree tree;
  DirectoryNode& d = tree.addDirectory(tree.root(), u"D");
  tree.addFile(d, u"F.TXT");
  tree.plan();
  const uint32_t a = tree.layout().systemStreamDirectorySector - 320;
  ASSERT_EQ(a, 6u);
  // The third record does not match the file's real place in the tree. Its distinct byte values
  // show that the records passed in are written, and in which byte order.
  const std::vector<UniqueIdMapEntry> records = {{16, 1, 1, 1, 1}, {17, 1, 3, 1, 1}, {0x12345678, 3, 0x01020304, 1, 1}};
  // One block each for the directory's entry, its identifiers, the mapping stream's entry and the
  // stream's data, at metadata blocks a to a + 3.
  std::vector<uint8_t> out(4 * kSectorSize, 0);
  ASSERT_TRUE(buildSystemStreamDirectory(tree.context(), out, records));

  std::span<const uint8_t> directory(out.data(), kSectorSize);
  EXPECT_TRUE(isValidDescriptor(directory, udf::kTagExtendedFileEntry, a));
  expectFields(directory, {{10, 2, 208},
                           {efe::kIcbFileType, 1, 13},
                           {efe::kIcbFlags, 2, 0x0020},
                           {efe::kPermissions, 4, 0},
                           {efe::kFileLinkCount, 2, 1},
                           {efe::kInformationLength, 8, 108},
                           {efe::kObjectSize, 8, 108},
                           {efe::kLogicalBlocksRecorded, 8, 1},
                           {efe::kUniqueId, 8, 0},
                           {efe::kAllocationDescriptorsLength, 4, 8},
                           {216, 4, 108},
                           {220, 4, a + 1}});

  std::span<const uint8_t> identifiers(out.data() + kSectorSize, kSectorSize);
  // Both identifiers begin in the same block, so both tags carry location a + 1 although the
  // second starts at byte 40.
  EXPECT_TRUE(isValidDescriptor(identifiers.subspan(0, 40), udf::kTagFileIdentifier, a + 1));
  EXPECT_TRUE(isValidDescriptor(identifiers.subspan(40, 68), udf::kTagFileIdentifier, a + 1));
  // The second name has 28 bytes, compression ID included: 38 + 28 = 66, padded to 68, so its CRC
  // length is 52 and the directory data ends at 40 + 68 = 108. The two bytes at 106 are that
  // padding. The parent identifier points back to the directory itself at block a, the second one
  // to the stream's entry at a + 2.
  expectFields(identifiers,
               {{10, 2, 24},     {16, 2, 1},         {18, 1, 0x0A},    {19, 1, 0},         {20, 4, 2048},
                {24, 4, a},      {28, 2, 1},         {30, 8, 0},       {36, 2, 0},         {40 + 10, 2, 52},
                {40 + 16, 2, 1}, {40 + 18, 1, 0x10}, {40 + 19, 1, 28}, {40 + 20, 4, 2048}, {40 + 24, 4, a + 2},
                {40 + 28, 2, 1}, {40 + 30, 8, 0},    {40 + 36, 2, 0},  {40 + 38, 1, 8},    {106, 2, 0}});
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(identifiers.data()) + 79, 27), "*UDF Unique ID Mapping Data");
  for (std::size_t i = 108; i < kSectorSize; ++i) ASSERT_EQ(identifiers[i], 0) << i;

  std::span<const uint8_t> stream(out.data() + 2 * kSectorSize, kSectorSize);
  EXPECT_TRUE(isValidDescriptor(stream, udf::kTagExtendedFileEntry, a + 2));
  // The stream's data is described like that of a stored file, by a 16-byte descriptor in
  // partition 0. The metadata partition starts at block 32 there (320 - 288), so metadata block a
  // + 3 = 9 becomes 41. The length is a 48-byte header plus two 16-byte records, 80 bytes.
  expectFields(stream, {{10, 2, 216},
                        {efe::kIcbFileType, 1, 5},
                        {efe::kIcbFlags, 2, 0x2421},
                        {efe::kPermissions, 4, 0},
                        {efe::kFileLinkCount, 2, 1},
                        {efe::kInformationLength, 8, 5 * 16},
                        {efe::kObjectSize, 8, 5 * 16},
                        {efe::kLogicalBlocksRecorded, 8, 1},
                        {efe::kUniqueId, 8, 0},
                        {efe::kAllocationDescriptorsLength, 4, 16},
                        {216, 4, 5 * 16},
                        {220, 4, 32 + a + 3},
                        {224, 8, 0}});

  std::span<const uint8_t> data(out.data() + 3 * kSectorSize, kSectorSize);
  // The string is read up to the first zero byte, so the comparison also requires a zero right
  // behind the name.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data.data()) + 1), "*Developer");
  expectFields(data, {{0, 1, 0},
                      {24, 8, 0},  // suffix
                      {mapping::kFlags, 4, 0},
                      {mapping::kEntryCount, 4, 2},
                      {mapping::kReserved, 8, 0},
                      // The root's record is not written.
                      {48, 4, 17},
                      {52, 4, 1},
                      {56, 4, 3},
                      {60, 2, 1},
                      {62, 2, 1},
                      {64, 4, 0x12345678},
                      {68, 4, 3},
                      {72, 4, 0x01020304},
                      {76, 2, 1},
                      {78, 2, 1}});
  for (std::size_t i = 80; i < kSectorSize; ++i) ASSERT_EQ(data[i], 0) << i;
}

}  // namespace
}  // namespace orlevant
