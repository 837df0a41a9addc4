// SPDX-License-Identifier: LGPL-2.1-or-later
// The volume recognition sequence and the volume descriptor sequence (main
// and reserve): PVD, IUVD, PD, LVD with its two partition maps, USD, TD.
#pragma once

#include <cstdint>

#include "tree/build_context.h"

namespace orlevant {

inline constexpr uint32_t kRecognitionSequenceBytes = kRecognitionSequenceSectors * kSectorSize;
inline constexpr uint32_t kVolumeDescriptorSequenceBytes = kVolumeDescriptorSequenceSectors * kSectorSize;

// Fills 6144 bytes: BEA01, NSR03, TEA01, one sector each. Gives 1.
int buildRecognitionSequence(uint8_t* output) noexcept;
// Clears 65,536 bytes and writes the six descriptors with tag locations from
// firstSector on, the label as the plan records it. REQUIRES: a finished
// plan. Gives 1.
int buildVolumeDescriptorSequence(const BuildContext& context, uint8_t* output, uint32_t firstSector) noexcept;

}  // namespace orlevant
