// SPDX-License-Identifier: LGPL-2.1-or-later
// Faults of the image's own I/O, from storing the first byte to writing the
// last sector of the tail: a write that fails (EIO, ENOSPC), a file-size limit
// (EFBIG), a file system that fills up, an image that cannot be created. In
// every case the build gives 0 with a level-8 message that names the image and
// the system's error, never success, and no other file is touched.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "orlevant/orlevant.h"
#include "support/fault_injection.h"
#include "support/files.h"
#include "support/image_probe.h"
#include "support/library_hooks.h"

namespace orlevant {
namespace {

using test::TempFolder;
using testing::FileSizeLimit;
using testing::LogCapture;
using testing::patternBytes;
using testing::readBytes;
using testing::sizeOf;
using testing::SmallTmpfs;

constexpr int64_t kHeaderBytes = 20480000;
struct StoredFile {
  const char* name;
  std::size_t size;
};

// A small disc: files of odd sizes (each leaves a zero fill at Close), one
// written in several pieces, and an empty directory.
const StoredFile kDisc[] = {
    {"R\\BDMV\\index.bdmv", 5000},
    {"R\\BDMV\\STREAM\\00000.m2ts", 70001},
    {"R\\CERTIFICATE\\id.bdmv", 1},
    {"R\\BDMV\\PLAYLIST\\00000.mpls", 0},
};
constexpr std::size_t kPiece = 16384;

// Stores kDisc as a careless host would: the results of Write are not looked
// at, so only the build can tell what went wrong.
void storeDisc(CIsoFile& iso) {
  uint8_t seed = 1;
  for (const StoredFile& file : kDisc) {
    std::vector<uint8_t> data = patternBytes(file.size, seed++);
    if (iso.Open(file.name, 0) == 0) continue;
    for (std::size_t at = 0; at < data.size(); at += kPiece) {
      iso.Write(data.data() + at, static_cast<int>(std::min(kPiece, data.size() - at)));
    }
    iso.Close();
  }
  iso.AddBlankDirectory("R\\BDMV\\BACKUP");
}

class ImageFaultTest : public ::testing::Test {
 protected:
  void SetUp() override { writeNeighbour(dir.path()); }

