// The listing of stored files, directory by directory.
#include "tree/listing.h"

namespace orlevant {
namespace {

FileItemList* defaultList = nullptr;

}  // namespace

FileItemList* defaultFileList() { return defaultList; }

void setDefaultFileList(FileItemList* list) { defaultList = list; }

void forgetDefaultFileList(const FileItemList* list) {
  if (defaultList == list) defaultList = nullptr;
}

}  // namespace orlevant
