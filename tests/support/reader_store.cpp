// SPDX-License-Identifier: LGPL-2.1-or-later
// reader_store.cpp - a host's store of a folder into an image.
#include "support/reader_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "orlevant/orlevant.h"

namespace orlevant::test {

namespace fs = std::filesystem;

namespace {

// Bytes moved per read in both the store and the stream. Its value must fit an int, because
// writeRange casts each count for Write, and be at least 2048, because readerStreamFolder takes
// its zero padding from a buffer of this size.
constexpr size_t kChunk = 1 << 20;

// The log callback has no context argument: the store in progress collects
// the messages here (one build runs at a time in a process).
std::vector<std::string>* collectedErrors = nullptr;

void collectLog(uint32_t level, const char* text, uint32_t /*size*/) {
  // Messages below level 8 are dropped. A null text is kept as an empty string, so the message
  // still counts.
  if (level >= 8 && collectedErrors != nullptr) collectedErrors->emplace_back(text != nullptr ? text : "");
}

// Copies a folder tree into an open image, one file at a time, which lets all files share one
// buffer. It holds references only, so the image and the result must outlive it.
class Store {
 public:
  Store(CIsoFile& iso, ReaderStoreResult& result) : iso_(iso), result_(result), buffer_(kChunk) {}

  // Keeps the first failure and ignores later ones. The constant false lets callers record and
  // unwind in one return statement.
  bool fail(const std::string& text) {
    if (result_.failure.empty()) result_.failure = text;
    return false;
  }

  // Stores everything below folder, depth first. storedName starts as the source path and grows by
  // backslashes: b/c under /tmp/a becomes "/tmp/a\b\c". The top folder itself is neither added nor
  // counted.
  bool directory(const fs::path& folder, const std::string& storedName) {
    std::error_code error;
    std::vector<fs::directory_entry> entries;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) entries.push_back(entry);
    if (error) return fail("cannot list " + folder.string() + ": " + error.message());
    // Directory iteration has no defined order; sorting by the bytes of the name makes the order
    // of calls the same on every host.
    std::sort(entries.begin(), entries.end(), [](const fs::directory_entry& a, const fs::directory_entry& b) {
      return a.path().filename().string() < b.path().filename().string();
    });
    for (const fs::directory_entry& entry : entries) {
      std::string component = entry.path().filename().string();
      if (component.find('\\') != std::string::npos)
        return fail("the name " + entry.path().string() + " contains a backslash, which separates stored names");
      std::string name = storedName + "\\" + component;
      if (entry.is_directory(error)) {
        // Called before the descent and for every directory, so one without entries is registered
        // too.
        iso_.AddBlankDirectory(name.c_str());
        ++result_.directories;
        if (!directory(entry.path(), name)) return false;
      } else if (!file(entry.path(), name)) {
        return false;
      }
    }
    return true;
  }

 private:
  // Owns the descriptor: copy can return early at several points, and the close here covers them
  // all. Only a complete copy is counted.
  bool file(const fs::path& path, const std::string& name) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("cannot open " + path.string() + ": " + std::strerror(errno));
    bool ok = copy(fd, path, name);
    ::close(fd);
    if (ok) ++result_.files;
    return ok;
  }

