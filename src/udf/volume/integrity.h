// SPDX-License-Identifier: LGPL-2.1-or-later
// The logical volume integrity sequence and the anchor volume descriptor
// pointer.
#pragma once

#include <cstdint>

#include "tree/build_context.h"

namespace orlevant {

inline constexpr uint32_t kIntegritySequenceBytes = kIntegritySequenceSectors * kSectorSize;

// Clears 8192 bytes and writes the closed integrity descriptor and its
// terminating descriptor. REQUIRES: a finished plan. Gives 1.
int buildIntegritySequence(const BuildContext& context, uint8_t* output) noexcept;
// Clears 2048 bytes and writes an anchor recorded at sector, naming the
// plan's main and reserve sequences. REQUIRES: a finished plan. Gives 1.
int buildAnchor(const BuildContext& context, uint8_t* output, uint32_t sector) noexcept;

}  // namespace orlevant
