// SPDX-License-Identifier: LGPL-2.1-or-later
// The reader's fixture image, laid down descriptor by descriptor.
#include "fixture_image.h"

#include <algorithm>
#include <fstream>

#include "udf/codec/encoding.h"

namespace orlevant::reader::testing {

namespace {

using udf::Bytes;
using udf::put16;
using udf::put32;
using udf::put64;
using udf::put8;

constexpr uint32_t kSector = 2048;
constexpr uint32_t kSectors = 1024;
constexpr uint32_t kPartitionStart = 288;
// 1024 - 257 - 288 = 479 blocks, so the partition covers sectors 288 to 766 and the anchor sits at
// 767.
constexpr uint32_t kPartitionLength = kSectors - 257 - kPartitionStart;  // ends before the anchor at N - 257
constexpr uint32_t kMetadataBlocks = 32;
// Sectors 320 to 351. Blocks 0 to 10 of this extent get contents and the rest stay zero.
constexpr uint32_t kMetadataExtent = 32;   // physical block of metadata block 0
// Sector 352, directly behind the Metadata File's extent. The mirror's own extent begins one block
// later and ends at sector 384, below the file data at sector 416.
constexpr uint32_t kMirrorEntry = 64;      // physical block
constexpr uint32_t kDataStart = 128;       // physical block of the first file's data
// Sector 768, right behind the anchor at 767. The six descriptors written there end at 773, well
// short of the last anchor at 1023.
constexpr uint32_t kReserveSequence = kSectors - 256;

// The common fields of an Extended File Entry; the caller adds the
// allocation descriptors and finishes it.
void entryFields(Bytes e, uint8_t fileType, uint16_t flags, uint16_t links, uint64_t length, uint64_t blocks,
                 uint64_t uniqueId, uint32_t adLength) {
  put16(e, 20, 4);
  put16(e, 24, 1);
  put8(e, 27, fileType);
  // The low three bits of the flags choose the form of the allocation descriptors: 0 for short, 1
  // for long, 3 for data embedded in the entry. They must match what the caller puts at offset
  // 216.
  put16(e, 34, flags);
  // All ones in the owner and group fields means that none is specified.
  put32(e, 36, 0xFFFFFFFF);
  put32(e, 40, 0xFFFFFFFF);
  // Five permission bits per class (other, group, owner). 0x14A5 is 00101 three times, read and
  // execute for a directory; 0x1084 is 00100 three times, read alone for a file.
  put32(e, 44, fileType == 4 ? 0x14A5 : 0x1084);
  put16(e, 48, links);
  put64(e, 56, length);
  put64(e, 64, length);
  put64(e, 72, blocks);
  for (std::size_t t : {80, 92, 104, 116}) udf::makeTimestamp(e.data() + t, 1700000000, 0);
  put32(e, 128, 1);
  udf::putImplementationId(e, 168);
  put64(e, 200, uniqueId);
  // The extended attribute length at 208 is left zero, so the allocation descriptors start at 216
  // directly.
  put32(e, 212, adLength);
}

void label(Bytes out, std::size_t offset, std::size_t width) {
  udf::EncodedLabel l = udf::encodeLabel(u"FIXTURE");
  udf::putDString(out, offset, width, l.bytes, l.length);
}

// The volume structures around the files: recognition sequence, both volume
// descriptor sequences, anchors, the integrity sequence, and the Metadata
// File and its mirror.
class VolumeWriter {
 public:
  // Keeps references to both arguments, so they must outlive the writer, and the image must not be
  // resized while a sector view is in use.
  VolumeWriter(std::vector<uint8_t>& image, const VolumeLayout& layout) : image_(image), layout_(layout) {}

  // The metadata blocks must be complete before this runs, because metadataFiles() copies them
  // into the mirror as they stand at that moment.
  void write() {
    recognition();
    volumeSequence(32);
    volumeSequence(layout_.reserveSequence);
    anchor(256);
    anchor(layout_.sectors - 257);
    anchor(layout_.sectors - 1);
    metadataFiles();
    integrity();
  }

 private:
  Bytes sector(uint64_t s) { return Bytes(image_.data() + s * kSector, kSector); }

  void recognition() {
    const char* ids[] = {"BEA01", "NSR03", "TEA01"};
    for (int i = 0; i < 3; ++i) {
      Bytes s = sector(16 + i);
      put8(s, 0, 0);
      udf::putBytes(s, 1, ids[i], 5);
      put8(s, 6, 1);
    }
  }

