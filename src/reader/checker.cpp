// The checks behind `orlevant check`.
#include "reader/checker.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "reader/tree.h"
#include "reader/volume.h"

namespace orlevant::reader {

namespace {

namespace lvd {
inline constexpr std::size_t kLogicalVolumeIdentifier = 84;
inline constexpr std::size_t kDomainIdentifier = 216;
}  // namespace lvd
namespace pvd {
inline constexpr std::size_t kVolumeIdentifier = 24;
}
namespace lvid {
inline constexpr std::size_t kIntegrityType = 28;
inline constexpr std::size_t kNextUniqueId = 40;
inline constexpr std::size_t kNumberOfPartitions = 72;
inline constexpr std::size_t kImplementationUseLength = 76;
inline constexpr std::size_t kTables = 80;
// Within the implementation use: after the 32-byte implementation identifier.
inline constexpr std::size_t kNumberOfFiles = 32;
inline constexpr std::size_t kNumberOfDirectories = 36;
}  // namespace lvid
namespace fsd {
inline constexpr std::size_t kDomainIdentifier = 416;
}

inline constexpr std::size_t kMaxMirrorLines = 16;
inline constexpr uint64_t kBlock = kSectorSize;

uint64_t blocksOf(uint64_t bytes) { return (bytes + kBlock - 1) / kBlock; }

// The name a host file has on a disc that adds a dot to a file name without
// one (README is README.); a name with a dot stays as it is. Other discs keep
// the name unchanged, so both forms are looked for.
std::string discFileName(const std::string& hostName) {
  return hostName.find('.') == std::string::npos ? hostName + "." : hostName;
}

class Checker {
 public:
  Checker(const ImageSource& source, const CheckOptions& options, CheckReport& report)
      : source_(source), options_(options), report_(report) {}

  void run() {
    std::unique_ptr<Volume> volume;
    try {
      volume = Volume::open(source_);
    } catch (const ReadError& error) {
      add(kNoSector, "volume", "", "a readable UDF volume", error.what());
      return;
    }
    volume_ = volume.get();
    const VolumeFacts& f = volume_->facts();
    for (const Finding& finding : volume_->findings()) report_.findings.push_back(finding);
    checkSequences();
    checkPartitions();
    checkMetadata();
    checkFileSet();
    Tree tree;
    try {
      tree = readTree(*volume_);
    } catch (const ReadError& error) {
      add(f.fileSetSector, "File Set Descriptor", "Root Directory ICB", "a readable root directory", error.what());
      return;
    }
    report_.opened = true;
    for (const Finding& finding : tree.faults) report_.findings.push_back(finding);
    checkNode(tree.root, nullptr);
    if (tree.systemStreams) checkNode(*tree.systemStreams, nullptr);
    checkUniqueIds();
    checkOverlaps();
    checkIntegrity();
    if (!options_.againstFolder.empty()) compareWithFolder(tree.root);
  }

 private:
  void add(uint64_t sector, std::string structure, std::string field, std::string expected, std::string found) {
    report_.findings.push_back(
        Finding{sector, std::move(structure), std::move(field), std::move(expected), std::move(found)});
  }

