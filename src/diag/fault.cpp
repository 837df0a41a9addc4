// SPDX-License-Identifier: LGPL-2.1-or-later
// Translation of the synchronous fault signals of a guarded step into a
// CSEHException: the handlers live only while a guard runs, the faulting
// thread jumps back into its guard, and the guard throws.
#include "diag/fault.h"

#include <dlfcn.h>
#include <link.h>
#include <limits.h>
#include <setjmp.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace orlevant {
namespace {

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP};
constexpr std::size_t kFaultSignalCount = sizeof kFaultSignals / sizeof kFaultSignals[0];
constexpr std::size_t kMessageCapacity = sizeof CSEHException::message;

// The Windows exception codes that the signals become.
constexpr uint32_t kAccessViolation = 0xC0000005;
constexpr uint32_t kInPageError = 0xC0000006;
constexpr uint32_t kDatatypeMisalignment = 0x80000002;
constexpr uint32_t kBreakpoint = 0x80000003;
constexpr uint32_t kSingleStep = 0x80000004;
constexpr uint32_t kIllegalInstruction = 0xC000001D;
constexpr uint32_t kPrivilegedInstruction = 0xC0000096;
constexpr uint32_t kFltDivideByZero = 0xC000008E;
constexpr uint32_t kFltInexactResult = 0xC000008F;
constexpr uint32_t kFltInvalidOperation = 0xC0000090;
constexpr uint32_t kFltOverflow = 0xC0000091;
constexpr uint32_t kFltUnderflow = 0xC0000093;
constexpr uint32_t kIntDivideByZero = 0xC0000094;
constexpr uint32_t kIntOverflow = 0xC0000095;

// One running guard of a thread. The handler writes the fault into it and
// jumps back into runWithFaultTranslation.
struct GuardFrame {
  sigjmp_buf jump;
  volatile uint32_t code = 0;
  volatile uintptr_t address = 0;
  GuardFrame* outer = nullptr;  // the guard this one runs inside, if any
};

// Initial-exec, so that the handler reads it without a call into the
// dynamic loader.
thread_local GuardFrame* currentGuard __attribute__((tls_model("initial-exec"))) = nullptr;

// The handlers are process-wide: installed by the first running guard of
// the process, restored by the last one.
std::mutex handlerMutex;
int activeGuards = 0;
struct sigaction previousActions[kFaultSignalCount];

int signalIndex(int signal) {
  for (std::size_t i = 0; i < kFaultSignalCount; ++i) {
    if (kFaultSignals[i] == signal) return static_cast<int>(i);
  }
  return -1;
}

uint32_t windowsCode(int signal, int code) {
  switch (signal) {
    case SIGSEGV:
      return kAccessViolation;
    case SIGBUS:
      return code == BUS_ADRALN ? kDatatypeMisalignment : kInPageError;
    case SIGFPE:
      switch (code) {
        case FPE_INTOVF:
          return kIntOverflow;
        case FPE_FLTDIV:
          return kFltDivideByZero;
        case FPE_FLTRES:
          return kFltInexactResult;
        case FPE_FLTINV:
          return kFltInvalidOperation;
        case FPE_FLTOVF:
          return kFltOverflow;
        case FPE_FLTUND:
          return kFltUnderflow;
        default:
          return kIntDivideByZero;
      }
    case SIGILL:
      return (code == ILL_PRVOPC || code == ILL_PRVREG) ? kPrivilegedInstruction : kIllegalInstruction;
    case SIGTRAP:
      return code == TRAP_TRACE ? kSingleStep : kBreakpoint;
    default:
      return 0;
  }
}

// The faulting instruction, as the exception address of a structured
// exception gives it (si_addr is the data address for SIGSEGV and SIGBUS).
uintptr_t programCounter(const void* context, const siginfo_t* info) {
  const auto* user = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  (void)info;
  return static_cast<uintptr_t>(user->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  (void)info;
  return static_cast<uintptr_t>(user->uc_mcontext.pc);
#else
  (void)user;
  return reinterpret_cast<uintptr_t>(info->si_addr);
#endif
}

// A signal that is not ours to translate goes where it would have gone
// without the guard.
void forwardToPrevious(int signal, siginfo_t* info, void* context) {
  int index = signalIndex(signal);
  struct sigaction previous = previousActions[index];
  if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
    previous.sa_sigaction(signal, info, context);
    return;
  }
  if (previous.sa_handler == SIG_IGN && info->si_code <= 0) return;  // sent, not raised by a fault
  if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
    previous.sa_handler(signal);
    return;
  }
  // The default action (a fault cannot be ignored): end the process as it
  // would have ended.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal, &fallback, nullptr);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, signal);
  pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
  raise(signal);
}

