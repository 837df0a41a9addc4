// The process-wide log channel: messages to the host's callback, or to
// standard output without one, with immediate repetitions counted.
#pragma once

#include <cstdint>

namespace orlevant {

inline constexpr uint32_t kLogProgress = 2;
inline constexpr uint32_t kLogError = 8;

// printf-style; the text is cut at 65,535 bytes.
void logMessage(uint32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Whether the library's direct standard-output lines ("Get position", "file:")
// are printed (ISO_SetStandardOutput).
bool standardOutputEnabled();

}  // namespace orlevant