  // Six descriptors in consecutive sectors from first. The main and reserve sequences have the
  // same bodies, but a tag records its own sector, so the reserve has to be built anew and not
  // copied from the main one.
  void volumeSequence(uint32_t first) {
    Bytes pvd = sector(first);
    put32(pvd, 16, 0);
    label(pvd, 24, 32);
    put16(pvd, 56, 1);
    put16(pvd, 58, 1);
    put16(pvd, 60, 2);
    put16(pvd, 62, 2);
    put32(pvd, 64, 1);
    put32(pvd, 68, 1);
    udf::putCharspec(pvd, 200);
    udf::putCharspec(pvd, 264);
    udf::makeTimestamp(pvd.data() + 376, 1700000000, 0);
    udf::putImplementationId(pvd, 388);
    udf::finishDescriptor(pvd, udf::kTagPrimaryVolume, 496, first);

    Bytes iuvd = sector(first + 1);
    put32(iuvd, 16, 2);
    udf::putEntityId(iuvd, 20, udf::kLvInfoId, udf::kSuffixUdfRevision);
    udf::putCharspec(iuvd, 52);
    label(iuvd, 116, 128);
    udf::putImplementationId(iuvd, 352);
    udf::finishDescriptor(iuvd, udf::kTagImplementationUseVolume, 496, first + 1);

    Bytes pd = sector(first + 2);
    put32(pd, 16, 3);
    put16(pd, 20, 1);
    put16(pd, 22, 0);
    udf::putEntityId(pd, 24, udf::kNsr03Id, udf::kSuffixZero);
    put32(pd, 184, 1);
    put32(pd, 188, layout_.partitionStart);
    put32(pd, 192, layout_.partitionLength);
    udf::putImplementationId(pd, 196);
    udf::finishDescriptor(pd, udf::kTagPartition, 496, first + 2);

    Bytes lvd = sector(first + 3);
    put32(lvd, 16, 4);
    udf::putCharspec(lvd, 20);
    label(lvd, 84, 128);
    put32(lvd, 212, kSector);
    udf::putEntityId(lvd, 216, udf::kOstaDomainId, udf::kSuffixUdfRevision);
    // The File Set Descriptor is found through this address: block 0 of partition reference 1, the
    // metadata map below, and not of the physical partition, which is reference 0.
    udf::putLongAd(lvd, 248, kSector, 0, 1);
    // Two maps share the table: a type 1 map of 6 bytes at 440 and a type 2 map of 64 bytes at
    // 446, together 70.
    put32(lvd, 264, 70);
    put32(lvd, 268, 2);
    udf::putImplementationId(lvd, 272);
    put32(lvd, 432, kSector);
    put32(lvd, 436, 64);
    put8(lvd, 440, 1);
    put8(lvd, 441, 6);
    put16(lvd, 442, 1);
    put16(lvd, 444, 0);
    put8(lvd, 446, 2);
    put8(lvd, 447, 64);
    udf::putEntityId(lvd, 450, udf::kMetadataPartitionId, udf::kSuffixUdfRevision);
    put16(lvd, 482, 1);
    put16(lvd, 484, 0);
    // Locations of the Metadata File and its mirror, as blocks of the physical partition. All ones
    // in the next field says there is no Metadata Bitmap File.
    put32(lvd, 486, 0);
    put32(lvd, 490, layout_.mirrorEntry);
    put32(lvd, 494, 0xFFFFFFFF);
    put32(lvd, 498, 32);
    put16(lvd, 502, 32);
    // Flag bit 0 announces that the metadata is duplicated, which holds because metadataFiles()
    // gives the mirror an extent of its own.
    put8(lvd, 504, 1);
    // The descriptor ends with the map table at byte 440 + 70 = 510; without the 16-byte tag the
    // CRC covers 494.
    udf::finishDescriptor(lvd, udf::kTagLogicalVolume, 494, first + 3);

    Bytes usd = sector(first + 4);
    put32(usd, 16, 5);
    // No allocation descriptors follow, so the descriptor ends at byte 24 and the CRC covers 8
    // bytes.
    udf::finishDescriptor(usd, udf::kTagUnallocatedSpace, 8, first + 4);
    udf::finishDescriptor(sector(first + 5), udf::kTagTerminating, 496, first + 5);
  }

