// SPDX-License-Identifier: LGPL-2.1-or-later
// What the tool asks of liborlevant beyond storing files.
#include "library_bridge.h"

#include "store_plan.h"
#include "text.h"

namespace orlevant::tool {

namespace {

struct LogRoute {
  std::string rootPath;
  std::function<void()> beforeOutput;
  std::string lastError;
};

LogRoute& logRoute() {
  static LogRoute route;
  return route;
}

void onLibraryLog(uint32_t level, const char* text, uint32_t) {
  LogRoute& route = logRoute();
  std::string message = text != nullptr ? text : "";
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  if (level < 8) return;
  route.lastError = message;
  if (route.beforeOutput) route.beforeOutput();
  std::fprintf(stderr, "orlevant: error: %s\n", userMessage(route.rootPath, message).c_str());
}

std::string withSlashes(std::string text) {
  for (char& c : text) c = c == '\\' ? '/' : c;
  return text;
}

}  // namespace

std::string LibraryNameRules::refusal(const std::string& component, bool isDirectory) const {
  char message[512] = {};
  if (ISO_CheckComponent(component.c_str(), isDirectory ? 1 : 0, message, sizeof message) == 1) return {};
  return message[0] != '\0' ? std::string(message) : std::string("the disc cannot record this name");
}

std::string LibraryNameRules::siblingKey(const std::string& component, bool isDirectory) const {
  std::vector<char> key(component.size() * 3 + 16);
  for (;;) {
    const int length = ISO_DiscNameKey(component.c_str(), isDirectory ? 1 : 0, key.data(), key.size());
    if (length >= 0) return std::string(key.data(), static_cast<std::size_t>(length));
    key.resize(key.size() * 2);
  }
}

// A file larger than its entry describes by itself is stored with a chain of
// Allocation Extent Descriptors: only the image bounds its size.
WalkLimits libraryLimits() { return {ORLEVANT_MAX_ENTRIES, ORLEVANT_MAX_DIRECTORIES, ORLEVANT_MAX_IMAGE_SIZE}; }

std::string storedName(const std::string& rootPath, const WalkItem& item) {
  // The walk refuses names with a backslash, so the change is reversible.
  std::string name = rootPath + "\\" + item.volumePath;
  for (std::size_t i = rootPath.size(); i < name.size(); ++i) name[i] = name[i] == '/' ? '\\' : name[i];
  if (item.kind == WalkItem::Kind::kEmptyDirectory) name += "\\.";
  return name;
}

std::string storedFolderName(const std::string& rootPath, const WalkItem& item) {
  std::string name = storedName(rootPath, item);
  name.resize(name.size() - 2);
  return name;
}

std::string discPath(const WalkItem& item) {
  std::string path = "/" + item.volumePath;
  if (item.kind == WalkItem::Kind::kFile) {
    // The key is the name as the disc records it, ASCII letters folded: what
    // it holds beyond the name is what the disc adds (a dot for a dotless name).
    const std::size_t slash = path.find_last_of('/');
    const std::string name = path.substr(slash + 1);
    const std::string key = LibraryNameRules{}.siblingKey(name, false);
    if (key.size() > name.size()) path += key.substr(name.size());
  }
  return displayText(path);
}

std::string userMessage(const std::string& rootPath, std::string_view message) {
  // Backslashes in a message belong to stored names (no name holds one),
  // except those of the root path itself, a Linux path that stays as it is.
  std::string shown;
  std::size_t at = 0;
  while (at < message.size()) {
    const std::size_t root = rootPath.empty() ? std::string_view::npos : message.find(rootPath, at);
    const std::size_t end = root == std::string_view::npos ? message.size() : root;
    shown += withSlashes(std::string(message.substr(at, end - at)));
    if (root == std::string_view::npos) break;
    shown += rootPath;
    at = root + rootPath.size();
  }
  return displayText(shown);
}

std::optional<ISO_PLAN_EX> planImage(const std::string& rootPath, const std::vector<WalkItem>& items,
                                     const StorePlan& store, uint32_t headerSectors, std::string& error) {
  std::vector<std::string> names;
  std::vector<std::vector<std::string>> sourceNames(items.size());
  std::vector<std::vector<ISO_PIECE>> pieces(items.size());
  std::vector<ISO_PLAN_ITEM> planned;
  names.reserve(items.size());
  planned.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    names.push_back(storedName(rootPath, items[i]));
    if (store.shares(i)) pieces[i] = isoPieces(rootPath, items, store.pieces[i], sourceNames[i]);
    planned.push_back({names.back().c_str(), items[i].size, pieces[i].empty() ? nullptr : pieces[i].data(),
                       static_cast<uint32_t>(pieces[i].size())});
  }
  const ISO_PLAN_REQUEST request{sizeof(ISO_PLAN_REQUEST), headerSectors, rootPath.c_str(), planned.data(),
                                 static_cast<uint32_t>(planned.size())};
  ISO_PLAN_EX plan{};
  plan.structSize = sizeof plan;
  takeLibraryError();
  if (ISO_PlanImageEx(&request, &plan) != 1) {
    // The library's reason has been shown as it arrived.
    error = takeLibraryError().empty() ? "the library cannot build an image of these files"
                                       : "no image can be built of these files";
    return std::nullopt;
  }
  return plan;
}

void routeLibraryLog(const std::string& rootPath, std::function<void()> beforeOutput) {
  LogRoute& route = logRoute();
  route.rootPath = rootPath;
  route.beforeOutput = std::move(beforeOutput);
  ISO_SetStandardOutput(0);
  ISO_SetLogCallback(onLibraryLog);
}

void resetLibraryLog() {
  ISO_SetLogCallback(nullptr);
  logRoute() = LogRoute{};
}

std::string takeLibraryError() {
  std::string error = std::move(logRoute().lastError);
  logRoute().lastError.clear();
  return error;
}

}  // namespace orlevant::tool
