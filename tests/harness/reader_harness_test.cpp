// SPDX-License-Identifier: LGPL-2.1-or-later
// Tests of the reader harness on volumes that other tools made: an empty
// volume from mkudffs, the same volume filled by udfclient, damaged copies of
// it and a file that holds no volume at all. They show that each wrapper
// reads what a reader reports, and reports a failure when the reader does.
#include "support/reader_harness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "support/bytes.h"
#include "support/reader_fixtures.h"
#include "support/reader_hash.h"

namespace orlevant::test {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kVolumeBytes = 64 * 1048576;  // udfclient fills smaller volumes badly
constexpr const char* kLabel = "HARNESS VOL";

// Gives exactly size bytes or an empty string: a file that cannot be opened, a read error and a
// range that runs past the end of the file look the same to the caller.
std::string readBytes(const fs::path& file, uint64_t offset, size_t size) {
  std::string bytes(size, '\0');
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  ssize_t got = ::pread(fd, bytes.data(), size, static_cast<off_t>(offset));
  ::close(fd);
  return got == static_cast<ssize_t>(size) ? bytes : std::string();
}

// Inverts the byte at offset. A fixed replacement value would leave the byte
// as it was whenever it already held that value: a tag checksum, for one,
// varies with the volume's random identifier and recording time.
void flipByte(const fs::path& file, uint64_t offset) {
  std::string byte = readBytes(file, offset, 1);
  // A failing ASSERT leaves this function but not the test that called it: the test is marked as
  // failed and goes on with an unchanged byte.
  ASSERT_EQ(byte.size(), 1u) << file;
  byte[0] = static_cast<char>(~byte[0]);
  int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << file;
  ASSERT_EQ(::pwrite(fd, byte.data(), 1, static_cast<off_t>(offset)), 1);
  ::close(fd);
}

uint32_t get32(const std::string& bytes, size_t at) {
  return readLe32(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), at);
}

// The sector of the Extended File Entry (tag 266) whose Information Length
// is size, or 0 when there is none.
uint64_t findFileEntry(const fs::path& image, uint64_t size) {
  // The search starts at the first sector of the partition, so 0 cannot be a real result, and ends
  // at sector 32768, the end of the 64 MiB volume. The first match wins: the size looked for has
  // to belong to one file of the volume.
  for (uint64_t sector = 257; sector < kVolumeBytes / 2048; ++sector) {
    std::string head = readBytes(image, sector * 2048, 64);
    // The tag identifier is the low half of the first little-endian word: the bytes 0A 01 give
    // 0x010A, or 266. The Information Length has 64 bits at offset 56, hence the second test, that
    // its upper half is zero.
    if (head.size() == 64 && (get32(head, 0) & 0xFFFF) == 266 && get32(head, 56) == size && get32(head, 60) == 0)
      return sector;
  }
  return 0;
}

// ---------------------------------------------------------------------------

TEST(ReaderRun, PassesArgumentsAsDataAndCollectsBothStreams) {
  std::string printf = readerFindProgram("printf");
  ASSERT_FALSE(printf.empty());
  // A shell between the harness and the program would run, split or unquote parts of this text.
  // Passed straight on as one argument, it comes back unchanged.
  const std::string tricky = "a b;$(false)`x`'\"\\*\n-v";
  // printf uses its format again for the arguments left over, so three arguments give three pieces
  // that end in a bar. An argument that is split or lost would change the number of bars.
  ReaderProcess run = readerRun({printf, "%s|", tricky, "--", "-x"});
  EXPECT_EQ(run.failure, "");
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.out, tricky + "|--|-x|");

  // A program that runs to its end and exits with an error is no failure of the run: failure stays
  // empty, and the caller has to look at exitStatus as well.
  ReaderProcess failing = readerRun({readerFindProgram("ls"), "/nonexistent-orlevant-path"});
  EXPECT_EQ(failing.failure, "");
  EXPECT_NE(failing.exitStatus, 0);
  EXPECT_NE(failing.err.find("nonexistent-orlevant-path"), std::string::npos);
  EXPECT_EQ(failing.out, "");
}

