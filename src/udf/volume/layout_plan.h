// The layout plan: decides, before anything is written, the sector of every
// structure of the image, the unique IDs, the counts and the image's size.
#pragma once

#include <cstdint>

#include "tree/build_context.h"

namespace orlevant {

// Plans the complete tree of the context. REQUIRES: the tree is complete and
// plan.tailStartSector holds the image length in sectors. Gives
// headerSectorCount and sets layoutPlanned. A stored file larger than one
// file entry can describe fails the build: gives 0, layoutPlanned stays
// clear.
uint32_t planLayout(BuildContext& context);
// The fixed sectors, the counters and the recording time.
void initLayoutPlan(BuildContext& context, uint32_t firstRecognitionSector = 16);
// Assigns the directory-structure blocks from firstBlock on and resets the
// walk state of the directory-structure builder.
void planDirectoryStructures(BuildContext& context, uint32_t firstBlock = 321);
// The depth-first pre-order walk that numbers the tree.
void assignDirectoryBlocks(BuildContext& context);

}  // namespace orlevant
