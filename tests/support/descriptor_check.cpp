// SPDX-License-Identifier: LGPL-2.1-or-later
// Checks shared by the descriptor tests.
#include "support/descriptor_check.h"

#include <cstring>

#include "support/bytes.h"
#include "udf/codec/encoding.h"

namespace orlevant::check {

using test::readLe16;
using test::readLe32;

// Builds a layout plan for descriptor tests and compares descriptor bytes with expected values. A
// test passes a descriptor to tagIsValid for its first 16 bytes and the CRC behind them, and to
// fieldsMatch for the rest. The three field makers only prepare expectations, as byte strings that
// fieldsMatch pads with zeros to the field's width. Both checks stop at the first mismatch and
// return it as the assertion's message.
std::unique_ptr<BuildContext> makePlannedContext(uint32_t directories, uint32_t files) {
  auto context = std::make_unique<BuildContext>();
  LayoutInputs inputs;
  inputs.dataEndSector = 10003;
  inputs.recordingTime = 951827696;
  inputs.volumeLabel = u"DISC";
  startLayoutPlan(context->plan, inputs);
  TreeCounts counts;
  counts.directoryCount = directories;
  counts.fileCount = files;
  counts.nextUniqueId = 16 + directories + files;
  counts.treeBlockCount = 2 * directories + files;
  finishLayoutPlan(context->plan, counts);
  return context;
}

::testing::AssertionResult tagIsValid(std::span<const uint8_t> descriptor, uint16_t identifier,
                                      uint16_t crcLength, uint32_t location) {
  // The length comes first because every later read, up to the last byte the CRC covers, relies on
  // it.
  if (descriptor.size() < 16u + crcLength) return ::testing::AssertionFailure() << "descriptor too short";
  // The uint64_t parameters make byte values print as numbers; a streamed uint8_t would appear as
  // a character.
  auto failure = [](const char* what, uint64_t got, uint64_t want) {
    return ::testing::AssertionFailure() << what << " is " << got << ", expected " << want;
  };
  if (readLe16(descriptor, 0) != identifier) return failure("tag identifier", readLe16(descriptor, 0), identifier);
  if (readLe16(descriptor, 2) != 3) return failure("descriptor version", readLe16(descriptor, 2), 3);
  if (descriptor[5] != 0) return failure("reserved tag byte", descriptor[5], 0);
  if (readLe16(descriptor, 6) != 3) return failure("tag serial number", readLe16(descriptor, 6), 3);
  if (readLe16(descriptor, 10) != crcLength) return failure("CRC length", readLe16(descriptor, 10), crcLength);
  if (readLe32(descriptor, 12) != location) return failure("tag location", readLe32(descriptor, 12), location);
  // The sum wraps modulo 256 and leaves out byte 4, which holds the checksum itself.
  uint8_t sum = 0;
  for (int i = 0; i < 16; ++i) {
    if (i != 4) sum = static_cast<uint8_t>(sum + descriptor[i]);
  }
  if (descriptor[4] != sum) return failure("tag checksum", descriptor[4], sum);
  uint16_t crc = udf::computeDescriptorCrc(descriptor.data() + 16, crcLength);
  if (readLe16(descriptor, 8) != crc) return failure("descriptor CRC", readLe16(descriptor, 8), crc);
  return ::testing::AssertionSuccess();
}

// The text must fit the width. An empty text leaves bytes empty, so fieldsMatch takes the integer
// branch with value 0 and still expects zeros throughout.
Field textField(std::size_t offset, std::size_t width, const std::string& text) {
  std::vector<uint8_t> bytes(text.begin(), text.end());
  return Field{offset, width, 0, bytes};
}

// Byte 0 stays zero as the flags, bytes 1 to 23 are for the identifier and 24 to 31 for the
// suffix.
Field entityField(std::size_t offset, const std::string& identifier, std::vector<uint8_t> suffix) {
  std::vector<uint8_t> bytes(32, 0);
  std::memcpy(bytes.data() + 1, identifier.data(), identifier.size());
  std::copy(suffix.begin(), suffix.end(), bytes.begin() + 24);
  return Field{offset, 32, 0, bytes};
}

// The leading zero byte is made by count, since a literal starting with NUL would convert to an
// empty string. With the 23 characters it fills 24 bytes, and padding supplies the other 40.
Field charspecField(std::size_t offset) { return textField(offset, 64, std::string(1, '\0') + "OSTA Compressed Unicode"); }

::testing::AssertionResult fieldsMatch(std::span<const uint8_t> area, const std::vector<Field>& fields) {
  // Marks the bytes accounted for. The tag's 16 start out marked, so they are compared only if a
  // field covers them.
  std::vector<bool> listed(area.size(), false);
  for (std::size_t i = 0; i < 16 && i < area.size(); ++i) listed[i] = true;
  for (const Field& field : fields) {
    if (field.offset + field.width > area.size()) {
      return ::testing::AssertionFailure() << "field at " << field.offset << " lies outside the area";
    }
    std::vector<uint8_t> expected(field.width, 0);
    if (field.bytes.empty()) {
      // Lowest byte first: 9791 (0x263F) in width 4 gives 3F 26 00 00. Stopping at 8 bytes keeps
      // the shift below 64 bits; wider fields expect zeros beyond.
      for (std::size_t i = 0; i < field.width && i < 8; ++i) expected[i] = static_cast<uint8_t>(field.value >> (8 * i));
    } else {
      std::copy(field.bytes.begin(), field.bytes.end(), expected.begin());
    }
    for (std::size_t i = 0; i < field.width; ++i) {
      listed[field.offset + i] = true;
      if (area[field.offset + i] != expected[i]) {
        return ::testing::AssertionFailure()
               << "byte " << field.offset + i << " (field at " << field.offset << ", width " << field.width
               << ") is " << int{area[field.offset + i]} << ", expected " << int{expected[i]};
      }
    }
  }
  for (std::size_t i = 0; i < area.size(); ++i) {
    if (!listed[i] && area[i] != 0) {
      return ::testing::AssertionFailure() << "unlisted byte " << i << " is " << int{area[i]} << ", expected 0";
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace orlevant::check