TEST(ReaderRun, FeedsInputAndEnvironment) {
  ReaderRunOptions options;
  // cat writes while it still reads. If the harness wrote the whole input before it read any
  // output, both pipes would fill up and the two would wait for each other forever.
  options.input = std::string(300000, 'x') + "\nend\n";  // more than a pipe holds
  ReaderProcess cat = readerRun({readerFindProgram("cat")}, options);
  EXPECT_EQ(cat.exitStatus, 0);
  EXPECT_EQ(cat.out, options.input);

  ReaderRunOptions environment;
  environment.extraEnv = {"ORLEVANT_READER_PROBE=value with spaces"};
  ReaderProcess env = readerRun({readerFindProgram("env")}, environment);
  // The newline in front ties the match to the start of a line, so a longer variable name with the
  // same ending does not count.
  EXPECT_NE(env.out.find("\nORLEVANT_READER_PROBE=value with spaces\n"), std::string::npos);
  EXPECT_NE(env.out.find("\nLC_ALL=C.UTF-8\n"), std::string::npos);
}

TEST(ReaderRun, ReportsProgramsThatCannotStartOrDie) {
  ReaderProcess missing = readerRun({"/nonexistent/orlevant-no-such-program"});
  EXPECT_NE(missing.failure.find("cannot start"), std::string::npos) << missing.failure;
  // No exit status exists for a program that did not start or that a signal ended. Both cases give
  // -1, and failure tells them apart.
  EXPECT_EQ(missing.exitStatus, -1);

  // The shell puts its own process number in place of $$, so the program that the harness started
  // is the one that dies.
  ReaderProcess killed = readerRun({readerFindProgram("sh"), "-c", "kill -9 $$"});
  EXPECT_NE(killed.failure.find("signal 9"), std::string::npos) << killed.failure;
  EXPECT_EQ(killed.exitStatus, -1);
}

TEST(ReaderRun, FindsInstalledProgramsByAbsolutePath) {
  EXPECT_EQ(readerFindProgram("orlevant-no-such-program"), "");
  EXPECT_EQ(readerFindProgram("sh").front(), '/');
}

// ---------------------------------------------------------------------------

struct ModifiedUtf8Case {
  // Used as the test's name, so letters and digits only.
  const char* name;
  std::string input;
  std::string expected;
};

class ReaderModifiedUtf8 : public testing::TestWithParam<ModifiedUtf8Case> {};

TEST_P(ReaderModifiedUtf8, ConvertsToUtf8) { EXPECT_EQ(readerFromModifiedUtf8(GetParam().input), GetParam().expected); }

// A pair is joined as 0x10000 + (high - 0xD800) * 0x400 + (low - 0xDC00): D83D DE00 gives 0x10000
// + 0xF400 + 0x200 = 0x1F600. A half without its partner, a pair in the wrong order and a sequence
// cut short come back byte for byte. The Nul case needs the explicit length 3, since a string made
// from the bare literal would end at its zero byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReaderModifiedUtf8,
    testing::Values(ModifiedUtf8Case{"Ascii", "BDMV/index.bdmv", "BDMV/index.bdmv"},
                    ModifiedUtf8Case{"TwoAndThreeBytes", "caf\xC3\xA9 \xE6\x97\xA5", "caf\xC3\xA9 \xE6\x97\xA5"},
                    // U+1F600 as the surrogates D83D DE00.
                    ModifiedUtf8Case{"SurrogatePair", "a\xED\xA0\xBD\xED\xB8\x80z", "a\xF0\x9F\x98\x80z"},
                    // U+10000 and U+10FFFF, the ends of the range.
                    ModifiedUtf8Case{"RangeEnds", "\xED\xA0\x80\xED\xB0\x80\xED\xAF\xBF\xED\xBF\xBF",
                                     "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
                    ModifiedUtf8Case{"Nul", std::string("x\xC0\x80y"), std::string("x\0y", 3)},
                    ModifiedUtf8Case{"LoneHighSurrogate", "\xED\xA0\xBDz", "\xED\xA0\xBDz"},
                    ModifiedUtf8Case{"LowBeforeHigh", "\xED\xB8\x80\xED\xA0\xBD", "\xED\xB8\x80\xED\xA0\xBD"},
                    ModifiedUtf8Case{"CutShort", "\xED\xA0\xBD\xED\xB8", "\xED\xA0\xBD\xED\xB8"}),
    [](const testing::TestParamInfo<ModifiedUtf8Case>& info) { return std::string(info.param.name); });

