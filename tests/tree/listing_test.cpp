// SPDX-License-Identifier: LGPL-2.1-or-later
// Tests of the exported listing of stored files: patterns, record fields,
// order, name bounds and handle states.
#include "tree/listing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "tree/build_context.h"

namespace orlevant {
namespace {

// Drives the find-first, find-next, close interface over a list of items held in memory.
// Directories have no items of their own: they are derived from the backslashes in item names, so
// the tests build a tree just by adding names. add() fills the list, listAll() runs one listing
// from first record to close, and names() shortens the records to text for comparison. Tests of
// handle states call the interface directly.
class ListingTest : public ::testing::Test {
 protected:
  // The default list is shared by the whole process and would otherwise point into a destroyed
  // fixture.
  void TearDown() override { setDefaultFileList(nullptr); }

  FILE_ITEM& add(std::string name, int64_t length = 0) {
    // Each item is allocated separately, so the pointers kept in list stay valid when storage
    // grows.
    storage.push_back(std::make_unique<FILE_ITEM>());
    FILE_ITEM& item = *storage.back();
    item.name = std::move(name);
    item.length = length;
    list.push_back(&item);
    return item;
  }

  // Every record of one listing, in order; empty when the listing found nothing.
  std::vector<WIN32_FIND_DATAA> listAll(const char* pattern, FileItemList* fileList) {
    std::vector<WIN32_FIND_DATAA> records;
    WIN32_FIND_DATAA record{};
    QK_HANDLE handle = QK_FindFirstFile(pattern, &record, fileList);
    if (handle == QK_INVALID_HANDLE_VALUE) return records;
    // QK_FindFirstFile has already filled the first record, so it is kept before the next one is
    // asked for.
    do records.push_back(record);
    while (QK_FindNextFile(handle, &record) == 1);
    QK_FindClose(handle);
    return records;
  }

  // "f:name" for a file record, "d:name" for a directory record.
  std::vector<std::string> names(const char* pattern) {
    std::vector<std::string> result;
    for (const WIN32_FIND_DATAA& record : listAll(pattern, &list)) {
      result.push_back((record.dwFileAttributes == kAttributeDirectory ? "d:" : "f:") + std::string(record.cFileName));
    }
    return result;
  }

