// SPDX-License-Identifier: LGPL-2.1-or-later
// Folders of the host reached one name at a time below a root folder, for
// the commands that pair an image's tree with a folder (check --against,
// extract). Every step is an openat of one name relative to the folder above
// it, so a name taken from an image never acts as a path, and no depth meets
// the system's limit on the length of a path.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace orlevant::reader {

// Holds the chain of folders from the root down to the current one. Only the
// deepest kOpenLevels keep a descriptor; a shallower one is opened again
// from the nearest open folder above it when it is needed, and must then be
// the same folder (device and inode) as before.
class FolderChain {
 public:
  static constexpr std::size_t kOpenLevels = 64;

  FolderChain() = default;
  ~FolderChain();
  FolderChain(const FolderChain&) = delete;
  FolderChain& operator=(const FolderChain&) = delete;

  // Opens the root folder (a symbolic link to a folder is followed). false
  // with errno set when it cannot be opened as a folder. noFollow makes every
  // later step refuse a symbolic link (errno ELOOP or ENOTDIR).
  bool openRoot(const std::string& path, bool noFollow);
  // Steps into the folder name (one component) of the current folder. false
  // with errno set, the chain unchanged, when it cannot be opened as one.
  bool enter(const std::string& name);
  // Steps back up. REQUIRES: depth() > 0.
  void leave();
  // Folders below the root on the chain.
  std::size_t depth() const { return levels_.size() - 1; }
  // A descriptor of the current folder (O_RDONLY, O_DIRECTORY), owned by the
  // chain and valid until the next enter or leave; -1 with errno set when it
  // cannot be opened again (errno ESTALE when another folder took its place).
  int current();

 private:
  struct Level {
    std::string name;
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
  };
  int openBelow(int folder, const std::string& name) const;
  void trim();  // closes the shallowest descriptors beyond kOpenLevels

  std::vector<Level> levels_;  // levels_[0] is the root, which stays open
  bool noFollow_ = false;
};

// True when name can be one component of a host path: not empty, not "."
// or "..", no "/" and no NUL.
bool isHostComponent(const std::string& name);

}  // namespace orlevant::reader
