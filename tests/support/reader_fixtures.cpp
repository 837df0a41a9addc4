// SPDX-License-Identifier: LGPL-2.1-or-later
// reader_fixtures.cpp - generation of the reader tests' source trees.
#include "support/reader_fixtures.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace orlevant::test {

namespace fs = std::filesystem;

namespace {

// Writes small file trees whose content can be recomputed, and derives from such a tree the
// listing a volume reader should give. readerMakeFixture picks the tree by enum value and passes
// the result of each write to a Steps object, which keeps the first failure text; an empty string
// means success. File bytes come from readerPattern, seeded by readerSeed with the path below the
// root, so they depend on path and offset alone. After the tree is written, readerExpectedEntries
// lists it from disk and puts its file names into the volume's form.
std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

std::string makeDirectory(const fs::path& root, const std::string& relativePath) {
  std::error_code error;
  fs::create_directories(root / relativePath, error);
  return error ? "cannot create " + (root / relativePath).string() + ": " + error.message() : std::string();
}

std::string writeAll(int fd, const unsigned char* data, size_t size, const fs::path& file) {
  // write may take fewer bytes than asked, so the loop goes on from what was accepted. An
  // interrupted call is repeated, and a result of zero counts as a failure, or the loop might
  // never end.
  for (size_t done = 0; done < size;) {
    ssize_t wrote = ::write(fd, data + done, size - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return errnoText("cannot write " + file.string());
    done += static_cast<size_t>(wrote);
  }
  return {};
}

// Stops at the first failure and keeps it.
struct Steps {
  std::string failure;
  void operator()(const std::string& result) {
    // The result is an argument, so its step has already run by now: steps after a failure still
    // write their files and only their results are dropped.
    if (failure.empty()) failure = result;
  }
};

std::string threeDigits(int n) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "%03d", n);
  return buffer;
}

std::string fourDigits(int n) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "%04d", n);
  return buffer;
}

void makeBdmv(const fs::path& root, Steps& step) {
  step(readerWritePatternFile(root, "BDMV/index.bdmv", 280));
  step(readerWritePatternFile(root, "BDMV/MovieObject.bdmv", 5000));
  step(readerWritePatternFile(root, "BDMV/PLAYLIST/00000.mpls", 2100));
  step(readerWritePatternFile(root, "BDMV/PLAYLIST/00001.mpls", 300));
  step(readerWritePatternFile(root, "BDMV/CLIPINF/00000.clpi", 1800));
  // 6144 is exactly three blocks of 2048 bytes, while 1800 ends inside its first block.
  step(readerWritePatternFile(root, "BDMV/CLIPINF/00001.clpi", 6144));
  // Several host write chunks of 1 MiB, and a tail that is not one.
  step(readerWritePatternFile(root, "BDMV/STREAM/00000.m2ts", 3 * 1048576 + 6144 * 7 + 192));
  step(readerWritePatternFile(root, "BDMV/STREAM/00001.m2ts", 6144));
  // The copies have the sizes of their originals but other bytes, because the seed includes the
  // BACKUP part of the path. A reader that mixes up the two is noticed by content.
  step(readerWritePatternFile(root, "BDMV/BACKUP/index.bdmv", 280));
  step(readerWritePatternFile(root, "BDMV/BACKUP/MovieObject.bdmv", 5000));
  step(readerWritePatternFile(root, "BDMV/BACKUP/PLAYLIST/00000.mpls", 2100));
  step(readerWritePatternFile(root, "BDMV/BACKUP/PLAYLIST/00001.mpls", 300));
  step(readerWritePatternFile(root, "BDMV/BACKUP/CLIPINF/00000.clpi", 1800));
  step(readerWritePatternFile(root, "BDMV/BACKUP/CLIPINF/00001.clpi", 6144));
  // Writing a file creates only its own parent folders, so directories without files have to be
  // made explicitly.
  for (const char* empty : {"BDMV/AUXDATA", "BDMV/BDJO", "BDMV/JAR", "BDMV/META", "CERTIFICATE"})
    step(makeDirectory(root, empty));
}

}  // namespace

// ---------------------------------------------------------------------------

const char* readerFixtureName(ReaderFixture fixture) {
  switch (fixture) {
    case ReaderFixture::kEmptyRoot:
      return "EmptyRoot";
    case ReaderFixture::kBdmv:
      return "Bdmv";
    case ReaderFixture::kSizes:
      return "Sizes";
    case ReaderFixture::kNames:
      return "Names";
    case ReaderFixture::kDeep:
      return "Deep";
    case ReaderFixture::kWide:
      return "Wide";
    case ReaderFixture::kManyEntries:
      return "ManyEntries";
    case ReaderFixture::kLargeSparse:
      return "LargeSparse";
  }
  return "Unknown";
}

