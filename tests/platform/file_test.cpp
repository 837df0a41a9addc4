// Files of the platform layer: create/open flags, positions, end of file,
// whole reads and writes, shared descriptors and the write-fault hook.
#include "platform/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/fault_hooks.h"
#include "support/scratch_dir.h"

namespace orlevant::platform {
namespace {

using orlevant::testing::patternBytes;
using orlevant::testing::readBytes;
using orlevant::testing::ScratchDir;
using orlevant::testing::sizeOf;

class FileTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (testing::writeFaultHooksAvailable()) testing::clearWriteFault();
  }
  ScratchDir dir;
  std::string path = dir.file("f.bin");
};

TEST_F(FileTest, CreateTruncatesAnExistingFile) {
  {
    FileHandle handle = createForWrite(path.c_str(), nullptr);
    ASSERT_TRUE(handle.isOpen());
    std::vector<uint8_t> data = patternBytes(5000);
    ASSERT_TRUE(writeAll(handle, data.data(), data.size()));
    closeFile(handle);
  }
  int error = 0;
  FileHandle handle = createForWrite(path.c_str(), &error);
  ASSERT_TRUE(handle.isOpen()) << error;
  EXPECT_EQ(sizeOf(path), 0);
  EXPECT_EQ(fileSize(handle), 0);
  closeFile(handle);
}

