// SPDX-License-Identifier: LGPL-2.1-or-later
// The boundary of the exported interface: what an exception that reaches it
// becomes, and the name of a failed allocation.
#include "diag/boundary.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "diag/fault.h"
#include "diag/log.h"
#include "orlevant/orlevant.h"

namespace orlevant {
namespace {

std::vector<std::pair<uint32_t, std::string>> logged;
void collect(uint32_t level, const char* text, uint32_t) { logged.emplace_back(level, text); }

class BoundaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logged.clear();
    // A message that repeats the one before is counted, not passed on.
    logMessage(kLogProgress, "boundary test %p", static_cast<void*>(this));
    ISO_SetLogCallback(collect);
  }
  void TearDown() override { ISO_SetLogCallback(nullptr); }

  static std::string lastError() {
    return !logged.empty() && logged.back().first == 8 ? logged.back().second : "(no level-8 message)";
  }
};

TEST_F(BoundaryTest, TheResultPassesThrough) {
  EXPECT_EQ(exportedCall("F", -1, [] { return 7; }), 7);
  EXPECT_TRUE(logged.empty());
}

TEST_F(BoundaryTest, AnAllocationFailureNamesTheInnermostScope) {
  int result = exportedCall("CIsoFile::Open", 5, []() -> int {
    AllocationScope outer("the outer thing");
    {
      AllocationScope inner("the record of a new stored file");
      throw std::bad_alloc();
    }
  });
  EXPECT_EQ(result, 5);
  EXPECT_EQ(lastError(),
            "out of memory: CIsoFile::Open could not allocate the record of a new stored file; free memory and try "
            "again");
}

TEST_F(BoundaryTest, AnAllocationFailureOutsideEveryScope) {
  exportedCall("F", [] { throw std::bad_alloc(); });
  EXPECT_EQ(lastError(), "out of memory: F could not allocate the memory it needed; free memory and try again");
}

// A scope left without an exception names nothing; nor does one whose
// exception was caught inside, once the boundary is entered again.
TEST_F(BoundaryTest, ScopesLeftNormallyOrCaughtInsideAreForgotten) {
  exportedCall("F", [] {
    try {
      AllocationScope scope("a thing caught inside");
      throw std::bad_alloc();
    } catch (const std::bad_alloc&) {
    }
  });
  EXPECT_TRUE(logged.empty());
  exportedCall("G", [] {
    { AllocationScope scope("a thing made"); }
    throw std::bad_alloc();
  });
  EXPECT_EQ(lastError(), "out of memory: G could not allocate the memory it needed; free memory and try again");
}

TEST_F(BoundaryTest, OtherExceptionsAreReportedWithTheirText) {
  EXPECT_EQ(exportedCall("F", 0, []() -> int { throw std::out_of_range("position 9 beyond 3"); }), 0);
  EXPECT_EQ(lastError(), "F failed: position 9 beyond 3");
  exportedCall("G", [] { throw 42; });
  EXPECT_EQ(lastError(), "G failed: an unknown exception");
  // The library's own exception object is released (the sanitizer build
  // finds a leak otherwise).
  exportedCall("H", [] { translateStructuredException(0xC0000005, 0); });
  EXPECT_EQ(lastError().rfind("H failed: Exception code: C0000005 ACCESS_VIOLATION", 0), 0u) << lastError();
}

// An inner boundary (one exported function calling another) reports its
// own failure; the outer one goes on.
TEST_F(BoundaryTest, BoundariesNest) {
  int result = exportedCall("Outer", -1, [] {
    int inner = exportedCall("Inner", 0, []() -> int {
      AllocationScope scope("the inner thing");
      throw std::bad_alloc();
    });
    return inner + 10;
  });
  EXPECT_EQ(result, 10);
  EXPECT_EQ(lastError(), "out of memory: Inner could not allocate the inner thing; free memory and try again");
}

// A host's callback that throws does not take the library down.
TEST_F(BoundaryTest, AThrowingLogCallbackIsContained) {
  ISO_SetLogCallback([](uint32_t, const char*, uint32_t) { throw std::runtime_error("host failure"); });
  EXPECT_EQ(exportedCall("F", 3,
                         [] {
                           logMessage(kLogError, "a message");
                           return 4;
                         }),
            4);
  CIsoFile iso;
  EXPECT_EQ(iso.BuildISOHeader(), 0);  // logs through the throwing callback
}

}  // namespace
}  // namespace orlevant
