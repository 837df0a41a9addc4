// SPDX-License-Identifier: LGPL-2.1-or-later
// The self-test entry.
#include "image/self_test.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "diag/log.h"
#include "platform/path_map.h"

namespace orlevant {
namespace {

constexpr std::size_t kCopyBufferSize = 65536;

struct FolderEntry {
  std::string name;
  bool isDirectory;
};

std::vector<FolderEntry> listFolder(const std::string& hostFolder) {
  std::vector<FolderEntry> entries;
  DIR* directory = ::opendir(hostFolder.c_str());
  if (directory == nullptr) return entries;
  while (dirent* entry = ::readdir(directory)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info {};
    if (::stat((hostFolder + "/" + name).c_str(), &info) != 0) continue;
    if (S_ISDIR(info.st_mode) || S_ISREG(info.st_mode)) entries.push_back({name, S_ISDIR(info.st_mode)});
  }
  ::closedir(directory);
  std::sort(entries.begin(), entries.end(), [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  return entries;
}

void storeFile(const std::string& storedName, CIsoFile& image) {
  std::vector<unsigned char> copyBuffer(kCopyBufferSize);
  std::string hostPath = platform::mapHostPath(storedName);
  int descriptor = ::open(hostPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) {
    logMessage(kLogError, "cannot read %s (%s): %s; the file is left out of the image", storedName.c_str(),
               hostPath.c_str(), std::strerror(errno));
    return;
  }
  image.Open(storedName.c_str(), 0);
  if (standardOutputEnabled()) std::printf("file: %s\n", storedName.c_str());
  for (;;) {
    ssize_t got = ::read(descriptor, copyBuffer.data(), kCopyBufferSize);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      logMessage(kLogError, "reading %s failed: %s; the stored copy is incomplete", hostPath.c_str(),
                 std::strerror(errno));
      break;
    }
    if (got == 0) break;
    image.Write(copyBuffer.data(), static_cast<int>(got));
  }
  ::close(descriptor);
  image.Close();
}

}  // namespace

void storeFolder(const std::string& folder, CIsoFile& image) {
  for (const FolderEntry& entry : listFolder(platform::mapHostPath(folder))) {
    std::string path = folder + "\\" + entry.name;
    if (entry.isDirectory) {
      storeFolder(path, image);
    } else {
      storeFile(path, image);
    }
  }
}

int runSelfTest(const std::string& rootPath, const std::string& imagePath, const std::string& label) {
  CIsoFile image;
  image.Create(platform::mapHostPath(imagePath).c_str(), 0, rootPath.c_str(), label.c_str());
  for (const char* directory : {"\\BDMV\\AUXDATA", "\\BDMV\\BDJO", "\\BDMV\\JAR", "\\BDMV\\META", "\\CERTIFICATE"}) {
    image.AddBlankDirectory((rootPath + directory).c_str());
  }
  storeFolder(rootPath, image);
  return image.CloseAll();
}

}  // namespace orlevant
