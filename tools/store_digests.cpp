// The digests of `orlevant master`.
#include "store_digests.h"

#include <orlevant/orlevant.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "library_bridge.h"
#include "master_options.h"
#include "text.h"

namespace orlevant::tool {

namespace {

constexpr std::size_t kReadBytes = 1u << 20;

// Hashes bytes [from, to) of the file at fd into digest, reading them in
// pieces; false with errno set when a read fails or the file ends early.
bool hashRange(int fd, uint64_t from, uint64_t to, Sha256& digest) {
  std::vector<unsigned char> buffer(kReadBytes);
  while (from < to) {
    const std::size_t wanted = static_cast<std::size_t>(std::min<uint64_t>(buffer.size(), to - from));
    const ssize_t got = pread(fd, buffer.data(), wanted, static_cast<off_t>(from));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got == 0) errno = ENODATA;
      return false;
    }
    digest.update(buffer.data(), static_cast<std::size_t>(got));
    from += static_cast<uint64_t>(got);
  }
  return true;
}

std::optional<uint64_t> fileSize(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

// A file in memory that the library can open by path.
class MemoryFile {
 public:
  MemoryFile() : fd_(memfd_create("orlevant-foreseen-image", MFD_CLOEXEC)) {}
  ~MemoryFile() {
    if (fd_ >= 0) close(fd_);
  }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  int fd() const { return fd_; }
  std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  int fd_;
};

}  // namespace

StoreDigests::StoreDigests(bool image, bool files) : image_(image), files_(files) {}

bool StoreDigests::startImage(const std::string& rootPath, const std::string& label, int64_t recordingTime,
                              const std::vector<WalkItem>& items, std::string& error) {
  const std::string failed = "cannot foresee the file system of the image for its SHA-256: ";
  MemoryFile memory;
  if (memory.fd() < 0) {
    error = failed + "no file in memory: " + std::strerror(errno);
    return false;
  }
  // The same calls as the real build makes, with a single zero byte at each
  // file's end in place of its data.
  takeLibraryError();
  CIsoFile foreseen;
  if (foreseen.Create(memory.path().c_str(), 0, rootPath.c_str(), label.c_str()) != 1) {
    error = failed + takeLibraryError();
    return false;
  }
  foreseen.SetRecordingTime(recordingTime);
  headerBytes_ = static_cast<uint64_t>(foreseen.GetIsoLength());
  unsigned char zero = 0;
  for (const WalkItem& item : items) {
    if (item.kind == WalkItem::Kind::kEmptyDirectory) {
      foreseen.AddBlankDirectory(storedFolderName(rootPath, item).c_str());
      continue;
    }
    bool stored = foreseen.Open(storedName(rootPath, item).c_str(), 0) == 1;
    if (stored && item.size > 0) {
      stored = foreseen.Seek(static_cast<int64_t>(item.size - 1), 0) >= 0 && foreseen.Write(&zero, 1) == 1;
    }
    foreseen.Close();
    if (!stored) {
      error = failed + takeLibraryError();
      return false;
    }
  }
  foreseenDataEnd_ = static_cast<uint64_t>(foreseen.GetIsoLength());
  if (foreseen.CloseAll() == 0) {
    error = failed + takeLibraryError();
    return false;
  }
  const std::optional<uint64_t> size = fileSize(memory.fd());
  Sha256 header;
  if (!size || !hashRange(memory.fd(), 0, headerBytes_, header)) {
    error = failed + std::strerror(errno);
    return false;
  }
  foreseenSize_ = *size;
  foreseenHeader_ = header.finish();
  hashRange(memory.fd(), 0, headerBytes_, imageDigest_);
  offset_ = headerBytes_;
  return true;
}

void StoreDigests::add(const unsigned char* data, std::size_t count) {
  if (image_) imageDigest_.update(data, count);
  if (files_) fileDigest_.update(data, count);
  fileBytes_ += count;
}

void StoreDigests::endFile(const WalkItem& item) {
  if (image_) {
    const uint64_t padding = (kSectorBytes - fileBytes_ % kSectorBytes) % kSectorBytes;
    imageDigest_.updateZeros(padding);
    offset_ += fileBytes_ + padding;
  }
  if (files_) {
    manifest_ += discPath(item) + "\t" + std::to_string(fileBytes_) + "\t" + Sha256::hex(fileDigest_.finish()) + "\n";
  }
  fileBytes_ = 0;
}

std::optional<std::string> StoreDigests::finishImage(int fd, std::string& error) {
  const std::string failed = "cannot give the SHA-256 of the image: ";
  const std::optional<uint64_t> size = fileSize(fd);
  Sha256 header;
  if (!size || !hashRange(fd, 0, headerBytes_, header)) {
    error = failed + "reading its header region back failed: " + std::strerror(errno);
    return std::nullopt;
  }
  // The build wrote what was foreseen, or the data hashed would not be at
  // the offsets where the image holds it.
  if (header.finish() != foreseenHeader_ || offset_ != foreseenDataEnd_ || *size != foreseenSize_) {
    error = failed + "its file system differs from the one foreseen before the copy (a fault of orlevant; master "
                     "without --sha256 and run sha256sum on the image)";
    return std::nullopt;
  }
  if (!hashRange(fd, offset_, *size, imageDigest_)) {
    error = failed + "reading its tail back failed: " + std::strerror(errno);
    return std::nullopt;
  }
  return Sha256::hex(imageDigest_.finish());
}

std::string sha256sumLine(const std::string& hexDigest, const std::string& name) {
  std::string escaped;
  bool escapes = false;
  for (char c : name) {
    if (c == '\\' || c == '\n' || c == '\r') {
      escapes = true;
      escaped += c == '\\' ? "\\\\" : c == '\n' ? "\\n" : "\\r";
    } else {
      escaped += c;
    }
  }
  return (escapes ? "\\" : "") + hexDigest + "  " + escaped + "\n";
}

}  // namespace orlevant::tool
