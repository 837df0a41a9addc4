// SPDX-License-Identifier: LGPL-2.1-or-later
// The process-wide log channel: messages to the host's callback, or to
// standard output without one, with immediate repetitions counted. Messages
// of every thread go through one lock, so the callback is called by one
// thread at a time.
#pragma once

#include <cstdint>

#include "orlevant/orlevant.h"

namespace orlevant {

inline constexpr uint32_t kLogProgress = 2;
inline constexpr uint32_t kLogError = 8;

// printf-style; the text is cut at 65,535 bytes. Never throws (an exception
// out of the host's callback is dropped) and needs no memory for a text of
// up to 1,023 bytes.
void logMessage(uint32_t level, const char* format, ...) noexcept __attribute__((format(printf, 2, 3)));

// The callback that receives the messages (null: standard output).
void setLogCallback(ISO_LOG_CALLBACK callback) noexcept;
// Whether the library's direct standard-output lines ("Get position", "file:")
// are printed.
void setStandardOutput(bool enabled) noexcept;
bool standardOutputEnabled() noexcept;

}  // namespace orlevant
