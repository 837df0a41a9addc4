// A library for LD_PRELOAD in the tool's tests: writes to a file whose path
// contains ORLEVANT_SHIM_WRITE_PATH (the tool's temporary image) let
// ORLEVANT_SHIM_WRITE_BUDGET bytes through in all, then fail with EIO, as a
// failing disk would; so do copies into it (copy_file_range) and writes of
// several pieces (pwritev). With ORLEVANT_SHIM_REFUSE_DIRECT set, writes to
// such a file through a descriptor opened with O_DIRECT fail with EINVAL, as
// on a file system that takes the flag but not the writes. Every other write
// passes untouched.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using WriteFunction = ssize_t (*)(int, const void*, size_t);
using PwriteFunction = ssize_t (*)(int, const void*, size_t, off_t);
using PwritevFunction = ssize_t (*)(int, const iovec*, int, off_t);
using CopyFunction = ssize_t (*)(int, off_t*, int, off_t*, size_t, unsigned int);

std::atomic<int64_t> budget{-1};  // -1 until read from the environment
const char* pathPart() {
  static const char* part = std::getenv("ORLEVANT_SHIM_WRITE_PATH");
  return part;
}

bool watched(int fd) {
  if (pathPart() == nullptr || *pathPart() == '\0') return false;
  char link[64];
  char target[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t length = readlink(link, target, sizeof target - 1);
  if (length <= 0) return false;
  target[length] = '\0';
  return std::strstr(target, pathPart()) != nullptr;
}

// How many of count bytes may go through now; -1 (errno EIO or EINVAL) when none.
ssize_t allowance(int fd, size_t count) {
  if (!watched(fd)) return static_cast<ssize_t>(count);
  static const bool refuseDirect = std::getenv("ORLEVANT_SHIM_REFUSE_DIRECT") != nullptr;
  if (refuseDirect && (fcntl(fd, F_GETFL) & O_DIRECT) != 0) {
    errno = EINVAL;
    return -1;
  }
  int64_t left = budget.load();
  if (left < 0) {
    const char* text = std::getenv("ORLEVANT_SHIM_WRITE_BUDGET");
    left = text != nullptr ? std::strtoll(text, nullptr, 10) : INT64_MAX;
    budget.store(left);
  }
  if (left == 0 && count > 0) {
    errno = EIO;
    return -1;
  }
  const int64_t granted = std::min<int64_t>(left, static_cast<int64_t>(count));
  budget.store(left - granted);
  return static_cast<ssize_t>(granted);
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* data, size_t count) {
  static auto next = reinterpret_cast<WriteFunction>(dlsym(RTLD_NEXT, "write"));
  const ssize_t allowed = allowance(fd, count);
  if (allowed < 0) return -1;
  return next(fd, data, static_cast<size_t>(allowed));
}

ssize_t pwrite(int fd, const void* data, size_t count, off_t offset) {
  static auto next = reinterpret_cast<PwriteFunction>(dlsym(RTLD_NEXT, "pwrite"));
  const ssize_t allowed = allowance(fd, count);
  if (allowed < 0) return -1;
  return next(fd, data, static_cast<size_t>(allowed), offset);
}

ssize_t pwrite64(int fd, const void* data, size_t count, off_t offset) { return pwrite(fd, data, count, offset); }

ssize_t pwritev(int fd, const iovec* vectors, int count, off_t offset) {
  static auto next = reinterpret_cast<PwritevFunction>(dlsym(RTLD_NEXT, "pwritev"));
  size_t total = 0;
  for (int i = 0; i < count; ++i) total += vectors[i].iov_len;
  const ssize_t allowed = allowance(fd, total);
  if (allowed < 0) return -1;
  // The pieces that the allowed bytes cover, the last one cut to fit.
  std::vector<iovec> granted;
  for (size_t left = static_cast<size_t>(allowed), i = 0; left > 0 && i < static_cast<size_t>(count); ++i) {
    granted.push_back(iovec{vectors[i].iov_base, std::min(left, vectors[i].iov_len)});
    left -= granted.back().iov_len;
  }
  if (granted.empty()) return next(fd, vectors, 0, offset);
  return next(fd, granted.data(), static_cast<int>(granted.size()), offset);
}

ssize_t pwritev64(int fd, const iovec* vectors, int count, off_t offset) { return pwritev(fd, vectors, count, offset); }

ssize_t copy_file_range(int in, off_t* inOffset, int out, off_t* outOffset, size_t count, unsigned int flags) {
  static auto next = reinterpret_cast<CopyFunction>(dlsym(RTLD_NEXT, "copy_file_range"));
  const ssize_t allowed = allowance(out, count);
  if (allowed < 0) return -1;
  return next(in, inOffset, out, outOffset, static_cast<size_t>(allowed), flags);
}

}  // extern "C"
