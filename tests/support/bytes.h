// SPDX-License-Identifier: LGPL-2.1-or-later
// The tests' one reader of little-endian fields, independent of the
// writer's codec: a test that decoded with the code it checks would move
// with its faults.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace orlevant::test {

// Little-endian value of width 1, 2, 4 or 8 bytes at offset.
inline uint64_t readLe(std::span<const uint8_t> bytes, std::size_t offset, std::size_t width) {
  uint64_t value = 0;
  for (std::size_t i = width; i-- > 0;) value = (value << 8) | bytes[offset + i];
  return value;
}
inline uint16_t readLe16(std::span<const uint8_t> bytes, std::size_t offset) {
  return static_cast<uint16_t>(readLe(bytes, offset, 2));
}
inline uint32_t readLe32(std::span<const uint8_t> bytes, std::size_t offset) {
  return static_cast<uint32_t>(readLe(bytes, offset, 4));
}

}  // namespace orlevant::test