TEST(ReaderHash, IsTheSameForAnySplitAndTellsZeroRunsApart) {
  std::vector<unsigned char> data(10000);
  readerPattern(42, 0, data.data(), data.size());
  ReaderHash whole;
  whole.update(data.data(), data.size());
  // Sizes around 8 and odd ones leave partial words between updates, and 4096 leaves a last piece
  // of 1808 bytes.
  for (size_t piece : {1, 3, 7, 8, 9, 4096}) {
    ReaderHash split;
    for (size_t at = 0; at < data.size(); at += piece)
      split.update(data.data() + at, std::min(piece, data.size() - at));
    // whole.finish() is called once for each piece size, so it has to leave the state of the hash
    // as it was.
    EXPECT_EQ(split.finish(), whole.finish()) << "pieces of " << piece;
  }
  // Zero bytes must count: 4096 of them differ from 4095, and 4095 from no input. A hash that
  // skipped zeros would miss a file cut short inside a hole.
  std::vector<unsigned char> zeros(4096, 0);
  ReaderHash a, b, c;
  a.update(zeros.data(), 4096);
  b.update(zeros.data(), 4095);
  // The first two hashes have taken in their bytes by now, so the change reaches only the third.
  zeros[4000] = 1;
  c.update(zeros.data(), 4096);
  EXPECT_NE(a.finish(), b.finish());
  EXPECT_NE(a.finish(), c.finish());
  EXPECT_NE(ReaderHash().finish(), b.finish());
}

TEST(ReaderCompareEntries, NamesEveryKindOfDifference) {
  // The values are the path, whether it is a directory, the size, whether there is a hash, and the
  // hash.
  std::vector<ReaderEntry> expected = {
      {"A", true, 0, false, 0}, {"A/f.txt", false, 10, true, 1}, {"A/g.txt", false, 10, true, 2},
      {"B", true, 0, false, 0}, {"h.txt", false, 5, true, 3},    {"i.txt", false, 5, true, 4},
  };
  EXPECT_EQ(readerCompareEntries(expected, expected), "");

  std::vector<ReaderEntry> actual = {
      {"A", true, 0, false, 0},        {"A/f.txt", false, 11, true, 1},  // size
      {"A/g.txt", false, 10, true, 9},                                   // bytes
      {"B", false, 0, false, 0},                                         // type
      {"i.txt", false, 5, false, 0},   {"j.txt", false, 5, true, 3},     // h.txt missing, j.txt unexpected
  };
  std::string text = readerCompareEntries(expected, actual);
  for (const char* needle : {"A/f.txt: size 11, expected 10", "A/g.txt: the bytes differ", "B: expected a directory",
                             "missing file: h.txt", "unexpected file: j.txt"})
    EXPECT_NE(text.find(needle), std::string::npos) << needle << " in\n" << text;
  // The actual i.txt has the right size but no hash, so the expected hash 4 has nothing to be
  // compared with and no difference may be reported.
  EXPECT_EQ(text.find("i.txt"), std::string::npos) << "an entry without a hash is compared by size only";

  ReaderCompareOptions namesOnly;
  namesOnly.sizes = false;
  namesOnly.hashes = false;
  EXPECT_EQ(readerCompareEntries({{"x", false, 1, true, 1}}, {{"x", false, 2, true, 2}}, namesOnly), "");
}

TEST(ReaderCopySparse, KeepsBytesAndHoles) {
  test::TempFolder temp;
  ASSERT_FALSE(temp.path().empty());
  fs::path from = temp.path() / "from";
  // The file ends in a hole, 3 bytes past a 1 MiB boundary. A copy that wrote just the data would
  // end behind "mid", at 41943043 instead of 67108867, so the length has to be set separately.
  ASSERT_EQ(readerWriteSparseFile(from, 64 * 1048576 + 3, {{5, "abc"}, {40 * 1048576, "mid"}}), "");
  ASSERT_EQ(readerCopySparse(from, temp.path() / "to"), "");
  std::string failure;
  EXPECT_EQ(readerHashFile(temp.path() / "to", failure), readerHashFile(from, failure));
  EXPECT_EQ(failure, "");
  EXPECT_EQ(fs::file_size(temp.path() / "to"), 64 * 1048576 + 3u);
}

// ---------------------------------------------------------------------------
// Volumes made by udftools and udfclient.