void PrintTo(ReaderFixture fixture, std::ostream* out) { *out << readerFixtureName(fixture); }

std::string readerMakeFixture(ReaderFixture fixture, const fs::path& root) {
  Steps step;
  switch (fixture) {
    case ReaderFixture::kEmptyRoot:
      break;
    case ReaderFixture::kBdmv:
      makeBdmv(root, step);
      break;
    case ReaderFixture::kSizes:
      // 1048577 is one byte more than the write buffer of readerWritePatternFile, which then needs
      // a second piece of a single byte.
      for (uint64_t size : {0, 1, 2047, 2048, 2049, 1048577})
        step(readerWritePatternFile(root, "size_" + std::to_string(size) + ".bin", size));
      step(readerWritePatternFile(root, "SUB/size_0.bin", 0));
      step(readerWritePatternFile(root, "SUB/size_4095.bin", 4095));
      break;
    case ReaderFixture::kNames:
      // strlen counts UTF-8 bytes, not characters: "café.txt" has 9 bytes and so becomes a file of
      // 109.
      for (const char* file : {"README", "Makefile", "a.b.c", "café.txt", "Straße.txt", "ÀÿÆ", "Ж.txt",
                               "日本/日本語.txt", "😀.bin", "mixé日😀x", "NODOT/inner", "Été/Ölfaß.dat"})
        step(readerWritePatternFile(root, file, 100 + std::strlen(file)));
      break;
    case ReaderFixture::kDeep: {
      std::string path;
      // The path grows by one component per round: D001, D001/D002 and so on. Levels 10, 20, 30
      // and 40 also get a file, for example at_010.txt with 100 bytes, and the leaf lies in the
      // 40th directory.
      for (int level = 1; level <= 40; ++level) {
        path += (path.empty() ? "" : "/") + std::string("D") + threeDigits(level);
        if (level % 10 == 0)
          step(readerWritePatternFile(root, path + "/at_" + threeDigits(level) + ".txt", level * 10));
      }
      step(readerWritePatternFile(root, path + "/leaf.bin", 4097));
      break;
    }
    case ReaderFixture::kWide:
      // Sizes run from 0 to 96 and start again, so F0000.DAT, F0097.DAT and F0194.DAT are empty.
      for (int i = 0; i < 3000; ++i) step(readerWritePatternFile(root, "WIDE/F" + fourDigits(i) + ".DAT", i % 97));
      step(readerWritePatternFile(root, "after.txt", 10));
      break;
    case ReaderFixture::kManyEntries:
      for (int d = 0; d < 40; ++d)
        for (int f = 0; f < 101; ++f)
          step(readerWritePatternFile(root, "DIR" + threeDigits(d) + "/FILE" + threeDigits(f) + ".BIN", (d + f) % 61));
      break;
    case ReaderFixture::kLargeSparse:
      step(readerWritePatternFile(root, "BDMV/STREAM/00000.m2ts", 2049));
      step(makeDirectory(root, "BDMV/STREAM"));
      // Steps cannot hold back a call that is its own argument, so an earlier failure is checked
      // here before the large file is created.
      if (step.failure.empty())
        step(readerWriteSparseFile(root / kReaderLargeFilePath, kReaderLargeFileSize, readerLargeFileMarkers()));
      // Stored behind the large file: its data lies beyond the first gigabyte.
      step(readerWritePatternFile(root, "BDMV/STREAM/00002.m2ts", 3000));
      break;
  }
  return step.failure;
}

uint64_t readerSeed(std::string_view relativePath) {
  uint64_t seed = 0xCBF29CE484222325ULL;
  // The bytes must be unsigned: a signed char above 0x7F would be sign-extended and change the
  // upper bits of the seed. This is the FNV-1a scheme, xor first and then multiply, with the
  // product wrapping at 64 bits.
  for (unsigned char c : relativePath) {
    seed ^= c;
    seed *= 0x100000001B3ULL;
  }
  return seed;
}

