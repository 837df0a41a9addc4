// SPDX-License-Identifier: LGPL-2.1-or-later
// The system clock in UTC, as FILETIME and as seconds since 1970.
#pragma once

#include <cstdint>

#include "orlevant/orlevant.h"

namespace orlevant::platform {

// 100-ns intervals since 1601-01-01 UTC.
uint64_t currentFileTime();
FILETIME toFileTime(uint64_t value);
uint64_t fromFileTime(FILETIME time);
// Seconds since 1970-01-01 UTC.
int64_t currentUnixSeconds();

}  // namespace orlevant::platform
