// SPDX-License-Identifier: LGPL-2.1-or-later
// Image sources: a read-only file read with pread, and a memory buffer.
#include "reader/image_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orlevant::reader {

// Serves image bytes from a file or from memory through one bounds-checked read. open accepts a
// regular file or a block device and fixes the size once; later reads are checked against that
// size, not against the file as it then is. A read either fills the whole buffer or fails, and
// pread leaves no shared file position between calls.
std::unique_ptr<FileImageSource> FileImageSource::open(const std::string& path, std::string* error) {
  int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) {
    *error = "cannot open image " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  struct stat info {};
  if (::fstat(descriptor, &info) != 0) {
    *error = "cannot read the size of image " + path + ": " + std::strerror(errno);
    ::close(descriptor);
    return nullptr;
  }
  if (!S_ISREG(info.st_mode) && !S_ISBLK(info.st_mode)) {
    *error = "image " + path + " is not a regular file";
    ::close(descriptor);
    return nullptr;
  }
  uint64_t size = static_cast<uint64_t>(info.st_size);
  // st_size does not give the capacity of a block device, so seeking to its end does. If the seek
  // fails the size is 0, and any read of one byte or more is refused.
  if (S_ISBLK(info.st_mode)) {
    off_t end = ::lseek(descriptor, 0, SEEK_END);
    size = end < 0 ? 0 : static_cast<uint64_t>(end);
  }
  return std::unique_ptr<FileImageSource>(new FileImageSource(descriptor, size, info.st_dev, info.st_ino));
}

FileImageSource::~FileImageSource() { ::close(descriptor_); }

bool FileImageSource::read(uint64_t offset, std::span<uint8_t> out) const {
  if (!rangeInside(offset, out.size(), size_)) return false;
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t got = ::pread(descriptor_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    // An interrupted call moved no data, so the same range is asked for again.
    if (got < 0 && errno == EINTR) continue;
    // Zero means the file ended before the size seen at opening; without this test the loop would
    // not end.
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

bool MemoryImageSource::read(uint64_t offset, std::span<uint8_t> out) const {
  if (!rangeInside(offset, out.size(), bytes_.size())) return false;
  // An empty span may have a null pointer, which memcpy must not be given even for zero bytes.
  if (!out.empty()) std::memcpy(out.data(), bytes_.data() + offset, out.size());
  return true;
}

}  // namespace orlevant::reader