class ReaderHarnessVolume : public testing::Test {
 protected:
  // The empty volume, and the volume filled with the BDMV tree of source.
  static void SetUpTestSuite() {
    // Without both programs nothing is made and setupFailure_ stays empty. SetUp deals with that
    // case for each test.
    if (!readerMissing(Reader::kMkudffs).empty() || !readerMissing(Reader::kUdfclient).empty()) return;
    temp_ = new test::TempFolder;
    empty_ = temp_->path() / "empty.udf";
    filled_ = temp_->path() / "filled.udf";
    source_ = temp_->path() / "source";
    // The volumes are made once for the whole suite. Each step runs only if those before it
    // succeeded, so setupFailure_ keeps the first failure, and SetUp reports it in each test.
    setupFailure_ = readerMakeEmptyVolume(empty_, kVolumeBytes, kLabel);
    if (setupFailure_.empty()) setupFailure_ = readerMakeFixture(ReaderFixture::kBdmv, source_);
    if (setupFailure_.empty()) setupFailure_ = fill();
  }
  static void TearDownTestSuite() {
    // temp_ is still null when the setup returned early, and deleting a null pointer does nothing.
    delete temp_;
    temp_ = nullptr;
  }

  void SetUp() override {
    // The two requirements come before the assertion, because an empty setupFailure_ also
    // describes a setup that was never begun.
    ORLEVANT_REQUIRE_READER(Reader::kMkudffs);
    ORLEVANT_REQUIRE_READER(Reader::kUdfclient);
    ASSERT_EQ(setupFailure_, "");
  }

  // A copy of the filled volume to damage.
  fs::path damagedCopy() {
    // The filled volume is shared by the tests and must stay intact. The counter gives each copy a
    // name of its own, and the copies stay in the suite's folder until it is deleted.
    fs::path copy = temp_->path() / ("damaged-" + std::to_string(copies_++) + ".udf");
    EXPECT_EQ(readerCopySparse(filled_, copy), "");
    return copy;
  }

  // Static, because GoogleTest makes a new fixture object for each test while the volumes have to
  // outlive them.
  static test::TempFolder* temp_;
  static fs::path empty_, filled_, source_;
  static std::string setupFailure_;
  static int copies_;

 private:
  // Writes the source tree into a copy of the empty volume with udfclient.
  static std::string fill() {
    if (std::string failure = readerCopySparse(empty_, filled_); !failure.empty()) return failure;
    // udfclient shows the volume as a directory under a name of its own making, which has to be
    // asked for before the cd command can be written.
    UdfclientReport mounted = readerUdfclient(filled_);
    if (!mounted.failure.empty()) return mounted.failure;
    ReaderRunOptions options;
    // The quotes keep names with blanks, such as the label, in one piece. mput names the top-level
    // directories of the source one by one: another one in the fixture would have to be added
    // here, or the comparisons would report its files as missing.
    options.input = "lcd \"" + source_.string() + "\"\ncd \"" + mounted.mountName + "\"\nmput BDMV CERTIFICATE\nquit\n";
    ReaderProcess run = readerRun({readerFindProgram("udfclient"), "-W", "-b", "2048", filled_.string()}, options);
    // The exit status alone does not decide: a "couldn't" in either stream also counts as a
    // failure. A run that did not start or was killed has the status -1 and is caught by the first
    // test.
    if (run.exitStatus != 0 || run.out.find("couldn't") != std::string::npos ||
        run.err.find("couldn't") != std::string::npos)
      return "udfclient could not fill the volume (exit status " + std::to_string(run.exitStatus) + " " + run.failure +
             "):\n" + run.out + run.err;
    return {};
  }
};

test::TempFolder* ReaderHarnessVolume::temp_ = nullptr;
fs::path ReaderHarnessVolume::empty_, ReaderHarnessVolume::filled_, ReaderHarnessVolume::source_;
std::string ReaderHarnessVolume::setupFailure_;
int ReaderHarnessVolume::copies_ = 0;

TEST_F(ReaderHarnessVolume, LibudfreadSeesTheEmptyVolumeAndItsLabel) {
  ORLEVANT_REQUIRE_READER(Reader::kUdfread);
  UdfreadWalk walk = readerUdfreadWalk(empty_);
  EXPECT_EQ(walk.failure, "");
  EXPECT_EQ(walk.volumeId, kLabel);
  // The root directory is not listed as an entry, so an empty volume gives an empty list.
  EXPECT_TRUE(walk.entries.empty());
}

