// Test-only fault injection into the file layer's writes. The definitions are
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

inline bool writeFaultHooksAvailable() { return &failWritesAfter != nullptr && &clearWriteFault != nullptr; }

}  // namespace orlevant::platform::testing
