// SPDX-License-Identifier: LGPL-2.1-or-later
// Images of a build assembled the simple way, for the tests that check what
// the library writes in pieces: flat buffers filled by the sector map with
// the library's own structure builders.
#pragma once

#include <cstdint>
#include <vector>

#include "tree/build_context.h"

namespace orlevant::testing {

// The tail region of a planned context by the sector map: t sectors of
// zeros; the mirror's entry at tail sector 0, the File Set Descriptor at 1,
// the copy of the directory structures from 2 (withCopy, when
// directoryStructureBuffer exists), then (withClosing) the anchor at
// t - 257 written over the copy, the reserve sequence from t - 256 and the
// last anchor at t - 1.
std::vector<uint8_t> tailBySectorMap(BuildContext& context, bool withCopy = true, bool withClosing = true);

// Makes the directory structures of a planned context whole, in
// directoryStructureBuffer (null when the walk does not finish).
void buildWholeDirectoryStructures(BuildContext& context);

// The image a build of context makes of the stored image bytes: the header
// content and the directory structures at sector 0 (when they fit the
// header region; made here whole), zero sectors up to the tail, and the tail
// by the sector map, or, for a tail larger than its buffer (the header
// region's size, 20,480,000 bytes by default), that many zeros.
std::vector<uint8_t> imageBySectorMap(BuildContext& context, std::vector<uint8_t> stored);

}  // namespace orlevant::testing
