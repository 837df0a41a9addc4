// SPDX-License-Identifier: LGPL-2.1-or-later
// The recognition sequence and the volume descriptor sequence, field by field.
#include "udf/volume/volume_descriptors.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/bytes.h"
#include "support/descriptor_check.h"
#include "udf/codec/encoding.h"

namespace orlevant {
namespace {

using check::charspecField;
using check::entityField;
using check::Field;
using check::fieldsMatch;
using check::kPlannedPartitionLength;
using check::kPlannedRecordingTime;
using check::makePlannedContext;
using check::tagIsValid;
using check::textField;
using test::readLe16;

// Checks the recognition sequence and the six volume descriptors against tables of offsets, widths
// and expected bytes. The tests take a planned context, build the whole sequence into a buffer for
// a given start sector, and look at single sectors through a shared view helper. Further tests
// change one input at a time, such as the start sector, the volume set identifier or the label,
// and check which bytes follow it. Expected text is spelled out as CS0 bytes by small helpers,
// independently of the encoder under test.
const std::vector<uint8_t> kUdfRevision = {0x50, 0x02};

// A d-string field of width bytes: cs0, zeros, its length in the last byte.
Field dstringField(std::size_t offset, std::size_t width, const std::vector<uint8_t>& cs0) {
  // The text must leave the last byte free: cs0 may hold at most width - 1 bytes, or the length
  // would overwrite its end.
  std::vector<uint8_t> bytes(width, 0);
  std::copy(cs0.begin(), cs0.end(), bytes.begin());
  // The length includes the compression ID, so DISC gives 5, not 4.
  bytes[width - 1] = static_cast<uint8_t>(cs0.size());
  return Field{offset, width, 0, bytes};
}

const std::vector<uint8_t> kDiscCs0 = {0x08, 'D', 'I', 'S', 'C'};


// The span borrows the vector's memory, so the vector must outlive it and keep its size. The index
// must name a sector that lies wholly inside the area, as subspan does not check it.
std::span<const uint8_t> sectorOf(const std::vector<uint8_t>& area, uint32_t index) {
  return std::span<const uint8_t>(area).subspan(index * kSectorSize, kSectorSize);
}

TEST(RecognitionSequence, ThreeStructureDescriptors) {
  // Filled with 0xEE so that the zero checks below prove the builder wrote those bytes.
  std::vector<uint8_t> output(kRecognitionSequenceBytes, 0xEE);
  ASSERT_EQ(buildRecognitionSequence(output.data()), 1);
  const char* identifiers[] = {"BEA01", "NSR03", "TEA01"};
  for (uint32_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(identifiers[i]);
    std::span<const uint8_t> sector = sectorOf(output, i);
    EXPECT_EQ(sector[0], 0);
    // The identifier is five characters in bytes 1 to 5 without a terminator, so the string is
    // made from a range.
    EXPECT_EQ(std::string(sector.begin() + 1, sector.begin() + 6), identifiers[i]);
    EXPECT_EQ(sector[6], 1);
    for (std::size_t b = 7; b < kSectorSize; ++b) ASSERT_EQ(sector[b], 0) << "byte " << b;
  }
}

// One expected descriptor. The index gives both the sector to read and, added to the start sector,
// the location its tag must carry. The CRC length is counted from byte 16, so 496 reaches byte
// 512, while fields lists what must be nonzero or is worth naming.
struct DescriptorCase {
  const char* name;
  uint32_t index;  // sector inside the sequence
  uint16_t tagIdentifier;
  uint16_t crcLength;
  std::vector<Field> fields;
};
void PrintTo(const DescriptorCase& c, std::ostream* os) { *os << c.name; }


// Three CRC lengths follow from where the content ends. The logical volume's maps start at 440 and
// take 6 + 64 = 70 bytes, so 510 - 16 = 494; the unallocated space descriptor ends at 24, so 24 -
// 16 = 8; the others cover 512 - 16 = 496. A change to the map table must change the values at 264
// and 268 and this CRC length together. The empty list for the terminator means that nothing but
// its tag may be nonzero.
std::vector<DescriptorCase> descriptorCases() {
  return {
      {"PrimaryVolume",
       0,
       1,
       496,
       {
           {16, 4, 0},
           {20, 4, 0},
           dstringField(24, 32, kDiscCs0),
           {56, 2, 1},
           {58, 2, 1},
           {60, 2, 2},
           {62, 2, 2},
           {64, 4, 1},
           {68, 4, 1},
           dstringField(72, 128, {0x08, 0x30, 0x32, 0x35, 0x30, 0x66, 0x33, 0x37, 0x33, 0x20, 0x20,
                                  0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x42, 0x44, 0x52, 0x4F, 0x4D}),
           charspecField(200),
           charspecField(264),
           {376, 12, 0, kPlannedRecordingTime},
           entityField(388, "*Developer"),
           {484, 4, 0},
           {488, 2, 0},
       }},
      {"ImplementationUseVolume",
       1,
       4,
       496,
       {
           {16, 4, 2},
           entityField(20, "*UDF LV Info", kUdfRevision),
           charspecField(52),
           dstringField(116, 128, kDiscCs0),
           entityField(352, "*Developer"),
       }},
      {"Partition",
       2,
       5,
       496,
       {
           {16, 4, 3},
           {20, 2, 1},
           {22, 2, 0},
           entityField(24, "+NSR03"),
           {184, 4, 1},
           {188, 4, 288},
           {192, 4, kPlannedPartitionLength},
           entityField(196, "*Developer"),
       }},
      {"LogicalVolume",
       3,
       6,
       494,
       {
           {16, 4, 4},
           charspecField(20),
           dstringField(84, 128, kDiscCs0),
           {212, 4, 2048},
           entityField(216, "*OSTA UDF Compliant", kUdfRevision),
           {248, 4, 2048},
           {252, 4, 0},
           {256, 2, 1},
           {264, 4, 70},
           {268, 4, 2},
           entityField(272, "*Developer"),
           {432, 4, 2048},
           {436, 4, 64},
           {440, 1, 1},
           {441, 1, 6},
           {442, 2, 1},
           {444, 2, 0},
           {446, 1, 2},
           {447, 1, 64},
           entityField(450, "*UDF Metadata Partition", kUdfRevision),
           {482, 2, 1},
           {484, 2, 0},
           {486, 4, 0},
           {490, 4, 9728},  // tail at 10016, minus the partition start 288
           {494, 4, 0xFFFFFFFF},
           {498, 4, 32},
           {502, 2, 32},
           {504, 1, 1},
       }},
      {"UnallocatedSpace", 4, 7, 8, {{16, 4, 5}, {20, 4, 0}}},
      {"Terminating", 5, 8, 496, {}},
  };
}

class DescriptorTest : public ::testing::TestWithParam<DescriptorCase> {};

// Each case rebuilds the full sequence but inspects only its own sector, so a failure names one
// descriptor. The bytes behind the sixth sector are checked by the reserve copy test instead.
TEST_P(DescriptorTest, FieldsOfTheMainSequence) {
  const DescriptorCase& c = GetParam();
  auto context = makePlannedContext();
  std::vector<uint8_t> output(kVolumeDescriptorSequenceBytes, 0xEE);
  ASSERT_EQ(buildVolumeDescriptorSequence(*context, output.data(), 32), 1);
  std::span<const uint8_t> sector = sectorOf(output, c.index);
  EXPECT_TRUE(tagIsValid(sector, c.tagIdentifier, c.crcLength, 32 + c.index));
  // The whole sector: every byte outside the listed fields is zero.
  EXPECT_TRUE(fieldsMatch(sector, c.fields));
}

// The name becomes part of the test name, so it must be unique within the list and use only
// letters and digits.
INSTANTIATE_TEST_SUITE_P(VolumeDescriptorSequence, DescriptorTest, ::testing::ValuesIn(descriptorCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The start sector may reach the tags but not the bodies: sector i is tagged 32 + i in one copy
// and 10080 + i in the other.
TEST(VolumeDescriptorSequence, ReserveCopyDiffersOnlyInTags) {
  auto context = makePlannedContext();
  std::vector<uint8_t> main(kVolumeDescriptorSequenceBytes);
  std::vector<uint8_t> reserve(kVolumeDescriptorSequenceBytes);
  buildVolumeDescriptorSequence(*context, main.data(), 32);
  buildVolumeDescriptorSequence(*context, reserve.data(), 10080);
  const uint16_t identifiers[] = {1, 4, 5, 6, 7, 8};
  const uint16_t crcLengths[] = {496, 496, 496, 494, 8, 496};
  for (uint32_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(tagIsValid(sectorOf(main, i), identifiers[i], crcLengths[i], 32 + i));
    EXPECT_TRUE(tagIsValid(sectorOf(reserve, i), identifiers[i], crcLengths[i], 10080 + i));
    // Same CRC: the bodies are equal.
    EXPECT_EQ(readLe16(sectorOf(main, i), 8), readLe16(sectorOf(reserve, i), 8));
    // Starts behind the tag, whose location and checksum depend on the sector. The loop goes
    // further than the CRC comparison, which for the unallocated space descriptor covers just
    // bytes 16 to 23.
    for (std::size_t b = 16; b < kSectorSize; ++b) {
      ASSERT_EQ(sectorOf(main, i)[b], sectorOf(reserve, i)[b]) << "byte " << b;
    }
  }
  for (std::size_t b = 6 * kSectorSize; b < main.size(); ++b) {
    ASSERT_EQ(main[b], 0) << "byte " << b;
    ASSERT_EQ(reserve[b], 0) << "byte " << b;
  }
}

// The host's Volume Set Identifier fills bytes 72-198 of the Primary Volume
// Descriptor, its CS0 length in byte 199; only that descriptor carries it.
TEST(VolumeDescriptorSequence, TheHostsVolumeSetIdentifier) {
  struct Case {
    const char* what;
    std::u16string identifier;
    std::vector<uint8_t> cs0;
  };
  // The compression ID and 126 characters make 127 bytes, which fill the 128-byte field right up
  // to its length byte.
  std::vector<uint8_t> longest(1, 0x08);
  longest.insert(longest.end(), 126, 'x');
  const Case cases[] = {
      {"hexadecimal digits and a tail",
       u"0123456789abcdefBDROM",
       {0x08, '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f', 'B', 'D', 'R', 'O', 'M'}},
      {"above Latin-1", u"\u0141x", {0x10, 0x01, 0x41, 0x00, 'x'}},
      {"126 characters", std::u16string(126, u'x'), longest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto context = makePlannedContext();
    // The reference is built before the plan is started anew, since the same context is then
    // reused with the host's identifier.
    std::vector<uint8_t> plain(kVolumeDescriptorSequenceBytes);
    ASSERT_EQ(buildVolumeDescriptorSequence(*context, plain.data(), 32), 1);
    // Apart from the identifier, these inputs must lead to the same plan that makePlannedContext
    // gives; any other difference would fail the byte comparison at the end.
    LayoutInputs inputs;
    inputs.dataEndSector = 10003;
    inputs.recordingTime = 951827696;
    inputs.volumeLabel = u"DISC";
    inputs.volumeSetIdentifier = c.identifier;
    startLayoutPlan(context->plan, inputs);
    // The counts fit a tree of the root alone: one directory, no files and 17 as the next unique
    // ID, since the root takes 16.
    finishLayoutPlan(context->plan, TreeCounts{1, 0, 17, 2});
    std::vector<uint8_t> output(kVolumeDescriptorSequenceBytes);
    ASSERT_EQ(buildVolumeDescriptorSequence(*context, output.data(), 32), 1);
    std::span<const uint8_t> primary = sectorOf(output, 0);
    std::vector<uint8_t> expected(128, 0);
    std::copy(c.cs0.begin(), c.cs0.end(), expected.begin());
    // The length counts encoded bytes, not characters: 21 digits and letters give 22, while two
    // characters above Latin-1 encoding give 1 + 2 x 2 = 5.
    expected[127] = static_cast<uint8_t>(c.cs0.size());
    EXPECT_EQ(std::vector<uint8_t>(primary.begin() + 72, primary.begin() + 200), expected);
    EXPECT_TRUE(tagIsValid(primary, 1, 496, 32));
    // Everything else is what the default gives.
    for (std::size_t i = 0; i < output.size(); ++i) {
      // The index runs over the whole sequence, so just the first sector's tag and identifier are
      // skipped. The other tags are compared too, as both builds start at sector 32.
      if (i >= 72 && i < 200) continue;
      if (i < 16) continue;  // the primary descriptor's tag: its CRC covers the identifier
      ASSERT_EQ(output[i], plain[i]) << "byte " << i;
    }
  }
}

// A label and the bytes it must become, already cut to the 31 that fit before the length byte of a
// 32-byte field.
struct LabelCase {
  const char* name;
  std::u16string label;
  std::vector<uint8_t> cs0;  // the expected CS0 bytes, compression ID first
};
void PrintTo(const LabelCase& c, std::ostream* os) { *os << c.name; }


// The vector is filled with the ID and the text then overwrites everything from byte 1, which
// leaves the ID in front.
std::vector<uint8_t> latin(uint8_t id, const std::string& text) {
  std::vector<uint8_t> bytes(1 + text.size(), id);
  std::copy(text.begin(), text.end(), bytes.begin() + 1);
  return bytes;
}

// count units of 'A' after the given leading units.
std::u16string padded(std::u16string_view lead, std::size_t count) {
  std::u16string text(lead.size() + count, u'A');
  std::copy(lead.begin(), lead.end(), text.begin());
  return text;
}

// count units of 'A' and then the given trailing units.
std::u16string followedBy(std::size_t count, std::u16string_view tail) {
  std::u16string text(count + tail.size(), u'A');
  std::copy(tail.begin(), tail.end(), text.begin() + count);
  return text;
}

// Each unit is stored high byte first, whatever the host's byte order: U+0141 becomes 0x01, 0x41.
std::vector<uint8_t> wide(const std::u16string& text) {
  std::vector<uint8_t> bytes{16};
  for (char16_t unit : text) {
    bytes.push_back(static_cast<uint8_t>(unit >> 8));
    bytes.push_back(static_cast<uint8_t>(unit));
  }
  return bytes;
}

// Thirty one-byte characters and the compression ID make 31 bytes, the longest label that is kept
// whole.
const std::string kThirty = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123";

// With two bytes per unit the limit is 15 units, as 1 + 2 x 15 = 31. Fourteen letters and a
// surrogate pair are 16 units; a cut at 15 would keep half the pair, so 14 remain. They still take
// two bytes each, because the width follows from the label before the cut. An empty label keeps
// its compression ID and so has length 1.
std::vector<LabelCase> labelCases() {
  return {
      {"Disc", u"DISC", kDiscCs0},
      {"Empty", u"", {0x08}},
      {"ThirtyCharacters", u"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123", latin(8, kThirty)},
      {"ThirtyOneCutToThirty", u"ABCDEFGHIJKLMNOPQRSTUVWXYZ01234", latin(8, kThirty)},
      {"LatinOneStaysOneByte", u"CAF\u00C9", {0x08, 'C', 'A', 'F', 0xC9}},
      {"AboveLatinOneTakesTwoBytes", u"\u0141odz", wide(u"\u0141odz")},
      {"SixteenWideCutToFifteen", padded(u"\u03A9", 15), wide(padded(u"\u03A9", 14))},
      {"SurrogatePairNotSplit", followedBy(14, u"\U0001F600"), wide(padded(u"", 14))},
  };
}

class LabelTest : public ::testing::TestWithParam<LabelCase> {};

TEST_P(LabelTest, CarriedByAllThreeDescriptors) {
  const LabelCase& c = GetParam();
  auto context = makePlannedContext();
  std::vector<uint8_t> output(kVolumeDescriptorSequenceBytes);
  // A longer label first: nothing of it may remain.
  recordVolumeLabel(context->plan, u"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123");
  // Building into the same buffer puts the long label there too, so the second build must clear
  // the old text in the output as well as in the plan.
  buildVolumeDescriptorSequence(*context, output.data(), 32);
  recordVolumeLabel(context->plan, c.label);
  ASSERT_EQ(buildVolumeDescriptorSequence(*context, output.data(), 32), 1);

  // All 31 bytes are compared, not just the used ones, so leftovers of the longer label would
  // show.
  std::vector<uint8_t> area(31, 0);
  std::copy(c.cs0.begin(), c.cs0.end(), area.begin());
  EXPECT_EQ(std::vector<uint8_t>(context->plan.volumeIdentifier, context->plan.volumeIdentifier + 31), area);
  EXPECT_EQ(context->plan.volumeIdentifierLength, c.cs0.size());

  struct Place {
    uint32_t index;
    std::size_t offset;
    std::size_t width;
  };
  // The sectors, offsets and widths repeat the label fields of descriptorCases and must change
  // with them. The 128-byte fields hold the same shortened label as the 32-byte one, with the
  // length in their own last byte, for example at 116 + 127 = 243.
  for (Place place : {Place{0, 24, 32}, Place{1, 116, 128}, Place{3, 84, 128}}) {
    SCOPED_TRACE(place.offset);
    std::span<const uint8_t> field = sectorOf(output, place.index).subspan(place.offset, place.width);
    std::vector<uint8_t> expected(place.width, 0);
    std::copy(c.cs0.begin(), c.cs0.end(), expected.begin());
    expected.back() = static_cast<uint8_t>(c.cs0.size());
    EXPECT_EQ(std::vector<uint8_t>(field.begin(), field.end()), expected);
  }
}

// The prefix may be the same as for DescriptorTest, because the full suite name also contains the
// fixture's name.
INSTANTIATE_TEST_SUITE_P(VolumeDescriptorSequence, LabelTest, ::testing::ValuesIn(labelCases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orlevant
