// SPDX-License-Identifier: LGPL-2.1-or-later
// Hardware faults inside a guarded step: real signals, their translation
// into a CSEHException, and the dispositions around the guard.
#include "diag/fault.h"

#include <gtest/gtest.h>
#include <link.h>
#include <setjmp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>

namespace orlevant {
namespace {

// The faulting code is kept out of the sanitizers' checks so that the
// hardware, not a sanitizer, reports the fault.
#define ORLEVANT_RAW_FAULT __attribute__((noinline, no_sanitize("address", "undefined")))

ORLEVANT_RAW_FAULT void writeThroughNull() {
  volatile int* volatile pointer = nullptr;
  *pointer = 1;
}

ORLEVANT_RAW_FAULT void divideByZero() {
  volatile int zero = 0;
  volatile int dividend = 1;
  volatile int quotient = dividend / zero;
  (void)quotient;
}

uintptr_t addressOf(void (*function)()) { return reinterpret_cast<uintptr_t>(function); }

// A loaded segment of the test program, found from its program headers.
struct Segment {
  uint32_t index;  // 1-based among the PT_LOAD headers
  uintptr_t start;
  uintptr_t extent;
  bool executable;
};

std::optional<Segment> programSegmentHolding(uintptr_t address) {
  struct Search {
    uintptr_t address;
    std::optional<Segment> found;
  } search{address, std::nullopt};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* s = static_cast<Search*>(data);
        if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0') return 0;  // not the program
        uint32_t index = 0;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& header = info->dlpi_phdr[i];
          if (header.p_type != PT_LOAD) continue;
          ++index;
          uintptr_t start = info->dlpi_addr + header.p_vaddr;
          uintptr_t extent = std::max(header.p_memsz, header.p_filesz);
          if (s->address >= start && s->address - start < extent) {
            s->found = Segment{index, start, extent, (header.p_flags & PF_X) != 0};
            return 1;
          }
        }
        return 1;
      },
      &search);
  return search.found;
}

std::string canonical(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

std::string testProgramPath() { return canonical("/proc/self/exe"); }

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP};

thread_local sigjmp_buf* previousHandlerJump = nullptr;
std::atomic<int> previousHandlerCalls{0};

// The host's own handler, installed before each test: recognisable after the
// guard, and able to recover a fault that is routed to it.
void hostHandler(int, siginfo_t*, void*) {
  ++previousHandlerCalls;
  if (previousHandlerJump != nullptr) siglongjmp(*previousHandlerJump, 1);
}

class FaultTranslationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previousHandlerCalls = 0;
    struct sigaction host {};
    host.sa_sigaction = hostHandler;
    host.sa_flags = SA_SIGINFO;
    sigemptyset(&host.sa_mask);
    for (std::size_t i = 0; i < std::size(kFaultSignals); ++i) sigaction(kFaultSignals[i], &host, &saved_[i]);
  }
  void TearDown() override {
    for (std::size_t i = 0; i < std::size(kFaultSignals); ++i) sigaction(kFaultSignals[i], &saved_[i], nullptr);
  }

  static bool hostHandlerInstalled(int signal) {
    struct sigaction now {};
    sigaction(signal, nullptr, &now);
    return (now.sa_flags & SA_SIGINFO) != 0 && now.sa_sigaction == hostHandler;
  }

  // Runs body under the guard; the text of the exception that comes out, or
  // nullopt when none does.
  template <typename Body>
  static std::optional<std::string> textOfFault(Body body) {
    try {
      runWithFaultTranslation(body);
    } catch (CException* exception) {
      char text[1024];
      EXPECT_EQ(exception->GetErrorMessage(text, sizeof text), 1);
      exception->Delete();
      return std::string(text);
    }
    return std::nullopt;
  }

 private:
  struct sigaction saved_[std::size(kFaultSignals)] {};
};

