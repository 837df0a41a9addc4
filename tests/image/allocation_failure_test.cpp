// SPDX-License-Identifier: LGPL-2.1-or-later
// Allocation failures at the exported interface: a host's session (create,
// store, edit, list, plan, read back, copy a record, build, destroy) is run
// once for every allocation that any of its calls makes, with that one
// allocation failing, and once more with every allocation of a call failing.
// No exception may leave the library: the call gives its failure value with
// a level-8 message naming what could not be allocated, nothing crashes or
// leaks (the sanitizer build checks), and the rest of the session goes on
// to an image that our reader finds sound.
#include "support/allocation_failure.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "orlevant/orlevant.h"
#include "reader/checker.h"
#include "support/library_hooks.h"
#include "support/temp_folder.h"

namespace orlevant {
namespace {

using test::TempFolder;
using testing::AllocationsAllowed;
using testing::FailingAllocations;

std::vector<std::string> errors;
void collectErrors(uint32_t level, const char* text, uint32_t) {
  AllocationsAllowed allowed;  // the test's own memory
  if (level == 8) errors.emplace_back(text);
}

// The state a session works on, all made before any call is watched.
struct Session {
  Session() {
    int fd = ::open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_EQ(::write(fd, data.data(), 5000), 5000);
    ::close(fd);
    sourceFd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  }
  ~Session() { ::close(sourceFd); }
  TempFolder dir;
  std::string image = dir.file("image.iso");
  std::string source = dir.file("source.bin");
  std::vector<uint8_t> data = std::vector<uint8_t>(5000, 0x5A);
  std::vector<uint8_t> back = std::vector<uint8_t>(100);
  std::optional<CIsoFile> iso;
  FILE_ITEM copy;
  int sourceFd = -1;
  int built = -1;
};

// One call of the session: whether what it gave is its failure value, and
// whether it has one (a call that gives nothing only reports).
struct Step {
  const char* name;
  std::function<bool(Session&)> failed;
  bool givesResult = true;
};

const std::vector<Step>& steps() {
  static const std::vector<Step> kSteps = {
      {"construct",
       [](Session& s) {
         s.iso.emplace();
         return false;
       },
       false},
      {"Create", [](Session& s) { return s.iso->Create(s.image.c_str(), 0, "R", "ALLOC") == 0; }},
      {"SetRecordingTime",
       [](Session& s) {
         s.iso->SetRecordingTime(1700000000);
         return false;
       },
       false},
      {"Open", [](Session& s) { return s.iso->Open("R\\BDMV\\index.bdmv", 0) == 0; }},
      {"Write", [](Session& s) { return s.iso->Write(s.data.data(), 3000) == 0; }},
      {"Close",
       [](Session& s) {
         s.iso->Close();
         return false;
       },
       false},
      {"AddBlankDirectory",
       [](Session& s) {
         s.iso->AddBlankDirectory("R\\CERTIFICATE");
         return false;
       },
       false},
      {"AddSharedFile",
       [](Session& s) {
         const ISO_PIECE piece{"R\\BDMV\\index.bdmv", 0, 3000};
         return s.iso->AddSharedFile("R\\BDMV\\BACKUP\\index.bdmv", &piece, 1) == 0;
       }},
      {"OpenSecond", [](Session& s) { return s.iso->Open("R\\a.txt", 0) == 0; }},
      // Through the buffered path, whose buffer is allocated: without it the
      // store fails and the image is not built.
      {"WriteFromFile",
       [](Session& s) {
         testing::hooks().kernelCopyRefused = true;
         const bool failed = s.iso->WriteFromFile(s.sourceFd, 5000) < 0;
         testing::hooks().kernelCopyRefused = false;
         return failed;
       }},
      {"CloseSecond",
       [](Session& s) {
         s.iso->Close();
         return false;
       },
       false},
      // Its data is never written: the build places the tail behind its sectors all the same.
      {"PlaceFile", [](Session& s) { return s.iso->PlaceFile("R\\BDMV\\placed.bin", 3000) < 0; }},
      {"MoveFileA", [](Session& s) { return s.iso->MoveFileA("R\\a.txt", "R\\BDMV\\b.txt") == 0; }},
      {"DeleteFileA",
       [](Session& s) {
         s.iso->DeleteFileA("R\\BDMV\\nothing-of-that-name.txt");
         return false;
       },
       false},
      {"GetFilePointer", [](Session& s) { return s.iso->GetFilePointer("r\\bdmv\\INDEX.BDMV") == nullptr; }},
      {"Listing",
       [](Session& s) {
         WIN32_FIND_DATAA record{};
         QK_HANDLE handle = QK_FindFirstFile("R\\BDMV\\*.*", &record, &s.iso->items);
         if (handle == QK_INVALID_HANDLE_VALUE) return true;
         QK_FindNextFile(handle, &record);
         QK_FindClose(handle);
         return false;
       }},
      {"ISO_CheckComponent",
       [](Session&) {
         char message[256];
         return ISO_CheckComponent("name.txt", 0, message, sizeof message) == 0;
       }},
      {"ISO_DiscNameKey",
       [](Session&) {
         char key[64];
         return ISO_DiscNameKey("README-OF-THE-DISC", 0, key, sizeof key) < 0;
       }},
      {"ISO_PlanImage",
       [](Session&) {
         const char* names[] = {"R\\A.TXT", "R\\D\\B.M", "R\\E\\."};
         const uint64_t sizes[] = {100, 5000, 0};
         ISO_PLAN plan{};
         return ISO_PlanImage("R", names, sizes, 3, &plan) == 0;
       }},
      {"ISO_PlanItems",
       [](Session&) {
         const ISO_PIECE pieces[] = {{"R\\A.TXT", 2048, 2048}, {"R\\A.TXT", 0, 100}};
         const ISO_PLAN_ITEM items[] = {{"R\\A.TXT", 5000, nullptr, 0}, {"R\\D\\S.M", 0, pieces, 2}};
         ISO_PLAN plan{};
         return ISO_PlanItems("R", items, 2, &plan) == 0;
       }},
      {"OpenShared", [](Session& s) { return s.iso->Open("R\\BDMV\\BACKUP\\index.bdmv", 1) == 0; }},
      {"ReadShared", [](Session& s) { return s.iso->Read(s.back.data(), 100) == 0; }},
      {"CloseShared",
       [](Session& s) {
         s.iso->Close();
         return false;
       },
       false},
      {"OpenForReading", [](Session& s) { return s.iso->Open("R\\BDMV\\index.bdmv", 1) == 0; }},
      {"Read", [](Session& s) { return s.iso->Read(s.back.data(), 100) == 0; }},
      {"CloseReading",
       [](Session& s) {
         s.iso->Close();
         return false;
       },
       false},
      {"CopyRecord",
       [](Session& s) {
         FILE_ITEM* item = s.iso->GetFilePointer("R\\BDMV\\index.bdmv");
         if (item == nullptr) return true;
         FILE_ITEM copied(*item);  // the record is copied by the library
         s.copy = copied;          // and assigned
         return s.copy.name.empty();
       }},
      {"CloseAll",
       [](Session& s) {
         s.built = s.iso->CloseAll();
         return s.built == 0;
       }},
      {"destroy",
       [](Session& s) {
         s.iso.reset();
         return false;
       },
       false},
  };
  return kSteps;
}

// The session up to its end, step `injected` under failing, the others
// without. Gives what the injected step left: whether its allocations
// failed, and the level-8 messages of its call.
struct Outcome {
  bool allocationFailed = false;
  bool gaveFailure = false;
  std::vector<std::string> messages;
  std::string image;
};

void expectSound(const std::string& image) {
  std::string error;
  std::unique_ptr<reader::FileImageSource> source = reader::FileImageSource::open(image, &error);
  ASSERT_TRUE(source) << error;
  reader::CheckReport report = reader::checkImage(*source, {});
  EXPECT_TRUE(report.opened);
  for (const reader::Finding& finding : report.findings) ADD_FAILURE() << finding.line();
}

void runSession(std::size_t injected, uint64_t failAt, bool persistent, Outcome& outcome) {
  // The log channel counts a message that repeats the one before instead of
  // passing it on: a different one first, so that each run's is seen.
  CIsoFile().BuildISOHeader();
  Session session;
  for (std::size_t i = 0; i < steps().size(); ++i) {
    if (i != injected) {
      steps()[i].failed(session);
      continue;
    }
    errors.clear();
    {
      FailingAllocations failing(failAt, persistent);
      outcome.gaveFailure = steps()[i].failed(session);
      outcome.allocationFailed = failing.failed();
    }
    outcome.messages = errors;
  }
  // The session ends in a sound image, or in none when the failure kept the
  // image from being made (Create) or was an I/O error the build reports.
  if (session.built > 0) expectSound(session.image);
}

class AllocationFailure : public ::testing::Test {
 protected:
  void SetUp() override {
    ISO_SetLogCallback(collectErrors);
    ISO_SetStandardOutput(0);
  }
  void TearDown() override {
    ISO_SetLogCallback(nullptr);
    ISO_SetStandardOutput(1);
  }

