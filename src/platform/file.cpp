// SPDX-License-Identifier: LGPL-2.1-or-later
// Files of the operating system: open, lseek, ftruncate, read and write with
// loops over short counts and EINTR.
#include "platform/file.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <new>

#include "platform/test_hooks.h"

namespace orlevant::platform {
namespace {

void setError(int* error, int value) {
  if (error != nullptr) *error = value;
}

// What one in-kernel copy call is asked for, and the buffer of the buffered
// path: large enough that system calls cost little beside the bytes moved.
constexpr int64_t kKernelCopyRequest = int64_t{1} << 30;
constexpr int64_t kCopyBufferBytes = int64_t{1} << 20;

// How many of count bytes the next system write may take; 0 with errno set
// when an injected fault makes it fail.
std::size_t allowedWrite(std::size_t count) {
  if (TestHooks* hooks = testHooks(); hooks != nullptr && hooks->writeFaultActive) {
    if (hooks->writeFaultBudget <= 0) {
      errno = hooks->writeFaultError;
      return 0;
    }
    count = static_cast<std::size_t>(std::min<int64_t>(hooks->writeFaultBudget, static_cast<int64_t>(count)));
    hooks->writeFaultBudget -= static_cast<int64_t>(count);
  }
  return count;
}

FileHandle openWith(const char* path, int flags, int* error) {
  if (path == nullptr) {
    setError(error, EFAULT);
    return FileHandle::invalid();
  }
  int descriptor;
  do {
    descriptor = ::open(path, flags, 0666);
  } while (descriptor < 0 && errno == EINTR);
  if (descriptor < 0) {
    setError(error, errno);
    return FileHandle::invalid();
  }
  // The handle's shared state needs memory; without it the descriptor is
  // closed again, not leaked.
  try {
    return FileHandle::adopt(descriptor);
  } catch (...) {
    ::close(descriptor);
    throw;
  }
}

// Writes through write() (offset < 0) or pwrite() at offset.
bool writeLoop(const FileHandle& handle, const void* data, std::size_t count, int64_t offset, int* error) {
  int descriptor = handle.descriptor();
  if (descriptor < 0) {
    setError(error, EBADF);
    return false;
  }
  const char* bytes = static_cast<const char*>(data);
  while (count > 0) {
    std::size_t chunk = allowedWrite(count);
    if (chunk == 0) {
      setError(error, errno);
      return false;
    }
    ssize_t done = offset < 0 ? ::write(descriptor, bytes, chunk) : ::pwrite(descriptor, bytes, chunk, offset);
    if (done < 0) {
      if (errno == EINTR) continue;
      setError(error, errno);
      return false;
    }
    if (done == 0) {  // no progress and no error: give up rather than spin
      setError(error, EIO);
      return false;
    }
    bytes += done;
    count -= static_cast<std::size_t>(done);
    if (offset >= 0) offset += done;
  }
  return true;
}

// One copy_file_range call: at most count bytes from source's offset to
// *offset of target, which advances by the bytes copied. As the system call:
// the bytes copied, 0 at the source's end (or where the kernel copies
// nothing), -1 with errno.
int64_t kernelCopy(int source, int target, int64_t count, int64_t* offset) {
  TestHooks* hooks = testHooks();
  if (hooks != nullptr && hooks->kernelCopyRefused) {
    errno = EOPNOTSUPP;
    return -1;
  }
  if (hooks != nullptr && hooks->kernelCopyLimit > 0) count = std::min(count, hooks->kernelCopyLimit);
  std::size_t request = allowedWrite(static_cast<std::size_t>(count));
  if (request == 0) return -1;  // an injected fault; errno is set
  loff_t out = static_cast<loff_t>(*offset);
  ssize_t done = ::copy_file_range(source, nullptr, target, &out, request, 0);
  if (done > 0) {
    *offset += done;
    if (hooks != nullptr) hooks->kernelCopiedBytes += done;
  }
  return done;
}

}  // namespace

std::string ioErrorText(int error) {
  std::string text = std::strerror(error);
  if (error != EFBIG) return text;
  rlimit limit{};
  if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    return text + " (the process may write files of at most " + std::to_string(limit.rlim_cur) +
           " bytes: raise its file-size limit, ulimit -f)";
  }
  return text + " (larger than the file system holds a file)";
}

