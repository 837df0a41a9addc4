// SPDX-License-Identifier: LGPL-2.1-or-later
// Reading stored data back through a FILE_ITEM's own handle.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orlevant/orlevant.h"
#include "platform/file.h"
#include "support/files.h"

namespace orlevant {
namespace {

using test::TempFolder;
using testing::patternBytes;

// 10,000 sectors of 2,048 bytes: the offset in the image where the first stored file's data
// begins, as no header size is chosen here.
constexpr int64_t kHeader = 20480000;

// A handle has two distinct empty states, invalid and null, and a fresh item holds the invalid
// one. Reading from it gives 0 bytes and closing it is harmless, so callers need not check first.
TEST(FileItem, StartsEmpty) {
  FILE_ITEM item;
  EXPECT_TRUE(item.name.empty());
  EXPECT_TRUE(item.readHandle.isInvalid());
  EXPECT_FALSE(item.readHandle.isNull());
  EXPECT_EQ(item.readOpen, 0u);
  EXPECT_EQ(item.writeOpen, 0u);
  EXPECT_EQ(item.readPosition, 0);
  EXPECT_EQ(item.length, 0);
  EXPECT_EQ(item.dataOffset, 0);
  EXPECT_EQ(item.startSector, 0u);
  EXPECT_EQ(item.sectorCount, 0u);
  EXPECT_EQ(item.state, 0u);
  unsigned char byte;
  EXPECT_EQ(item.Read(&byte, 1), 0u);
  item.Close();
}

// New resets the sector count and write position but leaves length and dataOffset as they were, so
// an item used again still carries the old 77 and 4096 until something else sets them.
TEST(FileItem, NewSetsOnlyItsFields) {
  FILE_ITEM item;
  item.length = 77;
  item.sectorCount = 5;
  item.writePosition = 9;
  item.dataOffset = 4096;
  item.New("R\\A.BIN", 123);
  EXPECT_EQ(item.name, "R\\A.BIN");
  EXPECT_EQ(item.startSector, 123u);
  EXPECT_EQ(item.writeOpen, 1u);
  EXPECT_EQ(item.sectorCount, 0u);
  EXPECT_EQ(item.writePosition, 0);
  EXPECT_EQ(item.length, 77);
  EXPECT_EQ(item.dataOffset, 4096);
}

class FileItemReadTest : public ::testing::Test {
 protected:
  // Two files are stored so that the tested one starts at a non-zero offset: 3000 bytes fill two
  // sectors, which puts SECOND.BIN at kHeader + 4096. The image is never built; the reads work on
  // stored data alone.
  void SetUp() override {
    ASSERT_EQ(iso.Create(image.c_str(), 0, "R", "LABEL"), 1);
    store("R\\FIRST.BIN", first);
    store("R\\SECOND.BIN", second);
    item = iso.GetFilePointer("R\\SECOND.BIN");
    ASSERT_NE(item, nullptr);
  }
  // gtest runs this even when an assertion in SetUp failed, and item is then still null. Tests
  // that closed the item themselves get a second Close here.
  void TearDown() override {
    if (item != nullptr) item->Close();
  }
  void store(const char* name, std::vector<uint8_t>& data) {
    ASSERT_EQ(iso.Open(name, 0), 1);
    ASSERT_EQ(iso.Write(data.data(), static_cast<int>(data.size())), static_cast<int>(data.size()));
    iso.Close();
  }
  // Shrinks the buffer to the count Read returned, so a short read compares as a shorter vector
  // and a refused one as an empty vector.
  std::vector<uint8_t> readAll(FILE_ITEM& from, int count) {
    std::vector<uint8_t> buffer(static_cast<std::size_t>(count));
    buffer.resize(from.Read(buffer.data(), count));
    return buffer;
  }

  // Must stay ahead of image, whose initialiser calls dir.file, and of iso, which is then
  // destroyed before the folder object.
  TempFolder dir;
  std::string image = dir.file("image.iso");
  std::vector<uint8_t> first = patternBytes(3000, 1);   // sectors 10000-10001
  std::vector<uint8_t> second = patternBytes(5000, 2);  // sectors 10002-10004
  CIsoFile iso;
  FILE_ITEM* item = nullptr;
};

TEST_F(FileItemReadTest, ReadsInChunksUpToTheLength) {
  ASSERT_EQ(item->OpenForRead(image.c_str()), 1);
  EXPECT_EQ(item->readOpen, 1u);
  std::vector<uint8_t> buffer(4096);
  EXPECT_EQ(item->Read(buffer.data(), 4096), 4096u);
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), second.begin()));
  // 5000 - 4096 = 904: the read stops at the file's length, not at the end of its last sector, so
  // the zero fill behind the data is not returned.
  EXPECT_EQ(item->Read(buffer.data(), 4096), 904u);
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 904, second.begin() + 4096));
  EXPECT_EQ(item->Read(buffer.data(), 4096), 0u);
  EXPECT_EQ(item->GetPosition(), 5000);
  EXPECT_EQ(item->GetLength(), 5000);
}