  // Main and reserve sequences must hold the same descriptors with the same bodies.
  void checkSequences() {
    const VolumeFacts& f = volume_->facts();
    const auto& main = f.mainSequence.descriptors;
    const auto& reserve = f.reserveSequence.descriptors;
    if (main.empty() || reserve.empty()) return;
    if (main.size() != reserve.size()) {
      add(f.reserveSequence.extent.location, "reserve volume descriptor sequence", "number of descriptors",
          std::to_string(main.size()) + " as in the main sequence", std::to_string(reserve.size()));
    }
    for (std::size_t i = 0; i < std::min(main.size(), reserve.size()); ++i) {
      const SequenceDescriptor& a = main[i];
      const SequenceDescriptor& b = reserve[i];
      std::string name = "reserve sequence " + descriptorName(b.tagId);
      if (a.tagId != b.tagId) {
        add(b.sector, "reserve volume descriptor sequence", "descriptor " + std::to_string(i),
            descriptorName(a.tagId), descriptorName(b.tagId));
        continue;
      }
      uint16_t la = load16(a.bytes, tag::kCrcLength);
      uint16_t lb = load16(b.bytes, tag::kCrcLength);
      std::size_t length = tag::kLength + std::max(la, lb);
      if (length > kSectorSize) length = kSectorSize;
      for (std::size_t k = tag::kLength; k < length; ++k) {
        if (a.bytes[k] != b.bytes[k]) {
          add(b.sector, name, "byte " + std::to_string(k) + " (as at sector " + std::to_string(a.sector) + ")",
              hex(a.bytes[k]), hex(b.bytes[k]));
          break;
        }
      }
    }
  }

  void checkPartitions() {
    const VolumeFacts& f = volume_->facts();
    for (const PhysicalPartition& p : f.partitions) {
      if (p.contents != "+NSR02" && p.contents != "+NSR03") {
        add(p.descriptorSector, "Partition Descriptor", "Partition Contents", "+NSR03", p.contents);
      }
      for (const Anchor& a : f.anchors) {
        if (a.sound && a.sector >= p.start && a.sector < static_cast<uint64_t>(p.start) + p.length) {
          add(p.descriptorSector, "Partition Descriptor", "partition extent",
              "no anchor inside (sectors " + std::to_string(p.start) + " to " +
                  std::to_string(static_cast<uint64_t>(p.start) + p.length - 1) + ")",
              "the anchor at sector " + std::to_string(a.sector));
        }
      }
    }
    const DescriptorSequence& seq = f.reserveUsed ? f.reserveSequence : f.mainSequence;
    const SequenceDescriptor* lv = seq.find(kTagLogicalVolume);
    std::string domain = entityIdentifier(lv->bytes, lvd::kDomainIdentifier);
    if (domain != "*OSTA UDF Compliant") {
      add(lv->sector, "Logical Volume Descriptor", "Domain Identifier", "*OSTA UDF Compliant", domain);
    }
    const SequenceDescriptor* pv = seq.find(kTagPrimaryVolume);
    std::string reason;
    auto volumeId = decodeDString(pv->bytes, pvd::kVolumeIdentifier, 32, &reason);
    auto logicalId = decodeDString(lv->bytes, lvd::kLogicalVolumeIdentifier, 128, &reason);
    if (!volumeId) add(pv->sector, "Primary Volume Descriptor", "Volume Identifier", "a d-string", reason);
    if (!logicalId) add(lv->sector, "Logical Volume Descriptor", "Logical Volume Identifier", "a d-string", reason);
  }

