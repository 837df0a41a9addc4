// The process-wide log channel.
#include "diag/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "orlevant/orlevant.h"

namespace orlevant {
namespace {

constexpr std::size_t kMessageBufferSize = 65536;

ISO_LOG_CALLBACK logCallback = nullptr;
char lastMessage[kMessageBufferSize];
uint32_t lastLevel = 0;
int32_t repeatCount = 0;
bool standardOutput = true;

}  // namespace

void logMessage(uint32_t level, const char* format, ...) {
  char text[kMessageBufferSize];
  va_list arguments;
  va_start(arguments, format);
  // Longer texts are cut at the buffer's end.
  std::vsnprintf(text, kMessageBufferSize - 1, format, arguments);
  va_end(arguments);
  text[kMessageBufferSize - 1] = '\0';

  if (level == lastLevel && std::strcmp(text, lastMessage) == 0) {
    ++repeatCount;
    return;
  }
  if (repeatCount > 0) {
    std::snprintf(lastMessage, sizeof lastMessage, "Last message repeat %d times", repeatCount);
    repeatCount = 0;
    if (logCallback != nullptr) {
      logCallback(kLogProgress, lastMessage, static_cast<uint32_t>(std::strlen(lastMessage) + 1));
    }
  }
  if (logCallback != nullptr) {
    logCallback(level, text, static_cast<uint32_t>(std::strlen(text) + 1));
  } else {
    std::printf("%s \n", text);
    std::fflush(stdout);
  }
  std::memcpy(lastMessage, text, std::strlen(text) + 1);
  lastLevel = level;
}

bool standardOutputEnabled() { return standardOutput; }

}  // namespace orlevant

extern "C" {

void ISO_SetLogCallback(ISO_LOG_CALLBACK callback) { orlevant::logCallback = callback; }

void ISO_SetStandardOutput(int enabled) { orlevant::standardOutput = enabled != 0; }

}  // extern "C"