void readerPattern(uint64_t seed, uint64_t offset, unsigned char* dest, size_t size) {
  // Byte i of the pattern is a mix of the seed and the index of its 8-byte
  // word, so any piece can be produced on its own.
  for (size_t i = 0; i < size; ++i) {
    // Offset 13, for example, lies in word 1 and is its byte 5, so the mixed word is shifted right
    // by 40 bits. Only the absolute offset counts, which makes the result independent of how a
    // file is cut into pieces.
    uint64_t at = offset + i;
    uint64_t word = (at >> 3) + seed;
    word ^= word >> 30;
    word *= 0xBF58476D1CE4E5B9ULL;
    word ^= word >> 27;
    word *= 0x94D049BB133111EBULL;
    word ^= word >> 31;
    dest[i] = static_cast<unsigned char>(word >> (8 * (at & 7)));
  }
}

std::string readerWritePatternFile(const fs::path& root, const std::string& relativePath, uint64_t size) {
  fs::path file = root / relativePath;
  std::error_code error;
  fs::create_directories(file.parent_path(), error);
  if (error) return "cannot create " + file.parent_path().string() + ": " + error.message();
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errnoText("cannot create " + file.string());
  uint64_t seed = readerSeed(relativePath);
  // Size 0 gives an empty buffer, but then the loop below does not run, so a piece is never zero
  // bytes long.
  std::vector<unsigned char> buffer(static_cast<size_t>(std::min<uint64_t>(size, 1 << 20)));
  std::string failure;
  for (uint64_t done = 0; done < size && failure.empty();) {
    size_t piece = static_cast<size_t>(std::min<uint64_t>(size - done, buffer.size()));
    readerPattern(seed, done, buffer.data(), piece);
    failure = writeAll(fd, buffer.data(), piece, file);
    done += piece;
  }
  ::close(fd);
  return failure;
}

std::vector<ReaderMarker> readerLargeFileMarkers() {
  constexpr uint64_t kExtent = 0x3FFFF800ULL;
  // The marker at kExtent - 7 puts "extent" and its zero byte before the boundary and "|next"
  // behind it. Its length of 12 is given because a plain literal would end at that zero byte. The
  // last marker has 9 bytes and ends exactly at the end of the file.
  return {
      {0, "first bytes of the large file"},
      {4096 * 3 + 1, "\x01\x02\x03"},
      {0x10000000ULL, "a quarter in"},
      // Across the end of the first extent into the second.
      {kExtent - 7, std::string("extent\x00|next", 12)},
      {kReaderLargeFileSize - 9, "last byte"},
  };
}

std::string readerWriteSparseFile(const fs::path& file, uint64_t size, const std::vector<ReaderMarker>& markers) {
  std::error_code error;
  // The error is not looked at here: if the folder is missing, the open below fails and reports
  // it.
  fs::create_directories(file.parent_path(), error);
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errnoText("cannot create " + file.string());
  std::string failure;
  // The full size is set first, so all that no marker covers reads as zeros.
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) failure = errnoText("cannot size " + file.string());
  for (const ReaderMarker& marker : markers) {
    if (!failure.empty()) break;
    // A write beyond the end would make the file longer than size.
    if (marker.offset + marker.bytes.size() > size) {
      failure = "marker at " + std::to_string(marker.offset) + " lies beyond the end of " + file.string();
      break;
    }
    ssize_t wrote = ::pwrite(fd, marker.bytes.data(), marker.bytes.size(), static_cast<off_t>(marker.offset));
    if (wrote != static_cast<ssize_t>(marker.bytes.size())) failure = errnoText("cannot write " + file.string());
  }
  ::close(fd);
  return failure;
}

std::string readerDiscName(const std::string& component, bool isDirectory) {
  if (isDirectory || component.find('.') != std::string::npos) return component;
  return component + ".";
}

std::vector<ReaderEntry> readerExpectedEntries(const fs::path& root) {
  std::vector<ReaderEntry> entries = readerFolderEntries(root);
  for (ReaderEntry& entry : entries) {
    if (entry.isDirectory) continue;
    // For "NODOT/inner" the slash is at 5 and the name starts at 6, which gives "NODOT/inner."; a
    // path without a slash is a name from position 0.
    size_t slash = entry.path.rfind('/');
    size_t start = slash == std::string::npos ? 0 : slash + 1;
    entry.path = entry.path.substr(0, start) + readerDiscName(entry.path.substr(start), false);
  }
  // Added dots can change the order: "a" sorts before "a-b", but "a-b." sorts before "a.".
  readerSortEntries(entries);
  return entries;
}

ReaderCounts readerCount(const std::vector<ReaderEntry>& entries) {
  ReaderCounts counts;
  for (const ReaderEntry& entry : entries) ++(entry.isDirectory ? counts.directories : counts.files);
  return counts;
}

}  // namespace orlevant::test
