// SPDX-License-Identifier: LGPL-2.1-or-later
// Files of the platform layer: create/open flags, positions, end of file,
// whole reads and writes, shared descriptors, the write-fault hook, copies
// from a descriptor, writes of several pieces and growing a file.
#include "platform/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/library_hooks.h"

namespace orlevant::platform {
namespace {

using orlevant::test::TempFolder;
using orlevant::testing::patternBytes;
using orlevant::testing::readBytes;
using orlevant::testing::sizeOf;

// Exercises the platform file calls on real files in a temporary folder, mostly checking the
// outcome by path with sizeOf and readBytes instead of trusting the handle under test. writeAll
// and readUpTo work at the handle's position and move it, while writeAllAt, writePiecesAt and
// copyFromDescriptor take an offset and leave it alone. The write fault is switched on by a hook
// outside the handles, so a test that sets it clears it before it writes normally again.
class FileTest : public ::testing::Test {
 protected:
  TempFolder dir;
  // Declared after dir because its initialiser uses it. This is just a name; the tests create the
  // file themselves.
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
  // The size is asked for twice, by path and through the handle, and both must see the truncation
  // of the 5000 bytes.
  EXPECT_EQ(sizeOf(path), 0);
  EXPECT_EQ(fileSize(handle), 0);
  closeFile(handle);
}

TEST_F(FileTest, DescriptorsCloseOnExec) {
  FileHandle writer = createForWrite(path.c_str(), nullptr);
  FileHandle reader = openForRead(path.c_str(), nullptr);
  ASSERT_TRUE(writer.isOpen());
  ASSERT_TRUE(reader.isOpen());
  // Without this flag a program started by exec would inherit the descriptor and keep the file
  // open.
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
  // The expected errors differ by cause: a missing file and a missing parent folder both give
  // ENOENT, a folder opened for writing gives EISDIR.
  const Case cases[] = {
      {dir.file("missing.bin"), false, ENOENT},
      {dir.file("no/such/folder.bin"), true, ENOENT},
      {dir.path(), true, EISDIR},
  };
  for (const Case& c : cases) {
    int error = 0;
    FileHandle handle = c.forWrite ? createForWrite(c.path.c_str(), &error) : openForRead(c.path.c_str(), &error);
    EXPECT_TRUE(handle.isInvalid()) << c.path;
    // Null and invalid are different states: a default-made handle is null, a failed open gives an
    // invalid one.
    EXPECT_FALSE(handle.isNull()) << c.path;
    EXPECT_EQ(handle.descriptor(), -1) << c.path;
    EXPECT_EQ(error, c.error) << c.path;
  }
}

TEST_F(FileTest, SetEndOfFileGrowsWithZerosAndCuts) {
  FileHandle handle = createForWrite(path.c_str(), nullptr);
  std::vector<uint8_t> data(100, 0xAB);
  ASSERT_TRUE(writeAll(handle, data.data(), data.size()));
  // Seeking past the end does not change the file; setEndOfFile then makes the current position
  // the new size.
  EXPECT_EQ(seekFile(handle, 20480000, SEEK_SET), 20480000);
  ASSERT_TRUE(setEndOfFile(handle));
  EXPECT_EQ(sizeOf(path), 20480000);
  EXPECT_EQ(seekFile(handle, 0, SEEK_CUR), 20480000);  // the position stays
  EXPECT_EQ(readBytes(path, 20480000 - 4, 4), std::vector<uint8_t>(4, 0));
  EXPECT_EQ(readBytes(path, 0, 100), data);

  // The same call cuts when the position lies before the end, here from 20480000 bytes to 50.
  EXPECT_EQ(seekFile(handle, 50, SEEK_SET), 50);
  ASSERT_TRUE(setEndOfFile(handle));
  EXPECT_EQ(sizeOf(path), 50);
  EXPECT_EQ(seekFile(handle, 0, SEEK_END), 50);
  // From the end, 50 - 10 = 40; from there, 40 + 5 = 45.
  EXPECT_EQ(seekFile(handle, -10, SEEK_END), 40);
  EXPECT_EQ(seekFile(handle, 5, SEEK_CUR), 45);
  closeFile(handle);
}

TEST_F(FileTest, SeekBeforeTheStartFails) {
  FileHandle handle = createForWrite(path.c_str(), nullptr);
  int error = 0;
  EXPECT_EQ(seekFile(handle, -1, SEEK_SET, &error), -1);
  EXPECT_EQ(error, EINVAL);
  // A refused seek leaves the position where it was.
  EXPECT_EQ(seekFile(handle, 0, SEEK_CUR), 0);
  closeFile(handle);
}

TEST_F(FileTest, WritesAndReadsWholeCountsAtThePosition) {
  FileHandle writer = createForWrite(path.c_str(), nullptr);
  std::vector<uint8_t> data = patternBytes(3 << 20);
  ASSERT_TRUE(writeAll(writer, data.data(), data.size()));
  EXPECT_EQ(seekFile(writer, 0, SEEK_CUR), static_cast<int64_t>(data.size()));

  FileHandle reader = openForRead(path.c_str(), nullptr);
  // The buffer is 100 bytes larger than the file, so the count returned shows that reading stops
  // at the end and that this is no error.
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
  // The gap from 0 to 5000 reads as zeros, and the size becomes 5000 + 10.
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
  // Going back to the start puts three bytes ahead of the position, so the failure is due to the
  // access mode and not to the end of the file.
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
  // adopt wraps a descriptor that is already open; closeFile then closes it as it does for an
  // opened file.
  FileHandle reader = FileHandle::adopt(ends[0]);
  FileHandle writer = FileHandle::adopt(ends[1]);
  ASSERT_TRUE(writeAll(writer, "abc", 3));
  ASSERT_TRUE(writeAll(writer, "de", 2));
  // This has to come before the read. readUpTo keeps reading until 16 bytes or the end, and a pipe
  // reports its end only once its write side is closed; otherwise the read would block.
  closeFile(writer);
  // The zeros behind the five bytes read end the text for the string comparison.
  char buffer[16] = {};
  EXPECT_EQ(readUpTo(reader, buffer, sizeof buffer), 5);
  EXPECT_STREQ(buffer, "abcde");
  closeFile(reader);
}

TEST_F(FileTest, ClosingACopyClosesEveryCopyAndNeverAReusedNumber) {
  FileHandle original = createForWrite(path.c_str(), nullptr);
  ASSERT_TRUE(original.isOpen());
  // The number is saved now because descriptor() gives -1 once the file is closed.
  int number = original.descriptor();
  FileHandle copy = original;
  closeFile(copy);
  EXPECT_TRUE(original.isInvalid());
  EXPECT_TRUE(copy.isInvalid());
  EXPECT_EQ(original.descriptor(), -1);

  // The lowest free number is handed out again.
  std::string other = dir.file("other.bin");
  FileHandle reused = createForWrite(other.c_str(), nullptr);
  // This is the precondition of what follows: the new file has the number that original used to
  // have, so a handle that still remembered it would write into other.bin.
  ASSERT_EQ(reused.descriptor(), number);
  int error = 0;
  EXPECT_FALSE(writeAll(original, "x", 1, &error));
  EXPECT_EQ(error, EBADF);
  EXPECT_EQ(seekFile(original, 0, SEEK_END, &error), -1);
  closeFile(original);  // nothing left to close
  EXPECT_TRUE(reused.isOpen());
  EXPECT_TRUE(writeAll(reused, "y", 1));
  // One byte here and none in the first file show that the "x" went nowhere and the "y" went where
  // it should.
  EXPECT_EQ(sizeOf(other), 1);
  EXPECT_EQ(sizeOf(path), 0);
  closeFile(reused);
}

TEST_F(FileTest, NullAndInvalidHandlesRefuseEveryOperation) {
  // The order counts for the checks after the loop: index 0 is the null handle, index 1 the
  // invalid one.
  FileHandle handles[] = {FileHandle(), FileHandle::invalid()};
  for (FileHandle& handle : handles) {
    int error = 0;
    char byte = 0;
    EXPECT_EQ(seekFile(handle, 0, SEEK_SET, &error), -1);
    EXPECT_EQ(error, EBADF);
    // The error is reset before the next call, so an EBADF left by the previous one can't pass for
    // its result.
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
    // Closing a handle that holds nothing is allowed and, as the checks after the loop show,
    // leaves its state unchanged.
    closeFile(handle);
  }
  EXPECT_TRUE(handles[0].isNull());
  EXPECT_TRUE(handles[1].isInvalid());
}

TEST_F(FileTest, FaultHookCutsWritesAtTheBudgetThenFails) {
  FileHandle handle = createForWrite(path.c_str(), nullptr);
  std::vector<uint8_t> data = patternBytes(300);
  // The budget counts bytes: of the 300 to write, 100 reach the file and the rest fails with EIO.
  testing::failWritesAfter(100, EIO);
  int error = 0;
  EXPECT_FALSE(writeAll(handle, data.data(), data.size(), &error));
  EXPECT_EQ(error, EIO);
  EXPECT_EQ(sizeOf(path), 100);
  error = 0;
  // The budget stays used up across calls, so even a single byte is refused until the fault is
  // cleared.
  EXPECT_FALSE(writeAllAt(handle, data.data(), 1, 0, &error));
  EXPECT_EQ(error, EIO);

  testing::clearWriteFault();
  EXPECT_TRUE(writeAllAt(handle, data.data(), data.size(), 0));
  EXPECT_EQ(readBytes(path, 0, 300), data);
  closeFile(handle);
}

// Copies from a descriptor. Each case names where the source comes from and
// how the kernel copy behaves; all must store the same bytes.
enum class Source { kFile, kFileShortCopies, kFileWithoutKernelCopy, kOtherFileSystem, kPipe };

struct CopyCase {
  const char* name;
  Source source;
};
// Lets GoogleTest print the case by its name.
void PrintTo(const CopyCase& c, std::ostream* out) { *out << c.name; }

class CopyTest : public FileTest, public ::testing::WithParamInterface<CopyCase> {
 protected:
  void SetUp() override {
    const Source kind = GetParam().source;
    if (kind != Source::kFileShortCopies && kind != Source::kFileWithoutKernelCopy) return;
    if (kind == Source::kFileShortCopies) testing::limitKernelCopies(4093);
    if (kind == Source::kFileWithoutKernelCopy) testing::refuseKernelCopies(true);
  }