  void anchor(uint32_t s) {
    Bytes a = sector(s);
    // Both extents are 16 sectors long. The main one is fixed at sector 32 and has to agree with
    // the sequence laid down in write().
    put32(a, 16, 16 * kSector);
    put32(a, 20, 32);
    put32(a, 24, 16 * kSector);
    put32(a, 28, layout_.reserveSequence);
    udf::finishDescriptor(a, udf::kTagAnchor, 496, s);
  }

  void metadataFiles() {
    for (bool mirror : {false, true}) {
      uint32_t at = mirror ? layout_.mirrorEntry : 0;
      Bytes e = sector(layout_.partitionStart + at);
      // File types 250 and 251 mark the Metadata File and its mirror. These two entries lie in the
      // physical partition, so their tag location is a physical block: 0 and, in the fixture, 64.
      entryFields(e, mirror ? 251 : 250, 0x0020, 0, uint64_t{layout_.metadataBlocks} * kSector, layout_.metadataBlocks,
                  0, 8);
      // Replaces the permissions that entryFields() has just set for an ordinary file.
      put32(e, 44, 0);
      udf::putShortAd(e, 216, layout_.metadataBlocks * kSector,
                      mirror ? layout_.mirrorEntry + 1 : layout_.metadataExtent);
      udf::finishDescriptor(e, udf::kTagExtendedFileEntry, 208, at);
    }
    // Tags inside the metadata partition carry metadata block numbers, not sectors, so a plain
    // byte copy stays valid at its new place. Blocks changed after this copy would differ from the
    // mirror.
    const auto from = static_cast<std::ptrdiff_t>((layout_.partitionStart + layout_.metadataExtent) * kSector);
    std::copy_n(
        image_.begin() + from, layout_.metadataBlocks * kSector,
        image_.begin() + static_cast<std::ptrdiff_t>((layout_.partitionStart + layout_.mirrorEntry + 1) * kSector));
  }

  void integrity() {
    Bytes d = sector(64);
    udf::makeTimestamp(d.data() + 16, 1700000000, 0);
    put32(d, 28, 1);
    // Has to lie above every unique ID in use. The fixture hands out 16 to 23 and passes 24.
    put64(d, 40, layout_.nextUniqueId);
    put32(d, 72, 1);
    put32(d, 76, 48);
    put32(d, 80, 0);
    put32(d, 84, layout_.partitionLength);
    udf::putImplementationId(d, 88);
    put32(d, 120, layout_.files);
    put32(d, 124, layout_.directories);
    put16(d, 128, 0x0250);
    put16(d, 130, 0x0250);
    put16(d, 132, 0x0250);
    // The implementation use area starts at 88 and is 48 bytes long, so the descriptor ends at 136
    // and the CRC covers 136 - 16 = 120 bytes.
    udf::finishDescriptor(d, udf::kTagLogicalVolumeIntegrity, 120, 64);
    udf::finishDescriptor(sector(65), udf::kTagTerminating, 496, 65);
  }

  std::vector<uint8_t>& image_;
  const VolumeLayout& layout_;
};

class Builder {
 public:
  Builder() {
    image_.bytes.assign(static_cast<std::size_t>(kSectors) * kSector, 0);
    image_.sectorCount = kSectors;
  }

  FixtureImage build() {
    // Must come before writeVolumeStructures(), or the mirror would receive empty blocks.
    files();
    VolumeLayout layout;
    layout.sectors = kSectors;
    layout.partitionStart = kPartitionStart;
    layout.partitionLength = kPartitionLength;
    layout.metadataExtent = kMetadataExtent;
    layout.metadataBlocks = kMetadataBlocks;
    layout.mirrorEntry = kMirrorEntry;
    layout.reserveSequence = kReserveSequence;
    // These totals are kept by hand: a file or directory added in files() must be counted here,
    // and nextUniqueId raised with it.
    layout.files = 6;
    layout.directories = 2;
    layout.nextUniqueId = 24;
    writeVolumeStructures(image_.bytes, layout);
    image_.metadataEntrySector = kPartitionStart;
    image_.mirrorEntrySector = kPartitionStart + kMirrorEntry;
    image_.integritySector = 64;
    // Moves the image out of the member, so a Builder serves for one build.
    return std::move(image_);
  }

 private:
  Bytes sector(uint64_t s) { return Bytes(image_.bytes.data() + s * kSector, kSector); }
  static uint64_t metadataSector(uint32_t block) { return kPartitionStart + kMetadataExtent + block; }

