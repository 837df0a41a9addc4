// SPDX-License-Identifier: LGPL-2.1-or-later
// Helpers of the whole-image tests: the log lines of a build, and the File
// Identifiers an image records, read straight from its directory blocks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orlevant::testing {

struct LoggedLine {
  uint32_t level = 0;
  std::string text;
};

// Collects every message of the log channel while it lives and turns the
// library's own standard-output lines off; puts both back when destroyed.
// One at a time per process.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const std::vector<LoggedLine>& lines() const;
  void clear();
  // The first level-8 line that contains every one of parts, or null.
  const LoggedLine* errorWith(const std::vector<std::string>& parts) const;
  // Every level-8 line, one per line of text (for failure messages).
  std::string errors() const;
};

// One File Identifier Descriptor found in the directory blocks.
struct DiscIdentifier {
  uint32_t sector = 0;          // sector of the identifier's tag
  uint8_t characteristics = 0;  // 0x02 directory, 0x08 parent
  uint8_t compressionId = 0;    // first byte of the identifier (0 when it is empty)
  std::u16string units;         // the decoded identifier
  std::string name;             // the same as UTF-8
  bool isParent() const { return (characteristics & 0x08) != 0; }
  bool isDirectory() const { return (characteristics & 0x02) != 0; }
};

// Every File Identifier Descriptor with a sound tag (identifier 257, checksum,
// location) in the directory blocks of image (from sector 321 up to the header
// region's end). Directory data is laid out block after block from sector 321
// with identifiers on 4-byte boundaries, so a walk in 4-byte steps finds them
// all, straddling ones included.
std::vector<DiscIdentifier> readFileIdentifiers(const std::string& image);

// The names of the identifiers that are not parent entries, sorted, without
// the system stream directory's "*UDF Unique ID Mapping Data".
std::vector<std::string> recordedNames(const std::vector<DiscIdentifier>& identifiers);

// Empty when every identifier names a single component a reader takes as it
// is: not empty (parent entries aside), not "." or "..", without "/", "\" or
// NUL, and with a compression ID of 8 or 16. Otherwise what is wrong.
std::string unsafeIdentifiers(const std::vector<DiscIdentifier>& identifiers);

// Names of the files in folder (not recursive), sorted.
std::vector<std::string> folderListing(const std::string& folder);

}  // namespace orlevant::testing
