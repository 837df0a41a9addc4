// SPDX-License-Identifier: LGPL-2.1-or-later
// The library's test hooks (src/platform/test_hooks.h) as the tests drive
// them. Every hook is back at its default after each test.
#pragma once

#include <cstdint>

#include "platform/test_hooks.h"

namespace orlevant::testing {

// The hooks of the library objects the tests link.
inline TestHooks& hooks() { return *testHooks(); }

// From now on system writes and in-kernel copies let `bytes` more bytes
// through (a write that reaches the budget is cut short there) and then fail
// with errno `error` until clearWriteFault.
inline void failWritesAfter(int64_t bytes, int error) {
  hooks().writeFaultActive = true;
  hooks().writeFaultBudget = bytes;
  hooks().writeFaultError = error;
}
inline void clearWriteFault() { hooks().writeFaultActive = false; }

// Each in-kernel copy moves at most bytesPerCall bytes; 0 lifts the limit.
inline void limitKernelCopies(int64_t bytesPerCall) { hooks().kernelCopyLimit = bytesPerCall; }
// true: every in-kernel copy fails with EOPNOTSUPP.
inline void refuseKernelCopies(bool refuse) { hooks().kernelCopyRefused = refuse; }
// Bytes moved by in-kernel copies since the last call (which resets it).
inline int64_t takeKernelCopiedBytes() {
  int64_t bytes = hooks().kernelCopiedBytes;
  hooks().kernelCopiedBytes = 0;
  return bytes;
}

}  // namespace orlevant::testing