  // A source descriptor of the case's kind holding data, its offset at skip;
  // a pipe is fed by a thread that the caller joins.
  int openSource(const std::vector<uint8_t>& data, std::size_t skip, std::thread& feeder) {
    Source kind = GetParam().source;
    if (kind == Source::kPipe) {
      int ends[2];
      if (::pipe(ends) != 0) return -1;
      // Writing needs a thread of its own, because a pipe holds limited data and the writer blocks
      // until the copy reads. data is captured by reference, so the caller must join the thread
      // before the vector goes away.
      feeder = std::thread([&data, skip, in = ends[1]] {
        FileHandle handle = FileHandle::adopt(in);
        writeAll(handle, data.data() + skip, data.size() - skip);
        // Closing the write side is what gives the reader an end of data; without it a copy asking
        // for more than was sent would wait forever.
        closeFile(handle);
      });
      return ends[0];
    }
    std::string folder = dir.path();
    if (kind == Source::kOtherFileSystem) {
      // Where /dev/shm can't be written to, the result is -1 and the caller's assertion fails.
      if (::access("/dev/shm", W_OK) != 0) return -1;
      shm = std::make_unique<orlevant::test::TempFolder>("/dev/shm");
      folder = shm->path();
    }
    std::string sourcePath = folder + "/source.bin";
    FileHandle out = createForWrite(sourcePath.c_str(), nullptr);
    if (!writeAll(out, data.data(), data.size())) return -1;
    closeFile(out);
    // The source is opened anew for reading, so its offset starts at 0 and can be moved to skip
    // independently of the handle that wrote it.
    int descriptor = ::open(sourcePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor >= 0 && ::lseek(descriptor, static_cast<off_t>(skip), SEEK_SET) != static_cast<off_t>(skip))
      return -1;
    return descriptor;
  }