TEST_F(FileItemReadTest, SeekModesAndAbsoluteResults) {
  ASSERT_EQ(item->OpenForRead(image.c_str()), 1);
  // Seek returns the offset in the whole image, while GetPosition counts from the file's own
  // start: 5000 - 10 = 4990 here, and 20480000 + 4096 + 4990 = 20489086 as the result.
  EXPECT_EQ(item->Seek(-10, 2), static_cast<uint32_t>(kHeader + 2 * 2048 + 4990));
  EXPECT_EQ(item->GetPosition(), 4990);
  EXPECT_EQ(readAll(*item, 100), std::vector<uint8_t>(second.end() - 10, second.end()));
  EXPECT_EQ(item->Seek(0, 0), static_cast<uint32_t>(kHeader + 2 * 2048));
  EXPECT_EQ(readAll(*item, 3), std::vector<uint8_t>(second.begin(), second.begin() + 3));
  // Mode 1 counts from the current position: the 3 bytes just read plus 7 give 10.
  EXPECT_EQ(item->Seek(7, 1), static_cast<uint32_t>(kHeader + 2 * 2048 + 10));
  EXPECT_EQ(readAll(*item, 2), std::vector<uint8_t>(second.begin() + 10, second.begin() + 12));
  EXPECT_EQ(item->Seek(1, 9), static_cast<uint32_t>(kHeader + 2 * 2048 + 5001));  // other modes: from length
  EXPECT_EQ(readAll(*item, 10), std::vector<uint8_t>());
  EXPECT_EQ(item->GetPosition(), 5001);

  FILE_ITEM* head = iso.GetFilePointer("R\\FIRST.BIN");
  ASSERT_EQ(head->OpenForRead(image.c_str()), 1);
  EXPECT_EQ(head->Seek(0, 0), static_cast<uint32_t>(kHeader));
  head->Close();
}

TEST_F(FileItemReadTest, NothingIsReadBeforeTheDataStarts) {
  ASSERT_EQ(item->OpenForRead(image.c_str()), 1);
  // The bytes in front of the data belong to the first file.
  EXPECT_EQ(item->Seek(-100, 0), static_cast<uint32_t>(kHeader + 2 * 2048 - 100));
  // The seek to -100 is accepted and the handle now stands on bytes of FIRST.BIN, so it is Read
  // that must refuse a negative position, and it leaves that position unchanged.
  EXPECT_EQ(readAll(*item, 50), std::vector<uint8_t>());
  EXPECT_EQ(item->GetPosition(), -100);
  EXPECT_EQ(item->Read(nullptr, -5), 0u);
}

TEST_F(FileItemReadTest, FailedOpenLeavesNoHandle) {
  std::string missing = dir.file("missing.iso");
  // A leftover position shows that OpenForRead resets it even when the open fails.
  item->readPosition = 33;
  EXPECT_EQ(item->OpenForRead(missing.c_str()), 0);
  // readOpen is set although the open failed, so it does not prove a usable handle; the return
  // value or readHandle does.
  EXPECT_EQ(item->readOpen, 1u);
  EXPECT_EQ(item->readPosition, 0);
  EXPECT_TRUE(item->readHandle.isInvalid());
  unsigned char byte;
  EXPECT_EQ(item->Read(&byte, 1), 0u);
  EXPECT_EQ(item->Seek(0, 0), UINT32_MAX);
  EXPECT_EQ(item->OpenForRead(nullptr), 0);
}

