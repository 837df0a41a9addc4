// SPDX-License-Identifier: LGPL-2.1-or-later
// The record of one stored file or directory marker.
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "diag/boundary.h"
#include "diag/log.h"
#include "orlevant/orlevant.h"
#include "platform/file.h"

namespace orlevant {
namespace {

// Copies every field of from into to. The name is copied first, so that
// when memory for it runs out, to is left as it was.
void copyItem(FILE_ITEM& to, const FILE_ITEM& from) {
  if (&to == &from) return;
  std::string name;
  {
    AllocationScope scope("the copy of a stored file's name");
    name = from.name;
  }
  to.length = from.length;
  to.startSector = from.startSector;
  to.sectorCount = from.sectorCount;
  to.name = std::move(name);
  to.writeOpen = from.writeOpen;
  to.state = from.state;
  to.dataOffset = from.dataOffset;
  to.endOffset = from.endOffset;
  to.writePosition = from.writePosition;
  to.creationTime = from.creationTime;
  to.lastWriteTime = from.lastWriteTime;
  to.lastAccessTime = from.lastAccessTime;
  to.readOpen = from.readOpen;
  to.readHandle = from.readHandle;
  to.readPosition = from.readPosition;
}

}  // namespace
}  // namespace orlevant

using orlevant::exportedCall;

FILE_ITEM::FILE_ITEM() = default;

FILE_ITEM::FILE_ITEM(const FILE_ITEM& other) {
  exportedCall("FILE_ITEM::FILE_ITEM", [&] { orlevant::copyItem(*this, other); });
}

FILE_ITEM& FILE_ITEM::operator=(const FILE_ITEM& other) {
  exportedCall("FILE_ITEM::operator=", [&] { orlevant::copyItem(*this, other); });
  return *this;
}

FILE_ITEM::~FILE_ITEM() = default;

void FILE_ITEM::New(std::string newName, uint32_t newStartSector) {
  exportedCall("FILE_ITEM::New", [&] {
    writeOpen = 1;
    startSector = newStartSector;
    sectorCount = 0;
    name = std::move(newName);
    writePosition = 0;
  });
}

int FILE_ITEM::OpenForRead(const char* imagePath) {
  return exportedCall("FILE_ITEM::OpenForRead", 0, [&] {
    if (dataOffset < 0) {
      // A shared file: its data are other items' (CIsoFile::Open and Read).
      orlevant::logMessage(orlevant::kLogError,
                           "cannot read %s through its record: it holds no data of its own (a shared file); read it "
                           "through CIsoFile::Open and Read",
                           name.c_str());
      return 0;
    }
    readOpen = 1;
    readPosition = 0;
    int error = 0;
    orlevant::AllocationScope scope("the read handle of a stored file");
    // A handle still open from an earlier call stays with whatever copies hold it.
    readHandle = orlevant::platform::openForRead(imagePath, &error);
    if (!readHandle.isOpen()) {
      orlevant::logMessage(orlevant::kLogError, "cannot open the image %s for reading: %s",
                           imagePath != nullptr ? imagePath : "(null)", std::strerror(error));
      return 0;
    }
    return orlevant::platform::seekFile(readHandle, dataOffset, SEEK_SET) == dataOffset ? 1 : 0;
  });
}

uint32_t FILE_ITEM::Seek(int32_t offset, int mode) {
  return exportedCall("FILE_ITEM::Seek", UINT32_MAX, [&] {
    if (mode == 0) {
      readPosition = offset;
    } else if (mode == 1) {
      readPosition += offset;
    } else {
      readPosition = length + offset;
    }
    int64_t position = orlevant::platform::seekFile(readHandle, dataOffset + readPosition, SEEK_SET);
    return position < 0 ? UINT32_MAX : static_cast<uint32_t>(position);
  });
}

int64_t FILE_ITEM::GetPosition() {
  return exportedCall("FILE_ITEM::GetPosition", int64_t{0}, [&] { return readPosition; });
}

int64_t FILE_ITEM::GetLength() {
  return exportedCall("FILE_ITEM::GetLength", int64_t{0}, [&] { return length; });
}

uint32_t FILE_ITEM::Read(unsigned char* buffer, int count) {
  return exportedCall("FILE_ITEM::Read", uint32_t{0}, [&]() -> uint32_t {
    // A position before the data would hand out the bytes of whatever lies in
    // front of it in the image.
    if (count <= 0 || readPosition < 0 || readPosition >= length || dataOffset < 0) return 0;
    int64_t wanted = std::min<int64_t>(count, length - readPosition);
    int64_t done = orlevant::platform::readUpTo(readHandle, buffer, static_cast<std::size_t>(wanted));
    if (done < 0) return 0;
    readPosition += done;
    return static_cast<uint32_t>(done);
  });
}

void FILE_ITEM::Close() {
  exportedCall("FILE_ITEM::Close", [&] {
    if (!readHandle.isOpen()) return;
    orlevant::platform::closeFile(readHandle);
    readOpen = 0;
    readHandle = orlevant::FileHandle::invalid();
  });
}
