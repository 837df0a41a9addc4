// A small, known-good UDF 2.50 image with a Metadata Partition, built in
// memory for the reader's tests and its fuzzer, and helpers that damage a
// copy of it in one place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace orlevant::reader::testing {

struct FixtureFile {
  std::string path;  // "/DIR/nested.bin"
  std::vector<uint8_t> content;
};

// Sectors of the fixture (1024 sectors, partition 0 from sector 288, the
// Metadata File's 32 blocks from sector 320, its mirror's from sector 353).
struct FixtureImage {
  std::vector<uint8_t> bytes;
  std::vector<std::string> directories;  // "/DIR"
  std::vector<FixtureFile> files;
  std::map<std::string, uint64_t> entrySector;  // path -> sector of its entry ("/" for the root)
  std::map<std::string, uint64_t> dataSector;   // file path -> sector of its first data block
  uint64_t rootIdentifiersSector = 0;
  uint64_t mirrorEntrySector = 0;
  uint64_t metadataEntrySector = 0;
  uint64_t integritySector = 0;
  uint64_t fileSetSector = 0;
  uint64_t sectorCount = 0;
};

// Builds the image: a root with hello.txt, DIR/ (nested.bin in two extents,
// empty), a Latin-1 name, a name that needs compression ID 16, and a file
// whose data lies inside a plain File Entry.
FixtureImage buildFixtureImage();

// Writes the fixture's tree below folder (which must exist).
void writeSourceFolder(const FixtureImage& fixture, const std::filesystem::path& folder);

// Recomputes the checksum and the CRC (over its CRC length) of the tag at
// byte offset tagOffset.
void refixTag(std::vector<uint8_t>& image, uint64_t tagOffset);
// XORs the byte at sector * 2048 + offset with mask; refixes the tag that
// starts at tagOffset afterwards when refix is set.
void damage(std::vector<uint8_t>& image, uint64_t sector, uint32_t offset, uint8_t mask, bool refix = false,
            uint64_t tagOffset = 0);
// Stores a 32-bit little-endian value at sector * 2048 + offset and refixes
// the tag at the start of that sector.
void store32(std::vector<uint8_t>& image, uint64_t sector, uint32_t offset, uint32_t value);

}  // namespace orlevant::reader::testing