TEST_F(FaultTranslationTest, AccessViolationBecomesException) {
  std::optional<std::string> text = textOfFault(writeThroughNull);
  ASSERT_TRUE(text.has_value());
  std::smatch match;
  const std::regex format(
      "Exception code: C0000005 ACCESS_VIOLATION \n"
      "Fault address:  ([0-9A-F]{8}) ([0-9A-F]{2}):([0-9A-F]{8}) (.*) \n");
  ASSERT_TRUE(std::regex_match(*text, match, format)) << *text;

  uint32_t address = static_cast<uint32_t>(std::stoul(match[1], nullptr, 16));
  uint32_t section = static_cast<uint32_t>(std::stoul(match[2], nullptr, 16));
  uint32_t offset = static_cast<uint32_t>(std::stoul(match[3], nullptr, 16));
  std::optional<Segment> code = programSegmentHolding(addressOf(writeThroughNull));
  ASSERT_TRUE(code.has_value());
  ASSERT_TRUE(code->executable);
  // The faulting instruction lies a few bytes into the faulting function.
  EXPECT_LT(address - static_cast<uint32_t>(addressOf(writeThroughNull)), 256u);
  EXPECT_EQ(section, code->index);
  EXPECT_EQ(offset, address - static_cast<uint32_t>(code->start));
  EXPECT_EQ(canonical(match[4]), testProgramPath());
}

TEST_F(FaultTranslationTest, DispositionsComeBackAfterAFault) {
  bool replacedInside = false;
  std::optional<std::string> text = textOfFault([&] {
    replacedInside = !hostHandlerInstalled(SIGSEGV);
    writeThroughNull();
  });
  ASSERT_TRUE(text.has_value());
  EXPECT_TRUE(replacedInside);
  for (int signal : kFaultSignals) EXPECT_TRUE(hostHandlerInstalled(signal)) << "signal " << signal;
  EXPECT_EQ(previousHandlerCalls, 0);
}

TEST_F(FaultTranslationTest, DispositionsComeBackAfterAnOrdinaryException) {
  EXPECT_THROW(runWithFaultTranslation([] { throw std::runtime_error("refused"); }), std::runtime_error);
  for (int signal : kFaultSignals) EXPECT_TRUE(hostHandlerInstalled(signal)) << "signal " << signal;
}

TEST_F(FaultTranslationTest, QuietBodyThrowsNothing) {
  int runs = 0;
  EXPECT_FALSE(textOfFault([&] { ++runs; }).has_value());
  EXPECT_EQ(runs, 1);
  for (int signal : kFaultSignals) EXPECT_TRUE(hostHandlerInstalled(signal)) << "signal " << signal;
}

TEST_F(FaultTranslationTest, FaultOnAnotherThreadGoesToThePreviousHandler) {
  bool recoveredByHost = false;
  std::optional<std::string> text = textOfFault([&] {
    std::thread other([&] {
      sigjmp_buf jump;
      previousHandlerJump = &jump;
      if (sigsetjmp(jump, 1) == 0) {
        writeThroughNull();
      } else {
        recoveredByHost = true;
      }
      previousHandlerJump = nullptr;
    });
    other.join();
  });
  EXPECT_FALSE(text.has_value());
  EXPECT_TRUE(recoveredByHost);
  EXPECT_EQ(previousHandlerCalls, 1);
}

TEST_F(FaultTranslationTest, IntegerDivideByZero) {
#if defined(__x86_64__)
  std::optional<std::string> text = textOfFault(divideByZero);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->rfind("Exception code: C0000094 INT_DIVIDE_BY_ZERO \nFault address:  ", 0), 0u) << *text;
#else
  GTEST_SKIP() << "integer division by zero does not trap on this processor";
#endif
}

TEST(TranslateStructuredException, AddressOutsideEveryModule) {
  try {
    translateStructuredException(0x12345678, 0x123456789ABCDEF0);
  } catch (CException* exception) {
    char text[1024];
    exception->GetErrorMessage(text, sizeof text);
    exception->Delete();
    EXPECT_STREQ(text, "Exception code: 12345678 UNKNOWN_EXCEPTION \nFault address:  9ABCDEF0 00:00000000  \n");
    return;
  }
  FAIL() << "nothing was thrown";
}

