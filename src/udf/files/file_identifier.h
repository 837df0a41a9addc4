// SPDX-License-Identifier: LGPL-2.1-or-later
// The File Identifier Descriptor: one entry of a directory's identifiers.
#pragma once

#include <cstdint>
#include <span>

#include "udf/codec/encoding.h"

namespace orlevant {

// The fields of any File Identifier Descriptor at out (zeroed here over its
// length): ICB (2048 bytes at metadata block icbBlock, partition 1, unique
// ID in the implementation use), the CS0 name (empty for a parent entry),
// zero padding, the tag last. Gives the length, 38 + cs0.size() padded to a
// multiple of 4. REQUIRES: out holds that length; cs0 fits the one-byte
// length.
uint16_t writeFileIdentifier(udf::Bytes out, uint8_t characteristics, uint32_t icbBlock, uint32_t uniqueId,
                             std::span<const uint8_t> cs0, uint32_t tagLocation) noexcept;

}  // namespace orlevant
