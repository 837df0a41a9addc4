// Text helpers of the command-line tool: UTF-8 checks, names fit for messages,
// and the figures of its output (byte sizes, counts, durations).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orlevant::tool {

// True when the bytes are well-formed UTF-8: no overlong forms, no surrogate
// code points, nothing above U+10FFFF.
bool isValidUtf8(std::string_view text);

// The text as it can be shown in a message: bytes that are not well-formed
// UTF-8, and control characters, appear as \xNN.
std::string displayText(std::string_view text);

// 12219392 -> "12,219,392".
std::string formatCount(uint64_t value);

// Binary units with one decimal from KiB on: "512 B", "1.5 KiB", "23.4 GiB".
std::string formatBytes(uint64_t bytes);

// "0.4 s", "42 s", "3:07", "1:02:03".
std::string formatDuration(double seconds);

}  // namespace orlevant::tool
