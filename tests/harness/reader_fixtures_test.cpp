// SPDX-License-Identifier: LGPL-2.1-or-later
// Tests of the source-tree generator of the reader tests.
#include "support/reader_fixtures.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace orlevant::test {
namespace {

namespace fs = std::filesystem;

// What a fixture must hold on disk. The root is not an entry of its own, so kEmptyRoot is {0, 0}
// although its folder exists.
struct FixtureShape {
  ReaderFixture fixture;
  uint64_t files;
  uint64_t directories;  // below the root
};

class ReaderFixtureShape : public testing::TestWithParam<FixtureShape> {};

TEST_P(ReaderFixtureShape, HasItsFilesAndDirectories) {
  test::TempFolder temp;
  ASSERT_FALSE(temp.path().empty());
  // The generator gives an empty string on success and the failure's text otherwise. ASSERT ends
  // the test here, since counts of a half-made tree would mean nothing.
  ASSERT_EQ(readerMakeFixture(GetParam().fixture, temp.path()), "");
  ReaderCounts counts;
  // The iterator does not yield the folder it starts from, which keeps the root out of the counts.
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(temp.path()))
    ++(entry.is_directory() ? counts.directories : counts.files);
  EXPECT_EQ(counts.files, GetParam().files);
  EXPECT_EQ(counts.directories, GetParam().directories);
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, ReaderFixtureShape,
    testing::Values(FixtureShape{ReaderFixture::kEmptyRoot, 0, 0}, FixtureShape{ReaderFixture::kBdmv, 14, 12},
                    FixtureShape{ReaderFixture::kSizes, 8, 1}, FixtureShape{ReaderFixture::kNames, 12, 3},
                    FixtureShape{ReaderFixture::kDeep, 5, 40}, FixtureShape{ReaderFixture::kWide, 3001, 1},
                    // 4,080 entries below the root: more than the 3,710 of the
                    // reserve that a small tree gets.
                    FixtureShape{ReaderFixture::kManyEntries, 4040, 40},
                    FixtureShape{ReaderFixture::kLargeSparse, 3, 2}),
    [](const testing::TestParamInfo<FixtureShape>& info) {
      // This becomes part of the test's name, so fixture names have to differ from one another and
      // hold only letters, digits and underscores.
      return std::string(readerFixtureName(info.param.fixture));
    });

TEST(ReaderFixtures, ContentIsDeterministicAndDiffersBetweenFiles) {
  test::TempFolder first, second;
  ASSERT_EQ(readerMakeFixture(ReaderFixture::kSizes, first.path()), "");
  ASSERT_EQ(readerMakeFixture(ReaderFixture::kSizes, second.path()), "");
  std::vector<ReaderEntry> a = readerFolderEntries(first.path());
  EXPECT_EQ(readerCompareEntries(a, readerFolderEntries(second.path())), "");
  auto find = [&](const std::string& path) {
    return *std::find_if(a.begin(), a.end(), [&](const ReaderEntry& e) { return e.path == path; });
  };
  EXPECT_EQ(find("size_2048.bin").size, 2048u);
  EXPECT_EQ(find("size_0.bin").size, 0u);
  // Both files are empty, so there are no bytes in which the path could make a difference. A hash
  // that took in the path itself would fail here.
  EXPECT_EQ(find("size_0.bin").hash, find("SUB/size_0.bin").hash);
  // Same length, other path: other bytes.
  std::vector<unsigned char> x(64), y(64);
  readerPattern(readerSeed("A/x.bin"), 0, x.data(), x.size());
  readerPattern(readerSeed("A/y.bin"), 0, y.data(), y.size());
  EXPECT_NE(x, y);
}

