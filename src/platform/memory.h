// SPDX-License-Identifier: LGPL-2.1-or-later
// Large cleared buffers of the system's memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace orlevant::platform {

// A buffer of bytes, cleared; null when the memory could not be had. Its
// pages are made present in one call before they are cleared: far cheaper
// than a fault for each page of a large buffer.
std::unique_ptr<uint8_t[]> allocateCleared(std::size_t bytes);

}  // namespace orlevant::platform