  void checkMetadata() {
    const VolumeFacts& f = volume_->facts();
    std::optional<uint16_t> ref = volume_->metadataPartition();
    if (!ref) return;
    const PartitionMap& map = f.maps[*ref];
    const PhysicalPartition& p = f.partitions[map.physical];
    const MetadataFile& main = f.metadataFile;
    const MetadataFile& mirror = f.metadataMirror;
    uint64_t lvdSector = (f.reserveUsed ? f.reserveSequence : f.mainSequence).find(kTagLogicalVolume)->sector;
    if (map.bitmapFileBlock != 0xFFFFFFFF && map.bitmapFileBlock >= p.length) {
      add(lvdSector, "Metadata Partition Map", "Metadata Bitmap File Location",
          "0xffffffff or a block inside the partition", std::to_string(map.bitmapFileBlock));
    }
    if (map.allocationUnit == 0 || map.alignmentUnit == 0) {
      add(lvdSector, "Metadata Partition Map", "Allocation and Alignment Unit Size", "non-zero",
          std::to_string(map.allocationUnit) + " and " + std::to_string(map.alignmentUnit));
    }
    for (const MetadataFile* file : {&main, &mirror}) {
      if (!file->entry) continue;
      const FileEntry& e = *file->entry;
      std::string name = file == &main ? "Metadata File" : "Metadata Mirror File";
      checkEntryLengths(e, name, file->extents);
      std::size_t nonEmpty = std::count_if(file->extents.begin(), file->extents.end(),
                                           [](const AllocationExtent& x) { return x.length != 0; });
      if (nonEmpty != 1) add(e.sector, name, "allocation descriptors", "one non-empty extent", std::to_string(nonEmpty));
      for (const AllocationExtent& x : file->extents) {
        if (x.length != 0) addInterval(x.partition, x.block, blocksOf(x.length), name, Owner::kMetadataFile);
      }
    }
    if (!main.usable || !mirror.usable) return;
    if (main.blocks.size() != mirror.blocks.size()) {
      add(mirror.entry->sector, "Metadata Mirror File", "length in blocks", std::to_string(main.blocks.size()),
          std::to_string(mirror.blocks.size()));
    }
    std::vector<uint8_t> a(kSectorSize), b(kSectorSize);
    std::size_t lines = 0, differing = 0;
    for (std::size_t i = 0; i < std::min(main.blocks.size(), mirror.blocks.size()); ++i) {
      uint64_t sa = p.start + static_cast<uint64_t>(main.blocks[i]);
      uint64_t sb = p.start + static_cast<uint64_t>(mirror.blocks[i]);
      bool ra = readSector(source_, sa, a), rb = readSector(source_, sb, b);
      if (!ra || !rb) {
        add(ra ? sb : sa, ra ? "Metadata Mirror File" : "Metadata File", "block " + std::to_string(i),
            "a sector inside the image", "the end of the image");
        break;
      }
      if (a == b) continue;
      ++differing;
      if (lines++ >= kMaxMirrorLines) continue;
      std::size_t k = 0;
      while (a[k] == b[k]) ++k;
      add(sb, "Metadata Mirror File", "metadata block " + std::to_string(i) + " byte " + std::to_string(k),
          hex(a[k]) + " as at sector " + std::to_string(sa) + " of the Metadata File", hex(b[k]));
    }
    if (differing > kMaxMirrorLines) {
      add(mirror.entry->sector, "Metadata Mirror File", "blocks differing from the Metadata File", "0",
          std::to_string(differing));
    }
  }

  void checkFileSet() {
    const VolumeFacts& f = volume_->facts();
    std::string domain = entityIdentifier(f.fileSet, fsd::kDomainIdentifier);
    if (domain != "*OSTA UDF Compliant") {
      add(f.fileSetSector, "File Set Descriptor", "Domain Identifier", "*OSTA UDF Compliant", domain);
    }
    if (f.rootIcb.length < kBlock) {
      add(f.fileSetSector, "File Set Descriptor", "Root Directory ICB extent length", "2048",
          std::to_string(f.rootIcb.length));
    }
  }

