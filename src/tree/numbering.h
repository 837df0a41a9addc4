// SPDX-License-Identifier: LGPL-2.1-or-later
// The numbering of the tree that the layout plan is made from: unique IDs,
// the block of every directory's and file's entry and of every directory's
// identifiers, depth first; then the plan's every other location.
#pragma once

#include <cstdint>

#include "tree/build_context.h"

namespace orlevant {

// Plans the complete tree of the context: starts the plan from the context's
// inputs (headerSectors, dataEndSector, the recording time and the volume
// label), numbers the tree and finishes the plan. Every file gets its
// extents (BuildContext::extents): its item's own data from the item's
// start sector (dataSector), or a shared file's pieces from their sources'
// data; wherever a piece begins or ends inside a stored file's data, every
// file that describes those bytes is cut into extents there, so that shared
// data has the same extents in each. A file of more extents than its entry
// holds gets the blocks of its Allocation Extent Descriptors right behind
// its entry. Resets the walk state of the directory-structure builder.
// Gives headerContentSectors and sets layoutPlanned; a piece that does not
// lie inside its source on sector boundaries, or an image larger than a
// volume addresses, fails the build: gives 0, layoutPlanned stays clear.
uint32_t planLayout(BuildContext& context);

}  // namespace orlevant
