// Files of the operating system: open, lseek, ftruncate, read and write with
// loops over short counts and EINTR.
#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/fault_hooks.h"

namespace orlevant::platform {
namespace {

void setError(int* error, int value) {
  if (error != nullptr) *error = value;
}

#ifdef ORLEVANT_TEST_HOOKS
bool faultActive = false;
int64_t faultBudget = 0;
int faultError = 0;
#endif

// How many of count bytes the next system write may take; 0 with errno set
// when an injected fault makes it fail.
std::size_t allowedWrite(std::size_t count) {
#ifdef ORLEVANT_TEST_HOOKS
  if (faultActive) {
    if (faultBudget <= 0) {
      errno = faultError;
      return 0;
    }
    count = static_cast<std::size_t>(std::min<int64_t>(faultBudget, static_cast<int64_t>(count)));
    faultBudget -= static_cast<int64_t>(count);
  }
#endif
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
  return FileHandle::adopt(descriptor);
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

}  // namespace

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

#ifdef ORLEVANT_TEST_HOOKS
namespace testing {

void failWritesAfter(int64_t bytes, int error) {
  faultActive = true;
  faultBudget = bytes;
  faultError = error;
}

void clearWriteFault() { faultActive = false; }

}  // namespace testing
#endif

}  // namespace orlevant::platform
