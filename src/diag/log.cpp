// SPDX-License-Identifier: LGPL-2.1-or-later
// The process-wide log channel.
#include "diag/log.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace orlevant {
namespace {

constexpr std::size_t kMessageBufferSize = 65536;
// Texts up to this long are formatted on the stack; longer ones on the heap.
constexpr std::size_t kShortMessageSize = 1024;

// The channel's state, under one lock: the callback may log again from
// within (a recursive lock), and messages of several threads do not mix.
std::recursive_mutex channelLock;
ISO_LOG_CALLBACK logCallback = nullptr;
char lastMessage[kMessageBufferSize];
uint32_t lastLevel = 0;
int32_t repeatCount = 0;
std::atomic<bool> standardOutput{true};

void deliver(uint32_t level, const char* text) noexcept {
  if (logCallback == nullptr) {
    std::printf("%s \n", text);
    std::fflush(stdout);
    return;
  }
  try {
    logCallback(level, text, static_cast<uint32_t>(std::strlen(text) + 1));
  } catch (...) {
    // A callback must not throw; nothing can be reported to it.
  }
}

}  // namespace

void logMessage(uint32_t level, const char* format, ...) noexcept {
  char shortText[kShortMessageSize];
  va_list arguments;
  va_start(arguments, format);
  va_list again;
  va_copy(again, arguments);
  const int needed = std::vsnprintf(shortText, sizeof shortText, format, arguments);
  va_end(arguments);
  // Longer texts are made on the heap and cut at the buffer's end; without
  // the memory, the short form stands.
  char* text = shortText;
  if (needed >= static_cast<int>(sizeof shortText)) {
    const std::size_t size = std::min<std::size_t>(static_cast<std::size_t>(needed) + 1, kMessageBufferSize - 1);
    if (char* longText = static_cast<char*>(std::malloc(size)); longText != nullptr) {
      std::vsnprintf(longText, size, format, again);
      text = longText;
    }
  }
  va_end(again);

  {
    std::lock_guard<std::recursive_mutex> lock(channelLock);
    if (level == lastLevel && std::strcmp(text, lastMessage) == 0) {
      ++repeatCount;
    } else {
      if (repeatCount > 0) {
        std::snprintf(lastMessage, sizeof lastMessage, "Last message repeat %d times", repeatCount);
        repeatCount = 0;
        if (logCallback != nullptr) deliver(kLogProgress, lastMessage);
      }
      deliver(level, text);
      std::memcpy(lastMessage, text, std::strlen(text) + 1);
      lastLevel = level;
    }
  }
  if (text != shortText) std::free(text);
}

void setLogCallback(ISO_LOG_CALLBACK callback) noexcept {
  std::lock_guard<std::recursive_mutex> lock(channelLock);
  logCallback = callback;
}

void setStandardOutput(bool enabled) noexcept { standardOutput = enabled; }

bool standardOutputEnabled() noexcept { return standardOutput; }

}  // namespace orlevant
