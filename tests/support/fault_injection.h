// SPDX-License-Identifier: LGPL-2.1-or-later
// Faults of the file system for tests: a file-size limit (writes beyond it
// fail with EFBIG) and a small tmpfs that fills up (ENOSPC).
#pragma once

#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace orlevant::testing {

// While it lives, writes that would take a file beyond limit bytes fail with
// EFBIG (SIGXFSZ is ignored, so the process is not killed). The limit and the
// signal's disposition are put back when it is destroyed.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t limit) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    savedSignal_ = signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved_;
    lowered.rlim_cur = limit;
    ok_ = setrlimit(RLIMIT_FSIZE, &lowered) == 0;
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, savedSignal_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  sighandler_t savedSignal_ = SIG_DFL;
  bool ok_ = false;
};

// A tmpfs of bytes mounted on the existing empty folder mountPoint, unmounted
// when destroyed. Mounting needs the right to mount (root in a container that
// allows it): check mounted() and skip with failure() otherwise.
class SmallTmpfs {
 public:
  SmallTmpfs(std::string mountPoint, unsigned long bytes) : mountPoint_(std::move(mountPoint)) {
    std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("tmpfs", mountPoint_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
      mounted_ = true;
    } else {
      failure_ = "cannot mount a tmpfs on " + mountPoint_ + ": " + std::strerror(errno) +
                 " (needs the right to mount; the full-file-system case is skipped)";
    }
  }
  ~SmallTmpfs() {
    if (mounted_) ::umount2(mountPoint_.c_str(), MNT_DETACH);
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& failure() const { return failure_; }
  const std::string& path() const { return mountPoint_; }

 private:
  std::string mountPoint_;
  bool mounted_ = false;
  std::string failure_;
};

}  // namespace orlevant::testing
