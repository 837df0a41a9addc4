// The record of one stored file or directory marker.
#include "orlevant/orlevant.h"

FILE_ITEM::FILE_ITEM() = default;
FILE_ITEM::FILE_ITEM(const FILE_ITEM& other) = default;
FILE_ITEM& FILE_ITEM::operator=(const FILE_ITEM& other) = default;
FILE_ITEM::~FILE_ITEM() = default;

void FILE_ITEM::New(std::string newName, uint32_t newStartSector) {
  writeOpen = 1;
  startSector = newStartSector;
  sectorCount = 0;
  name = std::move(newName);
  writePosition = 0;
}
