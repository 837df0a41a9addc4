// Writing the image safely.
#include "safe_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "text.h"

namespace orlevant::tool {

namespace {

volatile std::sig_atomic_t gInterruptSignal = 0;

extern "C" void onInterrupt(int signal) { gInterruptSignal = signal; }

std::string parentFolder(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseName(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

mode_t currentUmask() {
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

}  // namespace

void installInterruptHandlers() {
  struct sigaction action {};
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a blocking read returns EINTR, so the copy notices soon.
  // SA_RESETHAND: a second signal of the same kind ends the process the usual
  // way.
  action.sa_flags = SA_RESETHAND;
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
}

int interruptSignal() { return gInterruptSignal; }

int interruptExitStatus(int signal) { return 128 + signal; }

TargetCheck examineImageTarget(const std::string& image) {
  if (image.empty() || image.ends_with('/')) {
    return {std::nullopt, "the image path '" + displayText(image) + "' names a folder: give a file name"};
  }
  std::string path = image;
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    // Replace the file the link points at, not the link.
    if (char* resolved = realpath(path.c_str(), nullptr)) {
      path = resolved;
      std::free(resolved);
    }
  }
  ImageTarget target;
  target.path = path;
  target.folder = parentFolder(path);
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      return {std::nullopt, "the image path " + displayText(image) + " is a folder: give a file name, such as " +
                                displayText(image) + "/disc.iso"};
    }
    if (!S_ISREG(st.st_mode)) {
      return {std::nullopt, displayText(image) + " exists and is not a regular file: give the path of a file"};
    }
    target.existingMode = st.st_mode & 07777;
  }
  struct stat folder {};
  if (stat(target.folder.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode)) {
    return {std::nullopt, "the folder " + displayText(target.folder) + " for the image " + displayText(image) +
                              " does not exist: create it first"};
  }
  target.folderId = {folder.st_dev, folder.st_ino};
  return {std::move(target), {}};
}

std::optional<uint64_t> freeBytesAt(const std::string& folder) {
  struct statvfs info {};
  if (statvfs(folder.c_str(), &info) != 0) return std::nullopt;
  return static_cast<uint64_t>(info.f_bavail) * static_cast<uint64_t>(info.f_frsize);
}

std::string checkFreeSpace(const std::string& folder, uint64_t bytesNeeded) {
  const auto available = freeBytesAt(folder);
  if (!available || *available >= bytesNeeded) return {};
  return "the image needs " + formatBytes(bytesNeeded) + " (" + formatCount(bytesNeeded) + " bytes) but only " +
         formatBytes(*available) + " are free in " + displayText(folder) +
         ": free some space or write the image elsewhere";
}

std::optional<TemporaryImage> TemporaryImage::create(const ImageTarget& target, std::string& error) {
  std::string pattern = target.folder + "/." + baseName(target.path) + ".orlevant-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    error = "cannot create a file in " + displayText(target.folder) + ": " + std::strerror(errno);
    return std::nullopt;
  }
  return TemporaryImage(target, std::string(name.data()), fd);
}

TemporaryImage::TemporaryImage(TemporaryImage&& other) noexcept
    : target_(std::move(other.target_)), path_(std::move(other.path_)), fd_(other.fd_), done_(other.done_) {
  other.fd_ = -1;
  other.done_ = true;
}

TemporaryImage::~TemporaryImage() { discard(); }

std::optional<uint64_t> TemporaryImage::size() const {
  struct stat st {};
  if (fd_ < 0 || fstat(fd_, &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

void TemporaryImage::discard() {
  if (done_) return;
  done_ = true;
  unlink(path_.c_str());
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

bool TemporaryImage::commit(std::string& error) {
  const std::string shown = displayText(path_);
  auto fail = [&](std::string what) {
    error = std::move(what) + ": " + std::strerror(errno);
    discard();
    return false;
  };
  if (fsync(fd_) != 0) return fail("cannot flush " + shown + " to disk");
  const mode_t mode = target_.existingMode ? *target_.existingMode : (0666 & ~currentUmask());
  if (fchmod(fd_, mode) != 0) return fail("cannot set the permissions of " + shown);
  if (rename(path_.c_str(), target_.path.c_str()) != 0) {
    return fail("cannot rename " + shown + " to " + displayText(target_.path));
  }
  done_ = true;
  close(fd_);
  fd_ = -1;
  // The rename is only durable once the folder is flushed too.
  const int folder = open(target_.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    const bool flushed = fsync(folder) == 0;
    const int flushError = errno;
    close(folder);
    if (!flushed) {
      errno = flushError;
      error = "the image is complete, but its folder " + displayText(target_.folder) +
              " could not be flushed to disk: " + std::strerror(errno);
      return false;
    }
  }
  return true;
}

}  // namespace orlevant::tool
