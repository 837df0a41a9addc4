// SPDX-License-Identifier: LGPL-2.1-or-later
// Round trips through independent readers: every fixture tree is stored into
// an image through the exported interface, as a host does, and the image is
// read back with each installed reader (libudfread, 7-Zip, udfinfo, blkid,
// udfclient), which must see exactly the source: names, types, sizes, bytes,
// label and counts, with no complaint.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <compare>
#include <map>
#include <memory>

#include "support/reader_fixtures.h"
#include "support/reader_harness.h"
#include "support/reader_store.h"

namespace orlevant::test {
namespace {

namespace fs = std::filesystem;

// The label of each fixture's image: a plain one, one with Latin-1
// characters, and one of the full 30 characters.
std::string labelOf(ReaderFixture fixture) {
  switch (fixture) {
    case ReaderFixture::kNames:
      return "Disque Été ß";
    case ReaderFixture::kWide:
      return "THIRTY CHARACTER LABEL 1234567";
    default:
      return "ORLEVANT RT";
  }
}

// A fixture, and the header region of its image: the default, or the
// smallest that holds its structures (ISO_PlanImageEx, then
// SetHeaderSectors), with which the image must be exactly as planned.
struct RoundTripCase {
  ReaderFixture fixture;
  bool smallestHeader = false;
  auto operator<=>(const RoundTripCase&) const = default;
};

struct BuiltImage {
  test::TempFolder temp;
  fs::path source;
  std::string image;
  std::string label;
  std::string failure;  // the fixture or the store failed
  std::vector<ReaderEntry> expected;
  ReaderCounts counts;
};

// The image of a fixture, built once per test program run.
const BuiltImage& builtImage(const RoundTripCase& c) {
  const ReaderFixture fixture = c.fixture;
  static std::map<RoundTripCase, std::unique_ptr<BuiltImage>> cache;
  std::unique_ptr<BuiltImage>& slot = cache[c];
  if (slot) return *slot;
  slot = std::make_unique<BuiltImage>();
  BuiltImage& built = *slot;
  built.label = labelOf(fixture);
  if (built.temp.path().empty()) {
    built.failure = "cannot make a temporary folder";
    return built;
  }
  built.source = built.temp.path() / "source";
  built.image = (built.temp.path() / "image.iso").string();
  std::error_code error;
  fs::create_directory(built.source, error);
  built.failure = readerMakeFixture(fixture, built.source);
  if (!built.failure.empty()) return built;
  ReaderStoreOptions options;
  options.label = built.label;
  ReaderPlan plan;
  if (c.smallestHeader) {
    plan = readerPlanFolder(built.source);
    options.headerSectors = plan.headerSectors;
    if (!plan.failure.empty() || plan.headerSectors != plan.smallestHeaderSectors) {
      built.failure = "the plan of the fixture failed: " + plan.failure;
      return built;
    }
  }
  ReaderStoreResult stored = readerStoreFolder(built.source, built.image, options);
  built.failure = stored.failure;
  if (built.failure.empty() && c.smallestHeader) {
    // The structures fill the header region, and the image has the size planned.
    if (stored.buildResult != static_cast<int>(plan.headerSectors * 2048) ||
        fs::file_size(built.image) != uint64_t{plan.totalSectors} * 2048) {
      built.failure = "the image is not as planned: header content " + std::to_string(stored.buildResult) +
                      " bytes, image " + std::to_string(fs::file_size(built.image)) + " bytes; planned " +
                      std::to_string(plan.headerSectors) + " and " + std::to_string(plan.totalSectors) + " sectors";
    }
  }
  built.expected = readerExpectedEntries(built.source);
  built.counts = readerCount(built.expected);
  return built;
}

bool printableAscii(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

// A name as udfclient shows one with characters outside printable ASCII:
// each becomes '_', and "#" with the name's CRC in four hex digits follows.
bool udfclientMangled(const std::string& path) {
  for (size_t hash = path.find('#'); hash != std::string::npos; hash = path.find('#', hash + 1)) {
    if (hash + 4 >= path.size()) break;
    if (std::all_of(path.begin() + hash + 1, path.begin() + hash + 5,
                    [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }))
      return true;
  }
  return false;
}

class ReaderRoundTrip : public testing::TestWithParam<RoundTripCase> {
 protected:
  void SetUp() override {
    built_ = &builtImage(GetParam());
    ASSERT_EQ(built_->failure, "") << "the image of the fixture could not be built";
  }
  bool large() const { return GetParam().fixture == ReaderFixture::kLargeSparse; }
  const BuiltImage* built_ = nullptr;
};

TEST_P(ReaderRoundTrip, LibudfreadReadsEveryNameAndByte) {
  ORLEVANT_REQUIRE_READER(Reader::kUdfread);
  UdfreadWalk walk = readerUdfreadWalk(built_->image);
  EXPECT_EQ(walk.failure, "");
  EXPECT_EQ(walk.volumeId, built_->label);
  EXPECT_EQ(readerCompareEntries(built_->expected, walk.entries), "");
}

TEST_P(ReaderRoundTrip, SevenZipTestsListsAndExtractsTheSource) {
  ORLEVANT_REQUIRE_READER(Reader::kSevenZip);
  EXPECT_EQ(readerSevenZipTest(built_->image), "");
  SevenZipListing listing = readerSevenZipList(built_->image);
  EXPECT_EQ(listing.failure, "");
  EXPECT_EQ(listing.version, "2.50");
  EXPECT_EQ(listing.volumeId, built_->label);
  EXPECT_EQ(listing.logicalVolumeId, built_->label);
  // 7-Zip finds the closing anchor at the very end of the image.
  EXPECT_EQ(listing.physicalSize, fs::file_size(built_->image));
  EXPECT_EQ(readerCompareEntries(built_->expected, listing.entries), "");
  if (!large()) {  // extracting would write the gigabyte of zeros to disk
    test::TempFolder out;
    EXPECT_EQ(readerSevenZipExtract(built_->image, out.path()), "");
    EXPECT_EQ(readerCompareEntries(built_->expected, readerFolderEntries(out.path())), "");
  }
}

TEST_P(ReaderRoundTrip, UdfinfoReportsLabelCountsAndIntegrity) {
  ORLEVANT_REQUIRE_READER(Reader::kUdfinfo);
  UdfinfoReport report = readerUdfinfo(built_->image);
  EXPECT_EQ(report.failure, "");
  EXPECT_TRUE(report.warnings.empty()) << testing::PrintToString(report.warnings);
  EXPECT_EQ(report.field("label"), built_->label);
  EXPECT_EQ(report.field("lvid"), built_->label);
  EXPECT_EQ(report.field("vid"), built_->label);
  EXPECT_EQ(report.field("udfrev"), "2.50");
  EXPECT_EQ(report.field("numfiles"), std::to_string(built_->counts.files));
  EXPECT_EQ(report.field("numdirs"), std::to_string(built_->counts.directories + 1));  // with the root
  EXPECT_EQ(report.field("integrity"), "closed");
  EXPECT_EQ(report.field("blocksize"), "2048");
  EXPECT_EQ(report.field("blocks"), std::to_string(fs::file_size(built_->image) / 2048));
}

TEST_P(ReaderRoundTrip, BlkidIdentifiesTheVolume) {
  ORLEVANT_REQUIRE_READER(Reader::kBlkid);
  BlkidReport report = readerBlkid(built_->image);
  EXPECT_EQ(report.failure, "");
  EXPECT_EQ(report.field("TYPE"), "udf");
  EXPECT_EQ(report.field("VERSION"), "2.50");
  EXPECT_EQ(report.field("LABEL"), built_->label);
  EXPECT_EQ(report.field("VOLUME_ID"), built_->label);
  EXPECT_EQ(report.field("BLOCK_SIZE"), "2048");
}

TEST_P(ReaderRoundTrip, UdfclientReadsTheVolume) {
  ORLEVANT_REQUIRE_READER(Reader::kUdfclient);
  // udfclient shows names outside printable ASCII mangled: those are counted,
  // the others compared.
  std::vector<ReaderEntry> expectedAscii;
  size_t expectedFiles = 0;
  std::vector<std::string> expectedAsciiFiles;
  for (const ReaderEntry& entry : built_->expected) {
    if (!entry.isDirectory) ++expectedFiles;
    if (!printableAscii(entry.path)) continue;
    expectedAscii.push_back(entry);
    if (!entry.isDirectory) expectedAsciiFiles.push_back(entry.path);
  }

  UdfclientReport report;
  std::vector<ReaderEntry> extracted;
  if (large()) {
    // Extracting would write the gigabyte of zeros to disk.
    report = readerUdfclient(built_->image);
  } else {
    test::TempFolder out;
    std::string failure = readerUdfclientExtract(built_->image, out.path(), extracted, &report);
    EXPECT_EQ(failure, "");
    EXPECT_EQ(extracted.size(), built_->expected.size());
    std::vector<ReaderEntry> extractedAscii;
    for (const ReaderEntry& entry : extracted)
      if (!udfclientMangled(entry.path)) extractedAscii.push_back(entry);
    EXPECT_EQ(readerCompareEntries(expectedAscii, extractedAscii), "");
  }
  EXPECT_EQ(report.failure, "");
  EXPECT_EQ(report.files.size(), expectedFiles);
  std::vector<std::string> asciiFiles;
  for (const std::string& file : report.files)
    if (!udfclientMangled(file)) asciiFiles.push_back(file);
  EXPECT_EQ(asciiFiles, expectedAsciiFiles);
}

std::vector<RoundTripCase> roundTripCases() {
  std::vector<RoundTripCase> cases;
  for (ReaderFixture fixture : kReaderAllFixtures) cases.push_back({fixture});
  for (ReaderFixture fixture : {ReaderFixture::kEmptyRoot, ReaderFixture::kSizes, ReaderFixture::kNames,
                                ReaderFixture::kDeep, ReaderFixture::kManyEntries}) {
    cases.push_back({fixture, true});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ReaderRoundTrip, testing::ValuesIn(roundTripCases()),
                         [](const testing::TestParamInfo<RoundTripCase>& info) {
                           return std::string(readerFixtureName(info.param.fixture)) +
                                  (info.param.smallestHeader ? "WithTheSmallestHeader" : "");
                         });

// With a fixed recording time, two builds of the same files are the same
// image, byte for byte.
TEST(ReaderRoundTripImage, SameFilesAndTimeGiveTheSameImage) {
  test::TempFolder temp;
  fs::path source = temp.path() / "source";
  fs::create_directory(source);
  ASSERT_EQ(readerMakeFixture(ReaderFixture::kBdmv, source), "");
  std::string first = (temp.path() / "first.iso").string();
  std::string second = (temp.path() / "second.iso").string();
  ASSERT_EQ(readerStoreFolder(source, first).failure, "");
  ASSERT_EQ(readerStoreFolder(source, second).failure, "");
  std::string failure;
  EXPECT_EQ(fs::file_size(first), fs::file_size(second));
  EXPECT_EQ(readerHashFile(first, failure), readerHashFile(second, failure));
  EXPECT_EQ(failure, "");
  EXPECT_EQ(fs::file_size(first) % 2048, 0u);
}

}  // namespace
}  // namespace orlevant::test
