// SPDX-License-Identifier: LGPL-2.1-or-later
// The listing of stored files, directory by directory: QK_FindFirstFile,
// QK_FindNextFile and QK_FindClose over a list of FILE_ITEM records.
#include "tree/listing.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "diag/boundary.h"
#include "platform/clock.h"
#include "platform/text.h"
#include "tree/build_context.h"

namespace orlevant {
namespace {

std::atomic<FileItemList*> defaultList{nullptr};

constexpr std::string_view kDirectoryPattern = "*.*";

bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Copies at most capacity - 1 bytes of text into field and terminates it. A
// cut never splits a UTF-8 character: it moves back over at most three
// continuation bytes to the start of the character it would have split.
void copyCut(char* field, std::size_t capacity, std::string_view text) {
  std::size_t kept = text.size();
  if (kept > capacity - 1) {
    kept = capacity - 1;
    std::size_t limit = kept > 3 ? kept - 3 : 0;
    while (kept > limit && isContinuationByte(text[kept])) --kept;
  }
  std::memcpy(field, text.data(), kept);
  field[kept] = '\0';
}

void setName(WIN32_FIND_DATAA& record, std::string_view text) {
  copyCut(record.cFileName, sizeof record.cFileName, text);
  copyCut(record.cAlternateFileName, sizeof record.cAlternateFileName, text);
}

// The name part of a stored name: the text after its last backslash; the
// whole name when it has none or its only backslash is its first character.
std::string_view namePart(std::string_view name) {
  std::size_t last = name.rfind('\\');
  if (last == std::string_view::npos || last == 0) return name;
  return name.substr(last + 1);
}

WIN32_FIND_DATAA fileRecord(const FILE_ITEM& item) {
  WIN32_FIND_DATAA record{};
  record.dwFileAttributes = kAttributeNormalFile;
  record.ftCreationTime = item.creationTime;
  record.ftLastAccessTime = item.lastAccessTime;
  record.ftLastWriteTime = item.lastWriteTime;
  auto length = static_cast<uint64_t>(item.length);
  record.nFileSizeHigh = static_cast<uint32_t>(length >> 32);
  record.nFileSizeLow = static_cast<uint32_t>(length);
  setName(record, namePart(item.name));
  return record;
}

WIN32_FIND_DATAA directoryRecord(std::string_view name) {
  WIN32_FIND_DATAA record{};
  record.dwFileAttributes = kAttributeDirectory;
  FILETIME now = platform::toFileTime(platform::currentFileTime());
  record.ftCreationTime = now;
  record.ftLastAccessTime = now;
  record.ftLastWriteTime = now;
  setName(record, name);
  return record;
}

bool isDotName(std::string_view name) { return name == "." || name == ".."; }

void listExact(const FileItemList& list, std::string_view pattern, std::vector<WIN32_FIND_DATAA>& records) {
  auto found = std::find_if(list.begin(), list.end(), [&](const FILE_ITEM* item) {
    return item != nullptr && platform::equalsIgnoreAsciiCase(item->name, pattern);
  });
  if (found != list.end()) records.push_back(fileRecord(**found));
}

// Every item below prefix: a file record for each item directly in it (the
// directory markers "." and ".." excepted), a directory record for each name
// (compared with its case) through which deeper items pass, at the position
// of the first such item.
void listDirectory(const FileItemList& list, std::string_view prefix, std::vector<WIN32_FIND_DATAA>& records) {
  std::unordered_set<std::string_view> listedDirectories;
  for (const FILE_ITEM* item : list) {
    if (item == nullptr) continue;
    std::string_view name = item->name;
    if (!platform::startsWithIgnoreAsciiCase(name, prefix)) continue;
    std::size_t separator = name.find('\\', prefix.size());
    if (separator == std::string_view::npos) {
      if (!isDotName(namePart(name))) records.push_back(fileRecord(*item));
      continue;
    }
    std::string_view directory = name.substr(prefix.size(), separator - prefix.size());
    if (listedDirectories.insert(directory).second) records.push_back(directoryRecord(directory));
  }
}

}  // namespace

// The object behind a listing handle.
struct Listing {
  std::vector<WIN32_FIND_DATAA> records;
  std::size_t cursor = 0;  // next record to hand out; records.size() when exhausted
};

FileItemList* defaultFileList() { return defaultList; }

void setDefaultFileList(FileItemList* list) { defaultList = list; }

void forgetDefaultFileList(const FileItemList* list) {
  FileItemList* expected = const_cast<FileItemList*>(list);
  defaultList.compare_exchange_strong(expected, nullptr);
}

Listing* openListing(std::string_view pattern, WIN32_FIND_DATAA& first, FileItemList* list) {
  if (list == nullptr) list = defaultFileList();
  if (list == nullptr) return nullptr;
  std::vector<WIN32_FIND_DATAA> records;
  {
    AllocationScope scope("the records of the listing");
    if (pattern.size() >= kDirectoryPattern.size() && pattern.ends_with(kDirectoryPattern)) {
      listDirectory(*list, pattern.substr(0, pattern.size() - kDirectoryPattern.size()), records);
    } else {
      listExact(*list, pattern, records);
    }
  }
  if (records.empty()) return nullptr;
  AllocationScope scope("the listing");
  auto* listing = new Listing{std::move(records), 1};
  first = listing->records.front();
  return listing;
}

bool nextListed(Listing& listing, WIN32_FIND_DATAA& record) {
  if (listing.cursor >= listing.records.size()) return false;
  record = listing.records[listing.cursor++];
  return true;
}

void closeListing(Listing* listing) { delete listing; }

}  // namespace orlevant