  bool copy(int fd, const fs::path& path, const std::string& name) {
    // The file offset this moves does not matter later: the region searches and pread all name
    // absolute positions.
    off_t size = ::lseek(fd, 0, SEEK_END);
    if (size < 0) return fail("cannot size " + path.string());
    if (iso_.Open(name.c_str(), 0) != 1) return fail("Open(\"" + name + "\", 0) refused");
    bool ok = true;
    off_t position = 0;
    // Visits the data regions only. With data at 0-1 MiB and 4-5 MiB of a 10 MiB file, it writes
    // the first, seeks to 4 MiB, writes the second, then finds no more data and leaves position at
    // 5 MiB.
    while (ok && position < size) {
      off_t data = ::lseek(fd, position, SEEK_DATA);
      if (data < 0) break;  // the rest is a hole
      off_t hole = ::lseek(fd, data, SEEK_HOLE);
      // The end of a file counts as a hole, so the last region normally stops at size; the clamp
      // keeps out bytes appended since the size was taken.
      if (hole < 0 || hole > size) hole = size;
      // Consecutive writes already leave the image position at the region's start, so a seek is
      // needed only when a hole was skipped.
      if (data != position && iso_.Seek(data, 0) != data) {
        ok = fail("Seek(" + std::to_string(data) + ", 0) in \"" + name + "\" refused");
        break;
      }
      ok = writeRange(fd, path, name, data, hole);
      position = hole;
    }
    // A file that ends in a hole: its length comes from its last byte.
    if (ok && position < size && size > 0) {
      // A file of 4096 bytes that is one hole gets a seek to 4095 and a single zero byte. An empty
      // file skips both this and the loop, and is only opened and closed.
      unsigned char zero = 0;
      if (iso_.Seek(size - 1, 0) != size - 1)
        ok = fail("Seek to the last byte of \"" + name + "\" refused");
      else if (iso_.Write(&zero, 1) != 1)
        ok = fail("Write of the last byte of \"" + name + "\" refused");
    }
    if (ok && iso_.GetLength() != size)
      ok = fail("\"" + name + "\" has length " + std::to_string(iso_.GetLength()) + " after its writes, expected " +
                std::to_string(size));
    // Reached after a failed step as well, so each successful Open is paired with a Close. The
    // length is checked before it on the open file and after it on the stored item.
    iso_.Close();
    FILE_ITEM* item = iso_.GetFilePointer(name.c_str());
    if (ok && (item == nullptr || item->length != size))
      ok = fail("the stored item \"" + name + "\" does not have the length " + std::to_string(size));
    return ok;
  }

  // Copies the bytes from up to, but not including, to. A short read just advances by what
  // arrived; a read of nothing means the file ended early and is a failure.
  bool writeRange(int fd, const fs::path& path, const std::string& name, off_t from, off_t to) {
    for (off_t at = from; at < to;) {
      size_t want = static_cast<size_t>(std::min<off_t>(to - at, static_cast<off_t>(kChunk)));
      ssize_t got = ::pread(fd, buffer_.data(), want, at);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return fail("cannot read " + path.string());
      int wrote = iso_.Write(buffer_.data(), static_cast<int>(got));
      if (wrote != got)
        return fail("Write of " + std::to_string(got) + " bytes at " + std::to_string(at) + " of \"" + name +
                    "\" gave " + std::to_string(wrote));
      at += got;
    }
    return true;
  }

  CIsoFile& iso_;
  ReaderStoreResult& result_;
  std::vector<unsigned char> buffer_;
};

}  // namespace

ReaderStoreResult readerStoreFolder(const fs::path& source, const std::string& image,
                                    const ReaderStoreOptions& options) {
  ReaderStoreResult result;
  // The callback writes through this pointer into a local object, so it has to be cleared before
  // the return.
  collectedErrors = &result.errors;
  ISO_SetLogCallback(collectLog);
  ISO_SetStandardOutput(0);
  {
    // The inner scope destroys the image object while the callback is still set, so messages from
    // its destructor are collected too.
    CIsoFile iso;
    std::string root = source.string();
    if (options.headerSectors != 0 && iso.SetHeaderSectors(options.headerSectors) != 1) {
      result.failure = "SetHeaderSectors(" + std::to_string(options.headerSectors) + ") failed";
    } else if (iso.Create(image.c_str(), 0, root.c_str(), options.label.c_str()) != 1) {
      result.failure = "Create(\"" + image + "\") failed";
    } else {
      iso.SetRecordingTime(options.recordingTime);
      Store store(iso, result);
      if (store.directory(source, root)) {
        // Runs only after the whole tree was stored. Zero and negative results both count as
        // failure.
        result.buildResult = iso.CloseAll();
        if (result.buildResult <= 0) result.failure = "CloseAll gave " + std::to_string(result.buildResult);
      }
    }
  }
  ISO_SetStandardOutput(1);
  ISO_SetLogCallback(nullptr);
  collectedErrors = nullptr;
  // The library's messages join the failure text only when something failed; after a success they
  // remain in errors alone.
  if (!result.failure.empty()) {
    for (const std::string& error : result.errors) result.failure += "\n  library: " + error;
  }
  return result;
}

