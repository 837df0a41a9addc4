// The digests of `orlevant master`.
#include "store_digests.h"

#include <orlevant/orlevant.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "file_copy.h"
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

// The buffers that add() fills and the hashing threads read: each stays
// taken until every stream has hashed it.
class HashSlots {
 public:
  static constexpr std::size_t kCount = 4;
  static constexpr std::size_t kBytes = kChunkBytes;  // what one chunk of the copy holds

  HashSlots() {
    for (std::size_t i = 0; i < kCount; ++i) {
      buffers_[i].resize(kBytes);
      free_.push_back(i);
    }
  }

  // A free buffer, once there is one, to be read by users streams.
  std::size_t acquire(int users) {
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [&] { return !free_.empty(); });
    const std::size_t slot = free_.front();
    free_.pop_front();
    users_[slot] = users;
    return slot;
  }
  // One stream is done with the buffer.
  void release(std::size_t slot) {
    std::lock_guard lock(mutex_);
    if (--users_[slot] == 0) {
      free_.push_back(slot);
      freed_.notify_one();
    }
  }
  unsigned char* data(std::size_t slot) { return buffers_[slot].data(); }

 private:
  std::vector<unsigned char> buffers_[kCount];
  int users_[kCount] = {};
  std::deque<std::size_t> free_;
  std::mutex mutex_;
  std::condition_variable freed_;
};

// One digest and the thread that feeds it, task by task in order.
class HashStream {
 public:
  explicit HashStream(HashSlots& slots) : slots_(slots), thread_([this] { run(); }) {}
  ~HashStream() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  void data(std::size_t slot, std::size_t count) { push({Task::kData, slot, count, {}}); }
  void zeros(uint64_t count) { push({Task::kZeros, 0, count, {}}); }
  // Completes the digest of what came so far, starts a new one, and calls
  // then with it (on the stream's thread).
  void finish(std::function<void(const Sha256::Digest&)> then) { push({Task::kFinish, 0, 0, std::move(then)}); }
  // Waits until every task given is done.
  void drain() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return tasks_.empty() && !busy_; });
  }
  // REQUIRES: drained, and nothing given since.
  Sha256& digest() { return digest_; }

 private:
  struct Task {
    enum Kind { kData, kZeros, kFinish } kind;
    std::size_t slot;
    uint64_t count;
    std::function<void(const Sha256::Digest&)> then;
  };

  void push(Task task) {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    changed_.notify_all();
  }

  void run() {
    for (;;) {
      Task task;
      bool stopping = false;
      {
        std::unique_lock lock(mutex_);
        busy_ = false;
        changed_.notify_all();
        changed_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
        if (tasks_.empty()) return;  // stopping, with nothing left to do
        task = std::move(tasks_.front());
        tasks_.pop_front();
        busy_ = true;
        stopping = stopping_;
      }
      // A stream stopped early (the run failed) only gives its buffers back.
      switch (task.kind) {
        case Task::kData:
          if (!stopping) digest_.update(slots_.data(task.slot), static_cast<std::size_t>(task.count));
          slots_.release(task.slot);
          break;
        case Task::kZeros:
          if (!stopping) digest_.updateZeros(task.count);
          break;
        case Task::kFinish:
          if (!stopping) task.then(digest_.finish());
          break;
      }
    }
  }

  HashSlots& slots_;
  Sha256 digest_;
  std::deque<Task> tasks_;
  bool busy_ = true;  // until the thread first waits
  bool stopping_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::thread thread_;  // last: it starts once everything else is made
};

StoreDigests::StoreDigests(bool image, bool files) : image_(image), files_(files) {
  if (!image && !files) return;
  slots_ = std::make_unique<HashSlots>();
  if (image) imageStream_ = std::make_unique<HashStream>(*slots_);
  if (files) fileStream_ = std::make_unique<HashStream>(*slots_);
}

// The streams end before the buffers they read.
StoreDigests::~StoreDigests() {
  imageStream_.reset();
  fileStream_.reset();
}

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
  // Nothing has been given to the stream yet: its digest is the caller's.
  imageStream_->drain();
  if (!hashRange(memory.fd(), 0, headerBytes_, imageStream_->digest())) {
    error = failed + std::strerror(errno);
    return false;
  }
  offset_ = headerBytes_;
  return true;
}

void StoreDigests::add(const unsigned char* data, std::size_t count) {
  if (!wantsData()) return;
  fileBytes_ += count;
  const int users = (image_ ? 1 : 0) + (files_ ? 1 : 0);
  while (count > 0) {
    const std::size_t piece = std::min(count, HashSlots::kBytes);
    const std::size_t slot = slots_->acquire(users);
    std::memcpy(slots_->data(slot), data, piece);
    if (image_) imageStream_->data(slot, piece);
    if (files_) fileStream_->data(slot, piece);
    data += piece;
    count -= piece;
  }
}

void StoreDigests::endFile(const WalkItem& item) {
  if (image_) {
    const uint64_t padding = (kSectorBytes - fileBytes_ % kSectorBytes) % kSectorBytes;
    imageStream_->zeros(padding);
    offset_ += fileBytes_ + padding;
  }
  if (files_) {
    std::string line = discPath(item) + "\t" + std::to_string(fileBytes_) + "\t";
    fileStream_->finish([this, line = std::move(line)](const Sha256::Digest& digest) {
      manifest_ += line + Sha256::hex(digest) + "\n";
    });
  }
  fileBytes_ = 0;
}

const std::string& StoreDigests::manifest() {
  if (fileStream_) fileStream_->drain();
  return manifest_;
}

std::optional<std::string> StoreDigests::finishImage(int fd, std::string& error) {
  const std::string failed = "cannot give the SHA-256 of the image: ";
  imageStream_->drain();
  Sha256& imageDigest = imageStream_->digest();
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
  if (!hashRange(fd, offset_, *size, imageDigest)) {
    error = failed + "reading its tail back failed: " + std::strerror(errno);
    return std::nullopt;
  }
  return Sha256::hex(imageDigest.finish());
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