  // Information length, recorded blocks and descriptor CRC length of an entry.
  void checkEntryLengths(const FileEntry& e, const std::string& what, const std::vector<AllocationExtent>& extents) {
    std::string name = descriptorName(e.tagId) + " of " + what;
    uint32_t expectedCrc = e.fixedLength() - tag::kLength + e.extendedAttributesLength + e.allocationDescriptorsLength;
    if (e.crcLength != expectedCrc) {
      add(e.sector, name, "Descriptor CRC Length", std::to_string(expectedCrc), std::to_string(e.crcLength));
    }
    if (e.strategy != 4 && e.strategy != 4096) {
      add(e.sector, name, "ICB Strategy Type", "4", std::to_string(e.strategy));
    }
    if (e.adKind == AdKind::kEmbedded) {
      if (e.informationLength != e.embedded.size()) {
        add(e.sector, name, "Information Length", std::to_string(e.embedded.size()) + " (embedded bytes)",
            std::to_string(e.informationLength));
      }
      return;
    }
    std::size_t adSize = e.adKind == AdKind::kShort ? 8 : e.adKind == AdKind::kLong ? 16 : 20;
    if (e.allocationDescriptorsLength % adSize != 0) {
      add(e.sector, name, "Length of Allocation Descriptors", "a multiple of " + std::to_string(adSize),
          std::to_string(e.allocationDescriptorsLength));
    }
    uint64_t total = 0, recorded = 0;
    for (const AllocationExtent& x : extents) {
      total += x.length;
      if (x.type != ExtentType::kUnallocated) recorded += blocksOf(x.length);
    }
    if (total != e.informationLength) {
      add(e.sector, name, "Information Length", std::to_string(total) + " (sum of the extent lengths)",
          std::to_string(e.informationLength));
    }
    if (recorded != e.blocksRecorded) {
      add(e.sector, name, "Logical Blocks Recorded", std::to_string(recorded), std::to_string(e.blocksRecorded));
    }
    if (e.tagId == kTagExtendedFileEntry && !e.hasStreamDirectory && e.objectSize != e.informationLength) {
      add(e.sector, name, "Object Size", std::to_string(e.informationLength), std::to_string(e.objectSize));
    }
  }

  enum class Owner { kFile, kStream, kMetadataFile };
  struct Interval {
    uint64_t first, end;  // image sectors, end exclusive
    std::string owner;
    Owner kind;
  };

  void addInterval(uint16_t partition, uint32_t block, uint64_t blocks, const std::string& owner, Owner kind) {
    // Extents in the Metadata Partition are mapped block by block.
    bool metadata = volume_->metadataPartition() == partition;
    for (uint64_t k = 0; k < blocks;) {
      std::optional<uint64_t> s = volume_->sectorOf(partition, static_cast<uint32_t>(block + k));
      if (!s) return;
      uint64_t run = 1;
      if (!metadata) run = blocks - k;
      while (metadata && k + run < blocks &&
             volume_->sectorOf(partition, static_cast<uint32_t>(block + k + run)) == *s + run) {
        ++run;
      }
      (metadata ? metadataIntervals_ : intervals_).push_back(Interval{*s, *s + run, owner, kind});
      k += run;
    }
  }

