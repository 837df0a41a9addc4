// SPDX-License-Identifier: LGPL-2.1-or-later
// The boundary of the exported interface: every exported function runs its
// body through exportedCall, so that no exception leaves the library. An
// exception that reaches it is reported at level 8 and the function gives
// its failure value; an allocation failure names what could not be
// allocated (the innermost AllocationScope around the failed allocation).
#pragma once

#include <exception>
#include <utility>

namespace orlevant {

// Names what the code in its lifetime allocates, for the message that an
// allocation failure inside it gives at the boundary. what is a text with
// static lifetime ("the directory tree of the stored names"). Scopes nest;
// the innermost one around the failed allocation is named.
class AllocationScope {
 public:
  explicit AllocationScope(const char* what) noexcept : what_(what), exceptionsAtStart_(std::uncaught_exceptions()) {}
  ~AllocationScope();
  AllocationScope(const AllocationScope&) = delete;
  AllocationScope& operator=(const AllocationScope&) = delete;

 private:
  const char* what_;
  int exceptionsAtStart_;
};

namespace boundary {

// Forgets what an earlier failure named; gives what was named before, for
// restore (boundaries nest when one exported function calls another).
const char* enter() noexcept;
void leave(const char* previous) noexcept;
// Reports the exception being handled, which reached the boundary of
// function, at level 8. Call only inside a catch handler.
void reportCurrentException(const char* function) noexcept;

}  // namespace boundary

// Runs body, the work of the exported function named function, and gives
// its result; when an exception leaves body, reports it and gives failure.
template <typename Result, typename Body>
Result exportedCall(const char* function, Result failure, Body&& body) noexcept {
  const char* previous = boundary::enter();
  try {
    Result result = std::forward<Body>(body)();
    boundary::leave(previous);
    return result;
  } catch (...) {
    boundary::reportCurrentException(function);
  }
  boundary::leave(previous);
  return failure;
}

// The same for an exported function that gives nothing.
template <typename Body>
void exportedCall(const char* function, Body&& body) noexcept {
  const char* previous = boundary::enter();
  try {
    std::forward<Body>(body)();
  } catch (...) {
    boundary::reportCurrentException(function);
  }
  boundary::leave(previous);
}

}  // namespace orlevant
