// SPDX-License-Identifier: LGPL-2.1-or-later
// The test hooks of the library objects built for the tests.
#include "platform/test_hooks.h"

#if !ORLEVANT_TEST_HOOKS
#error "test_hooks.cpp belongs to the library objects built for the tests (ORLEVANT_TEST_HOOKS)"
#endif

namespace orlevant {

TestHooks* testHooks() {
  static TestHooks hooks;
  return &hooks;
}

}  // namespace orlevant
