// SPDX-License-Identifier: LGPL-2.1-or-later
// The boundary of the exported interface.
#include "diag/boundary.h"

#include <new>
#include <stdexcept>

#include "diag/fault.h"
#include "diag/log.h"

namespace orlevant {
namespace {

// What the innermost AllocationScope that an exception left was naming;
// null while nothing was named since the boundary was entered.
thread_local const char* failedAllocation = nullptr;

}  // namespace

AllocationScope::~AllocationScope() {
  // Left by an exception: the innermost scope unwinds first and is named.
  if (std::uncaught_exceptions() > exceptionsAtStart_ && failedAllocation == nullptr) failedAllocation = what_;
}

namespace boundary {

const char* enter() noexcept {
  const char* previous = failedAllocation;
  failedAllocation = nullptr;
  return previous;
}

void leave(const char* previous) noexcept { failedAllocation = previous; }

void reportCurrentException(const char* function) noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    const char* what = failedAllocation != nullptr ? failedAllocation : "the memory it needed";
    logMessage(kLogError, "out of memory: %s could not allocate %s; free memory and try again", function, what);
  } catch (const std::exception& exception) {
    logMessage(kLogError, "%s failed: %s", function, exception.what());
  } catch (CException* exception) {
    char text[1024] = {};
    exception->GetErrorMessage(text, sizeof text, nullptr);
    exception->Delete();
    logMessage(kLogError, "%s failed: %s", function, text);
  } catch (...) {
    logMessage(kLogError, "%s failed: an unknown exception", function);
  }
}

}  // namespace boundary
}  // namespace orlevant
