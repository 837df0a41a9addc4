// The directory structures of the metadata partition: every directory's and
// file's Extended File Entry and every directory's File Identifier
// Descriptors, block after block, then the system stream directory.
#pragma once

#include <cstdint>

#include "tree/build_context.h"

namespace orlevant {

// Fills metadata blocks 1 to D into buffer (D x 2048 zeroed bytes).
// REQUIRES: a finished plan. Gives 1; 0 without writing when the walk has
// already finished since the last plan.
int buildDirectoryStructures(BuildContext& context, uint8_t* buffer);

}  // namespace orlevant
