// The integrity sequence and the anchors, field by field.
#include "udf/volume/integrity.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "support/descriptor_check.h"
#include "udf/volume/encoding.h"

namespace orlevant {
namespace {

using check::entityField;
using check::Field;
using check::fieldsMatch;
using check::tagIsValid;

constexpr uint32_t kPartitionLength = 9791;
// 2000-02-29 12:34:56, type 1, offset 0.
const std::vector<uint8_t> kRecordingTime = {0x00, 0x10, 0xD0, 0x07, 0x02, 0x1D, 0x0C, 0x22, 0x38, 0, 0, 0};

// The plan of a 10336-sector image as the layout leaves it.
std::unique_ptr<BuildContext> makePlannedContext(uint32_t directories, uint32_t files) {
  auto context = std::make_unique<BuildContext>();
  LayoutPlan& plan = context->plan;
  udf::makeTimestamp(plan.recordingTime, 951827696, 0);
  plan.mainVdsSector = 32;
  plan.integritySector = 64;
  plan.anchorSector = 256;
  plan.directoryCount = directories;
  plan.fileCount = files;
  plan.tailStartSector = 10016;
  plan.totalSectors = 10336;
  plan.reserveVdsSector = 10080;
  plan.partitionLength = kPartitionLength;
  return context;
}

struct IntegrityCase {
  const char* name;
  uint32_t directories;
  uint32_t files;
  uint64_t uniqueId;
};
void PrintTo(const IntegrityCase& c, std::ostream* os) { *os << c.name; }


class IntegrityTest : public ::testing::TestWithParam<IntegrityCase> {};

TEST_P(IntegrityTest, ClosedDescriptorAndTerminator) {
  const IntegrityCase& c = GetParam();
  auto context = makePlannedContext(c.directories, c.files);
  std::vector<uint8_t> output(kIntegritySequenceBytes, 0xEE);
  ASSERT_EQ(buildIntegritySequence(*context, output.data()), 1);
  std::span<const uint8_t> area(output);

  std::span<const uint8_t> integrity = area.subspan(0, kSectorSize);
  EXPECT_TRUE(tagIsValid(integrity, 9, 120, 64));
  EXPECT_TRUE(fieldsMatch(integrity, {
                                         {16, 12, 0, kRecordingTime},
                                         {28, 4, 1},
                                         {32, 8, 0},
                                         {40, 8, c.uniqueId},
                                         {72, 4, 1},
                                         {76, 4, 48},
                                         {80, 4, 0},
                                         {84, 4, kPartitionLength},
                                         entityField(88, "*Developer"),
                                         {120, 4, c.files},
                                         {124, 4, c.directories},
                                         {128, 2, 0x0250},
                                         {130, 2, 0x0250},
                                         {132, 2, 0x0250},
                                     }));

  std::span<const uint8_t> terminating = area.subspan(kSectorSize, kSectorSize);
  EXPECT_TRUE(tagIsValid(terminating, 8, 496, 65));
  EXPECT_TRUE(fieldsMatch(terminating, {}));

  for (std::size_t b = 2 * kSectorSize; b < area.size(); ++b) ASSERT_EQ(area[b], 0) << "byte " << b;
}

INSTANTIATE_TEST_SUITE_P(IntegritySequence, IntegrityTest,
                         ::testing::Values(IntegrityCase{"RootAlone", 1, 0, 18},
                                           IntegrityCase{"TwoDirectoriesThreeFiles", 2, 3, 22}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Anchor, ThreeCopiesDifferOnlyInLocation) {
  auto context = makePlannedContext(1, 0);
  const uint32_t sectors[] = {256, 10079, 10335};
  std::vector<std::vector<uint8_t>> anchors;
  for (uint32_t sector : sectors) {
    SCOPED_TRACE(sector);
    std::vector<uint8_t> output(kSectorSize, 0xEE);
    ASSERT_EQ(buildAnchor(*context, output.data(), sector), 1);
    EXPECT_TRUE(tagIsValid(output, 2, 496, sector));
    EXPECT_TRUE(fieldsMatch(output, {{16, 4, 32768}, {20, 4, 32}, {24, 4, 32768}, {28, 4, 10080}}));
    anchors.push_back(output);
  }
  for (std::size_t i = 1; i < anchors.size(); ++i) {
    for (std::size_t b = 0; b < kSectorSize; ++b) {
      bool checksumOrLocation = b == 4 || (b >= 12 && b < 16);
      if (!checksumOrLocation) {
        ASSERT_EQ(anchors[0][b], anchors[i][b]) << "anchor " << i << " byte " << b;
      }
    }
    EXPECT_NE(anchors[0][4], anchors[i][4]);
  }
}

}  // namespace
}  // namespace orlevant
