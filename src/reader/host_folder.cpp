// SPDX-License-Identifier: LGPL-2.1-or-later
// The chain of host folders below a root, opened one name at a time.
#include "reader/host_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace orlevant::reader {

// Walks host folders one name at a time, opening each folder below the root relative to its
// parent's descriptor. openRoot must succeed first; enter and leave then push and pop levels, and
// current gives the deepest descriptor. Open descriptors are limited: trim closes shallow ones,
// and current reopens them when the walk comes back up. Names are tested before openat, because a
// slash or a dot-dot would lead to somewhere other than a direct child.
bool isHostComponent(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

FolderChain::~FolderChain() {
  for (Level& level : levels_) {
    if (level.fd >= 0) ::close(level.fd);
  }
}

int FolderChain::openBelow(int folder, const std::string& name) const {
  if (!isHostComponent(name)) {
    errno = EINVAL;
    return -1;
  }
  return ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (noFollow_ ? O_NOFOLLOW : 0));
}

bool FolderChain::openRoot(const std::string& path, bool noFollow) {
  noFollow_ = noFollow;
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    // close may change errno, and the caller is promised the reason fstat failed.
    const int error = errno;
    ::close(fd);
    errno = error;
    return false;
  }
  levels_.push_back(Level{path, fd, info.st_dev, info.st_ino});
  return true;
}

void FolderChain::trim() {
  std::size_t open = 0;
  for (const Level& level : levels_) open += level.fd >= 0 ? 1 : 0;
  // Starts at 1 so the root stays open, which current relies on. With 66 levels open, levels 1 and
  // 2 are closed and the deepest 63 remain beside the root.
  for (std::size_t i = 1; i < levels_.size() && open > kOpenLevels; ++i) {
    if (levels_[i].fd >= 0) {
      ::close(levels_[i].fd);
      levels_[i].fd = -1;
      --open;
    }
  }
}

bool FolderChain::enter(const std::string& name) {
  const int parent = current();
  if (parent < 0) return false;
  const int fd = openBelow(parent, name);
  if (fd < 0) return false;
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return false;
  }
  levels_.push_back(Level{name, fd, info.st_dev, info.st_ino});
  trim();
  return true;
}

void FolderChain::leave() {
  if (levels_.back().fd >= 0) ::close(levels_.back().fd);
  levels_.pop_back();
}

int FolderChain::current() {
  if (levels_.empty()) {
    errno = EBADF;
    return -1;
  }
  if (levels_.back().fd >= 0) return levels_.back().fd;
  std::size_t open = levels_.size() - 1;
  while (levels_[open].fd < 0) --open;  // the root is always open
  // Reopens downwards, since each openat needs the descriptor of the level above.
  for (std::size_t i = open + 1; i < levels_.size(); ++i) {
    const int fd = openBelow(levels_[i - 1].fd, levels_[i].name);
    if (fd < 0) return -1;
    struct stat info {};
    // A name may lead to a different folder by now, so the device and inode must match those
    // recorded by enter.
    if (::fstat(fd, &info) != 0 || info.st_dev != levels_[i].device || info.st_ino != levels_[i].inode) {
      ::close(fd);
      errno = ESTALE;
      return -1;
    }
    levels_[i].fd = fd;
  }
  trim();
  return levels_.back().fd;
}

}  // namespace orlevant::reader
