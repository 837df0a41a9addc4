// SPDX-License-Identifier: LGPL-2.1-or-later
// The log capture and the File Identifier walk of the whole-image tests.
#include "support/image_probe.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "orlevant/orlevant.h"
#include "platform/text.h"
#include "support/bytes.h"

namespace orlevant::testing {
namespace {

// Captures the library's log and decodes the file identifiers of a finished image. Log messages
// reach a plain callback that appends them to one vector shared by the whole file, which
// LogCapture empties at both ends of its life. readFileIdentifiers scans the directory blocks
// without following the directory tree, and its result feeds recordedNames and unsafeIdentifiers.
constexpr std::size_t kSector = 2048;
constexpr uint32_t kFirstDirectoryBlock = 321;
constexpr uint32_t kHeaderSectors = 10000;
// Tag locations count from this sector, so a tag in sector 321 must carry location 1.
constexpr uint32_t kMetadataBlockZero = 320;
// The one identifier of the system stream directory.
constexpr std::string_view kUniqueIdStream = "*UDF Unique ID Mapping Data";

// The callback gets no object to write to, so the lines live here and not in LogCapture.
std::vector<LoggedLine> captured;

void collect(uint32_t level, const char* text, uint32_t /*size*/) { captured.push_back({level, text}); }

uint16_t le16(const uint8_t* p) { return test::readLe16(std::span<const uint8_t>(p, 2), 0); }
uint32_t le32(const uint8_t* p) { return test::readLe32(std::span<const uint8_t>(p, 4), 0); }

bool tagChecksumHolds(const uint8_t* tag) {
  uint8_t sum = 0;
  for (int i = 0; i < 16; ++i) {
    if (i != 4) sum = static_cast<uint8_t>(sum + tag[i]);
  }
  return sum == tag[4];
}

}  // namespace

LogCapture::LogCapture() {
  captured.clear();
  ISO_SetLogCallback(collect);
  ISO_SetStandardOutput(0);
}

LogCapture::~LogCapture() {
  ISO_SetLogCallback(nullptr);
  ISO_SetStandardOutput(1);
  captured.clear();
}

const std::vector<LoggedLine>& LogCapture::lines() const { return captured; }

void LogCapture::clear() { captured.clear(); }

// The pointer refers into the captured lines, so it is good only until the next message, clear()
// or the capture's end. With empty parts, the first level-8 line matches.
const LoggedLine* LogCapture::errorWith(const std::vector<std::string>& parts) const {
  for (const LoggedLine& line : captured) {
    if (line.level != 8) continue;
    bool all = std::all_of(parts.begin(), parts.end(),
                           [&](const std::string& part) { return line.text.find(part) != std::string::npos; });
    if (all) return &line;
  }
  return nullptr;
}

std::string LogCapture::errors() const {
  std::string text;
  for (const LoggedLine& line : captured) {
    if (line.level == 8) text += line.text + "\n";
  }
  return text.empty() ? "(no level-8 message)" : text;
}

std::vector<DiscIdentifier> readFileIdentifiers(const std::string& image) {
  std::ifstream in(image, std::ios::binary);
  std::vector<uint8_t> blocks((kHeaderSectors - kFirstDirectoryBlock) * kSector);
  in.seekg(static_cast<std::streamoff>(kFirstDirectoryBlock * kSector));
  in.read(reinterpret_cast<char*>(blocks.data()), static_cast<std::streamsize>(blocks.size()));
  // A short image leaves fewer bytes and an unreadable one none, which yields an empty result.
  blocks.resize(static_cast<std::size_t>(std::max<std::streamsize>(0, in.gcount())));

  std::vector<DiscIdentifier> found;
  for (std::size_t at = 0; at + 38 <= blocks.size(); at += 4) {
    const uint8_t* tag = blocks.data() + at;
    if (le16(tag) != 257 || !tagChecksumHolds(tag)) continue;
    uint32_t sector = kFirstDirectoryBlock + static_cast<uint32_t>(at / kSector);
    // The location test rejects bytes that pass as a tag but do not belong to this sector.
    if (le32(tag + 12) != sector - kMetadataBlockZero) continue;
    uint8_t identifierLength = tag[19];
    uint16_t useLength = le16(tag + 36);
    // Both lengths come from the image, so they are checked before the name is read. A candidate
    // that overruns is skipped and the scan goes on 4 bytes later.
    if (at + 38 + useLength + identifierLength > blocks.size()) continue;
    DiscIdentifier identifier;
    identifier.sector = sector;
    identifier.characteristics = tag[18];
    const uint8_t* name = tag + 38 + useLength;
    if (identifierLength > 0) {
      identifier.compressionId = name[0];
      // ID 16 stores two bytes per unit, high byte first: 00 41 becomes "A". An odd last byte is
      // ignored. Any other ID is read as one byte per unit, leaving unsafeIdentifiers to report an
      // unknown one.
      if (name[0] == 16) {
        for (int i = 1; i + 1 < identifierLength; i += 2) {
          identifier.units.push_back(static_cast<char16_t>((name[i] << 8) | name[i + 1]));
        }
      } else {
        for (int i = 1; i < identifierLength; ++i) identifier.units.push_back(name[i]);
      }
    }
    identifier.name = platform::utf16ToUtf8(identifier.units);
    found.push_back(std::move(identifier));
    // Rounds the length up to a multiple of 4: with no use bytes and a 5-byte identifier, 43
    // becomes 44, so 40 is added here and 4 by the loop.
    std::size_t padded = (38 + std::size_t{useLength} + identifierLength + 3) & ~std::size_t{3};
    at += padded - 4;  // the loop's step makes up the rest
  }
  return found;
}

// Duplicates stay in the list, so a name recorded twice shows up twice.
std::vector<std::string> recordedNames(const std::vector<DiscIdentifier>& identifiers) {
  std::vector<std::string> names;
  for (const DiscIdentifier& identifier : identifiers) {
    if (!identifier.isParent() && identifier.name != kUniqueIdStream) names.push_back(identifier.name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string unsafeIdentifiers(const std::vector<DiscIdentifier>& identifiers) {
  std::string problems;
  for (const DiscIdentifier& identifier : identifiers) {
    std::string where = "identifier in sector " + std::to_string(identifier.sector) + " \"" + identifier.name + "\": ";
    // Parent entries must have no name, so the rules for ordinary names are skipped for them.
    if (identifier.isParent()) {
      if (!identifier.units.empty()) problems += where + "a parent entry with a name\n";
      continue;
    }
    if (identifier.compressionId != 8 && identifier.compressionId != 16) {
      problems += where + "compression ID " + std::to_string(identifier.compressionId) + "\n";
    }
    if (identifier.units.empty()) problems += where + "empty\n";
    if (identifier.units == u"." || identifier.units == u"..") problems += where + "a dot name\n";
    // The explicit length of 3 keeps the NUL in the search set; without it the view would end
    // before the NUL.
    if (identifier.units.find_first_of(std::u16string_view(u"/\\\0", 3)) != std::u16string::npos) {
      problems += where + "holds a separator or NUL\n";
    }
  }
  return problems;
}

// Directory iteration has no specified order, so sorting makes listings comparable. Subfolders
// appear by name too, and a folder that cannot be opened throws.
std::vector<std::string> folderListing(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace orlevant::testing