  void checkNode(const TreeNode& node, const TreeNode* parent) {
    const FileEntry& e = node.entry;
    std::string what = node.path;
    if (!node.isStream) {
      if (e.isDirectory()) {
        ++report_.directories;
      } else if (e.fileType == kFileTypeRegular) {
        ++report_.files;
      }
      uniqueIds_[e.uniqueId].push_back(node.path);
      maxUniqueId_ = std::max(maxUniqueId_, e.uniqueId);
    }
    std::vector<AllocationExtent> extents;
    try {
      if (e.adKind != AdKind::kEmbedded) extents = volume_->dataExtents(e, what, &report_.findings);
    } catch (const ReadError& error) {
      add(e.sector, descriptorName(e.tagId) + " of " + what, "allocation descriptors", "a readable chain",
          error.what());
    }
    checkEntryLengths(e, what, extents);
    std::string name = descriptorName(e.tagId) + " of " + what;
    for (std::size_t i = 0; i < extents.size(); ++i) {
      const AllocationExtent& x = extents[i];
      uint64_t blocks = blocksOf(x.length);
      uint64_t limit = volume_->partitionBlocks(x.partition);
      if (x.partition >= volume_->facts().maps.size()) {
        add(e.sector, name, "allocation descriptor " + std::to_string(i) + " partition reference",
            "below " + std::to_string(volume_->facts().maps.size()), std::to_string(x.partition));
        continue;
      }
      if (static_cast<uint64_t>(x.block) + blocks > limit) {
        add(e.sector, name, "allocation descriptor " + std::to_string(i),
            "an extent inside partition reference " + std::to_string(x.partition) + " of " + std::to_string(limit) +
                " blocks",
            "blocks " + std::to_string(x.block) + " to " + std::to_string(static_cast<uint64_t>(x.block) + blocks - 1));
        continue;
      }
      if (blocks != 0) {
        std::optional<uint64_t> last = volume_->sectorOf(x.partition, static_cast<uint32_t>(x.block + blocks - 1));
        if (last && *last >= volume_->facts().sectorCount) {
          add(e.sector, name, "allocation descriptor " + std::to_string(i), "an extent inside the image",
              "an extent ending at sector " + std::to_string(*last));
          continue;
        }
      }
      if (x.type != ExtentType::kUnallocated && blocks != 0) {
        addInterval(x.partition, x.block, blocks, what, node.isStream ? Owner::kStream : Owner::kFile);
      }
    }
    if (node.identifier) {
      const FileIdentifier& f = *node.identifier;
      std::string fidName = descriptorName(kTagFileIdentifier) + " of " + what;
      if (f.icb.length != kBlock) add(f.sector, fidName, "ICB extent length", "2048", std::to_string(f.icb.length));
      if (f.isDirectory() != e.isDirectory()) {
        add(f.sector, fidName, "File Characteristics directory bit", e.isDirectory() ? "set" : "clear",
            f.isDirectory() ? "set" : "clear");
      }
      if (!node.isStream && longAdUniqueId(f.icb) != static_cast<uint32_t>(e.uniqueId)) {
        add(f.sector, fidName, "UDF Unique ID", std::to_string(static_cast<uint32_t>(e.uniqueId)),
            std::to_string(longAdUniqueId(f.icb)));
      }
    }
    if (e.isDirectory()) {
      uint64_t sum = 0;
      uint32_t subdirectories = 0;
      std::set<std::string> names;
      for (const FileIdentifier& f : node.identifiers) {
        sum += f.size;
        if (f.isDirectory() && !f.isParent() && !f.isDeleted()) ++subdirectories;
        if (!f.isParent() && !f.isDeleted() && !names.insert(f.name).second) {
          add(f.sector, "directory " + what, "File Identifier", "names unique in their directory",
              "a second \"" + f.name + "\"");
        }
      }
      if (node.identifiers.empty() || !node.identifiers.front().isParent()) {
        add(e.sector, "directory " + what, "first File Identifier", "the parent entry", "none");
      } else {
        const AllocationExtent& up = node.identifiers.front().icb;
        const AllocationExtent& expected = parent != nullptr ? parent->icb : node.icb;
        if (!node.isStream && (up.block != expected.block || up.partition != expected.partition)) {
          add(node.identifiers.front().sector, "directory " + what, "parent entry ICB",
              "block " + std::to_string(expected.block) + " of partition reference " + std::to_string(expected.partition),
              "block " + std::to_string(up.block) + " of partition reference " + std::to_string(up.partition));
        }
      }
      if (sum != e.informationLength) {
        add(e.sector, "directory " + what, "Information Length", std::to_string(sum) + " (sum of its identifiers)",
            std::to_string(e.informationLength));
      }
      if (!node.isStream && e.linkCount != subdirectories + 1) {
        add(e.sector, name, "File Link Count", std::to_string(subdirectories + 1), std::to_string(e.linkCount));
      }
    }
    for (const TreeNode& s : node.streams) checkNode(s, nullptr);
    for (const TreeNode& child : node.children) checkNode(child, &node);
  }

  void checkUniqueIds() {
    for (const auto& [id, paths] : uniqueIds_) {
      if (paths.size() < 2) continue;
      add(kNoSector, "Unique ID " + std::to_string(id), "", "one file or directory", paths[0] + " and " + paths[1]);
    }
  }