TEST_F(FileTest, DescriptorsCloseOnExec) {
  FileHandle writer = createForWrite(path.c_str(), nullptr);
  FileHandle reader = openForRead(path.c_str(), nullptr);
  ASSERT_TRUE(writer.isOpen());
  ASSERT_TRUE(reader.isOpen());
  EXPECT_NE(fcntl(writer.descriptor(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(fcntl(reader.descriptor(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(fcntl(reader.descriptor(), F_GETFL) & O_ACCMODE, O_RDONLY);
  closeFile(writer);
  closeFile(reader);
}

TEST_F(FileTest, FailedOpensGiveAnInvalidHandleAndTheError) {
  struct Case {
    std::string path;
    bool forWrite;
    int error;
  };
  const Case cases[] = {
      {dir.file("missing.bin"), false, ENOENT},
      {dir.file("no/such/folder.bin"), true, ENOENT},
      {dir.path(), true, EISDIR},
  };
  for (const Case& c : cases) {
    int error = 0;
    FileHandle handle = c.forWrite ? createForWrite(c.path.c_str(), &error) : openForRead(c.path.c_str(), &error);
    EXPECT_TRUE(handle.isInvalid()) << c.path;
    EXPECT_FALSE(handle.isNull()) << c.path;
    EXPECT_EQ(handle.descriptor(), -1) << c.path;
    EXPECT_EQ(error, c.error) << c.path;
  }
}

TEST_F(FileTest, SetEndOfFileGrowsWithZerosAndCuts) {
  FileHandle handle = createForWrite(path.c_str(), nullptr);
  std::vector<uint8_t> data(100, 0xAB);
  ASSERT_TRUE(writeAll(handle, data.data(), data.size()));
  EXPECT_EQ(seekFile(handle, 20480000, SEEK_SET), 20480000);
  ASSERT_TRUE(setEndOfFile(handle));
  EXPECT_EQ(sizeOf(path), 20480000);
  EXPECT_EQ(seekFile(handle, 0, SEEK_CUR), 20480000);  // the position stays
  EXPECT_EQ(readBytes(path, 20480000 - 4, 4), std::vector<uint8_t>(4, 0));
  EXPECT_EQ(readBytes(path, 0, 100), data);

  EXPECT_EQ(seekFile(handle, 50, SEEK_SET), 50);
  ASSERT_TRUE(setEndOfFile(handle));
  EXPECT_EQ(sizeOf(path), 50);
  EXPECT_EQ(seekFile(handle, 0, SEEK_END), 50);
  EXPECT_EQ(seekFile(handle, -10, SEEK_END), 40);
  EXPECT_EQ(seekFile(handle, 5, SEEK_CUR), 45);
  closeFile(handle);
}

TEST_F(FileTest, SeekBeforeTheStartFails) {
  FileHandle handle = createForWrite(path.c_str(), nullptr);
  int error = 0;
  EXPECT_EQ(seekFile(handle, -1, SEEK_SET, &error), -1);
  EXPECT_EQ(error, EINVAL);
  EXPECT_EQ(seekFile(handle, 0, SEEK_CUR), 0);
  closeFile(handle);
}

TEST_F(FileTest, WritesAndReadsWholeCountsAtThePosition) {
  FileHandle writer = createForWrite(path.c_str(), nullptr);
  std::vector<uint8_t> data = patternBytes(3 << 20);
  ASSERT_TRUE(writeAll(writer, data.data(), data.size()));
  EXPECT_EQ(seekFile(writer, 0, SEEK_CUR), static_cast<int64_t>(data.size()));

  FileHandle reader = openForRead(path.c_str(), nullptr);
  std::vector<uint8_t> back(data.size() + 100, 0);
  EXPECT_EQ(readUpTo(reader, back.data(), back.size()), static_cast<int64_t>(data.size()));
  back.resize(data.size());
  EXPECT_EQ(back, data);
  EXPECT_EQ(readUpTo(reader, back.data(), 10), 0);  // at the end

  // The reader has a position of its own.
  EXPECT_EQ(seekFile(reader, 10, SEEK_SET), 10);
  uint8_t byte = 0;
  EXPECT_EQ(readUpTo(reader, &byte, 1), 1);
  EXPECT_EQ(byte, data[10]);
  EXPECT_EQ(seekFile(writer, 0, SEEK_CUR), static_cast<int64_t>(data.size()));
  closeFile(writer);
  closeFile(reader);
}

TEST_F(FileTest, WriteAtLeavesThePositionAndMayLeaveAGap) {
  FileHandle handle = createForWrite(path.c_str(), nullptr);
  std::vector<uint8_t> data = patternBytes(10);
  ASSERT_TRUE(writeAllAt(handle, data.data(), data.size(), 5000));
  EXPECT_EQ(seekFile(handle, 0, SEEK_CUR), 0);
  EXPECT_EQ(fileSize(handle), 5010);
  EXPECT_EQ(readBytes(path, 0, 5000), std::vector<uint8_t>(5000, 0));
  EXPECT_EQ(readBytes(path, 5000, 10), data);
  int error = 0;
  EXPECT_FALSE(writeAllAt(handle, data.data(), data.size(), -1, &error));
  EXPECT_EQ(error, EINVAL);
  closeFile(handle);
}

TEST_F(FileTest, ReadingAWriteOnlyHandleFails) {
  FileHandle writer = createForWrite(path.c_str(), nullptr);
  ASSERT_TRUE(writeAll(writer, "abc", 3));
  ASSERT_EQ(seekFile(writer, 0, SEEK_SET), 0);
  char buffer[4];
  int error = 0;
  EXPECT_EQ(readUpTo(writer, buffer, sizeof buffer, &error), -1);
  EXPECT_EQ(error, EBADF);
  closeFile(writer);
}

TEST_F(FileTest, ReadingAPipeStopsAtItsEnd) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  FileHandle reader = FileHandle::adopt(ends[0]);
  FileHandle writer = FileHandle::adopt(ends[1]);
  ASSERT_TRUE(writeAll(writer, "abc", 3));
  ASSERT_TRUE(writeAll(writer, "de", 2));
  closeFile(writer);
  char buffer[16] = {};
  EXPECT_EQ(readUpTo(reader, buffer, sizeof buffer), 5);
  EXPECT_STREQ(buffer, "abcde");
  closeFile(reader);
}

TEST_F(FileTest, ClosingACopyClosesEveryCopyAndNeverAReusedNumber) {
  FileHandle original = createForWrite(path.c_str(), nullptr);
  ASSERT_TRUE(original.isOpen());
  int number = original.descriptor();
  FileHandle copy = original;
  closeFile(copy);
  EXPECT_TRUE(original.isInvalid());
  EXPECT_TRUE(copy.isInvalid());
  EXPECT_EQ(original.descriptor(), -1);

  // The lowest free number is handed out again.
  std::string other = dir.file("other.bin");
  FileHandle reused = createForWrite(other.c_str(), nullptr);
  ASSERT_EQ(reused.descriptor(), number);
  int error = 0;
  EXPECT_FALSE(writeAll(original, "x", 1, &error));
  EXPECT_EQ(error, EBADF);
  EXPECT_EQ(seekFile(original, 0, SEEK_END, &error), -1);
  closeFile(original);  // nothing left to close
  EXPECT_TRUE(reused.isOpen());
  EXPECT_TRUE(writeAll(reused, "y", 1));
  EXPECT_EQ(sizeOf(other), 1);
  EXPECT_EQ(sizeOf(path), 0);
  closeFile(reused);
}

TEST_F(FileTest, NullAndInvalidHandlesRefuseEveryOperation) {
  FileHandle handles[] = {FileHandle(), FileHandle::invalid()};
  for (FileHandle& handle : handles) {
    int error = 0;
    char byte = 0;
    EXPECT_EQ(seekFile(handle, 0, SEEK_SET, &error), -1);
    EXPECT_EQ(error, EBADF);
    error = 0;
    EXPECT_FALSE(setEndOfFile(handle, &error));
    EXPECT_EQ(error, EBADF);
    error = 0;
    EXPECT_FALSE(writeAll(handle, &byte, 1, &error));
    EXPECT_EQ(error, EBADF);
    error = 0;
    EXPECT_FALSE(writeAllAt(handle, &byte, 1, 0, &error));
    EXPECT_EQ(error, EBADF);
    error = 0;
    EXPECT_EQ(readUpTo(handle, &byte, 1, &error), -1);
    EXPECT_EQ(error, EBADF);
    EXPECT_EQ(fileSize(handle), -1);
    closeFile(handle);
  }
  EXPECT_TRUE(handles[0].isNull());
  EXPECT_TRUE(handles[1].isInvalid());
}

TEST_F(FileTest, FaultHookCutsWritesAtTheBudgetThenFails) {
  if (!testing::writeFaultHooksAvailable()) GTEST_SKIP() << "library built without ORLEVANT_TEST_HOOKS";
  FileHandle handle = createForWrite(path.c_str(), nullptr);
  std::vector<uint8_t> data = patternBytes(300);
  testing::failWritesAfter(100, EIO);
  int error = 0;
  EXPECT_FALSE(writeAll(handle, data.data(), data.size(), &error));
  EXPECT_EQ(error, EIO);
  EXPECT_EQ(sizeOf(path), 100);
  error = 0;
  EXPECT_FALSE(writeAllAt(handle, data.data(), 1, 0, &error));
  EXPECT_EQ(error, EIO);

  testing::clearWriteFault();
  EXPECT_TRUE(writeAllAt(handle, data.data(), data.size(), 0));
  EXPECT_EQ(readBytes(path, 0, 300), data);
  closeFile(handle);
}

}  // namespace
}  // namespace orlevant::platform