TEST_F(ReaderHarnessVolume, LibudfreadReadsEveryFileOfTheFilledVolume) {
  ORLEVANT_REQUIRE_READER(Reader::kUdfread);
  UdfreadWalk walk = readerUdfreadWalk(filled_);
  EXPECT_EQ(walk.failure, "");
  EXPECT_EQ(readerCompareEntries(readerExpectedEntries(source_), walk.entries), "");
}

TEST_F(ReaderHarnessVolume, SevenZipTestsAndListsTheVolumes) {
  ORLEVANT_REQUIRE_READER(Reader::kSevenZip);
  EXPECT_EQ(readerSevenZipTest(empty_), "");
  EXPECT_EQ(readerSevenZipTest(filled_), "");
  SevenZipListing empty = readerSevenZipList(empty_);
  EXPECT_EQ(empty.failure, "");
  EXPECT_EQ(empty.volumeId, kLabel);
  EXPECT_EQ(empty.logicalVolumeId, kLabel);
  EXPECT_EQ(empty.version, "2.01");
  EXPECT_EQ(empty.physicalSize, kVolumeBytes);
  EXPECT_TRUE(empty.entries.empty());

  SevenZipListing filled = readerSevenZipList(filled_);
  EXPECT_EQ(filled.failure, "");
  EXPECT_EQ(readerCompareEntries(readerExpectedEntries(source_), filled.entries), "");
}

TEST_F(ReaderHarnessVolume, SevenZipExtractsTheSameBytes) {
  ORLEVANT_REQUIRE_READER(Reader::kSevenZip);
  test::TempFolder out;
  ASSERT_EQ(readerSevenZipExtract(filled_, out.path()), "");
  // The extracted files are read back from disk, so this compares contents as well as names and
  // sizes.
  EXPECT_EQ(readerCompareEntries(readerExpectedEntries(source_), readerFolderEntries(out.path())), "");
}

TEST_F(ReaderHarnessVolume, UdfinfoReportsLabelCountsAndIntegrity) {
  ORLEVANT_REQUIRE_READER(Reader::kUdfinfo);
  UdfinfoReport empty = readerUdfinfo(empty_);
  EXPECT_EQ(empty.failure, "");
  EXPECT_TRUE(empty.warnings.empty()) << testing::PrintToString(empty.warnings);
  EXPECT_EQ(empty.field("label"), kLabel);
  EXPECT_EQ(empty.field("vid"), kLabel);
  EXPECT_EQ(empty.field("udfrev"), "2.01");
  EXPECT_EQ(empty.field("numfiles"), "0");
  // udfinfo counts the root directory, so the empty volume has one. The filled volume needs the
  // same + 1 below: 12 directories in the source are reported as 13.
  EXPECT_EQ(empty.field("numdirs"), "1");
  EXPECT_EQ(empty.field("integrity"), "closed");

  ReaderCounts counts = readerCount(readerExpectedEntries(source_));
  UdfinfoReport filled = readerUdfinfo(filled_);
  EXPECT_EQ(filled.failure, "");
  EXPECT_EQ(filled.field("numfiles"), std::to_string(counts.files));
  EXPECT_EQ(filled.field("numdirs"), std::to_string(counts.directories + 1));
}

TEST_F(ReaderHarnessVolume, BlkidReportsTypeVersionAndLabels) {
  ORLEVANT_REQUIRE_READER(Reader::kBlkid);
  BlkidReport report = readerBlkid(empty_);
  EXPECT_EQ(report.failure, "");
  EXPECT_EQ(report.field("TYPE"), "udf");
  EXPECT_EQ(report.field("VERSION"), "2.01");
  EXPECT_EQ(report.field("LABEL"), kLabel);  // blkid escapes the blank; the harness undoes it
  EXPECT_EQ(report.field("VOLUME_ID"), kLabel);
}

TEST_F(ReaderHarnessVolume, UdfclientListsAndExtractsTheFilledVolume) {
  test::TempFolder out;
  std::vector<ReaderEntry> entries;
  UdfclientReport report;
  ASSERT_EQ(readerUdfclientExtract(filled_, out.path(), entries, &report), "");
  EXPECT_EQ(readerCompareEntries(readerExpectedEntries(source_), entries), "");
  EXPECT_EQ(report.failure, "");
  EXPECT_NE(report.mountName.find(kLabel), std::string::npos) << report.mountName;
  std::vector<std::string> files;
  for (const ReaderEntry& entry : readerExpectedEntries(source_))
    if (!entry.isDirectory) files.push_back(entry.path);
  // Comparing the vectors also checks the order: the report has to list the files in the order of
  // the expected entries.
  EXPECT_EQ(report.files, files);
}

