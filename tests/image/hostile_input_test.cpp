// SPDX-License-Identifier: LGPL-2.1-or-later
// Hostile and odd input through the exported interface: stored names with dot
// components, empty components, trailing backslashes, slashes, control
// characters and ill-formed UTF-8, names at their length limits and one
// beyond, trees at the size limits, long labels, and calls out of order.
// Nothing may crash, write outside the image, or record a name that a reader
// could take as more than one component; every refusal says why.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "orlevant/orlevant.h"
#include "support/files.h"
#include "support/image_probe.h"
#include "support/reader_harness.h"

namespace orlevant {
namespace {

using test::TempFolder;
using testing::DiscIdentifier;
using testing::LogCapture;
using testing::readBytes;
using testing::sizeOf;

constexpr int64_t kHeaderBytes = 20480000;

std::string repeat(const std::string& unit, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += unit;
  return text;
}

const std::string kLatin = "\xC3\xA9";            // U+00E9, one unit, one byte on the disc
const std::string kWide = "\xE4\xB8\xAD";         // U+4E2D, one unit, two bytes on the disc
const std::string kAstral = "\xF0\x9F\x98\x80";   // U+1F600, two units
const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD

struct NameCase {
  const char* label;
  std::vector<std::string> stored;    // in storing order; "\." ends a directory marker
  std::vector<std::string> refusal;   // parts of the level-8 message; empty when the build is accepted
  std::vector<std::string> recorded;  // accepted: every name the disc records (sorted, UTF-8)
};

std::ostream& operator<<(std::ostream& out, const NameCase& c) { return out << c.label; }

// libudfread walks the image and reads every file, finding exactly these
// names (sorted), and 7-Zip tests it without a complaint; a reader that is
// not installed is left out.
void expectReadersSee(const std::string& image, const std::vector<std::string>& names) {
  if (test::readerMissing(test::Reader::kUdfread).empty()) {
    test::UdfreadWalk walk = test::readerUdfreadWalk(image);
    EXPECT_EQ(walk.failure, "");
    std::vector<std::string> seen;
    for (const test::ReaderEntry& entry : walk.entries) seen.push_back(entry.path.substr(entry.path.rfind('/') + 1));
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, names) << "as libudfread reads them";
  }
  if (test::readerMissing(test::Reader::kSevenZip).empty()) {
    EXPECT_EQ(test::readerSevenZipTest(image), "");
  }
}

class HostileNameTest : public ::testing::TestWithParam<NameCase> {
 protected:
  TempFolder dir;
  std::string image = dir.file("image.iso");
  LogCapture log;
};

TEST_P(HostileNameTest, IsRefusedWithItsReasonOrRecordedAsOneComponent) {
  const NameCase& c = GetParam();
  CIsoFile iso;
  ASSERT_EQ(iso.Create(image.c_str(), 0, "R", "HOSTILE"), 1);
  for (const std::string& name : c.stored) {
    if (name.size() >= 2 && name.compare(name.size() - 2, 2, "\\.") == 0) {
      iso.AddBlankDirectory(name.substr(0, name.size() - 2).c_str());
      continue;
    }
    ASSERT_EQ(iso.Open(name.c_str(), 0), 1) << name << "\n" << log.errors();
    unsigned char byte = 'x';
    ASSERT_EQ(iso.Write(&byte, 1), 1);
    iso.Close();
  }
  const int64_t storedSize = sizeOf(image);
  const int result = iso.CloseAll();

  // Whatever the names, the library writes the image and nothing else.
  EXPECT_EQ(testing::folderListing(dir.path()), std::vector<std::string>{"image.iso"});
  if (!c.refusal.empty()) {
    EXPECT_EQ(result, 0);
    EXPECT_NE(log.errorWith(c.refusal), nullptr) << log.errors();
    EXPECT_EQ(sizeOf(image), storedSize);
    std::vector<uint8_t> header = readBytes(image, 0, 64 * 2048);
    EXPECT_EQ(header, std::vector<uint8_t>(64 * 2048, 0)) << "a refused build wrote into the header region";
    return;
  }
  ASSERT_GT(result, 0) << log.errors();
  std::vector<DiscIdentifier> identifiers = testing::readFileIdentifiers(image);
  EXPECT_EQ(testing::unsafeIdentifiers(identifiers), "");
  EXPECT_EQ(testing::recordedNames(identifiers), c.recorded);
  expectReadersSee(image, c.recorded);
}

const NameCase kNameCases[] = {
    // Dot components never reach the disc.
    {"DotComponent", {"R\\a\\.\\b"}, {"R\\a\\.\\b", "\".\" component"}, {}},
    {"DotDotComponent", {"R\\a\\..\\b"}, {"R\\a\\..\\b", "\"..\" component"}, {}},
    {"DotDotFirst", {"R\\..\\..\\escape"}, {"R\\..\\..\\escape", "\"..\" component"}, {}},
    {"DotDotFile", {"R\\a\\.."}, {"R\\a\\..", "\"..\" component"}, {}},
    {"DotDotMarker", {"R\\..\\."}, {"R\\..\\.", "\"..\" component"}, {}},
    {"DotDotAfterGoodFiles", {"R\\ok.txt", "R\\sub\\ok.txt", "R\\sub\\..\\x"}, {"R\\sub\\..\\x", "\"..\""}, {}},
    // Empty components and trailing backslashes.
    {"EmptyComponent", {"R\\a\\\\b"}, {"R\\a\\\\b", "empty component"}, {}},
    {"EmptyFirstComponent", {"R\\\\b"}, {"R\\\\b", "empty component"}, {}},
    {"EmptyComponentInMarker", {"R\\a\\\\."}, {"R\\a\\\\.", "empty component"}, {}},
    {"TrailingBackslash", {"R\\a\\"}, {"R\\a\\", "ends in a backslash"}, {}},
    {"RootWithBackslash", {"R\\"}, {"ends in a backslash"}, {}},
    // A slash would be a separator to a reader on Linux.
    {"SlashInFile", {"R\\a/b.txt"}, {"R\\a/b.txt", "\"/\"", "separator"}, {}},
    {"SlashInDirectory", {"R\\etc/..\\x"}, {"R\\etc/..\\x", "\"/\"", "separator"}, {}},
    {"LeadingSlash", {"R\\/etc\\passwd"}, {"R\\/etc\\passwd", "\"/\""}, {}},
    {"SlashMarker", {"R\\a/b\\."}, {"R\\a/b\\.", "\"/\""}, {}},
    // Ill-formed UTF-8 becomes U+FFFD, one per maximal ill-formed part: an
    // overlong "/" or "." is never decoded as one.
    {"InvalidByte", {"R\\bad\xFF.bin"}, {}, {"bad" + kReplacement + ".bin"}},
    {"OverlongSlash",
     {"R\\a\xC0\xAF"
      "b.txt"},
     {},
     {"a" + repeat(kReplacement, 2) + "b.txt"}},
    {"OverlongDotDot", {"R\\\xC0\xAE\xC0\xAE\\x.txt"}, {}, {"x.txt", repeat(kReplacement, 4)}},
    {"EncodedSurrogate", {"R\\\xED\xA0\x80.bin"}, {}, {repeat(kReplacement, 3) + ".bin"}},
    {"TruncatedSequence", {"R\\a\xE2\x82"}, {}, {"a" + kReplacement + "."}},
    {"IllFormedNamesThatMeet", {"R\\\xFF.bin", "R\\\xFE.bin"}, {"R\\\xFF.bin", "R\\\xFE.bin", "two files"}, {}},
    // Control characters are characters of a name like any other.
    {"ControlCharacters",
     {"R\\tab\there.txt", "R\\line\nbreak.txt", "R\\bell\x07.txt", "R\\esc\x1B[31m.txt", "R\\del\x7F.txt"},
     {},
     {"bell\x07.txt", "del\x7F.txt", "esc\x1B[31m.txt", "line\nbreak.txt", "tab\there.txt"}},
    // Dots that are not dot components.
    {"ThreeDots", {"R\\...\\x"}, {}, {"...", "x."}},
    {"DotFiles", {"R\\.hidden", "R\\a.\\b"}, {}, {".hidden", "a.", "b."}},
    // Names outside the root path are not part of the volume.
    {"OutsideTheRoot", {"S\\x.txt", "R", "R..\\x.txt", "Rx\\y.txt", "R\\in.txt"}, {}, {"in.txt"}},
    // Length limits: 254 characters of one byte on the disc, 127 units of
    // two; a file name without a dot gains one.
    {"Latin254", {"R\\" + repeat("a", 250) + ".txt"}, {}, {repeat("a", 250) + ".txt"}},
    {"Latin255", {"R\\" + repeat("a", 251) + ".txt"}, {"255 characters", "at most 254"}, {}},
    {"Latin253WithoutDot", {"R\\" + repeat("b", 253)}, {}, {repeat("b", 253) + "."}},
    {"Latin254WithoutDot", {"R\\" + repeat("b", 254)}, {"255 characters", "counting the dot"}, {}},
    {"LatinAccented254", {"R\\" + repeat(kLatin, 250) + ".txt"}, {}, {repeat(kLatin, 250) + ".txt"}},
    {"LatinAccented255", {"R\\" + repeat(kLatin, 251) + ".txt"}, {"255 characters"}, {}},
    {"Directory254", {"R\\" + repeat("d", 254) + "\\f.txt"}, {}, {repeat("d", 254), "f.txt"}},
    {"Directory255", {"R\\" + repeat("d", 255) + "\\f.txt"}, {"255 characters", "at most 254"}, {}},
    {"DirectoryMarker255", {"R\\" + repeat("d", 255) + "\\."}, {"255 characters"}, {}},
    {"Wide127", {"R\\" + repeat(kWide, 123) + ".txt"}, {}, {repeat(kWide, 123) + ".txt"}},
    {"Wide128", {"R\\" + repeat(kWide, 124) + ".txt"}, {"128 UTF-16 code units", "at most 127"}, {}},
    {"Wide126WithoutDot", {"R\\" + repeat(kWide, 126)}, {}, {repeat(kWide, 126) + "."}},
    {"Wide127WithoutDot", {"R\\" + repeat(kWide, 127)}, {"128 UTF-16 code units", "counting the dot"}, {}},
    {"WideDirectory127", {"R\\" + repeat(kWide, 127) + "\\f.txt"}, {}, {"f.txt", repeat(kWide, 127)}},
    {"WideDirectory128", {"R\\" + repeat(kWide, 128) + "\\f.txt"}, {"128 UTF-16 code units"}, {}},
    {"Astral127", {"R\\" + repeat(kAstral, 63) + "."}, {}, {repeat(kAstral, 63) + "."}},
    {"Astral129", {"R\\" + repeat(kAstral, 64)}, {"129 UTF-16 code units"}, {}},
    {"LongNameDeepInTheTree", {"R\\a\\b\\c\\" + repeat("e", 256) + "\\x"}, {"256 characters"}, {}},
};

INSTANTIATE_TEST_SUITE_P(Names, HostileNameTest, ::testing::ValuesIn(kNameCases),
                         [](const ::testing::TestParamInfo<NameCase>& info) { return std::string(info.param.label); });

// Trees at the size limits, stored as empty files and directory markers so
// that only the structures take room.
struct TreeCase {
  const char* label;
  int markers;  // directory markers R\dNNNNN
  int files;    // empty files, 1,000 to a directory R\tNNN, or in the root
  bool filesInRoot;
  std::vector<std::string> refusal;  // empty when accepted
  uint32_t directoryBlocks;          // accepted: the plan's directory-structure blocks
  // Refused by the scan, before anything is made: the image stays as it was.
  // A tree that is only too large for the header region is refused once the
  // structures are made; the tail is written and the header region stays zero.
  bool refusedBeforeWriting = false;
};

std::ostream& operator<<(std::ostream& out, const TreeCase& c) { return out << c.label; }

class TreeLimitTest : public ::testing::TestWithParam<TreeCase> {
 protected:
  TempFolder dir;
  std::string image = dir.file("image.iso");
  LogCapture log;
};

TEST_P(TreeLimitTest, BuildsOrSaysWhichLimitItMeets) {
  const TreeCase& c = GetParam();
  CIsoFile iso;
  ASSERT_EQ(iso.Create(image.c_str(), 0, "R", "LIMITS"), 1);
  std::vector<std::string> names;
  char name[64];
  for (int i = 0; i < c.markers; ++i) {
    std::snprintf(name, sizeof name, "R\\d%05d", i);
    iso.AddBlankDirectory(name);
    names.push_back(std::string(name) + "\\.");
  }
  for (int i = 0; i < c.files; ++i) {
    if (c.filesInRoot) {
      std::snprintf(name, sizeof name, "R\\f%06d.bin", i);
    } else {
      std::snprintf(name, sizeof name, "R\\t%03d\\f%06d.bin", i / 1000, i);
    }
    ASSERT_EQ(iso.Open(name, 0), 1) << name;
    iso.Close();
    names.push_back(name);
  }
  // The planning extension agrees with the build.
  std::vector<const char*> pointers;
  for (const std::string& n : names) pointers.push_back(n.c_str());
  std::vector<uint64_t> sizes(names.size(), 0);
  ISO_PLAN plan{};
  int planned = ISO_PlanImage("R", pointers.data(), sizes.data(), static_cast<uint32_t>(names.size()), &plan);

  const int64_t storedSize = sizeOf(image);
  const int result = iso.CloseAll();
  if (!c.refusal.empty()) {
    EXPECT_EQ(planned, 0);
    EXPECT_EQ(result, 0);
    EXPECT_NE(log.errorWith(c.refusal), nullptr) << log.errors();
    if (c.refusedBeforeWriting) {
      EXPECT_EQ(sizeOf(image), storedSize);
    }
    EXPECT_EQ(readBytes(image, 0, kHeaderBytes), std::vector<uint8_t>(kHeaderBytes, 0));
    return;
  }
  ASSERT_EQ(planned, 1) << log.errors();
  EXPECT_EQ(plan.directoryBlockCount, c.directoryBlocks);
  EXPECT_EQ(result, static_cast<int>((321 + c.directoryBlocks) * 2048)) << log.errors();
  std::vector<DiscIdentifier> identifiers = testing::readFileIdentifiers(image);
  EXPECT_EQ(testing::unsafeIdentifiers(identifiers), "");
  EXPECT_EQ(testing::recordedNames(identifiers).size(), names.size());
  if (test::readerMissing(test::Reader::kUdfread).empty()) {
    test::UdfreadWalk walk = test::readerUdfreadWalk(image);
    EXPECT_EQ(walk.failure, "");
    EXPECT_EQ(walk.entries.size(), names.size());
  }
}

const TreeCase kTreeCases[] = {
    // The directory structures fill the header region to its last sector.
    {"HeaderRegionFull", 0, 9344, true, {}, 9679},
    {"HeaderRegionOneBlockOver", 0, 9345, true, {"9680 blocks", "do not fit the header region"}, 0},
    // 64,999 directories and the root are within the count, but not within
    // the header region; one more is beyond the count.
    {"Directories65000", 64999, 0, true, {"132035 blocks", "do not fit the header region"}, 0},
    {"Directories65001", 65000, 0, true, {"more than 65000 directories"}, 0, true},
    // 200 directories of 999 files each: 200,000 entries.
    {"Entries200000", 0, 199800, false, {"do not fit the header region"}, 0},
    {"Entries200001", 0, 199801, false, {"more than 200000 entries"}, 0, true},
};

INSTANTIATE_TEST_SUITE_P(Trees, TreeLimitTest, ::testing::ValuesIn(kTreeCases),
                         [](const ::testing::TestParamInfo<TreeCase>& info) { return std::string(info.param.label); });

// The first sector of the main volume descriptor sequence's area whose tag
// has the identifier and its own location.
int64_t descriptorSector(const std::string& image, uint16_t tagId) {
  std::vector<uint8_t> area = readBytes(image, 0, 300 * 2048);
  for (int64_t sector = 16; sector * 2048 + 16 <= static_cast<int64_t>(area.size()); ++sector) {
    const uint8_t* tag = area.data() + sector * 2048;
    uint32_t location = tag[12] | (tag[13] << 8) | (tag[14] << 16) | (static_cast<uint32_t>(tag[15]) << 24);
    if ((tag[0] | (tag[1] << 8)) == tagId && location == sector) return sector;
  }
  ADD_FAILURE() << "no descriptor with tag " << tagId;
  return 0;
}

// A label of 200 bytes is cut to what the volume's identifiers hold, on a
// character boundary; the volume and the logical volume carry the same text.
TEST(HostileLabel, LongLabelIsCutOnACharacterBoundary) {
  const std::string labels[] = {repeat("L", 200), repeat(kLatin, 100), repeat(kAstral, 50),
                                "A" + repeat(kAstral, 49) + "BBB"};
  for (const std::string& label : labels) {
    SCOPED_TRACE(label);
    ASSERT_EQ(label.size(), 200u);
    TempFolder dir;
    std::string image = dir.file("image.iso");
    LogCapture log;
    CIsoFile iso;
    ASSERT_EQ(iso.Create(image.c_str(), 0, "R", label.c_str()), 1);
    ASSERT_EQ(iso.Open("R\\a.txt", 0), 1);
    iso.Close();
    ASSERT_GT(iso.CloseAll(), 0) << log.errors();
    // The Primary Volume Descriptor's identifier (a 32-byte dstring at
    // offset 24) and the Logical Volume Descriptor's (128 bytes at 84).
    std::vector<uint8_t> primary = readBytes(image, descriptorSector(image, 1) * 2048 + 24, 32);
    ASSERT_EQ(primary.size(), 32u);
    uint8_t length = primary[31];
    ASSERT_GT(length, 1);
    ASSERT_LT(length, 32);
    uint8_t compression = primary[0];
    ASSERT_TRUE(compression == 8 || compression == 16);
    std::u16string units;
    for (int i = 1; i < length; i += compression / 8) {
      units.push_back(compression == 8 ? primary[i] : static_cast<char16_t>((primary[i] << 8) | primary[i + 1]));
    }
    for (std::size_t i = 0; i < units.size(); ++i) {
      bool high = units[i] >= 0xD800 && units[i] <= 0xDBFF;
      bool low = units[i] >= 0xDC00 && units[i] <= 0xDFFF;
      ASSERT_FALSE(low && (i == 0 || !(units[i - 1] >= 0xD800 && units[i - 1] <= 0xDBFF))) << "lone low surrogate";
      ASSERT_FALSE(high && (i + 1 == units.size() || !(units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF)))
          << "lone high surrogate";
    }
    std::string text;
    for (std::size_t i = 0; i < units.size(); ++i) {
      char32_t c = units[i];
      if (c >= 0xD800 && c <= 0xDBFF) c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
      if (c < 0x80) {
        text += static_cast<char>(c);
      } else if (c < 0x800) {
        text += static_cast<char>(0xC0 | (c >> 6));
        text += static_cast<char>(0x80 | (c & 0x3F));
      } else if (c < 0x10000) {
        text += static_cast<char>(0xE0 | (c >> 12));
        text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (c & 0x3F));
      } else {
        text += static_cast<char>(0xF0 | (c >> 18));
        text += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (c & 0x3F));
      }
    }
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(label.compare(0, text.size(), text), 0) << "the recorded label is not a prefix: " << text;
    // The logical volume's identifier holds the same bytes.
    std::vector<uint8_t> logical = readBytes(image, descriptorSector(image, 6) * 2048 + 84, 128);
    ASSERT_EQ(logical.size(), 128u);
    EXPECT_EQ(logical[127], length);
    EXPECT_TRUE(std::equal(primary.begin(), primary.begin() + length, logical.begin()));
    if (test::readerMissing(test::Reader::kUdfread).empty()) {
      EXPECT_EQ(test::readerUdfreadWalk(image).volumeId, text);
    }
    if (test::readerMissing(test::Reader::kBlkid).empty()) {
      EXPECT_EQ(test::readerBlkid(image).field("LABEL"), text);
    }
  }
}

