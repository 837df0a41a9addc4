// File Identifier Descriptors and the walk of the directory tree.
#include "reader/tree.h"

#include <set>

namespace orlevant::reader {

namespace fid {
inline constexpr std::size_t kFileVersionNumber = 16;
inline constexpr std::size_t kFileCharacteristics = 18;
inline constexpr std::size_t kFileIdentifierLength = 19;
inline constexpr std::size_t kIcb = 20;
inline constexpr std::size_t kImplementationUseLength = 36;
inline constexpr std::size_t kImplementationUse = 38;
}  // namespace fid

namespace {
inline constexpr uint64_t kMaxDirectoryBytes = 64u << 20;
inline constexpr std::size_t kMaxNodes = 1000000;
inline constexpr int kMaxDepth = 256;

// Where each byte of a directory's data lies: the sector and block of each
// 2048-byte piece.
struct DataMap {
  std::vector<std::pair<uint64_t, uint32_t>> pieces;  // sector, block
  uint64_t sectorAt(uint32_t offset) const {
    std::size_t i = offset / kSectorSize;
    return i < pieces.size() ? pieces[i].first : 0;
  }
  uint32_t blockAt(uint32_t offset) const {
    std::size_t i = offset / kSectorSize;
    return i < pieces.size() ? pieces[i].second : 0;
  }
};

DataMap mapData(const Volume& volume, const FileEntry& entry) {
  DataMap map;
  if (entry.adKind == AdKind::kEmbedded) {
    map.pieces.emplace_back(entry.sector, entry.block);
    return map;
  }
  uint64_t remaining = entry.informationLength;
  try {
    for (const AllocationExtent& e : volume.dataExtents(entry, "directory")) {
      uint64_t blocks = (std::min<uint64_t>(e.length, remaining) + kSectorSize - 1) / kSectorSize;
      for (uint64_t k = 0; k < blocks && e.block + k <= UINT32_MAX; ++k) {
        uint32_t block = static_cast<uint32_t>(e.block + k);
        map.pieces.emplace_back(volume.sectorOf(e.partition, block).value_or(0), block);
      }
      remaining -= std::min<uint64_t>(e.length, remaining);
      if (remaining == 0) break;
    }
  } catch (const ReadError&) {
  }
  return map;
}
}  // namespace

std::vector<FileIdentifier> parseDirectory(const Volume& volume, const FileEntry& directory, ConstBytes data,
                                           const std::string& what, std::vector<Finding>& faults) {
  std::vector<FileIdentifier> out;
  DataMap map = mapData(volume, directory);
  const std::string name = descriptorName(kTagFileIdentifier);
  std::size_t offset = 0;
  while (offset < data.size()) {
    uint64_t sector = map.sectorAt(static_cast<uint32_t>(offset));
    if (data.size() - offset < fid::kImplementationUse) {
      faults.push_back(Finding{sector, name + " of " + what, "data at offset " + std::to_string(offset),
                               "a whole identifier (38 bytes or more)",
                               std::to_string(data.size() - offset) + " bytes up to the information length"});
      break;
    }
    ConstBytes rest = data.subspan(offset);
    uint8_t nameLength = rest[fid::kFileIdentifierLength];
    uint16_t useLength = load16(rest, fid::kImplementationUseLength);
    std::size_t size = (fid::kImplementationUse + useLength + nameLength + 3) & ~static_cast<std::size_t>(3);
    if (size > rest.size()) {
      faults.push_back(Finding{sector, name + " of " + what,
                               "length at offset " + std::to_string(offset) + " (L_FI " + std::to_string(nameLength) +
                                   ", L_IU " + std::to_string(useLength) + ")",
                               "at most the " + std::to_string(rest.size()) + " bytes left in the directory",
                               std::to_string(size) + " bytes"});
      break;
    }
    ConstBytes bytes = rest.first(size);
    uint32_t block = map.blockAt(static_cast<uint32_t>(offset));
    TagCheck check = verifyTag(bytes, kTagFileIdentifier, block, sector, name + " of " + what + " at offset " +
                               std::to_string(offset), volume.facts().descriptorVersion);
    bool fatal = check.identifier != kTagFileIdentifier;
    for (const Finding& f : check.faults) fatal = fatal || f.field == "Tag Checksum";
    faults.insert(faults.end(), check.faults.begin(), check.faults.end());
    if (fatal) break;
    if (check.crcLength != size - tag::kLength && check.ok()) {
      faults.push_back(Finding{sector, name + " of " + what + " at offset " + std::to_string(offset),
                               "Descriptor CRC Length", std::to_string(size - tag::kLength),
                               std::to_string(check.crcLength)});
    }
    FileIdentifier f;
    f.sector = sector;
    f.offset = static_cast<uint32_t>(offset);
    f.size = static_cast<uint32_t>(size);
    f.characteristics = bytes[fid::kFileCharacteristics];
    f.icb = decodeLongAd(bytes, fid::kIcb);
    if (load16(bytes, fid::kFileVersionNumber) != 1) {
      faults.push_back(Finding{sector, name + " of " + what + " at offset " + std::to_string(offset),
                               "File Version Number", "1", std::to_string(load16(bytes, fid::kFileVersionNumber))});
    }
    if (!f.isParent()) {
      std::string reason;
      std::optional<std::string> text =
          decodeCs0(bytes.subspan(fid::kImplementationUse + useLength, nameLength), &reason);
      if (nameLength == 0 || !text) {
        faults.push_back(Finding{sector, name + " of " + what + " at offset " + std::to_string(offset),
                                 "File Identifier", "a name in compression ID 8 or 16",
                                 nameLength == 0 ? "an empty name" : reason});
        f.name = "?" + std::to_string(offset);
      } else {
        f.name = *text;
      }
    } else if (nameLength != 0) {
      faults.push_back(Finding{sector, name + " of " + what + " at offset " + std::to_string(offset),
                               "Length of File Identifier of the parent entry", "0", std::to_string(nameLength)});
    }
    out.push_back(f);
    offset += size;
  }
  return out;
}

namespace {

class Walker {
 public:
  Walker(const Volume& volume, Tree& tree) : volume_(volume), tree_(tree) {}

