// Test-only hooks of the region writers (compiled with ORLEVANT_TEST_HOOKS).
#pragma once

namespace orlevant::testing {

// Called inside the tail build's fault guard, before the copy of the
// directory structures; a test makes it fault to exercise the guard.
extern void (*tailGuardHook)();

}  // namespace orlevant::testing
