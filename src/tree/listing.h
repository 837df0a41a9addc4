// SPDX-License-Identifier: LGPL-2.1-or-later
// The listing of stored files behind QK_FindFirstFile / QK_FindNextFile /
// QK_FindClose, and the process-wide default list.
#pragma once

#include <string_view>

#include "orlevant/orlevant.h"

namespace orlevant {

// The list that a listing without a list of its own reads: the items of the
// CIsoFile built last in the process, or null.
FileItemList* defaultFileList();
void setDefaultFileList(FileItemList* list);
// Clears the default list when it is list (its CIsoFile is going away).
void forgetDefaultFileList(const FileItemList* list);

// A listing: copies of every matching record, made when it is opened.
struct Listing;
// Lists list (the default list when null): an exact stored name, or a
// directory with a pattern ending in "*.*". Gives the listing with the first
// record copied into first, or null (first untouched) when nothing matches.
Listing* openListing(std::string_view pattern, WIN32_FIND_DATAA& first, FileItemList* list);
// Copies the next record; false when the listing is exhausted.
bool nextListed(Listing& listing, WIN32_FIND_DATAA& record);
void closeListing(Listing* listing);

}  // namespace orlevant
