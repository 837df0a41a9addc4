// SPDX-License-Identifier: LGPL-2.1-or-later
// Large cleared buffers.
#include "platform/memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <new>

namespace orlevant::platform {
namespace {

#ifdef MADV_POPULATE_WRITE
constexpr int kPopulateWrite = MADV_POPULATE_WRITE;
#else
constexpr int kPopulateWrite = 23;  // Linux 5.14
#endif

}  // namespace

std::unique_ptr<uint8_t[]> allocateCleared(std::size_t bytes) {
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[bytes]);
  if (!buffer) return buffer;
  const std::uintptr_t pageSize = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const std::uintptr_t start = (reinterpret_cast<std::uintptr_t>(buffer.get()) + pageSize - 1) & ~(pageSize - 1);
  const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(buffer.get()) + bytes) & ~(pageSize - 1);
  // Kernels without MADV_POPULATE_WRITE refuse it; the pages then come one fault at a time.
  if (end > start) madvise(reinterpret_cast<void*>(start), end - start, kPopulateWrite);
  std::memset(buffer.get(), 0, bytes);
  return buffer;
}

}  // namespace orlevant::platform