CopyOutcome copyFromDescriptor(const FileHandle& handle, int source, int64_t count, int64_t offset) {
  CopyOutcome outcome;
  int target = handle.descriptor();
  if (target < 0 || source < 0 || offset < 0) {
    outcome.error = target < 0 || source < 0 ? EBADF : EINVAL;
    outcome.readFailed = source < 0;
    return outcome;
  }
  // Inside the kernel while it makes progress. Anything else (the source's
  // end, a pipe, two file systems, a failure) is left to the buffered path,
  // which tells the end from a failure and a failed read from a failed write.
  int64_t position = offset;
  while (outcome.copied < count) {
    int64_t done = kernelCopy(source, target, std::min(count - outcome.copied, kKernelCopyRequest), &position);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) break;
    outcome.copied += done;
  }
  if (outcome.copied == count) return outcome;

  const int64_t bufferBytes = std::min(count - outcome.copied, kCopyBufferBytes);
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[static_cast<std::size_t>(bufferBytes)]);
  if (!buffer) {
    outcome.error = ENOMEM;
    return outcome;
  }
  while (outcome.copied < count) {
    ssize_t got = ::read(source, buffer.get(), static_cast<std::size_t>(std::min(bufferBytes, count - outcome.copied)));
    if (got < 0) {
      if (errno == EINTR) continue;
      outcome.error = errno;
      outcome.readFailed = true;
      return outcome;
    }
    if (got == 0) return outcome;  // the source ended
    if (!writeLoop(handle, buffer.get(), static_cast<std::size_t>(got), offset + outcome.copied, &outcome.error)) {
      return outcome;
    }
    outcome.copied += got;
  }
  return outcome;
}

FileHandle createForWrite(const char* path, int* error) {
  return openWith(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, error);
}

FileHandle openForRead(const char* path, int* error) { return openWith(path, O_RDONLY | O_CLOEXEC, error); }

int64_t seekFile(const FileHandle& handle, int64_t offset, int whence, int* error) {
  int descriptor = handle.descriptor();
  if (descriptor < 0) {
    setError(error, EBADF);
    return -1;
  }
  off_t position = ::lseek(descriptor, static_cast<off_t>(offset), whence);
  if (position < 0) {
    setError(error, errno);
    return -1;
  }
  return static_cast<int64_t>(position);
}

bool setEndOfFile(const FileHandle& handle, int* error) {
  int64_t position = seekFile(handle, 0, SEEK_CUR, error);
  if (position < 0) return false;
  int result;
  do {
    result = ::ftruncate(handle.descriptor(), static_cast<off_t>(position));
  } while (result < 0 && errno == EINTR);
  if (result < 0) {
    setError(error, errno);
    return false;
  }
  return true;
}

bool writeAll(const FileHandle& handle, const void* data, std::size_t count, int* error) {
  return writeLoop(handle, data, count, -1, error);
}

bool writeAllAt(const FileHandle& handle, const void* data, std::size_t count, int64_t offset, int* error) {
  if (offset < 0) {
    setError(error, EINVAL);
    return false;
  }
  return writeLoop(handle, data, count, offset, error);
}

