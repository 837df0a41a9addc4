// SPDX-License-Identifier: LGPL-2.1-or-later
// Small helpers of the writer's tests to make and look at files: pattern
// bytes, a file's bytes and its size.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_folder.h"

namespace orlevant::testing {

// count bytes of a recognisable pattern; seed tells files apart.
inline std::vector<uint8_t> patternBytes(std::size_t count, uint8_t seed = 1) {
  std::vector<uint8_t> bytes(count);
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return bytes;
}

// Up to count bytes of the file from offset (fewer at its end).
inline std::vector<uint8_t> readBytes(const std::string& path, int64_t offset, std::size_t count) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(offset);
  std::vector<uint8_t> bytes(count);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(count));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

inline int64_t sizeOf(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? static_cast<int64_t>(status.st_size) : -1;
}

}  // namespace orlevant::testing
