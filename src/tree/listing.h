// The listing of stored files behind QK_FindFirstFile / QK_FindNextFile /
// QK_FindClose, and the process-wide default list.
#pragma once

#include "orlevant/orlevant.h"

namespace orlevant {

// The list that a listing without a list of its own reads: the items of the
// CIsoFile built last, or null.
FileItemList* defaultFileList();
void setDefaultFileList(FileItemList* list);
// Clears the default list when it is list (its CIsoFile is going away).
void forgetDefaultFileList(const FileItemList* list);

}  // namespace orlevant
