// The logical volume integrity sequence and the anchor volume descriptor
// pointer.
#pragma once

#include <cstdint>

#include "tree/build_context.h"

namespace orlevant {

inline constexpr uint32_t kIntegritySequenceBytes = 4 * kSectorSize;

// Clears 8192 bytes and writes the closed integrity descriptor and its
// terminating descriptor. Gives 1.
int buildIntegritySequence(BuildContext& context, uint8_t* output);
// Clears 2048 bytes and writes an anchor recorded at sector. REQUIRES:
// plan.reserveVdsSector is set. Gives 1.
int buildAnchor(BuildContext& context, uint8_t* output, uint32_t sector);

}  // namespace orlevant
