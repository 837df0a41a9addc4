// SPDX-License-Identifier: LGPL-2.1-or-later
// Tag verification and OSTA Compressed Unicode names.
#include "reader/descriptors.h"

#include <gtest/gtest.h>

namespace orlevant::reader {
namespace {

TEST(CrcCcittTest, KnownAnswer) {
  const std::string text = "123456789";
  EXPECT_EQ(crcCcitt(ConstBytes(reinterpret_cast<const uint8_t*>(text.data()), text.size())), 0x31C3);
}

// Eight bytes a step and one at a time give the CRC bit by bit: every
// length up to three steps and a rest, over bytes of every value.
TEST(CrcCcittTest, EveryLengthAgreesWithTheBitwiseDefinition) {
  std::vector<uint8_t> bytes(300);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 37 + (i >> 3) * 11 + 5);
  for (std::size_t length = 0; length <= bytes.size(); ++length) {
    uint16_t bitwise = 0;
    for (std::size_t i = 0; i < length; ++i) {
      bitwise ^= static_cast<uint16_t>(bytes[i] << 8);
      for (int bit = 0; bit < 8; ++bit) {
        bitwise = static_cast<uint16_t>((bitwise & 0x8000) ? (bitwise << 1) ^ 0x1021 : bitwise << 1);
      }
    }
    EXPECT_EQ(crcCcitt(ConstBytes(bytes.data(), length)), bitwise) << "length " << length;
  }
}

struct Cs0Case {
  std::vector<uint8_t> bytes;
  std::optional<std::string> utf8;
};

class Cs0Test : public ::testing::TestWithParam<Cs0Case> {};

TEST_P(Cs0Test, Decodes) {
  std::string reason;
  std::optional<std::string> got = decodeCs0(GetParam().bytes, &reason);
  EXPECT_EQ(got, GetParam().utf8) << reason;
  if (!GetParam().utf8) {
    EXPECT_FALSE(reason.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Names, Cs0Test,
    ::testing::Values(Cs0Case{{8, 'A', 0xE9}, "A\xC3\xA9"},                    // ID 8 is Latin-1
                      Cs0Case{{16, 0x65, 0xE5, 0x00, 0x41}, "\xE6\x97\xA5" "A"},  // ID 16 is big-endian
                      Cs0Case{{16, 0xD8, 0x3D, 0xDE, 0x00}, "\xF0\x9F\x98\x80"},  // a surrogate pair
                      Cs0Case{{16, 0xD8, 0x3D, 0x00, 0x41}, std::nullopt},        // unpaired high surrogate
                      Cs0Case{{16, 0xDE, 0x00}, std::nullopt},                    // lone low surrogate
                      Cs0Case{{16, 0x00}, std::nullopt},                          // odd byte count
                      Cs0Case{{9, 'A'}, std::nullopt},                            // unknown ID
                      Cs0Case{{}, std::string()}));

TEST(DStringTest, LengthBeyondFieldIsRefused) {
  std::vector<uint8_t> field(32, 0);
  field[0] = 8;
  field[1] = 'X';
  field[31] = 32;  // the length byte itself cannot be content
  std::string reason;
  EXPECT_FALSE(decodeDString(field, 0, 32, &reason));
  field[31] = 2;
  EXPECT_EQ(decodeDString(field, 0, 32, &reason), "X");
}

TEST(VerifyTagTest, NamesEveryFaultyField) {
  std::vector<uint8_t> d(512, 0);
  d[0] = 2;           // identifier
  d[2] = 3;           // version
  d[10] = 0xF0;       // CRC length 496
  d[11] = 0x01;
  d[12] = 7;          // location 7
  uint16_t crc = crcCcitt(ConstBytes(d).subspan(16, 496));
  d[8] = static_cast<uint8_t>(crc);
  d[9] = static_cast<uint8_t>(crc >> 8);
  d[4] = tagChecksum(d);
  EXPECT_TRUE(verifyTag(d, 2, 7, 7, "anchor").ok());
  TagCheck wrongPlace = verifyTag(d, 2, 8, 8, "anchor");
  ASSERT_EQ(wrongPlace.faults.size(), 1u);
  EXPECT_EQ(wrongPlace.faults[0].line(), "sector 8: anchor: Tag Location: expected 8, found 7");
  d[100] ^= 1;  // body byte: CRC
  EXPECT_EQ(verifyTag(d, 2, 7, 7, "anchor").faults.at(0).field, "Descriptor CRC");
  d[10] = 0xFF;  // CRC length beyond the descriptor
  d[11] = 0x0F;
  d[4] = tagChecksum(d);
  EXPECT_EQ(verifyTag(d, 2, 7, 7, "anchor").faults.at(0).field, "Descriptor CRC Length");
}

// Timestamps as recorded, shown in UTC: the time-zone offset is taken out
// (across a day and a year), an unspecified zone counts as UTC, and what is
// no moment shows as none.
TEST(TimestampTest, ShownInUtc) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::optional<std::string> plain;
    std::optional<std::string> fraction;
  };
  const Case cases[] = {
      {{0x00, 0x10, 0xE4, 0x07, 5, 6, 7, 8, 9, 12, 34, 56}, "2020-05-06 07:08:09", "2020-05-06T07:08:09.123456Z"},
      {{0x00, 0x00, 0xE4, 0x07, 5, 6, 7, 8, 9, 0, 0, 0}, "2020-05-06 07:08:09", "2020-05-06T07:08:09.000000Z"},
      // Type 1, +60 minutes: one hour earlier in UTC, into the year before.
      {{0x3C, 0x10, 0xE4, 0x07, 1, 1, 0, 30, 0, 0, 0, 0}, "2019-12-31 23:30:00", "2019-12-31T23:30:00.000000Z"},
      // -300 minutes (0xED4 in 12 bits): five hours later in UTC.
      {{0xD4, 0x1E, 0xE4, 0x07, 2, 28, 21, 0, 0, 0, 0, 0}, "2020-02-29 02:00:00", "2020-02-29T02:00:00.000000Z"},
      // -2047: no zone given.
      {{0x01, 0x18, 0x41, 0x06, 1, 1, 0, 0, 0, 0, 0, 0}, "1601-01-01 00:00:00", "1601-01-01T00:00:00.000000Z"},
      {{0x00, 0x10, 0x0F, 0x27, 12, 31, 23, 59, 59, 99, 99, 99}, "9999-12-31 23:59:59", "9999-12-31T23:59:59.999999Z"},
      {{0x00, 0x20, 0xE4, 0x07, 5, 6, 7, 8, 9, 0, 0, 0}, std::nullopt, std::nullopt},   // type 2
      {{0x00, 0x10, 0xE3, 0x07, 2, 29, 0, 0, 0, 0, 0, 0}, std::nullopt, std::nullopt},  // 2019 has no 29 February
      {{0x00, 0x10, 0xE4, 0x07, 13, 1, 0, 0, 0, 0, 0, 0}, std::nullopt, std::nullopt},
      {{0x00, 0x10, 0xE4, 0x07, 1, 1, 24, 0, 0, 0, 0, 0}, std::nullopt, std::nullopt},
      {{0x00, 0x10, 0xE4, 0x07, 1, 1, 0, 0, 0, 100, 0, 0}, std::nullopt, std::nullopt},
      {{}, std::nullopt, std::nullopt},  // all zero: year 0
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = c.bytes;
    bytes.resize(12, 0);
    const Timestamp stamp = decodeTimestamp(bytes, 0);
    EXPECT_EQ(formatTimestamp(stamp, false), c.plain) << c.plain.value_or("none");
    EXPECT_EQ(formatTimestamp(stamp, true), c.fraction) << c.plain.value_or("none");
  }
}

}  // namespace
}  // namespace orlevant::reader