void faultHandler(int signal, siginfo_t* info, void* context) {
  GuardFrame* guard = currentGuard;
  // Only faults raised by this thread's own instructions are translated;
  // a signal sent by kill() or on an unguarded thread is passed on.
  if (guard == nullptr || info->si_code <= 0) {
    forwardToPrevious(signal, info, context);
    return;
  }
  guard->code = windowsCode(signal, info->si_code);
  guard->address = programCounter(context, info);
  siglongjmp(guard->jump, 1);
}

void installHandlers() {
  std::lock_guard<std::mutex> lock(handlerMutex);
  if (activeGuards++ > 0) return;
  struct sigaction action {};
  action.sa_sigaction = faultHandler;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < kFaultSignalCount; ++i) sigaction(kFaultSignals[i], &action, &previousActions[i]);
}

void restoreHandlers() {
  std::lock_guard<std::mutex> lock(handlerMutex);
  if (--activeGuards > 0) return;
  for (std::size_t i = 0; i < kFaultSignalCount; ++i) sigaction(kFaultSignals[i], &previousActions[i], nullptr);
}

// Installs the handlers and makes frame this thread's guard for its
// lifetime; release() ends both early.
class GuardScope {
 public:
  explicit GuardScope(GuardFrame& frame) : frame_(frame) {
    frame_.outer = currentGuard;
    installHandlers();
    currentGuard = &frame_;
  }
  ~GuardScope() { release(); }
  GuardScope(const GuardScope&) = delete;
  GuardScope& operator=(const GuardScope&) = delete;
  void release() {
    if (released_) return;
    released_ = true;
    currentGuard = frame_.outer;
    restoreHandlers();
  }

 private:
  GuardFrame& frame_;
  bool released_ = false;
};

struct ModuleSearch {
  uintptr_t address = 0;
  bool found = false;
  bool isMainProgram = false;
  const char* moduleName = "";
  uint32_t segment = 0;
  uintptr_t offset = 0;
};

// The loaded segments of each module in program-header order; the first one
// that holds the address (both bounds inclusive) names segment and offset.
int findSegment(dl_phdr_info* info, size_t, void* data) {
  auto* search = static_cast<ModuleSearch*>(data);
  uint32_t loadIndex = 0;
  bool belongs = false;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    if (header.p_type != PT_LOAD) continue;
    uintptr_t start = info->dlpi_addr + header.p_vaddr;
    ++loadIndex;
    uintptr_t extent = std::max(header.p_memsz, header.p_filesz);
    if (!belongs && search->address >= start && search->address - start <= extent) {
      belongs = true;
      search->segment = loadIndex;
      search->offset = search->address - start;
    }
  }
  if (!belongs) return 0;
  search->found = true;
  search->isMainProgram = info->dlpi_name == nullptr || info->dlpi_name[0] == '\0';
  if (!search->isMainProgram) search->moduleName = info->dlpi_name;
  return 1;
}

void copyPath(char* destination, unsigned size, const char* path) {
  if (size == 0) return;
  std::size_t length = std::min<std::size_t>(std::strlen(path), size - 1);
  std::memcpy(destination, path, length);
  destination[length] = '\0';
}

}  // namespace

int CException::GetErrorMessage(char* buffer, unsigned size, unsigned*) {
  if (buffer != nullptr && size > 0) buffer[0] = '\0';
  return 0;
}

int CSEHException::GetErrorMessage(char* buffer, unsigned size, unsigned*) {
  if (buffer == nullptr || size == 0) return 1;
  std::size_t length = strnlen(message, kMessageCapacity);
  length = std::min<std::size_t>(length, size - 1);
  std::memcpy(buffer, message, length);
  buffer[length] = '\0';
  return 1;
}