  // A file beside the image that no fault may touch.
  void writeNeighbour(const std::string& folder) {
    neighbour = folder + "/neighbour.bin";
    neighbourBytes = patternBytes(3000, 99);
    std::FILE* out = std::fopen(neighbour.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    std::fwrite(neighbourBytes.data(), 1, neighbourBytes.size(), out);
    std::fclose(out);
  }

  // The build's result is a failure, reported with the image's path and the
  // system's text for error, and the folder holds the image and the
  // neighbour, unchanged, and nothing else.
  void expectFailureReported(int result, const std::string& imagePath, int error) {
    EXPECT_EQ(result, 0);
    EXPECT_NE(log.errorWith({imagePath, std::strerror(error)}), nullptr)
        << "no level-8 message names " << imagePath << " and \"" << std::strerror(error) << "\":\n"
        << log.errors();
    EXPECT_EQ(readBytes(neighbour, 0, 1 << 20), neighbourBytes);
    std::string folder = std::filesystem::path(neighbour).parent_path();
    EXPECT_EQ(testing::folderListing(folder), (std::vector<std::string>{"image.iso", "neighbour.bin"}));
  }

  TempFolder dir;
  std::string image = dir.file("image.iso");
  std::string neighbour;
  std::vector<uint8_t> neighbourBytes;
  LogCapture log;
};

// How many bytes a clean store and build of kDisc write, and the build's result.
struct CleanRun {
  int64_t bytesWritten = 0;
  int64_t dataEnd = 0;  // the image's size before the build
  int64_t finalSize = 0;
  int result = 0;
};

CleanRun cleanRun(const std::string& image) {
  CleanRun run;
  CIsoFile iso;
  iso.SetRecordingTime(1700000000);
  EXPECT_EQ(iso.Create(image.c_str(), 0, "R", "FAULTS"), 1);
  storeDisc(iso);
  run.dataEnd = iso.GetIsoLength();
  run.result = iso.CloseAll();
  run.finalSize = sizeOf(image);
  // Create writes nothing (it sets the end of the file); every stored byte
  // and zero fill, the header content, the zero sectors and the tail are
  // written once each.
  run.bytesWritten = (run.dataEnd - kHeaderBytes) + run.result + (run.finalSize - run.dataEnd);
  return run;
}

// A write fault after every budget of bytes from the first store to the last
// byte of the tail: only the budget that lets every byte through builds.
TEST_F(ImageFaultTest, WriteFaultAnywhereFailsTheBuild) {
  const CleanRun clean = cleanRun(image);
  ASSERT_GT(clean.result, 0) << log.errors();
  const int64_t data = clean.dataEnd - kHeaderBytes;
  const int64_t total = clean.bytesWritten;
  ASSERT_GT(clean.finalSize, clean.dataEnd);

  std::vector<int64_t> budgets = {0,
                                  1,
                                  2047,
                                  5000,
                                  5001,
                                  kPiece,
                                  data - 1,
                                  data,
                                  data + 2047,
                                  data + 2048,
                                  data + clean.result - 1,
                                  data + clean.result,
                                  total - 2048,
                                  total - 1};
  for (int64_t step = 1; step < 16; ++step) budgets.push_back(total * step / 16);

  for (int error : {EIO, ENOSPC}) {
    for (int64_t budget : budgets) {
      SCOPED_TRACE("error " + std::to_string(error) + ", fault after " + std::to_string(budget) + " of " +
                   std::to_string(total) + " bytes");
      log.clear();
      CIsoFile iso;
      iso.SetRecordingTime(1700000000);
      ASSERT_EQ(iso.Create(image.c_str(), 0, "R", "FAULTS"), 1);
      testing::failWritesAfter(budget, error);
      storeDisc(iso);
      int result = iso.CloseAll();
      testing::clearWriteFault();
      expectFailureReported(result, image, error);
      // Asking again does not turn the failure into success.
      EXPECT_EQ(iso.BuildISOHeader(), 0);
    }
  }

  // The control: a budget of every byte builds the same image as before.
  log.clear();
  CIsoFile iso;
  iso.SetRecordingTime(1700000000);
  ASSERT_EQ(iso.Create(image.c_str(), 0, "R", "FAULTS"), 1);
  testing::failWritesAfter(total, EIO);
  storeDisc(iso);
  EXPECT_EQ(iso.CloseAll(), clean.result) << log.errors();
  EXPECT_EQ(sizeOf(image), clean.finalSize);
}

// A build whose writes fail keeps failing when asked again after the cause
// has gone: the image on disc is incomplete.
TEST_F(ImageFaultTest, FailedBuildStaysFailedAfterTheFaultClears) {
  CIsoFile iso;
  ASSERT_EQ(iso.Create(image.c_str(), 0, "R", "FAULTS"), 1);
  storeDisc(iso);
  testing::failWritesAfter(4096, EIO);
  EXPECT_EQ(iso.BuildISOHeader(), 0);
  testing::clearWriteFault();
  EXPECT_EQ(iso.BuildISOHeader(), 0);
  expectFailureReported(iso.CloseAll(), image, EIO);
  EXPECT_TRUE(iso.imageHandle.isNull());
}

// RLIMIT_FSIZE: the data, the zero sectors or the tail cannot reach beyond
// the limit.
TEST_F(ImageFaultTest, FileSizeLimitFailsTheBuild) {
  const CleanRun clean = cleanRun(image);
  ASSERT_GT(clean.result, 0) << log.errors();
  const int64_t limits[] = {kHeaderBytes + 1, kHeaderBytes + 6000, clean.dataEnd - 1,
                            clean.dataEnd,    clean.dataEnd + 1,   clean.finalSize - 1};
  for (int64_t limit : limits) {
    SCOPED_TRACE("file-size limit " + std::to_string(limit) + " of " + std::to_string(clean.finalSize) + " bytes");
    log.clear();
    CIsoFile iso;
    ASSERT_EQ(iso.Create(image.c_str(), 0, "R", "FAULTS"), 1);
    int result;
    {
      FileSizeLimit sizeLimit(static_cast<rlim_t>(limit));
      ASSERT_TRUE(sizeLimit.ok());
      storeDisc(iso);
      result = iso.CloseAll();
    }
    expectFailureReported(result, image, EFBIG);
  }
  // The control: a limit of the image's exact size lets the build through.
  log.clear();
  CIsoFile iso;
  ASSERT_EQ(iso.Create(image.c_str(), 0, "R", "FAULTS"), 1);
  FileSizeLimit sizeLimit(static_cast<rlim_t>(clean.finalSize));
  storeDisc(iso);
  EXPECT_EQ(iso.CloseAll(), clean.result) << log.errors();
}

// A file system that fills up: while the data is stored, or only when the
// build writes the header content and the tail.
TEST_F(ImageFaultTest, FullFileSystemFailsTheBuild) {
  const std::string mountPoint = dir.file("small");
  std::filesystem::create_directory(mountPoint);
  constexpr unsigned long kCapacity = 3 << 20;
  SmallTmpfs tmpfs(mountPoint, kCapacity);
  if (!tmpfs.mounted()) GTEST_SKIP() << tmpfs.failure();

  struct Case {
    const char* what;
    std::size_t dataBytes;
  };
  // The header region is sparse until the build writes it: 2.4 MB of data
  // fit, the data and the 700 KB of header content do not.
  const Case cases[] = {{"the data does not fit", 4u << 20}, {"only the structures do not fit", 2400u << 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log.clear();
    writeNeighbour(mountPoint);
    const std::string smallImage = mountPoint + "/image.iso";
    CIsoFile iso;
    ASSERT_EQ(iso.Create(smallImage.c_str(), 0, "R", "FULL"), 1);
    ASSERT_EQ(iso.Open("R\\BDMV\\STREAM\\00001.m2ts", 0), 1);
    std::vector<uint8_t> piece = patternBytes(kPiece);
    for (std::size_t at = 0; at < c.dataBytes; at += kPiece) iso.Write(piece.data(), static_cast<int>(kPiece));
    iso.Close();
    expectFailureReported(iso.CloseAll(), smallImage, ENOSPC);
    std::filesystem::remove(smallImage);
  }
}

// An image that cannot be created: Create gives 0 and says why, every store
// is refused, and the build reports failure without writing anything.
TEST_F(ImageFaultTest, ImageThatCannotBeCreated) {
  struct Case {
    std::string path;
    int error;
  };
  const Case cases[] = {{dir.file("missing/image.iso"), ENOENT}, {dir.path(), EISDIR}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    log.clear();
    CIsoFile iso;
    EXPECT_EQ(iso.Create(c.path.c_str(), 0, "R", "NONE"), 0);
    EXPECT_NE(log.errorWith({c.path, std::strerror(c.error)}), nullptr) << log.errors();
    EXPECT_EQ(iso.Open("R\\a.bin", 0), 0);
    EXPECT_EQ(iso.CloseAll(), 0);
    EXPECT_NE(log.errorWith({"Create"}), nullptr) << log.errors();
    EXPECT_EQ(readBytes(neighbour, 0, 1 << 20), neighbourBytes);
    EXPECT_EQ(testing::folderListing(dir.path()), (std::vector<std::string>{"neighbour.bin"}));
  }
}

}  // namespace
}  // namespace orlevant
