// The writers of the header region (sectors 0 to 320) and of the tail region
// (mirror, copies, anchors, reserve sequence), assembled in memory.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tree/build_context.h"

namespace orlevant {

// Appends length bytes to headerRegionBuffer at outputLength.
void writeToSink(const uint8_t* data, uint32_t length, BuildContext& context);
// The sectors of header content: 0 to 320.
inline constexpr uint32_t kHeaderContentSectors = 321;
// The tail's copy of the directory structures starts at this tail sector.
inline constexpr uint32_t kTailDirectoryCopySector = 2;

// Writes the 321 sectors of header content into headerRegionBuffer (which
// holds exactly those). Gives 0 (nothing written) when the layout is not
// planned.
int writeHeaderRegion(BuildContext& context);
// Assembles the tail region into tailRegionBuffer (outputLength bytes), the
// copy of the directory structures and the closing anchors under the fault
// guard. Gives 1; a caught fault is logged and fails the build.
//
// Without copyDirectoryStructures (directoryStructureBuffer must exist) the
// buffer's sectors that the copy would fill, directoryBlockCount from
// kTailDirectoryCopySector on, are left uninitialised, but for one that the
// tail writes over: tailRegionPieces gives the tail with
// directoryStructureBuffer in their place, the same bytes without the copy.
// When the build fails here (a caught fault), the copy's sectors are zero
// and the buffer alone holds the tail, as in the copying build.
int buildTailRegion(BuildContext& context, bool copyDirectoryStructures = true);
// The tail region that a successful buildTailRegion(context, false) made, as
// the pieces that give its outputLength bytes in order.
std::vector<std::span<const uint8_t>> tailRegionPieces(const BuildContext& context);

}  // namespace orlevant