  void checkOverlaps() {
    for (auto* list : {&intervals_, &metadataIntervals_}) {
      std::sort(list->begin(), list->end(), [](const Interval& a, const Interval& b) { return a.first < b.first; });
      std::vector<const Interval*> active;  // earlier intervals that reach past the current start
      std::size_t reported = 0;
      for (const Interval& b : *list) {
        std::erase_if(active, [&](const Interval* a) { return a->end <= b.first; });
        for (const Interval* a : active) {
          // The metadata partition's own streams lie inside the Metadata File.
          bool designed = (a->kind == Owner::kStream && b.kind == Owner::kMetadataFile) ||
                          (a->kind == Owner::kMetadataFile && b.kind == Owner::kStream);
          if (designed || a->owner == b.owner || reported++ >= 32) continue;
          add(b.first, "extent of " + b.owner, "",
              "no other file's data in sectors " + std::to_string(b.first) + " to " + std::to_string(b.end - 1),
              "the extent of " + a->owner + " (sectors " + std::to_string(a->first) + " to " +
                  std::to_string(a->end - 1) + ")");
        }
        active.push_back(&b);
      }
    }
  }

  void checkIntegrity() {
    const VolumeFacts& f = volume_->facts();
    if (!f.integrity) {
      add(kNoSector, "Logical Volume Integrity Descriptor", "", "one in the integrity sequence", "none");
      return;
    }
    ConstBytes b = f.integrity->bytes;
    uint64_t s = f.integrity->sector;
    const std::string name = descriptorName(kTagIntegrity);
    if (load32(b, lvid::kIntegrityType) != 1) {
      add(s, name, "Integrity Type", "1 (closed)", std::to_string(load32(b, lvid::kIntegrityType)));
    }
    uint64_t next = load64(b, lvid::kNextUniqueId);
    if (next <= maxUniqueId_) {
      add(s, name, "next Unique ID", "above " + std::to_string(maxUniqueId_), std::to_string(next));
    }
    uint32_t n = load32(b, lvid::kNumberOfPartitions);
    uint32_t useLength = load32(b, lvid::kImplementationUseLength);
    uint64_t use = lvid::kTables + 8ull * n;
    if (n > 64 || use + useLength > kSectorSize || useLength < 46) {
      add(s, name, "Number of Partitions and Length of Implementation Use", "tables that fit the sector",
          std::to_string(n) + " and " + std::to_string(useLength));
      return;
    }
    for (uint32_t i = 0; i < n && i < f.maps.size(); ++i) {
      if (f.maps[i].kind != PartitionMap::Kind::kPhysical) continue;
      uint32_t size = load32(b, lvid::kTables + 4ull * n + 4ull * i);
      uint32_t length = f.partitions[f.maps[i].physical].length;
      if (size != length) {
        add(s, name, "Size Table entry " + std::to_string(i), std::to_string(length), std::to_string(size));
      }
    }
    uint32_t files = load32(b, use + lvid::kNumberOfFiles);
    uint32_t directories = load32(b, use + lvid::kNumberOfDirectories);
    if (files != report_.files) {
      add(s, name, "Number of Files", std::to_string(report_.files) + " (found by the walk)", std::to_string(files));
    }
    if (directories != report_.directories) {
      add(s, name, "Number of Directories", std::to_string(report_.directories) + " (found by the walk)",
          std::to_string(directories));
    }
  }

