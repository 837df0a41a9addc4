// SPDX-License-Identifier: LGPL-2.1-or-later
// The one way tests reach inside the library: a record of fault switches and
// hook functions that a few named points of the library consult. Only the
// library objects built for the tests (the orlevant_testable target, compiled
// with ORLEVANT_TEST_HOOKS) hold the record; in the shipped libraries
// testHooks() is a constant null pointer and every hook point compiles away.
#pragma once

#include <cstdint>

namespace orlevant {

struct TestHooks {
  // platform/file.cpp. While writeFaultActive, system writes and in-kernel
  // copies let writeFaultBudget more bytes through (a write that reaches the
  // budget is cut short there) and then fail with errno writeFaultError.
  bool writeFaultActive = false;
  int64_t writeFaultBudget = 0;
  int writeFaultError = 0;
  // Each in-kernel copy (copy_file_range) moves at most this many bytes, so
  // copy loops meet short copies; 0 for no limit.
  int64_t kernelCopyLimit = 0;
  // Every in-kernel copy fails with EOPNOTSUPP, as on a file system without
  // it, so copies take the buffered path.
  bool kernelCopyRefused = false;
  // Bytes moved by in-kernel copies (the library only adds to it).
  int64_t kernelCopiedBytes = 0;

  // image/regions.cpp: called inside the tail build's fault guard, before its
  // first guarded step; a test makes it fault to exercise the guard.
  void (*insideTailGuard)() = nullptr;

  // tree/numbering.cpp: planning faults. Blocks added to what the plan counts
  // for the reserve behind the tree and for the tree's own structures
  // (negative: too few); every location that follows from them follows.
  int32_t reserveBlockError = 0;
  int32_t treeBlockError = 0;
};

#if ORLEVANT_TEST_HOOKS
// The hooks of this process; reset them to TestHooks{} after each test.
TestHooks* testHooks();
#else
constexpr TestHooks* testHooks() { return nullptr; }
#endif

}  // namespace orlevant