TEST_F(FileItemReadTest, CopiesShareOneHandle) {
  ASSERT_EQ(item->OpenForRead(image.c_str()), 1);
  FILE_ITEM copy(*item);
  FILE_ITEM assigned;
  assigned = *item;
  EXPECT_EQ(copy.readHandle.descriptor(), item->readHandle.descriptor());
  // One position: reading through the copy moves the original's handle too.
  EXPECT_EQ(readAll(copy, 10), std::vector<uint8_t>(second.begin(), second.begin() + 10));
  // The copies share the descriptor but each has its own readPosition. The item's field still says
  // 0 after the copy's read, so it is set by hand to match the shared handle.
  item->readPosition = 10;
  EXPECT_EQ(readAll(*item, 5), std::vector<uint8_t>(second.begin() + 10, second.begin() + 15));

  int number = copy.readHandle.descriptor();
  copy.Close();
  EXPECT_EQ(copy.readOpen, 0u);
  EXPECT_TRUE(copy.readHandle.isInvalid());
  EXPECT_TRUE(item->readHandle.isInvalid());
  EXPECT_TRUE(assigned.readHandle.isInvalid());
  // Closing one copy invalidates the handle in all three, but readOpen is a plain field of each
  // item and stays set in the others.
  EXPECT_EQ(item->readOpen, 1u);

  // A descriptor that reuses the number is out of the old copies' reach.
  int error = 0;
  FileHandle other = platform::openForRead(image.c_str(), &error);
  // POSIX hands out the lowest free descriptor, so the new file gets the number just closed.
  ASSERT_EQ(other.descriptor(), number);
  // Offset 5 is a marker: a read or seek that reached this descriptor through a stale copy would
  // move it, and the check after the closes would see that.
  EXPECT_EQ(platform::seekFile(other, 5, SEEK_SET), 5);
  item->readPosition = 0;
  EXPECT_EQ(readAll(*item, 10), std::vector<uint8_t>());
  EXPECT_EQ(item->Seek(0, 0), UINT32_MAX);
  item->Close();
  assigned.Close();
  EXPECT_TRUE(other.isOpen());
  EXPECT_EQ(platform::seekFile(other, 0, SEEK_CUR), 5);
  platform::closeFile(other);
}

TEST_F(FileItemReadTest, SecondOpenLeavesTheFirstHandleWithItsCopies) {
  ASSERT_EQ(item->OpenForRead(image.c_str()), 1);
  FILE_ITEM earlier(*item);
  ASSERT_EQ(item->OpenForRead(image.c_str()), 1);
  // Opening again gives the item a new handle and does not close the old one, which now belongs to
  // the earlier copy and has to be closed through it.
  EXPECT_NE(item->readHandle.descriptor(), earlier.readHandle.descriptor());
  item->Close();
  EXPECT_TRUE(earlier.readHandle.isOpen());
  earlier.readPosition = 0;
  earlier.Seek(0, 0);
  EXPECT_EQ(readAll(earlier, 4), std::vector<uint8_t>(second.begin(), second.begin() + 4));
  earlier.Close();
}

TEST_F(FileItemReadTest, SeesDataWrittenLater) {
  ASSERT_EQ(item->OpenForRead(image.c_str()), 1);
  FILE_ITEM copy(*item);
  item->Close();
  // The copy is closed too; read through a fresh handle while rewriting.
  ASSERT_EQ(item->OpenForRead(image.c_str()), 1);
  ASSERT_EQ(iso.Open("R\\SECOND.BIN", 0), 1);
  std::vector<uint8_t> patch(8, 0xA5);
  ASSERT_EQ(iso.Write(patch.data(), 8), 8);
  // The writer's bytes are visible before its Close, and at the file's old start: opening a stored
  // name with mode 0 rewrites it in place.
  EXPECT_EQ(readAll(*item, 8), patch);
  iso.Close();
}

TEST_F(FileItemReadTest, ReadingThroughTheImageWriter) {
  // Mode 1 opens a stored file for reading, and the name is found whatever the case of its
  // letters.
  ASSERT_EQ(iso.Open("r\\first.bin", 1), 1);
  EXPECT_EQ(iso.GetLength(), 3000);
  std::vector<uint8_t> buffer(5000);
  EXPECT_EQ(iso.Read(buffer.data(), 5000), 3000u);
  buffer.resize(3000);
  EXPECT_EQ(buffer, first);
  EXPECT_EQ(iso.GetPosition(), 3000);
  EXPECT_EQ(iso.Read(buffer.data(), 10), 0u);
  iso.Close();
  // Closing through the writer also closes the list item's own handle and clears its readOpen.
  EXPECT_TRUE(iso.GetFilePointer("R\\FIRST.BIN")->readHandle.isInvalid());
  EXPECT_EQ(iso.GetFilePointer("R\\FIRST.BIN")->readOpen, 0u);
}

}  // namespace
}  // namespace orlevant
