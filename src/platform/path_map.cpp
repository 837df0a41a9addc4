// SPDX-License-Identifier: LGPL-2.1-or-later
// Mapping of drive paths onto the host's file system.
#include "platform/path_map.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "platform/text.h"

namespace orlevant::platform {
namespace {

bool exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// The entry of folder whose name equals component without regard to ASCII
// case; the component itself when it exists as written or nothing matches.
std::string matchComponent(const std::string& folder, const std::string& component) {
  if (component.empty() || exists(folder + "/" + component)) return component;
  DIR* directory = ::opendir(folder.empty() ? "/" : folder.c_str());
  if (directory == nullptr) return component;
  std::vector<std::string> matches;
  while (dirent* entry = ::readdir(directory)) {
    if (equalsIgnoreAsciiCase(entry->d_name, component)) matches.emplace_back(entry->d_name);
  }
  ::closedir(directory);
  if (matches.empty()) return component;
  return *std::min_element(matches.begin(), matches.end());
}

}  // namespace

std::string mapHostPath(std::string_view path) {
  std::string result;
  std::string rest(path);
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    result.assign("/mnt/").append(1, asciiLower(path[0]));
    rest = std::string(path.substr(2));
  }
  std::replace(rest.begin(), rest.end(), '\\', '/');
  if (result.empty() && (rest.empty() || rest[0] != '/')) result.assign(1, '.');
  for (std::size_t position = 0; position < rest.size();) {
    std::size_t end = rest.find('/', position);
    if (end == std::string::npos) end = rest.size();
    std::string component = rest.substr(position, end - position);
    position = end + 1;
    if (component.empty()) continue;
    std::string matched = matchComponent(result.empty() ? "/" : result, component);
    result.append(1, '/').append(matched);
  }
  return result.empty() ? "/" : result;
}

}  // namespace orlevant::platform