  // Appends one identifier to a directory's data; gives its length.
  static std::size_t identifier(std::vector<uint8_t>& data, uint8_t characteristics, uint32_t block,
                                uint32_t uniqueId, std::u16string_view name) {
    std::size_t size = udf::fileIdentifierSize(name);
    std::size_t at = data.size();
    // Growing the vector may move its storage, so the view is taken afterwards and is dropped
    // before the next identifier is appended.
    data.resize(at + size, 0);
    Bytes f(data.data() + at, size);
    put16(f, 16, 1);
    put8(f, 18, characteristics);
    uint8_t cs0[256] = {};
    int length = 0;
    if (!name.empty()) {
      length = udf::encodeOstaCompressedUnicode(static_cast<int32_t>(name.size()), udf::chooseCompressionId(name),
                                                name.data(), cs0);
    }
    put8(f, 19, static_cast<uint8_t>(length));
    udf::putLongAd(f, 20, kSector, block, 1);
    // Bytes 32 to 35 lie in the implementation use of the 16-byte address at 20, so the unique ID
    // goes in after that address.
    put32(f, 32, uniqueId);
    udf::putBytes(f, 38, cs0, static_cast<std::size_t>(length));
    return size;
  }

  // Completes the tags once the whole directory is assembled, since a tag needs its identifier's
  // final position, then places the data at the given metadata block.
  void finishIdentifiers(std::vector<uint8_t>& data, uint32_t block) {
    for (std::size_t at = 0; at < data.size();) {
      // Walks by the recorded name length at byte 19, padded to a multiple of four; this must give
      // the size identifier() reserved. The parent entry has no name and takes 40 bytes;
      // "hello.txt" encodes to 10 bytes and takes 48.
      std::size_t size = (38 + data[at + 19] + 3) & ~std::size_t{3};
      // The tag location is the block in which the identifier starts, even if it runs on into the
      // next one.
      udf::finishDescriptor(Bytes(data.data() + at, size), udf::kTagFileIdentifier, static_cast<uint16_t>(size - 16),
                            block + static_cast<uint32_t>(at / kSector));
      at += size;
    }
    std::copy(data.begin(), data.end(), image_.bytes.begin() + metadataSector(block) * kSector);
  }

  // Extents are pairs of physical block and byte length, in file order. There must be at least
  // one, even for an empty file, and their lengths must add up to the content's size.
  void fileEntry(const std::string& path, uint32_t block, uint64_t uniqueId, const std::vector<uint8_t>& content,
                 const std::vector<std::pair<uint32_t, uint32_t>>& extents) {
    Bytes e = sector(metadataSector(block));
    uint64_t blocks = 0;
    // Rounds each extent up to whole blocks: 4096 and 904 bytes give 2 + 1 = 3 for nested.bin, and
    // a zero-length extent gives 0.
    for (auto& x : extents) blocks += (x.second + kSector - 1) / kSector;
    entryFields(e, 5, 0x0021, 1, content.size(), blocks, uniqueId, static_cast<uint32_t>(16 * extents.size()));
    std::size_t done = 0;
    for (std::size_t i = 0; i < extents.size(); ++i) {
      // Partition reference 0 sends file data to the physical partition, while the entry itself
      // lies in the metadata partition. That is why files use long descriptors, which name a
      // partition.
      udf::putLongAd(e, 216 + 16 * i, extents[i].second, extents[i].first, 0);
      // Takes the next stretch of content for each extent. For nested.bin, bytes 0 to 4095 go to
      // sector 426 and the remaining 904 to sector 420.
      std::copy(content.begin() + done, content.begin() + done + extents[i].second,
                image_.bytes.begin() + (kPartitionStart + extents[i].first) * kSector);
      done += extents[i].second;
    }
    udf::finishDescriptor(e, udf::kTagExtendedFileEntry, static_cast<uint16_t>(200 + 16 * extents.size()), block);
    image_.files.push_back({path, content});
    image_.entrySector[path] = metadataSector(block);
    // An empty file gets a sector here too, although nothing is recorded in it.
    image_.dataSector[path] = kPartitionStart + extents[0].first;
  }