  void compareWithFolder(const TreeNode& root) {
    namespace fs = std::filesystem;
    fs::path base(options_.againstFolder);
    std::error_code error;
    if (!fs::is_directory(base, error)) {
      add(kNoSector, "source folder " + base.string(), "", "a folder", "none");
      return;
    }
    uint64_t total = 0;
    forEachNode(root, [&](const TreeNode& n) {
      if (!n.isDirectory()) total += n.entry.informationLength;
    });
    uint64_t done = 0;
    std::vector<char> buffer(kSectorSize);
    std::function<void(const TreeNode&, const fs::path&)> compare = [&](const TreeNode& dir, const fs::path& folder) {
      std::set<std::string> onDisc;
      for (const TreeNode& child : dir.children) {
        onDisc.insert(child.name);
        fs::path host = folder / fs::path(child.name);
        fs::file_status status = fs::status(host, error);
        if (!child.isDirectory() && !fs::exists(status)) {
          // The disc adds a dot to a file name without one: README. is README on the host.
          std::string hostName = child.name.substr(0, child.name.size() - 1);
          if (discFileName(hostName) == child.name) {
            fs::file_status dotless = fs::status(folder / fs::path(hostName), error);
            if (fs::exists(dotless)) {
              host = folder / fs::path(hostName);
              status = dotless;
            }
          }
        }
        if (child.isDirectory()) {
          if (!fs::is_directory(status)) {
            add(child.entry.sector, "directory " + child.path, "source", "a folder " + host.string(),
                fs::exists(status) ? "a file" : "nothing");
            continue;
          }
          compare(child, host);
          continue;
        }
        if (!fs::is_regular_file(status)) {
          add(child.entry.sector, "file " + child.path, "source", "a file " + host.string(),
              fs::exists(status) ? "a folder" : "nothing");
          continue;
        }
        uint64_t size = fs::file_size(host, error);
        if (size != child.entry.informationLength) {
          add(child.entry.sector, "file " + child.path, "size", std::to_string(size) + " as " + host.string(),
              std::to_string(child.entry.informationLength));
          continue;
        }
        std::ifstream in(host, std::ios::binary);
        uint64_t offset = 0;
        bool same = true;
        try {
          volume_->readData(child.entry, child.path, [&](ConstBytes piece) {
            in.read(buffer.data(), static_cast<std::streamsize>(piece.size()));
            if (static_cast<std::size_t>(in.gcount()) != piece.size() ||
                !std::equal(piece.begin(), piece.end(), reinterpret_cast<const uint8_t*>(buffer.data()))) {
              std::size_t k = 0;
              while (k < piece.size() && k < static_cast<std::size_t>(in.gcount()) &&
                     piece[k] == static_cast<uint8_t>(buffer[k])) {
                ++k;
              }
              add(child.entry.sector, "file " + child.path, "byte " + std::to_string(offset + k),
                  k < static_cast<std::size_t>(in.gcount()) ? hex(static_cast<uint8_t>(buffer[k])) + " as " + host.string()
                                                            : "the end of " + host.string(),
                  hex(piece[k]));
              same = false;
              return false;
            }
            offset += piece.size();
            done += piece.size();
            report_.bytesCompared += piece.size();
            if (options_.progress) options_.progress(done, total);
            return true;
          });
        } catch (const ReadError& e) {
          add(child.entry.sector, "file " + child.path, "data", "readable", e.what());
        }
        (void)same;
      }
      for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
        std::string name = entry.path().filename().string();
        bool named = onDisc.count(name) != 0 || (!entry.is_directory(error) && onDisc.count(discFileName(name)) != 0);
        if (!named) {
          add(dir.entry.sector, "directory " + dir.path, "entry", (entry.is_directory() ? "the folder " : "the file ") +
              entry.path().string(), "no such name in the image");
        }
      }
    };
    compare(root, base);
  }

  const ImageSource& source_;
  const CheckOptions& options_;
  CheckReport& report_;
  const Volume* volume_ = nullptr;
  std::map<uint64_t, std::vector<std::string>> uniqueIds_;
  uint64_t maxUniqueId_ = 0;
  std::vector<Interval> intervals_;
  std::vector<Interval> metadataIntervals_;
};

}  // namespace

CheckReport checkImage(const ImageSource& source, const CheckOptions& options) {
  CheckReport report;
  Checker(source, options, report).run();
  return report;
}

}  // namespace orlevant::reader
