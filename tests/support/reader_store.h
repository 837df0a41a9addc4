// SPDX-License-Identifier: LGPL-2.1-or-later
// reader_store.h - stores a folder on disk into an image through the
// exported interface, the way a host program does, for the reader tests.
#ifndef ORLEVANT_TESTS_SUPPORT_READER_STORE_H
#define ORLEVANT_TESTS_SUPPORT_READER_STORE_H

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace orlevant::test {

struct ReaderStoreOptions {
  std::string label = "ORLEVANT TEST";
  int64_t recordingTime = 1700000000;  // seconds since 1970: the same image every time
  uint32_t headerSectors = 0;          // SetHeaderSectors before Create; 0 for no call
};

struct ReaderStoreResult {
  std::string failure;              // empty when every call succeeded
  int buildResult = 0;              // what CloseAll gave
  std::vector<std::string> errors;  // messages of level 8 during the store and the build
  uint64_t files = 0;               // files stored
  uint64_t directories = 0;         // directories registered (the root not counted)
};

// Makes image from the folder source: Create(image, 0, root, label) with the
// folder's path as the root path, SetRecordingTime, then a walk of the folder
// with each directory's entries in byte order of their names:
// AddBlankDirectory for every directory, Open / Write (1 MiB pieces) / Close
// for every file under the stored name root + "\" + the components joined by
// backslashes, and CloseAll. The zero runs of a sparse file are passed over
// with Seek (a gap reads back as zeros), so only its data is written.
// Every result is checked; the first that is wrong ends the store and is
// described in failure, with the library's error messages.
ReaderStoreResult readerStoreFolder(const std::filesystem::path& source, const std::string& image,
                                    const ReaderStoreOptions& options = {});

// The same store as a streamed image (CreateStream): every directory
// registered and every file placed (PlaceFile) in readerStoreFolder's order,
// then StreamHeader, each file's data and the zeros to the end of its last
// sector, and StreamTail, written one after another to the descriptor fd
// (which is never sought). buildResult is the image's size StreamTail gave.
ReaderStoreResult readerStreamFolder(const std::filesystem::path& source, int fd,
                                     const ReaderStoreOptions& options = {});

// What readerStoreFolder would make of source with a header region of
// headerSectors (0 for the smallest that holds the structures), by
// ISO_PlanImageEx of the names and sizes it would store, in its order.
struct ReaderPlan {
  std::string failure;  // the walk or the planning failed
  uint32_t headerSectors = 0;
  uint32_t smallestHeaderSectors = 0;
  uint32_t totalSectors = 0;
};
ReaderPlan readerPlanFolder(const std::filesystem::path& source, uint32_t headerSectors = 0);

}  // namespace orlevant::test

#endif  // ORLEVANT_TESTS_SUPPORT_READER_STORE_H
