// SPDX-License-Identifier: LGPL-2.1-or-later
// The system clock in UTC.
#include "platform/clock.h"

#include <ctime>

namespace orlevant::platform {
namespace {

constexpr uint64_t kSecondsFrom1601To1970 = 11644473600ULL;

}  // namespace

uint64_t currentFileTime() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return (static_cast<uint64_t>(now.tv_sec) + kSecondsFrom1601To1970) * 10000000ULL +
         static_cast<uint64_t>(now.tv_nsec) / 100;
}

FILETIME toFileTime(uint64_t value) {
  return FILETIME{static_cast<uint32_t>(value), static_cast<uint32_t>(value >> 32)};
}

uint64_t fromFileTime(FILETIME time) { return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime; }

int64_t currentUnixSeconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec;
}

}  // namespace orlevant::platform