TEST(ReaderFixtures, PatternPiecesMatchTheWhole) {
  std::vector<unsigned char> whole(5000), pieces(5000);
  readerPattern(7, 0, whole.data(), whole.size());
  // 5000 bytes make 15 pieces of 333 and a last one of 5, at offset 4995. As 333 is 5 more than a
  // multiple of 8, the 16 pieces start at every remainder of 8, which catches a pattern that is
  // right only at aligned offsets.
  for (size_t at = 0; at < pieces.size(); at += 333)
    readerPattern(7, at, pieces.data() + at, std::min<size_t>(333, pieces.size() - at));
  EXPECT_EQ(whole, pieces);
  EXPECT_GT(std::count(whole.begin(), whole.end(), 0), 0);  // zero bytes occur, as in real data
  // Evenly spread byte values would give about 5000 / 256, or 20 zeros. The bound of 100 leaves
  // room for chance but catches a pattern with long zero runs.
  EXPECT_LT(std::count(whole.begin(), whole.end(), 0), 100);
}

TEST(ReaderFixtures, LargeFileIsSparseWithItsMarkers) {
  test::TempFolder temp;
  ASSERT_EQ(readerMakeFixture(ReaderFixture::kLargeSparse, temp.path()), "");
  fs::path file = temp.path() / kReaderLargeFilePath;
  struct stat info;
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(static_cast<uint64_t>(info.st_size), kReaderLargeFileSize);
  // 0x3FFFF800 is 2^30 - 2048, the most whole 2048-byte sectors that a 30-bit length can express.
  EXPECT_GT(kReaderLargeFileSize, 0x3FFFF800u);
  // st_blocks counts units of 512 bytes, so the limit is 2048 of them, or 1 MiB. The temporary
  // folder has to be on a file system that supports holes.
  EXPECT_LT(static_cast<uint64_t>(info.st_blocks) * 512, 1048576u) << "the file takes real space on disk";
  int fd = ::open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  auto byteAt = [&](uint64_t offset) {
    // The fill is not zero, so that a read that fails cannot pass for a byte of a hole.
    char c = '\x7F';
    EXPECT_EQ(::pread(fd, &c, 1, static_cast<off_t>(offset)), 1) << offset;
    return c;
  };
  for (const ReaderMarker& marker : readerLargeFileMarkers()) {
    std::string bytes(marker.bytes.size(), '\x7F');
    ASSERT_EQ(::pread(fd, bytes.data(), bytes.size(), static_cast<off_t>(marker.offset)),
              static_cast<ssize_t>(bytes.size()));
    EXPECT_EQ(bytes, marker.bytes) << "at " << marker.offset;
    // A marker at offset 0 has no byte before it, and offset - 1 would wrap around. The checks on
    // both sides also mean that two markers need at least one zero byte between them.
    if (marker.offset > 0) {
      EXPECT_EQ(byteAt(marker.offset - 1), '\0') << "before " << marker.offset;
    }
    uint64_t behind = marker.offset + marker.bytes.size();
    if (behind < kReaderLargeFileSize) {
      EXPECT_EQ(byteAt(behind), '\0') << "behind " << marker.offset;
    }
  }
  ::close(fd);
}

TEST(ReaderFixtures, ExpectedNamesAreTheVolumesNames) {
  test::TempFolder temp;
  ASSERT_EQ(readerMakeFixture(ReaderFixture::kNames, temp.path()), "");
  std::vector<std::string> paths;
  for (const ReaderEntry& entry : readerExpectedEntries(temp.path())) paths.push_back(entry.path);
  for (const char* name : {"README.", "Makefile.", "a.b.c", "ÀÿÆ.", "mixé日😀x.", "NODOT", "NODOT/inner.", "😀.bin",
                           "日本/日本語.txt", "Été/Ölfaß.dat"})
    EXPECT_NE(std::find(paths.begin(), paths.end(), name), paths.end()) << name;
  // A file name without a dot is expected with one at its end, so the bare form must be gone. The
  // directory NODOT keeps its name, and a.b.c gains nothing.
  EXPECT_EQ(std::find(paths.begin(), paths.end(), "README"), paths.end());
}

}  // namespace
}  // namespace orlevant::test
