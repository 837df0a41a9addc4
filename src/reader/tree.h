// Directories of a volume: File Identifier Descriptors, and the walk of the
// whole tree from the File Set Descriptor with every ICB visited once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "reader/volume.h"

namespace orlevant::reader {

// File characteristics (ECMA-167 4/14.4.3).
inline constexpr uint8_t kFidHidden = 0x01;
inline constexpr uint8_t kFidDirectory = 0x02;
inline constexpr uint8_t kFidDeleted = 0x04;
inline constexpr uint8_t kFidParent = 0x08;
inline constexpr uint8_t kFidMetadata = 0x10;

struct FileIdentifier {
  uint64_t sector = 0;  // image sector in which it begins
  uint32_t offset = 0;  // byte offset within the directory's data
  uint32_t size = 0;    // padded length
  uint8_t characteristics = 0;
  AllocationExtent icb;
  std::string name;  // UTF-8
  bool isParent() const { return (characteristics & kFidParent) != 0; }
  bool isDirectory() const { return (characteristics & kFidDirectory) != 0; }
  bool isDeleted() const { return (characteristics & kFidDeleted) != 0; }
};

// Parses the identifiers of a directory whose data is data (the whole
// information length). Faults that leave the identifier readable (tag
// location, CRC length, name encoding) go to faults; an identifier that runs
// past the data or whose name or implementation use does not fit ends the
// parse with a fault. what names the directory in findings.
std::vector<FileIdentifier> parseDirectory(const Volume& volume, const FileEntry& directory, ConstBytes data,
                                           const std::string& what, std::vector<Finding>& faults);

struct TreeNode {
  std::string name;  // UTF-8; empty for the root
  std::string path;  // "/" for the root, "/BDMV/index.bdmv" below it
  bool isStream = false;  // a stream directory or a stream below one
  FileEntry entry;
  AllocationExtent icb;  // where the entry was read
  std::optional<FileIdentifier> identifier;  // the identifier that names it; none for the root
  std::vector<FileIdentifier> identifiers;   // a directory's own identifiers, parent entry first
  std::vector<TreeNode> children;            // in identifier order
  std::vector<TreeNode> streams;             // the node's stream directory, if it has one
  bool isDirectory() const { return entry.isDirectory(); }
};

struct Tree {
  TreeNode root;
  std::optional<TreeNode> systemStreams;  // the File Set Descriptor's System Stream Directory
  std::vector<Finding> faults;
};

// Reads the tree from the File Set Descriptor's root ICB: each directory
// once (a second reference is a loop fault and is not followed), at most
// 1,000,000 nodes and 256 levels. Throws ReadError only when the root itself
// cannot be read; a damaged entry below it is a fault and is left out.
Tree readTree(const Volume& volume);

// Finds the node at a slash path ("/", "/BDMV", "BDMV/index.bdmv"); names
// are compared exactly. null when there is none.
const TreeNode* findPath(const TreeNode& root, const std::string& path);

// Every node of the tree in pre-order (root first), streams excluded.
void forEachNode(const TreeNode& root, const std::function<void(const TreeNode&)>& visit);

}  // namespace orlevant::reader
