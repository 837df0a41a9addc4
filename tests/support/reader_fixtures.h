// SPDX-License-Identifier: LGPL-2.1-or-later
// reader_fixtures.h - source trees for the reader tests, generated into a
// temporary folder: a Blu-ray-like BDMV tree, file sizes around the sector
// size, names beyond ASCII, deep and wide trees, a sparse file above the
// largest extent. Content is deterministic: a pattern seeded by each file's
// path.
#ifndef ORLEVANT_TESTS_SUPPORT_READER_FIXTURES_H
#define ORLEVANT_TESTS_SUPPORT_READER_FIXTURES_H

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "support/reader_harness.h"
#include "support/temp_folder.h"

namespace orlevant::test {

// The tests' temporary folder, by the name the golden-image test (kept as
// it was recorded) knows it by.
using ReaderTempDir = TempFolder;

enum class ReaderFixture {
  kEmptyRoot,  // no files, no directories
  kBdmv,       // BDMV with PLAYLIST, CLIPINF, STREAM, BACKUP and the empty AUXDATA, BDJO, JAR, META; empty CERTIFICATE
  kSizes,      // files of 0, 1, 2047, 2048, 2049 and 1 MiB + 1 bytes
  kNames,      // dotless names, Latin-1 names, Cyrillic, Japanese and a character outside the BMP
  kDeep,       // 40 nested directories
  kWide,       // 3,000 files in one directory
  kManyEntries,  // 4,040 files in 40 directories: more than 3,710 entries
  kLargeSparse,  // a sparse file of more than 0x3FFFF800 bytes, and a small file behind it
};

inline constexpr ReaderFixture kReaderAllFixtures[] = {
    ReaderFixture::kEmptyRoot, ReaderFixture::kBdmv, ReaderFixture::kSizes,       ReaderFixture::kNames,
    ReaderFixture::kDeep,      ReaderFixture::kWide, ReaderFixture::kManyEntries, ReaderFixture::kLargeSparse,
};

// A short name of the fixture, usable in a test name ("Bdmv").
const char* readerFixtureName(ReaderFixture fixture);
// Prints the fixture by its name in test output.
void PrintTo(ReaderFixture fixture, std::ostream* out);

// Writes the fixture's tree into root, an existing empty folder. Empty when
// it succeeded, else what failed.
std::string readerMakeFixture(ReaderFixture fixture, const std::filesystem::path& root);

// The seed of a file's content pattern: derived from its path below the root.
uint64_t readerSeed(std::string_view relativePath);

// Fills dest with size bytes of the pattern of seed, starting at byte offset
// of that pattern (so a file can be produced in pieces).
void readerPattern(uint64_t seed, uint64_t offset, unsigned char* dest, size_t size);

// Creates the file (and its parent folders) with size bytes of the pattern
// seeded by relativePath. Empty when it succeeded.
std::string readerWritePatternFile(const std::filesystem::path& root, const std::string& relativePath, uint64_t size);

// A run of non-zero bytes of a sparse file.
struct ReaderMarker {
  uint64_t offset;
  std::string bytes;
};

// The size and markers of the large fixture's sparse file, and its path.
inline constexpr uint64_t kReaderLargeFileSize = 0x3FFFF800ULL + 2 * 2048 + 5;
inline constexpr const char* kReaderLargeFilePath = "BDMV/STREAM/00001.m2ts";
std::vector<ReaderMarker> readerLargeFileMarkers();

// Creates a sparse file of size bytes that holds the markers and zeros
// everywhere else; only the markers take space on disk. Empty on success.
std::string readerWriteSparseFile(const std::filesystem::path& file, uint64_t size,
                                  const std::vector<ReaderMarker>& markers);

// The name a component has in the volume: a file name without a dot gains
// one at its end ("README" -> "README."); directory names stay as they are.
std::string readerDiscName(const std::string& component, bool isDirectory);

// What a reader should see of a source folder: its entries (readerFolderEntries)
// with every path in the volume's names.
std::vector<ReaderEntry> readerExpectedEntries(const std::filesystem::path& root);

struct ReaderCounts {
  uint64_t files = 0;
  uint64_t directories = 0;  // below the root; the root itself not counted
};
ReaderCounts readerCount(const std::vector<ReaderEntry>& entries);

}  // namespace orlevant::test

#endif  // ORLEVANT_TESTS_SUPPORT_READER_FIXTURES_H