namespace {

// Writes all of bytes to fd; false on a failed write.
bool writeAll(int fd, const unsigned char* data, uint64_t size) {
  // Loops because a write may take fewer bytes than offered. A size of 0 succeeds without a write,
  // which unpadded files rely on.
  while (size > 0) {
    const ssize_t done = ::write(fd, data, static_cast<size_t>(std::min<uint64_t>(size, 1u << 30)));
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    data += done;
    size -= static_cast<uint64_t>(done);
  }
  return true;
}

// Adapts writeAll to the library's callback: host points to the int descriptor, which must stay
// alive through StreamHeader and StreamTail.
int writeToDescriptor(void* host, const unsigned char* data, uint64_t size) {
  return writeAll(*static_cast<int*>(host), data, size) ? 1 : 0;
}

// Registers the directories and places the files of folder, in
// readerStoreFolder's order; files collects each placed file's path and size.
bool place(CIsoFile& iso, const fs::path& folder, const std::string& storedName,
           std::vector<std::pair<fs::path, uint64_t>>& files, ReaderStoreResult& result) {
  std::error_code error;
  std::vector<fs::directory_entry> entries;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) entries.push_back(entry);
  if (error) {
    result.failure = "cannot list " + folder.string() + ": " + error.message();
    return false;
  }
  std::sort(entries.begin(), entries.end(), [](const fs::directory_entry& a, const fs::directory_entry& b) {
    return a.path().filename().string() < b.path().filename().string();
  });
  for (const fs::directory_entry& entry : entries) {
    const std::string name = storedName + "\\" + entry.path().filename().string();
    if (entry.is_directory(error)) {
      iso.AddBlankDirectory(name.c_str());
      ++result.directories;
      if (!place(iso, entry.path(), name, files, result)) return false;
      continue;
    }
    // This size is a commitment: the file is placed with it, and exactly this many bytes are
    // streamed for it later.
    const uint64_t size = entry.file_size(error);
    if (iso.PlaceFile(name.c_str(), static_cast<int64_t>(size)) < 0) {
      result.failure = "PlaceFile(\"" + name + "\") refused";
      return false;
    }
    // Appended in placing order, which is the order the data is later written in.
    files.emplace_back(entry.path(), size);
    ++result.files;
  }
  return true;
}

}  // namespace

// Writes an image front to back without seeking: all files are placed first, then the header, each
// file's padded data and the tail go out in turn. The descriptor stays open for the caller.
ReaderStoreResult readerStreamFolder(const fs::path& source, int fd, const ReaderStoreOptions& options) {
  ReaderStoreResult result;
  collectedErrors = &result.errors;
  ISO_SetLogCallback(collectLog);
  ISO_SetStandardOutput(0);
  // A lambda called at once, so a return on failure still reaches the code below that resets the
  // library's global settings.
  [&] {
    CIsoFile iso;
    const std::string root = source.string();
    if (options.headerSectors != 0 && iso.SetHeaderSectors(options.headerSectors) != 1) {
      result.failure = "SetHeaderSectors(" + std::to_string(options.headerSectors) + ") failed";
      return;
    }
    if (iso.CreateStream(root.c_str(), options.label.c_str()) != 1) {
      result.failure = "CreateStream failed";
      return;
    }
    iso.SetRecordingTime(options.recordingTime);
    std::vector<std::pair<fs::path, uint64_t>> files;
    if (!place(iso, source, root, files, result)) return;
    int out = fd;
    int64_t streamed = iso.StreamHeader(writeToDescriptor, &out);
    if (streamed <= 0) {
      result.failure = "StreamHeader gave " + std::to_string(streamed);
      return;
    }
    std::vector<unsigned char> buffer(kChunk);
    for (const auto& [path, size] : files) {
      const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (in < 0) {
        result.failure = "cannot open " + path.string();
        return;
      }
      uint64_t done = 0;
      while (done < size) {
        // Never asks for more than the placed size, so a file that has grown is cut there. One
        // that has shrunk leaves done below size and fails after the loop.
        const ssize_t got = ::read(in, buffer.data(), static_cast<size_t>(std::min<uint64_t>(kChunk, size - done)));
        if (got <= 0 || !writeAll(fd, buffer.data(), static_cast<uint64_t>(got))) break;
        done += static_cast<uint64_t>(got);
      }
      ::close(in);
      std::fill(buffer.begin(), buffer.begin() + 2048, 0);
      // Fills the last 2048-byte sector: 5000 bytes need 1144 more to reach 6144. The outer modulo
      // turns a full 2048 into 0 for sizes such as 4096 or 0.
      const uint64_t padding = (2048 - size % 2048) % 2048;
      if (done != size || !writeAll(fd, buffer.data(), padding)) {
        result.failure = "cannot stream the data of " + path.string();
        return;
      }
      // Running byte count of header, data and padding, which StreamTail receives as its starting
      // point.
      streamed += static_cast<int64_t>(size + padding);
    }
    const int64_t total = iso.StreamTail(streamed, writeToDescriptor, &out);
    if (total <= 0) {
      result.failure = "StreamTail gave " + std::to_string(total);
      return;
    }
    // buildResult is an int, so a total of 3 GiB is reported as 2147483647 and stays positive.
    result.buildResult = static_cast<int>(std::min<int64_t>(total, INT32_MAX));
  }();
  ISO_SetStandardOutput(1);
  ISO_SetLogCallback(nullptr);
  collectedErrors = nullptr;
  if (!result.failure.empty()) {
    for (const std::string& error : result.errors) result.failure += "\n  library: " + error;
  }
  return result;
}

