// SPDX-License-Identifier: LGPL-2.1-or-later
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

// Where the volume structures of a test image lie: sectors, the partition,
// and within it (physical blocks) the Metadata File's extent and its
// mirror's entry (its extent follows it), and the reserve sequence.
struct VolumeLayout {
  uint32_t sectors = 0;
  uint32_t partitionStart = 0;
  uint32_t partitionLength = 0;
  uint32_t metadataExtent = 0;  // the Metadata File's entry is block 0
  uint32_t metadataBlocks = 0;
  uint32_t mirrorEntry = 0;
  uint32_t reserveSequence = 0;
  uint32_t files = 0;        // for the integrity descriptor
  uint32_t directories = 0;  // the root included
  uint64_t nextUniqueId = 0;
};

// Writes the recognition sequence, both volume descriptor sequences, the
// anchors at 256, N - 257 and N - 1, the integrity sequence at 64, and the
// Metadata File and its mirror (which copies the metadata blocks already in
// place) into image, which has layout.sectors sectors.
void writeVolumeStructures(std::vector<uint8_t>& image, const VolumeLayout& layout);

// The File Set Descriptor at sector (metadata block 0), its root directory at
// metadata block rootBlock.
void putFileSetDescriptor(std::vector<uint8_t>& image, uint64_t sector, uint32_t rootBlock);

// The common fields of an Extended File Entry at sector; the caller adds the
// allocation descriptors and finishes the tag.
void putEntryFields(std::vector<uint8_t>& image, uint64_t sector, uint8_t fileType, uint16_t flags, uint16_t links,
                    uint64_t length, uint64_t blocks, uint64_t uniqueId, uint32_t adLength);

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
