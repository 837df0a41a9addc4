// SPDX-License-Identifier: LGPL-2.1-or-later
// Translation of hardware faults into exceptions while a guarded step runs:
// a fault on this thread becomes a CSEHException carrying a two-line text
// (exception code and name; fault address with module, segment and offset).
#pragma once

#include <cstdint>
#include <type_traits>

namespace orlevant {

// The library's exception base class, caught by pointer and released with
// Delete().
class CException {
 public:
  virtual ~CException() = default;
  // Copies the text into buffer (size bytes, always NUL-terminated when size
  // > 0); helpContext is left untouched. Gives 1 when there is a text.
  virtual int GetErrorMessage(char* buffer, unsigned size, unsigned* helpContext = nullptr);
  void Delete() { delete this; }
};

class CSEHException : public CException {
 public:
  ~CSEHException() override = default;
  int GetErrorMessage(char* buffer, unsigned size, unsigned* helpContext = nullptr) override;
  char message[1024] = {};  // NUL-terminated when shorter than 1024
};

// Runs step(state) with the synchronous fault signals (SIGSEGV, SIGBUS,
// SIGFPE, SIGILL, SIGTRAP) of this thread translated: a fault inside it
// throws a CSEHException* (typed as CException*) out of this call. The
// handlers are installed for the call only; the previous dispositions come
// back after it. Other exceptions pass through.
// A fault leaves the step by a jump, past every frame below this call: the
// step must hold no object whose destructor has to run, nor a lock.
void runWithFaultTranslation(void (*step)(void* state), void* state);

// The same for a callable body. Its type must need no destructor and be
// trivially copyable (a lambda that captures references and plain values),
// so that a jump out of it leaves nothing undone; what it calls must keep
// to the rule above.
template <typename Body>
requires std::is_trivially_destructible_v<Body> && std::is_trivially_copyable_v<Body>
void runWithFaultTranslation(Body body) {
  runWithFaultTranslation([](void* state) { (*static_cast<Body*>(state))(); }, &body);
}

// The fault's description made into a heap CSEHException and thrown as
// CException* (the Windows exception code, the faulting instruction address).
[[noreturn]] void translateStructuredException(uint32_t code, uintptr_t address);
// The name of a Windows exception code, "UNKNOWN_EXCEPTION" for others.
const char* exceptionName(uint32_t code);
// Finds the loaded module and segment that hold address. Gives 1 and fills
// modulePath (size bytes), section (1-based index of the PT_LOAD segment) and
// offset; 0 (section, offset 0, empty path) when no module holds it.
int locateFaultAddress(uintptr_t address, char* modulePath, unsigned size, uint32_t* section, uint32_t* offset);

}  // namespace orlevant