TEST(LocateFaultAddress, FunctionOfTheTestProgram) {
  std::optional<Segment> code = programSegmentHolding(addressOf(writeThroughNull));
  ASSERT_TRUE(code.has_value());
  struct Case {
    uintptr_t address;
    uint32_t offset;
  };
  uintptr_t function = addressOf(writeThroughNull);
  // The segment's last byte and the bound just behind it both count.
  for (Case c : {Case{function, static_cast<uint32_t>(function - code->start)},
                 Case{code->start, 0}, Case{code->start + code->extent, static_cast<uint32_t>(code->extent)}}) {
    SCOPED_TRACE(c.offset);
    char path[PATH_MAX] = {};
    uint32_t section = 0;
    uint32_t offset = 0;
    ASSERT_EQ(locateFaultAddress(c.address, path, sizeof path, &section, &offset), 1);
    EXPECT_EQ(section, code->index);
    EXPECT_EQ(offset, c.offset);
    EXPECT_EQ(canonical(path), testProgramPath());
  }
}

TEST(LocateFaultAddress, AddressOutsideEveryModule) {
  void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  for (uintptr_t address : {uintptr_t{16}, reinterpret_cast<uintptr_t>(page), uintptr_t{0x123456789ABCDEF0}}) {
    SCOPED_TRACE(address);
    char path[64];
    std::memset(path, 'x', sizeof path);
    uint32_t section = 7;
    uint32_t offset = 7;
    EXPECT_EQ(locateFaultAddress(address, path, sizeof path, &section, &offset), 0);
    EXPECT_EQ(section, 0u);
    EXPECT_EQ(offset, 0u);
    EXPECT_STREQ(path, "");
  }
  munmap(page, 4096);
}

TEST(LocateFaultAddress, PathCutToTheBuffer) {
  char path[8];
  std::memset(path, 'x', sizeof path);
  uint32_t section = 0;
  uint32_t offset = 0;
  ASSERT_EQ(locateFaultAddress(addressOf(writeThroughNull), path, sizeof path, &section, &offset), 1);
  EXPECT_EQ(std::strlen(path), 7u);
  EXPECT_EQ(std::string(path), testProgramPath().substr(0, 7));
}

TEST(ExceptionName, EveryNamedCode) {
  struct Case {
    uint32_t code;
    const char* name;
  };
  const Case cases[] = {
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
      {0x00000000, "UNKNOWN_EXCEPTION"},
      {0xC0000007, "UNKNOWN_EXCEPTION"},
      {0xE06D7363, "UNKNOWN_EXCEPTION"},
  };
  for (const Case& c : cases) EXPECT_STREQ(exceptionName(c.code), c.name) << std::hex << c.code;
}

TEST(GetErrorMessage, CopyBounds) {
  auto exception = std::make_unique<CSEHException>();
  std::memset(exception->message, 'm', sizeof exception->message);  // 1024 characters, no terminator
  struct Case {
    unsigned size;
    std::size_t copied;
  };
  for (Case c : {Case{1024, 1023}, Case{1025, 1024}, Case{4096, 1024}, Case{2, 1}, Case{1, 0}}) {
    SCOPED_TRACE(c.size);
    std::string buffer(4096, 'x');
    unsigned helpContext = 77;
    EXPECT_EQ(exception->GetErrorMessage(buffer.data(), c.size, &helpContext), 1);
    EXPECT_EQ(std::strlen(buffer.c_str()), c.copied);
    EXPECT_EQ(buffer.find_first_not_of('m'), c.copied);
    EXPECT_EQ(buffer[c.copied + 1], 'x');  // nothing behind the terminator
    EXPECT_EQ(helpContext, 77u);
  }
}

TEST(GetErrorMessage, SizeZeroWritesNothing) {
  CSEHException exception;
  std::strcpy(exception.message, "text");
  char buffer[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(exception.GetErrorMessage(buffer, 0), 1);
  EXPECT_EQ(std::string(buffer, 4), "xxxx");
}

TEST(GetErrorMessage, ShortMessageWhole) {
  CSEHException exception;
  std::strcpy(exception.message, "two\nlines\n");
  char buffer[64];
  EXPECT_EQ(exception.GetErrorMessage(buffer, sizeof buffer), 1);
  EXPECT_STREQ(buffer, "two\nlines\n");
}

TEST(GetErrorMessage, BaseClassHasNoText) {
  CException exception;
  char buffer[8] = "xxxxxxx";
  EXPECT_EQ(exception.GetErrorMessage(buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "");
}

}  // namespace
}  // namespace orlevant