bool writePiecesAt(const FileHandle& handle, std::span<const std::span<const uint8_t>> pieces, int64_t offset,
                   int* error) {
  int descriptor = handle.descriptor();
  if (descriptor < 0) {
    setError(error, EBADF);
    return false;
  }
  if (offset < 0) {
    setError(error, EINVAL);
    return false;
  }
  // The pieces go out a batch of vectors at a time, from a fixed array: the
  // writes need no memory.
  constexpr std::size_t kBatch = 64;
  static_assert(kBatch <= IOV_MAX);
  // At most 1 MiB a call: buffered writes of 4 MiB at once into pages new to
  // the page cache took up to ten times as long here as the same bytes a MiB
  // at a time (the kernel allocates and clears larger folios for them).
  constexpr std::size_t kMostBytesPerWrite = std::size_t{1} << 20;
  std::size_t piece = 0;      // the first piece not yet written completely
  std::size_t writtenOf = 0;  // bytes of it already written
  for (;;) {
    while (piece < pieces.size() && writtenOf == pieces[piece].size()) {
      ++piece;
      writtenOf = 0;
    }
    if (piece == pieces.size()) return true;
    iovec vectors[kBatch];
    std::size_t count = 0;
    std::size_t batchBytes = 0;
    for (std::size_t next = piece; next < pieces.size() && count < kBatch; ++next) {
      const std::size_t skip = next == piece ? writtenOf : 0;
      if (pieces[next].size() == skip) continue;
      vectors[count++] = iovec{const_cast<uint8_t*>(pieces[next].data() + skip), pieces[next].size() - skip};
      batchBytes += pieces[next].size() - skip;
    }
    // The limit of a call, or an injected fault, lets only so many bytes
    // through: the last vector is cut to fit.
    const std::size_t allowed = allowedWrite(std::min(batchBytes, kMostBytesPerWrite));
    if (allowed == 0) {
      setError(error, errno);
      return false;
    }
    for (std::size_t covered = 0, k = 0; k < count; ++k) {
      if (covered + vectors[k].iov_len >= allowed) {
        vectors[k].iov_len = allowed - covered;
        count = k + 1;
        break;
      }
      covered += vectors[k].iov_len;
    }
    ssize_t done = ::pwritev(descriptor, vectors, static_cast<int>(count), offset);
    if (done < 0) {
      if (errno == EINTR) continue;
      setError(error, errno);
      return false;
    }
    if (done == 0) {
      setError(error, EIO);
      return false;
    }
    offset += done;
    for (std::size_t left = static_cast<std::size_t>(done); left > 0;) {
      const std::size_t rest = pieces[piece].size() - writtenOf;
      const std::size_t taken = std::min(left, rest);
      writtenOf += taken;
      left -= taken;
      if (writtenOf == pieces[piece].size()) {
        ++piece;
        writtenOf = 0;
      }
    }
  }
}

bool extendFile(const FileHandle& handle, int64_t size, int* error) {
  int64_t current = fileSize(handle, error);
  if (current < 0) return false;
  if (current >= size) return true;
  int result;
  do {
    result = ::ftruncate(handle.descriptor(), static_cast<off_t>(size));
  } while (result < 0 && errno == EINTR);
  if (result < 0) {
    setError(error, errno);
    return false;
  }
  return true;
}

int64_t fileSize(const FileHandle& handle, int* error) {
  int descriptor = handle.descriptor();
  if (descriptor < 0) {
    setError(error, EBADF);
    return -1;
  }
  struct stat status {};
  if (::fstat(descriptor, &status) < 0) {
    setError(error, errno);
    return -1;
  }
  return static_cast<int64_t>(status.st_size);
}

int64_t readUpTo(const FileHandle& handle, void* buffer, std::size_t count, int* error) {
  int descriptor = handle.descriptor();
  if (descriptor < 0) {
    setError(error, EBADF);
    return -1;
  }
  char* bytes = static_cast<char*>(buffer);
  std::size_t total = 0;
  while (total < count) {
    ssize_t done = ::read(descriptor, bytes + total, count - total);
    if (done < 0) {
      if (errno == EINTR) continue;
      setError(error, errno);
      return -1;
    }
    if (done == 0) break;  // end of file
    total += static_cast<std::size_t>(done);
  }
  return static_cast<int64_t>(total);
}

void closeFile(FileHandle& handle) {
  int descriptor = handle.release();
  // Linux releases the descriptor even when close reports EINTR; retrying
  // could close a number another thread has just been given.
  if (descriptor >= 0) ::close(descriptor);
}

}  // namespace orlevant::platform
