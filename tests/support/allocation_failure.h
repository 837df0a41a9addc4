// SPDX-License-Identifier: LGPL-2.1-or-later
// Allocation-failure injection for the tests: the test program replaces the
// global operator new and delete (allocation_failure.cpp), and while a
// FailingAllocations lives on a thread, the allocation it names fails there.
#pragma once

#include <cstdint>

namespace orlevant::testing {

// While it lives, the allocations of this thread are counted from 1, and
// the one numbered failAt fails (operator new throws std::bad_alloc, the
// nothrow forms give null); with persistent, every later one fails too.
// One at a time per thread.
class FailingAllocations {
 public:
  FailingAllocations(uint64_t failAt, bool persistent);
  ~FailingAllocations();
  FailingAllocations(const FailingAllocations&) = delete;
  FailingAllocations& operator=(const FailingAllocations&) = delete;
  // Allocations asked for so far, and whether any failed.
  uint64_t count() const;
  bool failed() const;
};

// While it lives, the allocations of this thread are neither counted nor
// failed: for the test's own work inside a call it watches (a log callback).
class AllocationsAllowed {
 public:
  AllocationsAllowed();
  ~AllocationsAllowed();
  AllocationsAllowed(const AllocationsAllowed&) = delete;
  AllocationsAllowed& operator=(const AllocationsAllowed&) = delete;

 private:
  bool wasSuspended_;
};

}  // namespace orlevant::testing