namespace {

// The names and sizes readerStoreFolder stores, in its order.
bool planned(const fs::path& folder, const std::string& storedName, std::vector<std::string>& names,
             std::vector<uint64_t>& sizes, std::string& failure) {
  std::error_code error;
  std::vector<fs::directory_entry> entries;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) entries.push_back(entry);
  if (error) {
    failure = "cannot list " + folder.string() + ": " + error.message();
    return false;
  }
  std::sort(entries.begin(), entries.end(), [](const fs::directory_entry& a, const fs::directory_entry& b) {
    return a.path().filename().string() < b.path().filename().string();
  });
  for (const fs::directory_entry& entry : entries) {
    const std::string name = storedName + "\\" + entry.path().filename().string();
    if (entry.is_directory(error)) {
      // A directory is listed as its name plus "\." with size 0, ahead of its contents, so empty
      // directories appear in the plan.
      names.push_back(name + "\\.");
      sizes.push_back(0);
      if (!planned(entry.path(), name, names, sizes, failure)) return false;
    } else {
      names.push_back(name);
      sizes.push_back(entry.file_size(error));
    }
  }
  return true;
}

}  // namespace

ReaderPlan readerPlanFolder(const fs::path& source, uint32_t headerSectors) {
  ReaderPlan result;
  std::vector<std::string> names;
  std::vector<uint64_t> sizes;
  const std::string root = source.string();
  if (!planned(source, root, names, sizes, result.failure)) return result;
  std::vector<ISO_PLAN_ITEM> items;
  // The items point into the strings of names, so names must be complete before this loop and
  // unchanged until the plan call returns.
  for (std::size_t i = 0; i < names.size(); ++i) items.push_back({names[i].c_str(), sizes[i], nullptr, 0});
  const ISO_PLAN_REQUEST request{sizeof(ISO_PLAN_REQUEST), headerSectors, root.c_str(), items.data(),
                                 static_cast<uint32_t>(items.size())};
  ISO_PLAN_EX plan{};
  // Set before the call, as in the request, to tell the library which struct size the caller was
  // built with.
  plan.structSize = sizeof plan;
  if (ISO_PlanImageEx(&request, &plan) != 1) {
    result.failure = "ISO_PlanImageEx refused the names of " + root;
    return result;
  }
  result.headerSectors = plan.headerSectors;
  result.smallestHeaderSectors = plan.smallestHeaderSectors;
  result.totalSectors = plan.totalSectors;
  return result;
}

}  // namespace orlevant::test
