// SPDX-License-Identifier: LGPL-2.1-or-later
// The File Identifier Descriptor.
#include "udf/files/file_identifier.h"

#include <cassert>
#include <cstring>

#include "udf/layout/layout_plan.h"

namespace orlevant {

using namespace udf;

// Writes one File Identifier Descriptor, clearing its whole length first so that the padding is
// zero, and making the tag last because its CRC covers name and padding too. The returned length
// is where the next descriptor can start.
uint16_t writeFileIdentifier(Bytes out, uint8_t characteristics, uint32_t icbBlock, uint32_t uniqueId,
                             std::span<const uint8_t> cs0, uint32_t tagLocation) noexcept {
  assert(cs0.size() <= kMaxFileIdentifierBytes);
  // Rounds up to the alignment: a 10-byte name gives 38 + 10 = 48, already a multiple of 4; an
  // 11-byte name gives 49, padded to 52.
  const std::size_t length = (fid::kFileIdentifier + cs0.size() + fid::kAlignment - 1) & ~(fid::kAlignment - 1);
  assert(length <= out.size());
  std::memset(out.data(), 0, length);
  put16(out, fid::kFileVersionNumber, kFileVersionValue);
  put8(out, fid::kFileCharacteristics, characteristics);
  put8(out, fid::kFileIdentifierLength, static_cast<uint8_t>(cs0.size()));
  putLongAd(out, fid::kIcb, kSectorSize, icbBlock, kMetadataPartitionReference);
  put32(out, fid::kIcbUniqueId, uniqueId);
  put16(out, fid::kImplementationUseLength, 0);
  putBytes(out, fid::kFileIdentifier, cs0.data(), cs0.size());
  finishDescriptor(out.subspan(0, length), kTagFileIdentifier, crcLengthOf(length), tagLocation);
  return static_cast<uint16_t>(length);
}

}  // namespace orlevant
