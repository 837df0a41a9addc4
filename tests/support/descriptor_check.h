// SPDX-License-Identifier: LGPL-2.1-or-later
// Checks shared by the descriptor tests: a descriptor tag's fields, checksum
// and CRC, and field tables of {offset, width, expected} over a sector.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tree/build_context.h"

namespace orlevant::check {

// The plan of a 10336-sector image (data ending at 10003, tail at 10016,
// reserve sequence at 10080) made by the layout from the counts of a tree
// of that many directories and files (each directory one entry and one
// block of identifiers, each file one entry), recorded 2000-02-29 12:34:56
// with the label "DISC", for the volume structure builders.
// kPlannedPartitionLength and kPlannedRecordingTime are the values those
// fields then hold.
inline constexpr uint32_t kPlannedPartitionLength = 9791;
inline const std::vector<uint8_t> kPlannedRecordingTime = {0x00, 0x10, 0xD0, 0x07, 0x02, 0x1D,
                                                           0x0C, 0x22, 0x38, 0,    0,    0};
std::unique_ptr<BuildContext> makePlannedContext(uint32_t directories = 1, uint32_t files = 0);

// Success when the 16-byte tag at the start of descriptor has the given
// identifier, CRC length and location, version 3, serial number 3, a zero
// reserved byte, a checksum over its other 15 bytes and a CRC over the
// crcLength bytes behind it.
::testing::AssertionResult tagIsValid(std::span<const uint8_t> descriptor, uint16_t identifier,
                                      uint16_t crcLength, uint32_t location);

// One field of a descriptor: width bytes at offset holding either a
// little-endian integer (bytes empty) or exactly the given bytes (zero
// padded to width).
struct Field {
  std::size_t offset;
  std::size_t width;
  uint64_t value = 0;
  std::vector<uint8_t> bytes = {};
};

// A byte-string field: text (zero padded to width).
Field textField(std::size_t offset, std::size_t width, const std::string& text);
// Entity identifier of 32 bytes: flags 0, identifier, suffix.
Field entityField(std::size_t offset, const std::string& identifier, std::vector<uint8_t> suffix = {});
// The 64-byte charspec CS0 "OSTA Compressed Unicode".
Field charspecField(std::size_t offset);

// Compares every field, and expects every byte of area outside the tag and
// the fields to be zero. Names the first mismatching offset.
::testing::AssertionResult fieldsMatch(std::span<const uint8_t> area, const std::vector<Field>& fields);

}  // namespace orlevant::check