void runWithFaultTranslation(void (*step)(void* state), void* state) {
  GuardFrame frame;
  GuardScope scope(frame);
  if (sigsetjmp(frame.jump, 1) == 0) {
    step(state);
    return;
  }
  // Back from the handler: the dispositions are restored before the fault is
  // described, so a fault while describing it is not caught again.
  scope.release();
  translateStructuredException(frame.code, frame.address);
}

void translateStructuredException(uint32_t code, uintptr_t address) {
  char modulePath[PATH_MAX] = {};
  uint32_t section = 0;
  uint32_t offset = 0;
  locateFaultAddress(address, modulePath, sizeof modulePath, &section, &offset);

  std::string text(65536, '\0');
  int used = std::snprintf(text.data(), text.size(), "Exception code: %08X %s \n", code, exceptionName(code));
  used = std::max(used, 0);
  std::snprintf(text.data() + used, text.size() - used, "Fault address:  %08X %02X:%08X %s \n",
                static_cast<uint32_t>(address), section, offset, modulePath);
  text.resize(std::strlen(text.c_str()));

  auto* exception = new CSEHException;
  // Whole with its terminator when it fits; else its first 1024 characters.
  std::memcpy(exception->message, text.data(), std::min(text.size() + 1, kMessageCapacity));
  throw static_cast<CException*>(exception);
}

const char* exceptionName(uint32_t code) {
  struct Name {
    uint32_t code;
    const char* name;
  };
  static constexpr Name kNames[] = {
      {0x80000001, "GUARD_PAGE"},
      {0x80000002, "DATATYPE_MISALIGNMENT"},
      {0x80000003, "BREAKPOINT"},
      {0x80000004, "SINGLE_STEP"},
      {0xC0000005, "ACCESS_VIOLATION"},
      {0xC0000006, "IN_PAGE_ERROR"},
      {0xC0000008, "INVALID_HANDLE"},
      {0xC000001D, "ILLEGAL_INSTRUCTION"},
      {0xC0000025, "NONCONTINUABLE_EXCEPTION"},
      {0xC0000026, "INVALID_DISPOSITION"},
      {0xC000008C, "ARRAY_BOUNDS_EXCEEDED"},
      {0xC000008D, "FLT_DENORMAL_OPERAND"},
      {0xC000008E, "FLT_DIVIDE_BY_ZERO"},
      {0xC000008F, "FLT_INEXACT_RESULT"},
      {0xC0000090, "FLT_INVALID_OPERATION"},
      {0xC0000091, "FLT_OVERFLOW"},
      {0xC0000092, "FLT_STACK_CHECK"},
      {0xC0000093, "FLT_UNDERFLOW"},
      {0xC0000094, "INT_DIVIDE_BY_ZERO"},
      {0xC0000095, "INT_OVERFLOW"},
      {0xC0000096, "PRIV_INSTRUCTION"},
      {0xC00000FD, "STACK_OVERFLOW"},
  };
  for (const Name& entry : kNames) {
    if (entry.code == code) return entry.name;
  }
  return "UNKNOWN_EXCEPTION";
}

int locateFaultAddress(uintptr_t address, char* modulePath, unsigned size, uint32_t* section, uint32_t* offset) {
  *section = 0;
  *offset = 0;
  copyPath(modulePath, size, "");

  ModuleSearch search;
  search.address = address;
  if (dl_iterate_phdr(findSegment, &search) == 0 || !search.found) return 0;

  // The loader names the program itself by the path it was started as (or
  // not at all); its file is the clearer name. dladdr does not place an
  // address at the very end bound of a segment, so the loader's name is the
  // fallback.
  char executable[PATH_MAX] = {};
  Dl_info module{};
  const char* path = search.moduleName;
  if (dladdr(reinterpret_cast<void*>(address), &module) != 0 && module.dli_fname != nullptr) path = module.dli_fname;
  if (search.isMainProgram) {
    ssize_t length = readlink("/proc/self/exe", executable, sizeof executable - 1);
    if (length > 0) {
      executable[length] = '\0';
      path = executable;
    }
  }
  copyPath(modulePath, size, path);
  *section = search.segment;
  *offset = static_cast<uint32_t>(search.offset);
  return 1;
}

}  // namespace orlevant