  // Set for the kOtherFileSystem case alone. As a member it keeps the folder in place after
  // openSource returns, while the copy still reads from it.
  std::unique_ptr<orlevant::test::TempFolder> shm;
};

TEST_P(CopyTest, StoresTheBytesAtTheOffsetWhateverTheSource) {
  const Source kind = GetParam().source;
  // More than the buffered path's 1 MiB buffer, and an odd size.
  std::vector<uint8_t> data = patternBytes((3 << 20) + 12345, 9);
  const std::size_t skip = 1000;  // the copy starts at the source's current offset
  std::thread feeder;
  int source = openSource(data, skip, feeder);
  ASSERT_GE(source, 0) << std::strerror(errno);
  FileHandle target = createForWrite(path.c_str(), nullptr);
  // The count stops 5 bytes short of the source's end, 3158073 - 1000 - 5 = 3157068, so the copy
  // has to stop by count and not by running out of data.
  const int64_t count = static_cast<int64_t>(data.size() - skip - 5);
  CopyOutcome outcome = copyFromDescriptor(target, source, count, 4096);
  // Joining comes before the source is closed. With a pipe the last 5 bytes remain unread, but
  // they fit into its buffer, so the feeder can still finish.
  if (feeder.joinable()) feeder.join();
  EXPECT_EQ(outcome.error, 0) << std::strerror(outcome.error);
  EXPECT_EQ(outcome.copied, count);
  EXPECT_EQ(seekFile(target, 0, SEEK_CUR), 0);  // the target's position does not move
  closeFile(target);
  EXPECT_EQ(sizeOf(path), 4096 + count);
  EXPECT_EQ(readBytes(path, 0, 4096), std::vector<uint8_t>(4096, 0));
  // More bytes are asked for than should be there, so anything stored behind the copy would make
  // the vectors differ.
  EXPECT_TRUE(readBytes(path, 4096, data.size()) ==
              std::vector<uint8_t>(data.begin() + skip, data.begin() + skip + static_cast<std::size_t>(count)));
  // A pipe has no offset that could be asked for.
  if (kind != Source::kPipe) {
    // The source's offset advanced by the bytes read, and no further.
    EXPECT_EQ(::lseek(source, 0, SEEK_CUR), static_cast<off_t>(skip + static_cast<std::size_t>(count)));
  }
  ::close(source);
}

TEST_P(CopyTest, StopsWhereTheSourceEnds) {
  std::vector<uint8_t> data = patternBytes(70000, 3);
  std::thread feeder;
  int source = openSource(data, 0, feeder);
  ASSERT_GE(source, 0) << std::strerror(errno);
  FileHandle target = createForWrite(path.c_str(), nullptr);
  // 1048576 bytes are asked for but 70000 exist: an early end of the source is a shorter count,
  // not an error.
  CopyOutcome outcome = copyFromDescriptor(target, source, 1 << 20, 0);
  if (feeder.joinable()) feeder.join();
  EXPECT_EQ(outcome.error, 0);
  EXPECT_EQ(outcome.copied, 70000);
  closeFile(target);
  EXPECT_EQ(readBytes(path, 0, 1 << 20), data);
  ::close(source);
}

INSTANTIATE_TEST_SUITE_P(Cases, CopyTest,
                         ::testing::Values(CopyCase{"File", Source::kFile},
                                           CopyCase{"FileShortCopies", Source::kFileShortCopies},
                                           CopyCase{"FileWithoutKernelCopy", Source::kFileWithoutKernelCopy},
                                           CopyCase{"OtherFileSystem", Source::kOtherFileSystem},
                                           CopyCase{"Pipe", Source::kPipe}),
                         [](const ::testing::TestParamInfo<CopyCase>& info) { return std::string(info.param.name); });

TEST_F(FileTest, CopiesBetweenFilesOfOneFileSystemStayInTheKernel) {
  std::vector<uint8_t> data = patternBytes(100000, 5);
  std::string sourcePath = dir.file("source.bin");
  FileHandle out = createForWrite(sourcePath.c_str(), nullptr);
  ASSERT_TRUE(writeAll(out, data.data(), data.size()));
  closeFile(out);
  int source = ::open(sourcePath.c_str(), O_RDONLY | O_CLOEXEC);
  FileHandle target = createForWrite(path.c_str(), nullptr);
  // Whether this file system copies in the kernel at all.
  loff_t probeOffset = 0;
  // The probe copies one byte using an offset variable of its own, so the source's offset stays at
  // 0 for the real copy.
  bool supported = ::copy_file_range(source, &probeOffset, target.descriptor(), nullptr, 1, 0) == 1;
  // This removes the probed byte. The target's position stays behind it, which does no harm
  // because the copy below is given its offset.
  ASSERT_EQ(ftruncate(target.descriptor(), 0), 0);
  // The result is dropped on purpose: the call clears what was counted before, so the next one
  // reports this copy alone.
  testing::takeKernelCopiedBytes();
  CopyOutcome outcome = copyFromDescriptor(target, source, 100000, 0);
  EXPECT_EQ(outcome.copied, 100000);
  if (supported) {
    // Where the probe worked, the whole copy must have gone through the kernel; otherwise none of
    // it, though the bytes stored are the same.
    EXPECT_EQ(testing::takeKernelCopiedBytes(), 100000);
  } else {
    EXPECT_EQ(testing::takeKernelCopiedBytes(), 0);
  }
  closeFile(target);
  ::close(source);
  EXPECT_EQ(readBytes(path, 0, 200000), data);
}

TEST_F(FileTest, CopyFailuresTellTheSideThatFailed) {
  FileHandle target = createForWrite(path.c_str(), nullptr);
  // A source that cannot be read: a write-only descriptor.
  int writeOnly = ::open(dir.file("w.bin").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(writeOnly, 0);
  // Reading from a write-only descriptor and using a bad one both give EBADF, so readFailed is
  // what tells the caller that the source was at fault.
  CopyOutcome unreadable = copyFromDescriptor(target, writeOnly, 10, 0);
  EXPECT_EQ(unreadable.error, EBADF);
  EXPECT_TRUE(unreadable.readFailed);
  ::close(writeOnly);
  CopyOutcome noSource = copyFromDescriptor(target, -1, 10, 0);
  EXPECT_EQ(noSource.error, EBADF);
  EXPECT_TRUE(noSource.readFailed);

  std::vector<uint8_t> data = patternBytes(50000, 7);
  std::string sourcePath = dir.file("source.bin");
  FileHandle out = createForWrite(sourcePath.c_str(), nullptr);
  ASSERT_TRUE(writeAll(out, data.data(), data.size()));
  closeFile(out);
  int source = ::open(sourcePath.c_str(), O_RDONLY | O_CLOEXEC);
  // Set after the source file has been written, since those 50000 bytes would otherwise use up the
  // budget.
  testing::failWritesAfter(20000, ENOSPC);
  CopyOutcome full = copyFromDescriptor(target, source, 50000, 0);
  testing::clearWriteFault();
  EXPECT_EQ(full.error, ENOSPC);
  EXPECT_FALSE(full.readFailed);
  // copied counts what reached the target before the failure, so it agrees with the 20000 bytes in
  // the file.
  EXPECT_EQ(full.copied, 20000);
  EXPECT_EQ(readBytes(path, 0, 50000), std::vector<uint8_t>(data.begin(), data.begin() + 20000));
  ::close(source);
  closeFile(target);
}

TEST_F(FileTest, PiecesAreWrittenInOrderAtTheOffset) {
  FileHandle handle = createForWrite(path.c_str(), nullptr);
  std::vector<uint8_t> a = patternBytes(3000, 1), b = patternBytes(5000, 2), c = patternBytes(7, 3);
  // The empty piece must neither end the write nor add a byte: 3000 + 5000 + 7 bytes from offset
  // 100 make a file of 8107.
  const std::span<const uint8_t> pieces[] = {a, {}, b, c};
  ASSERT_TRUE(writePiecesAt(handle, pieces, 100));
  EXPECT_EQ(seekFile(handle, 0, SEEK_CUR), 0);
  std::vector<uint8_t> expected(100, 0);
  for (const auto* piece : {&a, &b, &c}) expected.insert(expected.end(), piece->begin(), piece->end());
  EXPECT_EQ(readBytes(path, 0, 10000), expected);
  EXPECT_TRUE(writePiecesAt(handle, {}, 0));  // nothing to write

  // A write cut inside the second piece, then a failure: the bytes up to the
  // cut are in the file and the failure is reported.
  ASSERT_EQ(ftruncate(handle.descriptor(), 0), 0);
  // 4000 bytes cover the first piece and 1000 bytes of b, so the cut falls inside a piece and not
  // between two.
  testing::failWritesAfter(4000, EIO);
  int error = 0;
  EXPECT_FALSE(writePiecesAt(handle, pieces, 0, &error));
  testing::clearWriteFault();
  EXPECT_EQ(error, EIO);
  // expected begins with the 100 zeros of the first write's gap, hence the shift: its bytes 100 to
  // 4099 are the first 4000 of the pieces.
  EXPECT_EQ(readBytes(path, 0, 10000), std::vector<uint8_t>(expected.begin() + 100, expected.begin() + 4100));
  closeFile(handle);
}

TEST_F(FileTest, ExtendFileGrowsWithZerosAndNeverCuts) {
  FileHandle handle = createForWrite(path.c_str(), nullptr);
  std::vector<uint8_t> data = patternBytes(100);
  ASSERT_TRUE(writeAll(handle, data.data(), data.size()));
  ASSERT_TRUE(extendFile(handle, 5000));
  EXPECT_EQ(sizeOf(path), 5000);
  // A size below the present one succeeds without any effect, unlike setEndOfFile, which would cut
  // the file.
  ASSERT_TRUE(extendFile(handle, 10));
  EXPECT_EQ(sizeOf(path), 5000);
  std::vector<uint8_t> expected = data;
  expected.resize(5000, 0);
  EXPECT_EQ(readBytes(path, 0, 6000), expected);
  closeFile(handle);
  int error = 0;
  // The handle is closed by now, so growing fails with EBADF.
  EXPECT_FALSE(extendFile(handle, 10000, &error));
  EXPECT_EQ(error, EBADF);
}

}  // namespace
}  // namespace orlevant::platform
