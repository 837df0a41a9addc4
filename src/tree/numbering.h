// The numbering of the tree that the layout plan is made from: unique IDs,
// the block of every directory's and file's entry and of every directory's
// identifiers, depth first; then the plan's every other location.
#pragma once

#include <cstdint>

#include "tree/build_context.h"

namespace orlevant {

// Plans the complete tree of the context: starts the plan from the context's
// inputs (headerSectors, dataEndSector, the recording time and the volume
// label), numbers the tree and finishes the plan. Resets the walk state of
// the directory-structure builder. Gives headerContentSectors and sets
// layoutPlanned; a stored file larger than one file entry can describe, or
// an image larger than a volume addresses, fails the build: gives 0,
// layoutPlanned stays clear.
uint32_t planLayout(BuildContext& context);

}  // namespace orlevant
