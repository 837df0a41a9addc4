// SPDX-License-Identifier: LGPL-2.1-or-later
// Planning faults, injected through the test hooks: a plan whose reserve or
// tree blocks are miscounted. The writers check, in every build type (this
// runs in the release build of the tests too), that each structure lands
// inside the block the plan gave it: the build is refused with a level-8
// message naming the structure, the image is left as it was, and a build
// with a sound plan then succeeds.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "orlevant/orlevant.h"
#include "support/files.h"
#include "support/image_probe.h"
#include "support/library_hooks.h"
#include "support/reader_harness.h"

namespace orlevant {
namespace {

using test::TempFolder;
using testing::LogCapture;
using testing::readBytes;
using testing::sizeOf;

struct FaultCase {
  const char* name;
  int32_t reserveBlockError;
  int32_t treeBlockError;
  std::vector<std::string> message;  // parts of the level-8 message
};
void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

// 3,699 empty files and one of data in the root: with the root, 3,701
// mapping records of 48 + 3,700 x 16 bytes, 29 blocks, which with the
// stream directory's three fill the reserve of 32 blocks to its last block.
constexpr int kFiles = 3699;

const FaultCase kCases[] = {
    // The mapping data's last block would lie behind the directory
    // structures: without the check, a write past the end of their buffer.
    {"ReserveOneBlockTooSmall", -1, 0, {"unique-ID mapping data", "does not end inside the 31 sectors of the reserve"}},
    // The last file entry would be written where the plan puts the system
    // stream directory.
    {"TreeOneBlockTooSmall", 0, -1, {"the entry of stored file", "DATA.BIN", "would be written at sector"}},
    // The system stream directory would stand one block behind the tree.
    {"TreeOneBlockTooLarge", 0, 1, {"the tree's structures end at sector", "system stream directory at sector"}},
};

class PlanningFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(PlanningFault, RefusesTheBuildAndLeavesTheImageAsItWas) {
  const FaultCase& c = GetParam();
  TempFolder dir;
  const std::string image = dir.file("image.iso");
  LogCapture log;
  CIsoFile iso;
  iso.SetRecordingTime(1700000000);
  ASSERT_EQ(iso.Create(image.c_str(), 0, "R", "FAULT"), 1);
  for (int i = 0; i < kFiles; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "R\\F%04d.M", i);
    ASSERT_EQ(iso.Open(name, 0), 1);
    iso.Close();
  }
  ASSERT_EQ(iso.Open("R\\DATA.BIN", 0), 1);
  const std::vector<uint8_t> data = testing::patternBytes(5000, 3);
  ASSERT_EQ(iso.Write(const_cast<uint8_t*>(data.data()), 5000), 5000);
  iso.Close();
  const int64_t storedSize = sizeOf(image);
  const std::vector<uint8_t> stored = readBytes(image, 0, static_cast<std::size_t>(storedSize));

  testing::hooks().reserveBlockError = c.reserveBlockError;
  testing::hooks().treeBlockError = c.treeBlockError;
  log.clear();
  EXPECT_EQ(iso.BuildISOHeader(), 0);
  std::vector<std::string> parts = c.message;
  parts.push_back("the layout plan is inconsistent");
  parts.push_back("left as it was");
  EXPECT_NE(log.errorWith(parts), nullptr) << log.errors();
  EXPECT_EQ(sizeOf(image), storedSize);
  EXPECT_TRUE(readBytes(image, 0, static_cast<std::size_t>(storedSize)) == stored);

  // With a sound plan the same image builds, and a reader reads it.
  testing::hooks() = TestHooks{};
  log.clear();
  // The root's entry, its identifiers (40 + 3,700 x 48 bytes: 87 blocks), the
  // 3,700 file entries and the reserve.
  EXPECT_EQ(iso.CloseAll(), (321 + 1 + 87 + 3700 + 32) * 2048) << log.errors();
  EXPECT_EQ(readBytes(image, 20480000, 5000), data);
  if (test::readerMissing(test::Reader::kSevenZip).empty()) {
    EXPECT_EQ(test::readerSevenZipTest(image), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Injected, PlanningFault, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orlevant