  // The failed call gave a level-8 message that names what it could not
  // allocate, and no exception came out of it.
  static void expectReported(const Step& step, const Outcome& outcome) {
    if (step.givesResult) {
      EXPECT_TRUE(outcome.gaveFailure) << step.name << " gave its success value";
    }
    bool named = false;
    for (const std::string& message : outcome.messages) {
      const bool outOfMemory = message.find("out of memory") != std::string::npos ||
                               message.find("Cannot allocate memory") != std::string::npos;
      named |= outOfMemory && message.find("the memory it needed") == std::string::npos;
    }
    EXPECT_TRUE(named) << step.name << ": no level-8 message names what could not be allocated:\n"
                       << ::testing::PrintToString(outcome.messages);
  }
};

TEST_F(AllocationFailure, EachAllocationOfEachCallFailsCleanly) {
  for (std::size_t step = 0; step < steps().size(); ++step) {
    SCOPED_TRACE(steps()[step].name);
    for (uint64_t failAt = 1;; ++failAt) {
      SCOPED_TRACE(failAt);
      Outcome outcome;
      runSession(step, failAt, false, outcome);
      if (!outcome.allocationFailed) break;  // the call made fewer allocations
      expectReported(steps()[step], outcome);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

TEST_F(AllocationFailure, EveryAllocationOfACallFailing) {
  for (std::size_t step = 0; step < steps().size(); ++step) {
    SCOPED_TRACE(steps()[step].name);
    Outcome outcome;
    runSession(step, 1, true, outcome);
    if (outcome.allocationFailed) expectReported(steps()[step], outcome);
  }
}

}  // namespace
}  // namespace orlevant
