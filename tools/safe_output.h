// Writing the image safely: a temporary file beside it that replaces it only
// once complete and on disk, and interruption by signals that only set a flag.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "source_walk.h"

namespace orlevant::tool {

// Makes SIGINT, SIGTERM and SIGHUP set the interruption flag (and restores
// their default action, so that a second one ends the process at once).
void installInterruptHandlers();
// The signal that asked the run to stop, or 0.
int interruptSignal();
// The exit status for a run stopped by that signal: 128 + its number.
int interruptExitStatus(int signal);

// Where the image goes: the path to replace (a symbolic link to a file is
// followed, so the link keeps pointing at the new image) and its folder.
struct ImageTarget {
  std::string path;
  std::string folder;
  FileId folderId;
  std::optional<mode_t> existingMode;  // permissions of the image being replaced
};

// Examines IMAGE: an error message when its folder does not exist or it
// names a folder.
struct TargetCheck {
  std::optional<ImageTarget> target;
  std::string error;
};
TargetCheck examineImageTarget(const std::string& image);

// Free bytes for an unprivileged writer in folder (statvfs); nullopt when it
// cannot be found out.
std::optional<uint64_t> freeBytesAt(const std::string& folder);
// An error message when fewer than bytesNeeded are free at folder, else empty.
std::string checkFreeSpace(const std::string& folder, uint64_t bytesNeeded);

// A file ".NAME.orlevant-XXXXXX" beside the image, removed again unless it
// was committed.
class TemporaryImage {
 public:
  // Creates the file (mode 0600 until committed); error says why not.
  static std::optional<TemporaryImage> create(const ImageTarget& target, std::string& error);
  TemporaryImage(TemporaryImage&& other) noexcept;
  TemporaryImage& operator=(TemporaryImage&&) = delete;
  ~TemporaryImage();

  const std::string& path() const { return path_; }
  // Bytes in the file now.
  std::optional<uint64_t> size() const;
  // Flushes the file to disk, gives it the permissions of the image it
  // replaces (else 0666 less the umask), renames it over the image and
  // flushes the folder. False with error when any step fails; the file is
  // then removed and the image untouched.
  bool commit(std::string& error);
  // Removes the file now, unless committed.
  void discard();

 private:
  TemporaryImage(ImageTarget target, std::string path, int fd) : target_(std::move(target)), path_(std::move(path)), fd_(fd) {}

  ImageTarget target_;
  std::string path_;
  int fd_ = -1;  // held open until committed; the file's data is flushed through it
  bool done_ = false;
};

}  // namespace orlevant::tool
