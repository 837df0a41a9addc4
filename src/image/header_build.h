// The header build: turns the stored files of a CIsoFile into the header
// content (sectors 0 to 320 and the directory structures) and the tail region.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "orlevant/orlevant.h"
#include "tree/build_context.h"

namespace orlevant {

// Runs one build of the stored items below rootPath. headerLength and
// tailLength come in as the capacities of the two buffers and go out as the
// bytes filled; imageSectors comes in as the image's length in sectors and
// goes out as the first sector of the tail region. recordingTime is seconds
// since 1970, or -1 for the clock.
//
// Gives the header bytes filled, 0 when the build failed; then *error holds
// the reason (already logged at level 8) and *wroteNothing tells whether the
// image may be left untouched (a refusal found before any structure was made)
// or must be written as the buffers stand.
int buildImageStructures(std::string_view rootPath, std::string_view volumeLabel, const FileItemList& items,
                         uint8_t* headerBuffer, uint32_t& headerLength, uint32_t& imageSectors, uint8_t* tailBuffer,
                         uint32_t& tailLength, int64_t recordingTime, std::string* error, bool* wroteNothing);

// The start sector of an entry's stored data counted from headerSectorCount,
// or -1 when the entry has no stored item.
int32_t lookupStoredFileSector(const BuildContext& context, const EntryNode& entry);

// The volume label as the context holds it: at most 31 UTF-16 units and the
// terminating zero, never half a surrogate pair.
void setVolumeLabel(BuildContext& context, std::string_view label);

}  // namespace orlevant
