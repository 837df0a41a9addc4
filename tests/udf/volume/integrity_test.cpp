// SPDX-License-Identifier: LGPL-2.1-or-later
// The integrity sequence and the anchors, field by field.
#include "udf/volume/integrity.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "support/descriptor_check.h"
#include "udf/codec/encoding.h"

namespace orlevant {
namespace {

using check::entityField;
using check::Field;
using check::fieldsMatch;
using check::kPlannedPartitionLength;
using check::kPlannedRecordingTime;
using check::makePlannedContext;
using check::tagIsValid;

// Checks the integrity descriptor, its terminator and the anchors byte by byte against fixed
// offsets and values. The parameterized test plans a context from each case's directory and file
// counts, has the builder fill a buffer of 0xEE, and compares tags, fields and trailing zeros. The
// anchor test builds three copies from one context, checks each alone, then compares the later two
// with the first.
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
  // The 0xEE fill makes a byte the builder leaves unwritten show up where zero is expected.
  std::vector<uint8_t> output(kIntegritySequenceBytes, 0xEE);
  ASSERT_EQ(buildIntegritySequence(*context, output.data()), 1);
  std::span<const uint8_t> area(output);

  std::span<const uint8_t> integrity = area.subspan(0, kSectorSize);
  // The CRC length counts from behind the 16-byte tag: 16 + 120 = 136, the end of the 48 bytes
  // that start at 88.
  EXPECT_TRUE(tagIsValid(integrity, 9, 120, 64));
  EXPECT_TRUE(fieldsMatch(integrity, {
                                         {16, 12, 0, kPlannedRecordingTime},
                                         {28, 4, 1},
                                         {32, 8, 0},
                                         {40, 8, c.uniqueId},
                                         {72, 4, 1},
                                         {76, 4, 48},
                                         {80, 4, 0},
                                         {84, 4, kPlannedPartitionLength},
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

// The expected unique ID is 16 + directories + files + 1: 16 + 1 + 0 + 1 = 18 and 16 + 2 + 3 + 1 =
// 22.
INSTANTIATE_TEST_SUITE_P(IntegritySequence, IntegrityTest,
                         ::testing::Values(IntegrityCase{"RootAlone", 1, 0, 18},
                                           IntegrityCase{"TwoDirectoriesThreeFiles", 2, 3, 22}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Anchor, ThreeCopiesDifferOnlyInLocation) {
  auto context = makePlannedContext(1, 0);
  // With 10336 sectors in total, the tail anchors lie at 10336 - 257 = 10079 and 10336 - 1 =
  // 10335.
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
      // Byte 4 sums the other tag bytes modulo 256, so it follows the location in bytes 12 to 15.
      // The CRC in bytes 8 and 9 covers only the body and must stay equal.
      bool checksumOrLocation = b == 4 || (b >= 12 && b < 16);
      if (!checksumOrLocation) {
        ASSERT_EQ(anchors[0][b], anchors[i][b]) << "anchor " << i << " byte " << b;
      }
    }
    // The location bytes of 256 add 1 to the sum, those of 10079 (0x275F) add 0x86 and those of
    // 10335 (0x285F) add 0x87.
    EXPECT_NE(anchors[0][4], anchors[i][4]);
  }
}

}  // namespace
}  // namespace orlevant