  void directoryEntry(const std::string& path, uint32_t block, uint64_t uniqueId, uint16_t links,
                      const std::vector<uint8_t>& data) {
    Bytes e = sector(metadataSector(block));
    entryFields(e, 4, 0x0020, links, data.size(), (data.size() + kSector - 1) / kSector, uniqueId, 8);
    // A short descriptor names no partition and is read in that of the entry, here the metadata
    // partition. The identifiers are expected in the block right after the entry, so
    // finishIdentifiers() must be called with block + 1.
    udf::putShortAd(e, 216, static_cast<uint32_t>(data.size()), block + 1);
    udf::finishDescriptor(e, udf::kTagExtendedFileEntry, 208, block);
    image_.entrySector[path] = metadataSector(block);
    // The root stays out of the list because the target folder itself stands for it in
    // writeSourceFolder().
    if (path != "/") image_.directories.push_back(path);
  }

  std::vector<uint8_t> pattern(std::size_t size, uint8_t seed) {
    std::vector<uint8_t> v(size);
    // The step of 7 alone would repeat every 256 bytes; adding i >> 8 shifts each run, so
    // misplaced blocks show up. With seed 3, byte 0 is 3, byte 256 is 4 and byte 4096 is 19.
    for (std::size_t i = 0; i < size; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return v;
  }

  // Metadata blocks: 1 root entry, 2 root identifiers, 3 hello.txt, 4 DIR,
  // 5 DIR identifiers, 6 nested.bin, 7 empty, 8 Latin-1 name, 9 the
  // compression ID 16 name, 10 inline.txt (a File Entry with embedded data).
  void files() {
    std::vector<uint8_t> root;
    // 0x0A joins the directory bit (0x02) and the parent bit (0x08). The root is its own parent,
    // so this names block 1.
    identifier(root, 0x0A, 1, 16, u"");
    identifier(root, 0, 3, 17, u"hello.txt");
    identifier(root, 0x02, 4, 18, u"DIR");
    identifier(root, 0, 8, 21, u"caf\u00e9 \u00fc.txt");
    identifier(root, 0, 9, 22, u"\u65e5\u672c.txt");
    identifier(root, 0, 10, 23, u"inline.txt");
    // Two links: the parent identifiers of the root and of DIR both name block 1. DIR itself is
    // named once and gets 1.
    directoryEntry("/", 1, 16, 2, root);
    finishIdentifiers(root, 2);
    image_.rootIdentifiersSector = metadataSector(2);

    std::vector<uint8_t> dir;
    identifier(dir, 0x0A, 1, 16, u"");
    identifier(dir, 0, 6, 19, u"nested.bin");
    identifier(dir, 0, 7, 20, u"empty");
    directoryEntry("/DIR", 4, 18, 1, dir);
    finishIdentifiers(dir, 5);

    std::string hello = "Hello, UDF!\n";
    fileEntry("/hello.txt", 3, 17, std::vector<uint8_t>(hello.begin(), hello.end()), {{kDataStart, 12}});
    // Two extents, the second before the first on the disc.
    fileEntry("/DIR/nested.bin", 6, 19, pattern(5000, 3), {{kDataStart + 10, 4096}, {kDataStart + 4, 904}});
    fileEntry("/DIR/empty", 7, 20, {}, {{kDataStart + 20, 0}});
    fileEntry("/caf\u00e9 \u00fc.txt", 8, 21, pattern(2048, 9), {{kDataStart + 21, 2048}});
    fileEntry("/\u65e5\u672c.txt", 9, 22, pattern(3000, 1), {{kDataStart + 22, 3000}});

    // A plain File Entry with its data inside the entry.
    Bytes e = sector(metadataSector(10));
    std::string text = "inside the entry";
    put16(e, 20, 4);
    put16(e, 24, 1);
    put8(e, 27, 5);
    // Flag value 3 in the low bits means embedded data, so the length at 172 counts the text
    // itself and no data block is used.
    put16(e, 34, 0x0023);
    put32(e, 36, 0xFFFFFFFF);
    put32(e, 40, 0xFFFFFFFF);
    put32(e, 44, 0x1084);
    put16(e, 48, 1);
    put64(e, 56, text.size());
    put32(e, 108, 1);
    udf::putImplementationId(e, 128);
    put64(e, 160, 23);
    put32(e, 172, static_cast<uint32_t>(text.size()));
    udf::putBytes(e, 176, text.data(), text.size());
    // Tag 261 is the plain File Entry, whose fixed part is 176 bytes against 216 in the extended
    // one. The CRC covers 176 - 16 = 160 bytes and the text.
    udf::finishDescriptor(e, uint16_t{261}, static_cast<uint16_t>(160 + text.size()), 10);
    image_.files.push_back({"/inline.txt", std::vector<uint8_t>(text.begin(), text.end())});
    image_.entrySector["/inline.txt"] = metadataSector(10);

    // The File Set Descriptor, metadata block 0.
    putFileSetDescriptor(image_.bytes, metadataSector(0), 1);
    image_.fileSetSector = metadataSector(0);
  }

  FixtureImage image_;
};

}  // namespace

void putFileSetDescriptor(std::vector<uint8_t>& image, uint64_t sector, uint32_t rootBlock) {
  Bytes fsd(image.data() + sector * kSector, kSector);
  udf::makeTimestamp(fsd.data() + 16, 1700000000, 0);
  put16(fsd, 28, 3);
  put16(fsd, 30, 3);
  put32(fsd, 32, 1);
  put32(fsd, 36, 1);
  udf::putCharspec(fsd, 48);
  label(fsd, 112, 128);
  udf::putCharspec(fsd, 240);
  label(fsd, 304, 32);
  // Partition reference 1, so rootBlock counts metadata blocks.
  udf::putLongAd(fsd, 400, kSector, rootBlock, 1);
  udf::putEntityId(fsd, 416, udf::kOstaDomainId, udf::kSuffixUdfRevision);
  // The tag location is fixed at 0, so the tag matches its place only when sector is that of
  // metadata block 0.
  udf::finishDescriptor(fsd, udf::kTagFileSet, 496, 0);
}

void writeVolumeStructures(std::vector<uint8_t>& image, const VolumeLayout& layout) {
  VolumeWriter(image, layout).write();
}

void putEntryFields(std::vector<uint8_t>& image, uint64_t sector, uint8_t fileType, uint16_t flags, uint16_t links,
                    uint64_t length, uint64_t blocks, uint64_t uniqueId, uint32_t adLength) {
  entryFields(Bytes(image.data() + sector * kSector, kSector), fileType, flags, links, length, blocks, uniqueId,
              adLength);
}

FixtureImage buildFixtureImage() { return Builder().build(); }

void writeSourceFolder(const FixtureImage& fixture, const std::filesystem::path& folder) {
  // The leading slash is cut off because joining an absolute path would discard folder.
  // Directories come first, since opening a file does not create its parents.
  for (const std::string& d : fixture.directories) std::filesystem::create_directories(folder / d.substr(1));
  for (const FixtureFile& f : fixture.files) {
    std::ofstream out(folder / f.path.substr(1), std::ios::binary);
    out.write(reinterpret_cast<const char*>(f.content.data()), static_cast<std::streamsize>(f.content.size()));
  }
}

void refixTag(std::vector<uint8_t>& image, uint64_t tagOffset) {
  uint8_t* t = image.data() + tagOffset;
  // The length is taken from the tag as it stands, so a changed length field changes the range
  // that the new CRC covers.
  uint16_t crcLength = static_cast<uint16_t>(t[10] | (t[11] << 8));
  uint16_t crc = udf::computeDescriptorCrc(t + 16, crcLength);
  t[8] = static_cast<uint8_t>(crc);
  t[9] = static_cast<uint8_t>(crc >> 8);
  uint8_t sum = 0;
  // The checksum sums the 16 tag bytes except itself at byte 4. It includes the CRC in bytes 8 and
  // 9, so the CRC has to be stored first.
  for (int i = 0; i < 16; ++i) {
    if (i != 4) sum = static_cast<uint8_t>(sum + t[i]);
  }
  t[4] = sum;
}

void damage(std::vector<uint8_t>& image, uint64_t sector, uint32_t offset, uint8_t mask, bool refix,
            uint64_t tagOffset) {
  // XOR makes the change reversible: the same mask applied again restores the byte, and a mask of
  // 0 changes nothing.
  image[sector * kSector + offset] ^= mask;
  // tagOffset counts bytes from the start of the image, not from the sector, so a descriptor that
  // starts in mid-sector can be refixed as well.
  if (refix) refixTag(image, tagOffset);
}

// Changes this one sector: for a metadata block, the copy in the mirror keeps its old value.
void store32(std::vector<uint8_t>& image, uint64_t sector, uint32_t offset, uint32_t value) {
  Bytes s(image.data() + sector * kSector, kSector);
  put32(s, offset, value);
  refixTag(image, sector * kSector);
}

}  // namespace orlevant::reader::testing