  // storage owns the items and list only points to them, so tests that empty both clear list
  // first.
  std::vector<std::unique_ptr<FILE_ITEM>> storage;
  FileItemList list;
};

using Names = std::vector<std::string>;

TEST_F(ListingTest, ListsDirectoriesInItemOrder) {
  add("R\\a.txt");
  add("R\\sub\\b.txt");
  add("R\\sub\\c.txt");
  // An item named "." makes an otherwise empty directory visible in its parent. Listing the
  // directory itself does not show it.
  add("R\\empty\\.");
  EXPECT_EQ(names("R\\*.*"), (Names{"f:a.txt", "d:sub", "d:empty"}));
  EXPECT_EQ(names("R\\sub\\*.*"), (Names{"f:b.txt", "f:c.txt"}));
  EXPECT_EQ(names("R\\empty\\*.*"), Names{});
  EXPECT_EQ(names("r\\SUB\\*.*"), (Names{"f:b.txt", "f:c.txt"}));
}

TEST_F(ListingTest, ListsEachCaseOfADirectoryNameOnce) {
  add("R\\Sub\\x");
  add("R\\sub\\y");
  add("R\\Sub\\z");
  add("R\\Sub\\deeper\\w");
  // Directory names are merged only when their case is the same, so the second and third "Sub" add
  // nothing but "sub" gets its own record. The folder in a pattern is matched without regard to
  // case, so the next listing collects the items of both spellings.
  EXPECT_EQ(names("R\\*.*"), (Names{"d:Sub", "d:sub"}));
  EXPECT_EQ(names("R\\sub\\*.*"), (Names{"f:x", "f:y", "f:z", "d:deeper"}));
}

TEST_F(ListingTest, ClassifiesPatterns) {
  add("R\\a.txt");
  add("R\\b.txt");
  add("R\\*");
  add("R\\docs\\c.txt");
  struct Case {
    const char* pattern;
    Names expected;
  };
  // Only a final "*.*" lists a folder, and it also takes names without a dot, such as "*". Other
  // patterns are compared as whole names, so "*.*x" finds nothing. Without a folder, "*.*" lists
  // the top level, where four items give a single "R".
  const Case cases[] = {
      {"R\\A.TXT", {"f:a.txt"}},          // exact, without regard to case
      {"R\\*", {"f:*"}},                  // a lone star is an exact name
      {"R\\*.txt", {}},                   // so is a star followed by .txt
      {"R\\docs", {}},                    // a directory that exists only through deeper names
      {"R\\docs\\c.txt", {"f:c.txt"}},
      {"R\\*.*", {"f:a.txt", "f:b.txt", "f:*", "d:docs"}},
      {"R\\*.*x", {}},
      {"*.*", {"d:R"}},
  };
  for (const Case& c : cases) EXPECT_EQ(names(c.pattern), c.expected) << c.pattern;
}

TEST_F(ListingTest, ExactNamesKeepTheirNamePart) {
  add("R\\d\\.");
  add("\\lead");
  add("plain");
  // An exact pattern does find the "." item that a folder listing leaves out.
  EXPECT_EQ(names("r\\D\\."), Names{"f:."});
  // A backslash at the very start does not separate a folder, so it stays in the name.
  EXPECT_EQ(names("\\lead"), Names{"f:\\lead"});
  // The record has the item's spelling, not the pattern's.
  EXPECT_EQ(names("PLAIN"), Names{"f:plain"});
}

TEST_F(ListingTest, FillsFileRecordsFromTheItem) {
  FILE_ITEM& item = add("R\\big.m2ts", 5'000'000'000);
  item.creationTime = {1, 2};
  item.lastAccessTime = {3, 4};
  item.lastWriteTime = {5, 6};
  auto records = listAll("R\\*.*", &list);
  ASSERT_EQ(records.size(), 1u);
  const WIN32_FIND_DATAA& record = records[0];
  EXPECT_EQ(record.dwFileAttributes, 0x80u);
  // The size is split into two 32-bit halves: 5,000,000,000 = 1 * 4,294,967,296 + 705,032,704.
  EXPECT_EQ(record.nFileSizeHigh, 1u);
  EXPECT_EQ(record.nFileSizeLow, 705'032'704u);
  EXPECT_EQ(record.ftCreationTime.dwLowDateTime, 1u);
  EXPECT_EQ(record.ftCreationTime.dwHighDateTime, 2u);
  EXPECT_EQ(record.ftLastAccessTime.dwLowDateTime, 3u);
  EXPECT_EQ(record.ftLastWriteTime.dwHighDateTime, 6u);
  EXPECT_EQ(record.dwReserved0, 0u);
  EXPECT_EQ(record.dwReserved1, 0u);
  EXPECT_STREQ(record.cFileName, "big.m2ts");
  EXPECT_STREQ(record.cAlternateFileName, "big.m2ts");
}

TEST_F(ListingTest, StampsDirectoryRecordsWithTheCurrentTime) {
  add("R\\sub\\x");
  // Clock readings before and after the listing bound the stamp, so the test needs no fixed time.
  uint64_t before = platform::currentFileTime();
  auto records = listAll("R\\*.*", &list);
  uint64_t after = platform::currentFileTime();
  ASSERT_EQ(records.size(), 1u);
  const WIN32_FIND_DATAA& record = records[0];
  EXPECT_EQ(record.dwFileAttributes, 0x10u);
  EXPECT_EQ(record.nFileSizeHigh, 0u);
  EXPECT_EQ(record.nFileSizeLow, 0u);
  uint64_t stamp = platform::fromFileTime(record.ftCreationTime);
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  // The three times of a record must be equal, not merely close.
  EXPECT_EQ(platform::fromFileTime(record.ftLastAccessTime), stamp);
  EXPECT_EQ(platform::fromFileTime(record.ftLastWriteTime), stamp);
}

TEST_F(ListingTest, CutsNamesOnCharacterBoundaries) {
  const std::string e = "\xC3\xA9";  // U+00E9, two bytes
  struct Case {
    std::string namePart;
    std::string fileName;   // what cFileName keeps
    std::string shortName;  // what cAlternateFileName keeps
  };
  // The names keep at most 259 and 13 bytes, and a cut inside a UTF-8 character moves back to its
  // start. Twelve letters and a two-byte character make 14 bytes, so a cut at 13 would split the
  // character and only 12 remain. With eleven letters the character ends exactly at 13 and is
  // kept. The last case is a long run of continuation bytes: the cut moves back three bytes at
  // most, from 259 to 256, not to the start of the run.
  const Case cases[] = {
      {"abcdefghijklm", "abcdefghijklm", "abcdefghijklm"},
      {"abcdefghijklmn", "abcdefghijklmn", "abcdefghijklm"},
      {std::string(12, 'a') + e, std::string(12, 'a') + e, std::string(12, 'a')},
      {std::string(11, 'a') + e + "b", std::string(11, 'a') + e + "b", std::string(11, 'a') + e},
      {std::string(259, 'x'), std::string(259, 'x'), std::string(13, 'x')},
      {std::string(260, 'x'), std::string(259, 'x'), std::string(13, 'x')},
      {std::string(258, 'x') + e, std::string(258, 'x'), std::string(13, 'x')},
      {std::string(257, 'x') + e + "y", std::string(257, 'x') + e, std::string(13, 'x')},
      {std::string(256, 'x') + "\xF0\x9F\x98\x80", std::string(256, 'x'), std::string(13, 'x')},
      {std::string(127, 'x') + std::string(127, '\x80') + "\x80\x80\x80\x80\x80\x80", std::string(127, 'x') +
       std::string(129, '\x80'), std::string(13, 'x')},
  };
  for (const Case& c : cases) {
    list.clear();
    storage.clear();
    add("R\\dir\\" + c.namePart);
    // The first pattern lists the item as a file; the second sees only its folder, "dir".
    for (const char* pattern : {"R\\dir\\*.*", "R\\*.*"}) {
      auto records = listAll(pattern, &list);
      ASSERT_EQ(records.size(), 1u);
      const WIN32_FIND_DATAA& record = records[0];
      std::string expectedName = std::strcmp(pattern, "R\\*.*") == 0 ? "dir" : c.fileName;
      std::string expectedShort = std::strcmp(pattern, "R\\*.*") == 0 ? "dir" : c.shortName;
      EXPECT_EQ(std::string(record.cFileName), expectedName) << c.namePart.size();
      EXPECT_EQ(std::string(record.cAlternateFileName), expectedShort) << c.namePart.size();
    }
    // The same name now serves as a directory, which must be cut in the same way. Its record comes
    // second, after "dir".
    add("R\\" + c.namePart + "\\inner");
    auto records = listAll("R\\*.*", &list);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(std::string(records[1].cFileName), c.fileName) << "directory record";
    EXPECT_EQ(std::string(records[1].cAlternateFileName), c.shortName) << "directory record";
  }
}

TEST_F(ListingTest, HandlesRefuseQuietly) {
  add("R\\a.txt");
  WIN32_FIND_DATAA record{};
  // A known fill shows any write to the record: a refused call must leave every byte as it was.
  std::memset(&record, 0x5A, sizeof record);
  WIN32_FIND_DATAA untouched = record;

  EXPECT_EQ(QK_FindFirstFile("R\\missing", &record, &list), QK_INVALID_HANDLE_VALUE);
  EXPECT_EQ(std::memcmp(&record, &untouched, sizeof record), 0);
  EXPECT_EQ(QK_FindNextFile(QK_INVALID_HANDLE_VALUE, &record), 0);
  EXPECT_EQ(QK_FindNextFile(nullptr, &record), 0);
  QK_FindClose(QK_INVALID_HANDLE_VALUE);
  QK_FindClose(nullptr);

  QK_HANDLE handle = QK_FindFirstFile("R\\*.*", &record, &list);
  ASSERT_NE(handle, QK_INVALID_HANDLE_VALUE);
  EXPECT_STREQ(record.cFileName, "a.txt");
  // Filled again because the successful call above has overwritten it.
  std::memset(&record, 0x5A, sizeof record);
  EXPECT_EQ(QK_FindNextFile(handle, &record), 0);
  // Asking again after the end gives the same answer and still writes nothing.
  EXPECT_EQ(QK_FindNextFile(handle, &record), 0);
  EXPECT_EQ(std::memcmp(&record, &untouched, sizeof record), 0);
  QK_FindClose(handle);
}

TEST_F(ListingTest, OpenListingsKeepTheirCopies) {
  add("R\\a.txt");
  add("R\\b.txt");
  WIN32_FIND_DATAA record{};
  QK_HANDLE handle = QK_FindFirstFile("R\\*.*", &record, &list);
  ASSERT_NE(handle, QK_INVALID_HANDLE_VALUE);
  // The items are destroyed while the listing is open, so the second record can only come from
  // what the handle itself holds.
  list.clear();
  storage.clear();
  ASSERT_EQ(QK_FindNextFile(handle, &record), 1);
  EXPECT_STREQ(record.cFileName, "b.txt");
  QK_FindClose(handle);
}

TEST_F(ListingTest, ListsTheDefaultListWithoutAListOfItsOwn) {
  add("R\\a.txt");
  WIN32_FIND_DATAA record{};
  setDefaultFileList(nullptr);
  EXPECT_EQ(QK_FindFirstFile("R\\*.*", &record, nullptr), QK_INVALID_HANDLE_VALUE);

  setDefaultFileList(&list);
  EXPECT_EQ(listAll("R\\*.*", nullptr).size(), 1u);

  FileItemList other;
  // Forgetting a list that is not the default changes nothing. An owner can therefore call this
  // for its own list without removing another's.
  forgetDefaultFileList(&other);
  EXPECT_EQ(defaultFileList(), &list);
  forgetDefaultFileList(&list);
  EXPECT_EQ(defaultFileList(), nullptr);
  EXPECT_EQ(QK_FindFirstFile("R\\*.*", &record, nullptr), QK_INVALID_HANDLE_VALUE);
}

}  // namespace
}  // namespace orlevant
