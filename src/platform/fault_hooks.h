// Test-only fault injection into the file layer's writes. Compiled into the
// library only when ORLEVANT_TEST_HOOKS is defined.
#pragma once

#include <cstdint>

#ifdef ORLEVANT_TEST_HOOKS

namespace orlevant::platform::testing {

// From now on, writeAll and writeAllAt let `bytes` more bytes through (a
// write that reaches the budget is cut short there) and then fail with
// errno `error` until clearWriteFault.
void failWritesAfter(int64_t bytes, int error);
// Writes succeed again.
void clearWriteFault();

}  // namespace orlevant::platform::testing

#endif  // ORLEVANT_TEST_HOOKS
