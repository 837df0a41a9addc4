// SPDX-License-Identifier: LGPL-2.1-or-later
// The global operator new and delete of the test program, with the failure
// injection of FailingAllocations. Without one alive they are malloc and
// free.
#include "support/allocation_failure.h"

#include <cstdlib>
#include <new>

namespace orlevant::testing {
namespace {

struct Injection {
  bool armed = false;
  bool suspended = false;
  bool persistent = false;
  bool failed = false;
  uint64_t failAt = 0;
  uint64_t count = 0;
};

// Per thread, so a failure armed in one test thread leaves allocations on other threads alone.
thread_local Injection injection;

// Whether this allocation fails.
bool failsNow() noexcept {
  Injection& state = injection;
  // Returns before counting, so suspended allocations take no number and don't shift which one
  // fails.
  if (!state.armed || state.suspended) return false;
  ++state.count;
  // With failAt 3, the third allocation fails, and persistent also fails the fourth onwards. With
  // failAt 0 and no persistent, nothing fails and the allocations are only counted, since count is
  // already 1 here.
  if (state.count == state.failAt || (state.persistent && state.count > state.failAt)) {
    state.failed = true;
    return true;
  }
  return false;
}

void* allocate(std::size_t size) {
  // An injected failure throws at once, without calling the new handler.
  if (failsNow()) throw std::bad_alloc();
  for (;;) {
    // malloc(0) may return null, which would look like exhaustion here, so at least one byte is
    // requested.
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    // The handler must free memory, throw or end the program; if it just returns, the loop retries
    // malloc.
    handler();
  }
}

void* allocateOrNull(std::size_t size) noexcept {
  if (failsNow()) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

FailingAllocations::FailingAllocations(uint64_t failAt, bool persistent) {
  // Replaces the whole state, so counting restarts and any suspension is cleared.
  injection = Injection{true, false, persistent, false, failAt, 0};
}
FailingAllocations::~FailingAllocations() { injection = Injection{}; }
uint64_t FailingAllocations::count() const { return injection.count; }
bool FailingAllocations::failed() const { return injection.failed; }

// Saving the previous flag lets these objects nest: an inner one's end leaves the outer suspension
// in force.
AllocationsAllowed::AllocationsAllowed() : wasSuspended_(injection.suspended) { injection.suspended = true; }
AllocationsAllowed::~AllocationsAllowed() { injection.suspended = wasSuspended_; }

}  // namespace orlevant::testing

void* operator new(std::size_t size) { return orlevant::testing::allocate(size); }
void* operator new[](std::size_t size) { return orlevant::testing::allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return orlevant::testing::allocateOrNull(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return orlevant::testing::allocateOrNull(size);
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
// Called when a constructor throws during a nothrow new expression.
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