TEST_F(ReaderHarnessVolume, ChangedFileBytesShowInTheComparisons) {
  ORLEVANT_REQUIRE_READER(Reader::kUdfread);
  fs::path copy = damagedCopy();
  // The file is found by its length, 5000 bytes, since a file entry does not hold the name.
  uint64_t entrySector = findFileEntry(copy, 5000);  // BDMV/MovieObject.bdmv
  ASSERT_NE(entrySector, 0u);
  // The file's data: the first short allocation descriptor of the entry.
  std::string entry = readBytes(copy, entrySector * 2048, 2048);
  // The extended attributes start at offset 216, and the allocation descriptors follow them. A
  // short descriptor holds its length in the first 4 bytes and its block in the next 4: with no
  // attributes, the block is at 220.
  uint32_t eaLength = get32(entry, 208);
  uint32_t dataBlock = get32(entry, 216 + eaLength + 4);
  uint64_t partitionStart = 257;  // mkudffs --media-type=hd
  // Block numbers count from the start of the partition: block 10 would be sector 267, at byte
  // 546816. Byte 100 lies within the file's 5000 bytes, so content changes and not the unused rest
  // of a sector.
  flipByte(copy, (partitionStart + dataBlock) * 2048 + 100);

  UdfreadWalk walk = readerUdfreadWalk(copy);
  // UDF keeps no checksum of file data, so the reader notices nothing. The damage shows only in
  // the comparison with the source.
  EXPECT_EQ(walk.failure, "");
  std::string difference = readerCompareEntries(readerExpectedEntries(source_), walk.entries);
  EXPECT_NE(difference.find("BDMV/MovieObject.bdmv: the bytes differ"), std::string::npos) << difference;
}

TEST_F(ReaderHarnessVolume, DamagedFileEntryFailsLibudfreadAndSevenZip) {
  fs::path copy = damagedCopy();
  uint64_t entrySector = findFileEntry(copy, 5000);
  ASSERT_NE(entrySector, 0u);
  flipByte(copy, entrySector * 2048 + 4);  // the tag checksum

  // Plain conditions instead of a requirement for the whole test, so that one reader that is not
  // installed does not keep the other from being checked.
  if (readerMissing(Reader::kUdfread).empty()) {
    UdfreadWalk walk = readerUdfreadWalk(copy);
    EXPECT_NE(walk.failure, "") << "libudfread read a file entry with a wrong checksum";
  }
  if (readerMissing(Reader::kSevenZip).empty()) {
    EXPECT_NE(readerSevenZipTest(copy), "");
  }
}

// A file that holds no volume: every wrapper says so instead of passing.
TEST(ReaderHarnessNoVolume, EveryReaderReportsFailure) {
  test::TempFolder temp;
  fs::path image = temp.path() / "zeros.img";
  // With no pieces given, the file is one hole of 4 MiB and reads as zeros.
  ASSERT_EQ(readerWriteSparseFile(image, 4 * 1048576, {}), "");
  if (readerMissing(Reader::kUdfread).empty()) {
    EXPECT_NE(readerUdfreadWalk(image).failure, "");
  }
  if (readerMissing(Reader::kSevenZip).empty()) {
    EXPECT_NE(readerSevenZipTest(image), "");
    EXPECT_NE(readerSevenZipList(image).failure, "");
  }
  if (readerMissing(Reader::kUdfinfo).empty()) {
    EXPECT_NE(readerUdfinfo(image).failure, "");
  }
  if (readerMissing(Reader::kBlkid).empty()) {
    EXPECT_NE(readerBlkid(image).failure, "");
  }
  if (readerMissing(Reader::kUdfclient).empty()) {
    UdfclientReport report = readerUdfclient(image);
    // The text is udfclient's own, blanks included, so this also shows that the wrapper passes on
    // what the program said.
    EXPECT_NE(report.failure.find("UDF sessions : No"), std::string::npos) << report.failure;
  }
}

}  // namespace
}  // namespace orlevant::test
