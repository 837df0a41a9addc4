// What the tool asks of liborlevant beyond storing files.
#include "library_bridge.h"

#include "text.h"

namespace orlevant::tool {

namespace {

struct LogRoute {
  bool verbose = false;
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
  if (level >= 8) {
    route.lastError = message;
    if (route.beforeOutput) route.beforeOutput();
    std::fprintf(stderr, "orlevant: error: %s\n", displayText(message).c_str());
  } else if (route.verbose) {
    if (route.beforeOutput) route.beforeOutput();
    std::fprintf(stdout, "library: %s\n", displayText(message).c_str());
  }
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

WalkLimits libraryLimits() { return {ORLEVANT_MAX_ENTRIES, ORLEVANT_MAX_DIRECTORIES, ORLEVANT_MAX_FILE_SIZE}; }

std::string storedName(const std::string& rootPath, const WalkItem& item) {
  std::string name = rootPath + "\\" + item.volumePath;
  if (item.kind == WalkItem::Kind::kEmptyDirectory) name += "\\.";
  return name;
}

std::optional<ISO_PLAN> planImage(const std::string& rootPath, const std::vector<WalkItem>& items,
                                  std::string& error) {
  std::vector<std::string> names;
  std::vector<const char*> pointers;
  std::vector<uint64_t> sizes;
  names.reserve(items.size());
  for (const WalkItem& item : items) {
    names.push_back(storedName(rootPath, item));
    sizes.push_back(item.size);
  }
  for (const std::string& name : names) pointers.push_back(name.c_str());
  ISO_PLAN plan{};
  takeLibraryError();
  if (ISO_PlanImage(rootPath.c_str(), pointers.data(), sizes.data(), static_cast<uint32_t>(pointers.size()), &plan) !=
      1) {
    // The library's reason has been shown as it arrived.
    error = takeLibraryError().empty() ? "the library cannot build an image of these files"
                                       : "no image can be built of these files";
    return std::nullopt;
  }
  return plan;
}

void routeLibraryLog(bool verbose, std::function<void()> beforeOutput) {
  LogRoute& route = logRoute();
  route.verbose = verbose;
  route.beforeOutput = std::move(beforeOutput);
  ISO_SetStandardOutput(verbose ? 1 : 0);
  ISO_SetLogCallback(onLibraryLog);
}

std::string takeLibraryError() {
  std::string error = std::move(logRoute().lastError);
  logRoute().lastError.clear();
  return error;
}

}  // namespace orlevant::tool
