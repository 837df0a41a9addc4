// SPDX-License-Identifier: LGPL-2.1-or-later
// Puts the library's test hooks back to their defaults after every test, so
// that no fault a test switched on reaches the next one.
#include "support/library_hooks.h"

#include <gtest/gtest.h>

namespace orlevant::testing {
namespace {

class ResetHooks : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo&) override { hooks() = TestHooks{}; }
};

const bool kRegistered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new ResetHooks);
  return true;
}();

}  // namespace
}  // namespace orlevant::testing
