// Reading one source file into the image.
#include "file_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "text.h"

namespace orlevant::tool {

namespace {

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

CopyOutcome sourceFailure(std::string message, uint64_t bytes) {
  return {CopyOutcome::Status::kSourceFailed, std::move(message), bytes};
}

std::string changedSize(const std::string& shown, uint64_t expected, uint64_t now, const char* when) {
  return shown + " changed size " + when + " (" + formatCount(expected) + " bytes when the folder was walked, " +
         formatCount(now) + " now): master it again once nothing writes to it";
}

// Fills buffer from fd as far as the file goes: the bytes read, 0 at the end,
// -1 on a failed read (errno set) or an interruption (stop() true, errno 0).
ssize_t readChunk(int fd, std::span<unsigned char> buffer, const std::function<bool()>& stop) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const ssize_t got = read(fd, buffer.data() + filled, buffer.size() - filled);
    if (got < 0) {
      if (errno == EINTR) {
        if (stop()) {
          errno = 0;
          return -1;
        }
        continue;
      }
      return -1;
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  return static_cast<ssize_t>(filled);
}

}  // namespace

CopyOutcome copyFileData(const std::string& path, uint64_t expectedSize, std::span<unsigned char> buffer,
                         DataSink& sink, const std::function<void(uint64_t)>& onChunk,
                         const std::function<bool()>& stop) {
  const std::string shown = displayText(path);
  // O_NONBLOCK: should a FIFO have taken the file's place, opening it must not
  // wait for a writer; regular files ignore the flag.
  Descriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (file.get() < 0) {
    if (errno == ENOENT) return sourceFailure(shown + " vanished before it was copied: master the folder again", 0);
    return sourceFailure("cannot open " + shown + ": " + std::strerror(errno), 0);
  }
  struct stat before {};
  if (fstat(file.get(), &before) != 0) return sourceFailure("cannot examine " + shown + ": " + std::strerror(errno), 0);
  if (!S_ISREG(before.st_mode)) {
    return sourceFailure(shown + " is no longer a regular file: master the folder again", 0);
  }
  if (static_cast<uint64_t>(before.st_size) != expectedSize) {
    return sourceFailure(changedSize(shown, expectedSize, before.st_size, "before it was copied"), 0);
  }
  posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  uint64_t copied = 0;
  for (;;) {
    if (stop()) return {CopyOutcome::Status::kInterrupted, {}, copied};
    const ssize_t got = readChunk(file.get(), buffer, stop);
    if (got < 0) {
      if (errno == 0) return {CopyOutcome::Status::kInterrupted, {}, copied};
      return sourceFailure("cannot read " + shown + ": " + std::strerror(errno), copied);
    }
    if (got == 0) break;
    if (copied + static_cast<uint64_t>(got) > expectedSize) {
      return sourceFailure(shown + " grew while it was copied (" + formatCount(expectedSize) +
                               " bytes when the folder was walked): master it again once nothing writes to it",
                           copied);
    }
    if (!sink.write(buffer.data(), static_cast<std::size_t>(got))) {
      return {CopyOutcome::Status::kSinkFailed, {}, copied};
    }
    copied += static_cast<uint64_t>(got);
    onChunk(static_cast<uint64_t>(got));
  }

  struct stat after {};
  if (fstat(file.get(), &after) != 0) return sourceFailure("cannot examine " + shown + ": " + std::strerror(errno), copied);
  if (copied != expectedSize) return sourceFailure(changedSize(shown, expectedSize, copied, "while it was copied"), copied);
  if (static_cast<uint64_t>(after.st_size) != expectedSize) {
    return sourceFailure(changedSize(shown, expectedSize, after.st_size, "while it was copied"), copied);
  }
  if (after.st_nlink == 0) {
    return sourceFailure(shown + " was deleted while it was copied: master the folder again", copied);
  }
  return {CopyOutcome::Status::kCopied, {}, copied};
}

}  // namespace orlevant::tool
