// The writers of the header region (sectors 0 to 320) and of the tail region
// (mirror, copies, anchors, reserve sequence), assembled in memory.
#pragma once

#include <cstdint>

#include "tree/build_context.h"

namespace orlevant {

// Appends length bytes to headerRegionBuffer at outputLength.
void writeToSink(const uint8_t* data, uint32_t length, BuildContext& context);
// Writes the 321 sectors of header content into headerRegionBuffer. Gives 0
// (nothing written) when the layout is not planned.
int writeHeaderRegion(BuildContext& context);
// Assembles the tail region into tailRegionBuffer (outputLength bytes), the
// copy of the directory structures and the closing anchors under the fault
// guard. Gives 1; a caught fault is logged and fails the build.
int buildTailRegion(BuildContext& context);

}  // namespace orlevant
