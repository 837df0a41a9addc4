// The volume recognition sequence and the volume descriptor sequence (main
// and reserve): PVD, IUVD, PD, LVD with its two partition maps, USD, TD.
#pragma once

#include <cstdint>

#include "tree/build_context.h"

namespace orlevant {

inline constexpr uint32_t kRecognitionSequenceBytes = 3 * kSectorSize;
inline constexpr uint32_t kVolumeDescriptorSequenceBytes = 32 * kSectorSize;

// Fills 6144 bytes: BEA01, NSR03, TEA01, one sector each. Gives 1.
int buildRecognitionSequence(uint8_t* output);
// Clears 65,536 bytes and writes the six descriptors with tag locations from
// firstSector on. Stores plan.volumeIdentifier and its length from label (a
// NUL-terminated UTF-16 text). REQUIRES: a finished plan. Gives 1.
int buildVolumeDescriptorSequence(BuildContext& context, uint8_t* output, const char16_t* label,
                                  uint32_t firstSector);

}  // namespace orlevant