// Calls out of the documented order: each is refused with a message or does
// nothing, and the image that results is sound.
TEST(HostileCallOrder, CallsOutOfOrderAreRefusedAndLeaveASoundImage) {
  TempFolder dir;
  std::string image = dir.file("image.iso");
  LogCapture log;
  unsigned char buffer[16] = {};

  // Before Create, and after a Create that failed.
  CIsoFile iso;
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt == 0 ? "before Create" : "after a failed Create");
    log.clear();
    EXPECT_EQ(iso.Write(buffer, 16), 0);
    EXPECT_EQ(iso.Seek(0, 0), -1);
    EXPECT_EQ(iso.Read(buffer, 16), 0u);
    iso.Close();
    EXPECT_EQ(iso.Open("R\\a.txt", 0), 0);
    EXPECT_EQ(iso.Open("R\\a.txt", 1), 0);
    iso.AddBlankDirectory("R\\d");
    EXPECT_EQ(iso.BuildISOHeader(), 0);
    EXPECT_EQ(iso.CloseAll(), 0);
    EXPECT_NE(log.errorWith({"write refused"}), nullptr) << log.errors();
    EXPECT_NE(log.errorWith({"Create"}), nullptr) << log.errors();
    EXPECT_EQ(iso.Create(nullptr, 0, nullptr, nullptr), 0);
    EXPECT_EQ(iso.Create(dir.file("missing/image.iso").c_str(), 0, "R", "ORDER"), 0);
  }
  EXPECT_EQ(testing::folderListing(dir.path()), std::vector<std::string>{});

  // A Create that succeeds after all that.
  ASSERT_EQ(iso.Create(image.c_str(), 0, "R", "ORDER"), 1);
  log.clear();
  EXPECT_EQ(iso.Write(buffer, 16), 0);  // Write without Open
  EXPECT_NE(log.errorWith({"write refused"}), nullptr) << log.errors();
  ASSERT_EQ(iso.Open("R\\a.txt", 0), 1);
  EXPECT_EQ(iso.Write(buffer, 16), 16);
  EXPECT_EQ(iso.Open("R\\b.txt", 0), 0);  // a second file while one is open
  EXPECT_NE(log.errorWith({"R\\b.txt", "R\\a.txt", "still open"}), nullptr) << log.errors();
  EXPECT_EQ(iso.BuildISOHeader(), 0);  // build with a file open
  EXPECT_NE(log.errorWith({"R\\a.txt", "still open"}), nullptr) << log.errors();
  iso.Close();
  iso.Close();  // Close twice
  EXPECT_EQ(iso.GetFilePointer("R\\a.txt")->length, 16);
  EXPECT_EQ(iso.Read(buffer, 16), 0u);  // Read without Open
  ASSERT_EQ(iso.Open("R\\a.txt", 1), 1);
  EXPECT_EQ(iso.Write(buffer, 4), 0);  // Write to a file open for reading
  EXPECT_EQ(iso.Read(buffer, 16), 16u);
  iso.Close();

  // Null arguments are refused or ignored; none of them spoils the image.
  EXPECT_EQ(iso.Open(nullptr, 0), 0);
  EXPECT_EQ(iso.GetFilePointer(nullptr), nullptr);
  EXPECT_EQ(iso.MoveFileA(nullptr, "R\\x"), 0);
  EXPECT_EQ(iso.MoveFileA("R\\a.txt", nullptr), 0);
  iso.DeleteFileA(nullptr);
  iso.AddBlankDirectory(nullptr);
  EXPECT_EQ(iso.IsSameRoot(nullptr), 0);
  ASSERT_EQ(iso.Open("R\\a.txt", 0), 1);
  log.clear();
  EXPECT_EQ(iso.Write(nullptr, 10), 0);
  EXPECT_NE(log.errorWith({"R\\a.txt", "no data buffer"}), nullptr) << log.errors();
  iso.Close();

  const int first = iso.BuildISOHeader();
  ASSERT_GT(first, 0) << log.errors();
  std::vector<uint8_t> built = readBytes(image, 0, 64 << 20);
  log.clear();
  EXPECT_EQ(iso.Open("R\\c.txt", 0), 0);  // storing after the build
  EXPECT_NE(log.errorWith({"R\\c.txt", "already been written"}), nullptr) << log.errors();
  iso.AddBlankDirectory("R\\late");  // a marker after the build changes nothing
  iso.DeleteFileA("R\\a.txt");
  EXPECT_EQ(iso.BuildISOHeader(), first);  // build twice
  EXPECT_EQ(iso.CloseAll(), first);
  EXPECT_EQ(iso.CloseAll(), first);  // CloseAll twice
  EXPECT_EQ(iso.Write(buffer, 16), 0);
  EXPECT_EQ(iso.Open("R\\d.txt", 0), 0);
  EXPECT_EQ(readBytes(image, 0, 64 << 20), built);
  // The markers made before Create belong to the items like any other.
  EXPECT_EQ(testing::recordedNames(testing::readFileIdentifiers(image)), (std::vector<std::string>{"a.txt", "d"}));
  EXPECT_EQ(testing::folderListing(dir.path()), std::vector<std::string>{"image.iso"});
}

}  // namespace
}  // namespace orlevant