  // Fills node from its ICB; false when its entry cannot be read.
  bool load(TreeNode& node, int depth) {
    if (++nodes_ > kMaxNodes) {
      fault(node.icb, "the tree", "at most 1000000 entries", "more");
      return false;
    }
    try {
      node.entry = volume_.readFileEntry(node.icb, node.path, &tree_.faults);
    } catch (const ReadError& error) {
      tree_.faults.push_back(Finding{sectorOf(node.icb), "entry of " + node.path, "", "a readable entry", error.what()});
      return false;
    }
    if (node.entry.hasStreamDirectory && !node.isStream) {
      TreeNode streams;
      streams.icb = node.entry.streamDirectory;
      streams.path = node.path + ":streams";
      streams.isStream = true;
      if (enterDirectory(streams.icb) && load(streams, depth + 1)) node.streams.push_back(std::move(streams));
    }
    if (!node.isDirectory()) return true;
    if (depth >= kMaxDepth) {
      fault(node.icb, "directory " + node.path, "at most 256 levels", "more");
      return true;
    }
    std::vector<uint8_t> data;
    try {
      data = volume_.readAll(node.entry, "directory " + node.path, kMaxDirectoryBytes);
    } catch (const ReadError& error) {
      tree_.faults.push_back(Finding{node.entry.sector, "directory " + node.path, "data", "readable", error.what()});
      return true;
    }
    node.identifiers = parseDirectory(volume_, node.entry, data, "directory " + node.path, tree_.faults);
    for (const FileIdentifier& f : node.identifiers) {
      if (f.isParent() || f.isDeleted()) continue;
      TreeNode child;
      child.name = f.name;
      child.path = (node.path == "/" ? "" : node.path) + "/" + f.name;
      child.isStream = node.isStream;
      child.icb = f.icb;
      child.identifier = f;
      if (f.isDirectory() && !enterDirectory(f.icb)) {
        fault(f.icb, "directory " + child.path, "a directory not yet visited",
              "a second reference to block " + std::to_string(f.icb.block) + " (a loop)");
        continue;
      }
      if (!load(child, depth + 1)) continue;
      node.children.push_back(std::move(child));
    }
    return true;
  }

  bool enterDirectory(const AllocationExtent& icb) { return visited_.insert({icb.partition, icb.block}).second; }

 private:
  uint64_t sectorOf(const AllocationExtent& icb) const {
    return volume_.sectorOf(icb.partition, icb.block).value_or(kNoSector);
  }
  void fault(const AllocationExtent& icb, const std::string& structure, const std::string& expected,
             const std::string& found) {
    tree_.faults.push_back(Finding{sectorOf(icb), structure, "", expected, found});
  }

  const Volume& volume_;
  Tree& tree_;
  std::set<std::pair<uint16_t, uint32_t>> visited_;
  std::size_t nodes_ = 0;
};

}  // namespace

Tree readTree(const Volume& volume) {
  Tree tree;
  Walker walker(volume, tree);
  tree.root.path.assign(1, '/');  // not = "/": GCC 12 warns falsely (-Wrestrict)
  tree.root.icb = volume.facts().rootIcb;
  walker.enterDirectory(tree.root.icb);
  if (!walker.load(tree.root, 0)) {
    std::string reason = tree.faults.empty() ? std::string("unknown") : tree.faults.back().line();
    throw ReadError("the root directory cannot be read: " + reason);
  }
  if (!tree.root.isDirectory()) {
    throw ReadError("the root ICB names a file of type " + std::to_string(tree.root.entry.fileType) +
                    ", not a directory");
  }
  const AllocationExtent& system = volume.facts().systemStreamIcb;
  if (system.length != 0) {
    TreeNode streams;
    streams.icb = system;
    streams.path = "/:system-streams";
    streams.isStream = true;
    if (walker.enterDirectory(system) && walker.load(streams, 1)) tree.systemStreams = std::move(streams);
  }
  return tree;
}

const TreeNode* findPath(const TreeNode& root, const std::string& path) {
  const TreeNode* node = &root;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    const TreeNode* next = nullptr;
    for (const TreeNode& child : node->children) {
      if (child.name == part) {
        next = &child;
        break;
      }
    }
    if (next == nullptr) return nullptr;
    node = next;
  }
  return node;
}

void forEachNode(const TreeNode& root, const std::function<void(const TreeNode&)>& visit) {
  visit(root);
  for (const TreeNode& child : root.children) forEachNode(child, visit);
}

}  // namespace orlevant::reader
