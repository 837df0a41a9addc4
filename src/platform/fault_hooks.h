// Test-only fault injection into the file layer's writes and copies. The definitions are
// compiled into the library only when ORLEVANT_TEST_HOOKS is defined; the
// declarations are weak, so a test program linked against a library without
// them sees null addresses (writeFaultHooksAvailable) instead of failing to link.
#pragma once

#include <cstdint>

namespace orlevant::platform::testing {

// From now on, writeAll and writeAllAt let `bytes` more bytes through (a
// write that reaches the budget is cut short there) and then fail with
// errno `error` until clearWriteFault.
[[gnu::weak]] void failWritesAfter(int64_t bytes, int error);
// Writes succeed again.
[[gnu::weak]] void clearWriteFault();

// From now on each in-kernel copy (copy_file_range) moves at most
// bytesPerCall bytes, so copy loops meet short copies; 0 lifts the limit.
[[gnu::weak]] void limitKernelCopies(int64_t bytesPerCall);
// true: every in-kernel copy fails with EOPNOTSUPP, as on a file system
// without it, so copies take the buffered path.
[[gnu::weak]] void refuseKernelCopies(bool refuse);
// Bytes moved by in-kernel copies since the last call (which resets it).
[[gnu::weak]] int64_t takeKernelCopiedBytes();

inline bool copyHooksAvailable() {
  return &limitKernelCopies != nullptr && &refuseKernelCopies != nullptr && &takeKernelCopiedBytes != nullptr;
}

inline bool writeFaultHooksAvailable() { return &failWritesAfter != nullptr && &clearWriteFault != nullptr; }

}  // namespace orlevant::platform::testing
