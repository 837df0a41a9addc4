// SPDX-License-Identifier: LGPL-2.1-or-later
// The header build through the public interface: image layout, results,
// refusals and the log sequence.
#include "image/header_build.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "orlevant/orlevant.h"
#include "platform/text.h"
#include "support/bytes.h"
#include "support/image_oracle.h"
#include "support/temp_folder.h"
#include "udf/codec/encoding.h"

namespace orlevant {
namespace {

using test::readLe16;
using test::readLe32;

struct LogLine {
  uint32_t level;
  std::string text;
  uint32_t size;
};
std::vector<LogLine> logLines;
void collectLog(uint32_t level, const char* text, uint32_t size) { logLines.push_back({level, text, size}); }

class HeaderBuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logLines.clear();
    ISO_SetLogCallback(collectLog);
    ISO_SetStandardOutput(0);
  }
  void TearDown() override {
    ISO_SetLogCallback(nullptr);
    ISO_SetStandardOutput(1);
  }

  // Stores a file of size bytes with a recognisable pattern.
  static void store(CIsoFile& iso, const std::string& name, std::size_t size) {
    ASSERT_EQ(iso.Open(name.c_str(), 0), 1) << name;
    std::vector<unsigned char> data(size);
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<unsigned char>(i * 7 + name.size());
    if (size > 0) {
      ASSERT_EQ(iso.Write(data.data(), static_cast<int>(size)), static_cast<int>(size));
    }
    iso.Close();
  }

  std::vector<uint8_t> readImage() const {
    std::ifstream in(image_, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }

  static std::span<const uint8_t> sector(const std::vector<uint8_t>& image, uint32_t number) {
    return std::span<const uint8_t>(image).subspan(std::size_t{number} * 2048, 2048);
  }

  static bool allZero(std::span<const uint8_t> bytes) {
    for (uint8_t b : bytes) {
      if (b != 0) return false;
    }
    return true;
  }

  test::TempFolder temp_;
  std::string folder_ = temp_.path();
  std::string image_ = folder_ + "/out.iso";
};

TEST_F(HeaderBuildTest, EmptyImageHasItsTailAt10016) {
  CIsoFile iso;
  ASSERT_EQ(iso.Create(image_.c_str(), 0, "R", "EMPTY"), 1);
  iso.SetRecordingTime(1700000000);
  // The root alone has 34 directory blocks.
  EXPECT_EQ(iso.CloseAll(), (321 + 34) * 2048);
  std::vector<uint8_t> image = readImage();
  ASSERT_EQ(image.size(), std::size_t{10016 + 320} * 2048);
  for (uint32_t s = 10000; s < 10016; ++s) EXPECT_TRUE(allZero(sector(image, s))) << s;
  // Mirror file entry at the tail's first sector, anchors at N - 257 and N - 1.
  EXPECT_EQ(readLe16(sector(image, 10016), 0), udf::kTagExtendedFileEntry);
  EXPECT_EQ(sector(image, 10016)[27], 251);
  for (uint32_t s : {256u, 10016u + 320 - 257, 10016u + 320 - 1}) {
    EXPECT_EQ(readLe16(sector(image, s), 0), udf::kTagAnchor) << s;
    EXPECT_EQ(readLe32(sector(image, s), 12), s);
  }
  // Header region: nothing between the directory structures and the data.
  for (uint32_t s = 321 + 34; s < 10000; s += 997) EXPECT_TRUE(allZero(sector(image, s))) << s;
}

TEST_F(HeaderBuildTest, DataEndingOnA32SectorBoundaryGetsNoPadding) {
  CIsoFile iso;
  ASSERT_EQ(iso.Create(image_.c_str(), 0, "R", "ALIGNED"), 1);
  // 16 sectors of data end at sector 10016, a multiple of 32.
  store(iso, "R\\a.bin", 16 * 2048);
  EXPECT_EQ(iso.CloseAll(), (321 + 35) * 2048);
  std::vector<uint8_t> image = readImage();
  // The tail begins right behind the data.
  EXPECT_EQ(readLe16(sector(image, 10016), 0), udf::kTagExtendedFileEntry);
  EXPECT_EQ(image.size(), std::size_t{10016 + 320} * 2048);
}

TEST_F(HeaderBuildTest, ResultCountsHeaderContentAndDirectoryBlocks) {
  CIsoFile iso;
  ASSERT_EQ(iso.Create(image_.c_str(), 0, "R", "DISC"), 1);
  store(iso, "R\\A.TXT", 100);
  store(iso, "R\\DIR\\B.M", 5000);
  // Root, its identifiers, A.TXT, DIR, its identifiers, B.M, then 32 spare: D = 38.
  EXPECT_EQ(iso.CloseAll(), (321 + 38) * 2048);
  std::vector<uint8_t> image = readImage();
  // The data of A.TXT is where its allocation descriptor says.
  std::span<const uint8_t> fileEntry = sector(image, 323);
  ASSERT_EQ(readLe16(fileEntry, 0), udf::kTagExtendedFileEntry);
  uint32_t physicalBlock = readLe32(fileEntry, 216 + 4);
  EXPECT_EQ(physicalBlock + 288, 10000u);
  EXPECT_EQ(readLe32(fileEntry, 216), 100u);
}

TEST_F(HeaderBuildTest, LogSequenceOfOneBuild) {
  CIsoFile iso;
  ASSERT_EQ(iso.Create(image_.c_str(), 0, "R", "DISC"), 1);
  logLines.clear();
  ASSERT_GT(iso.CloseAll(), 0);
  ASSERT_EQ(logLines.size(), 3u);
  EXPECT_EQ(logLines[0].level, 2u);
  EXPECT_EQ(logLines[0].text, "ISO_NumberOfDirStruct=34");
  EXPECT_EQ(logLines[0].size, logLines[0].text.size() + 1);
  EXPECT_EQ(logLines[1].level, 2u);
  EXPECT_EQ(logLines[1].text, "Last message repeat 1 times");
  EXPECT_EQ(logLines[2].level, 2u);
  EXPECT_EQ(logLines[2].text, "ISO_NumberOfDirStruct =34");
}

TEST_F(HeaderBuildTest, RefusedScanWritesNothingAndCanBeMended) {
  CIsoFile iso;
  ASSERT_EQ(iso.Create(image_.c_str(), 0, "R", "DISC"), 1);
  store(iso, "R\\README", 10);
  store(iso, "R\\README.", 10);  // the same name on the disc
  std::vector<uint8_t> before = readImage();
  EXPECT_EQ(iso.BuildISOHeader(), 0);
  ASSERT_FALSE(logLines.empty());
  EXPECT_EQ(logLines.back().level, 8u);
  EXPECT_NE(logLines.back().text.find("R\\README"), std::string::npos) << logLines.back().text;
  EXPECT_EQ(readImage(), before);
  // The host mends the cause and builds again.
  iso.DeleteFileA("R\\README.");
  EXPECT_EQ(iso.CloseAll(), (321 + 35) * 2048);
}

TEST_F(HeaderBuildTest, RefusesWhileAFileIsOpenAndWithoutAnImage) {
  CIsoFile iso;
  EXPECT_EQ(iso.BuildISOHeader(), 0);
  EXPECT_EQ(logLines.back().level, 8u);
  ASSERT_EQ(iso.Create(image_.c_str(), 0, "R", "DISC"), 1);
  ASSERT_EQ(iso.Open("R\\open.bin", 0), 1);
  EXPECT_EQ(iso.BuildISOHeader(), 0);
  EXPECT_NE(logLines.back().text.find("R\\open.bin"), std::string::npos);
  iso.Close();
  EXPECT_GT(iso.CloseAll(), 0);
}

TEST_F(HeaderBuildTest, SecondBuildGivesTheFirstResultWithoutBuildingAgain) {
  CIsoFile iso;
  ASSERT_EQ(iso.Create(image_.c_str(), 0, "R", "DISC"), 1);
  store(iso, "R\\a", 1);
  int first = iso.BuildISOHeader();
  ASSERT_GT(first, 0);
  std::vector<uint8_t> built = readImage();
  EXPECT_EQ(iso.Open("R\\b", 0), 0);  // storing after the build is refused
  EXPECT_EQ(iso.CloseAll(), first);
  EXPECT_EQ(readImage(), built);
  EXPECT_TRUE(iso.imageHandle.isNull());
}

TEST_F(HeaderBuildTest, SameFilesAndTimeGiveIdenticalImages) {
  std::vector<uint8_t> images[2];
  for (auto& result : images) {
    CIsoFile iso;
    ASSERT_EQ(iso.Create(image_.c_str(), 0, "R", "SAME"), 1);
    iso.SetRecordingTime(1234567890);
    store(iso, "R\\x\\y.bin", 3000);
    store(iso, "R\\z", 0);
    ASSERT_GT(iso.CloseAll(), 0);
    result = readImage();
  }
  EXPECT_EQ(images[0], images[1]);
}

TEST_F(HeaderBuildTest, EveryFileEntryFindsItsDataWhateverTheNameBytes) {
  CIsoFile iso;
  ASSERT_EQ(iso.Create(image_.c_str(), 0, "R", "DISC"), 1);
  // Ill-formed UTF-8, and a name far longer than a 512-byte conversion buffer.
  std::string longDirectory = "R\\" + std::string(250, 'd') + "\\" + std::string(250, 'e') + "\\f.bin";
  store(iso, "R\\bad\xFF.bin", 10);
  store(iso, longDirectory, 20);
  ASSERT_GT(iso.CloseAll(), 0);
  std::vector<uint8_t> image = readImage();
  // Every stored file's allocation descriptor points at its data sector.
  std::vector<uint32_t> starts;
  for (uint32_t s = 321; s < 10000; ++s) {
    std::span<const uint8_t> block = sector(image, s);
    if (readLe16(block, 0) == udf::kTagExtendedFileEntry && block[27] == 5 && readLe16(block, 34) == 0x0021) {
      starts.push_back(readLe32(block, 216 + 4) + 288);
    }
  }
  std::sort(starts.begin(), starts.end());
  EXPECT_EQ(starts, (std::vector<uint32_t>{10000, 10001}));
}

// The image is written straight from the build's own buffers, in pieces; it
// must hold exactly the image assembled the simple way from what the build
// made: the header content and the directory structures at sector 0, zeros
// up to the tail, and the tail by the sector map.
struct DirectWriteCase {
  const char* name;
  int files;
  bool inFolders;                  // 100 folders, else all in the root
  uint32_t headerSectors = 10000;  // chosen with SetHeaderSectors when not 10,000
};
void PrintTo(const DirectWriteCase& c, std::ostream* out) { *out << c.name; }

class DirectWriteTest : public HeaderBuildTest, public ::testing::WithParamInterface<DirectWriteCase> {};

TEST_P(DirectWriteTest, TheImageHoldsTheImageOfTheSectorMap) {
  const DirectWriteCase& c = GetParam();
  CIsoFile iso;
  if (c.headerSectors != 10000) {
    ASSERT_EQ(iso.SetHeaderSectors(c.headerSectors), 1);
  }
  ASSERT_EQ(iso.Create(image_.c_str(), 0, "R", "DIRECT"), 1);
  iso.SetRecordingTime(1700000000);
  for (int i = 0; i < c.files; ++i) {
    std::string name = c.inFolders ? "R\\D" + std::to_string(i % 100) + "\\F" + std::to_string(i) + ".BIN"
                                   : "R\\F" + std::to_string(i) + ".BIN";
    store(iso, name, static_cast<std::size_t>(i % 3) * 1000);
  }
  const std::vector<uint8_t> stored = readImage();

  std::unique_ptr<BuildContext> context = createBuildContext();
  const BuildRequest request{iso.rootPath,
                             iso.volumeLabel,
                             &iso.items,
                             1700000000,
                             c.headerSectors,
                             static_cast<uint32_t>(stored.size() / 2048),
                             {},
                             nullptr,
                             nullptr,
                             c.headerSectors != 10000};
  const ImageBuild build = buildImage(*context, request, nullptr);
  ASSERT_FALSE(build.writeNothing);
  EXPECT_EQ(iso.BuildISOHeader(), build.result);

  // The old image's bytes, the header region over them, zero sectors up to
  // the tail, and the tail.
  const std::vector<uint8_t> want = testing::imageBySectorMap(*context, stored);
  std::vector<uint8_t> image = readImage();
  ASSERT_EQ(image.size(), want.size());
  EXPECT_TRUE(image == want);
  if (std::string(c.name) == "AnchorOverTheCopysLastSector") {
    // The tail's copy of the directory structures ends on a 32-sector boundary.
    EXPECT_EQ((context->plan.directoryBlockCount + 2) % 32, 0u);
    EXPECT_EQ(build.result, static_cast<int>(context->plan.headerContentSectors * 2048));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DirectWriteTest,
                         ::testing::Values(DirectWriteCase{"Small", 5, true},
                                           DirectWriteCase{"AnchorOverTheCopysLastSector", 28, false},
                                           DirectWriteCase{"HundredFolders", 1500, true},
                                           DirectWriteCase{"TooManyForTheHeaderRegion", 9800, false},
                                           // Chosen header regions: directory structures of more than
                                           // one window (2,048 blocks), identifiers straddling them.
                                           DirectWriteCase{"HundredFoldersBehind3000Sectors", 1500, true, 3000},
                                           DirectWriteCase{"ManyInTheRootBehind11000Sectors", 9800, false, 11000}),
                         [](const ::testing::TestParamInfo<DirectWriteCase>& info) {
                           return std::string(info.param.name);
                         });

// Empty files named f00000.bin ... in the root: with 9,344 of them the
// directory structures take 9,679 blocks, the whole rest of the header region;
// one more file makes 9,680, which does not fit.
TEST_F(HeaderBuildTest, DirectoryBlocksFillTheHeaderRegionExactlyOrRefuse) {
  for (uint32_t files : {9344u, 9345u}) {
    SCOPED_TRACE(files);
    CIsoFile iso;
    ASSERT_EQ(iso.Create(image_.c_str(), 0, "R", "FULL"), 1);
    for (uint32_t i = 0; i < files; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "R\\f%05u.bin", i);
      ASSERT_EQ(iso.Open(name, 0), 1);
      iso.Close();
    }
    logLines.clear();
    int result = iso.CloseAll();
    std::vector<uint8_t> image = readImage();
    if (files == 9344) {
      EXPECT_EQ(result, 10000 * 2048);
      // 9,345 entries need a reserve of 96 blocks; the system stream
      // directory opens it at sector 321 + 9679 - 96.
      std::span<const uint8_t> stream = sector(image, 321 + 9679 - 96);
      EXPECT_EQ(readLe16(stream, 0), udf::kTagExtendedFileEntry);
      EXPECT_EQ(stream[27], 13);
    } else {
      EXPECT_EQ(result, 0);
      ASSERT_FALSE(logLines.empty());
      EXPECT_NE(logLines[0].text.find("9680 blocks do not fit"), std::string::npos) << logLines[0].text;
      // The header region stays zero; the tail is written all the same.
      EXPECT_TRUE(allZero(std::span<const uint8_t>(image).first(10000 * 2048)));
      EXPECT_EQ(image.size() % 2048, 0u);
      EXPECT_EQ(readLe16(sector(image, static_cast<uint32_t>(image.size() / 2048 - 1)), 0), udf::kTagAnchor);
    }
  }
}

// A host that chose the header region: the smallest one that the plan gives
// for its names holds their structures to its last sector, the data lies
// behind it, and the image has the size planned. One sector less, and the
// build refuses before writing anything, naming the size needed: the stored
// data stays as it was and can be read back.
TEST_F(HeaderBuildTest, AChosenHeaderRegionHoldsTheStructuresOrRefusesBeforeWriting) {
  const char* names[] = {"R\\A.TXT", "R\\DIR\\B.M", "R\\EMPTY\\."};
  const ISO_PLAN_ITEM items[] = {{names[0], 100, nullptr, 0}, {names[1], 5000, nullptr, 0}, {names[2], 0, nullptr, 0}};
  ISO_PLAN_REQUEST request{sizeof(ISO_PLAN_REQUEST), 0, "R", items, 3};
  ISO_PLAN_EX plan{};
  plan.structSize = sizeof plan;
  ASSERT_EQ(ISO_PlanImageEx(&request, &plan), 1);
  // Root, its identifiers, A.TXT, DIR, its identifiers, B.M, EMPTY, its
  // identifiers, then the reserve of 32: D = 40.
  EXPECT_EQ(plan.directoryBlockCount, 40u);
  EXPECT_EQ(plan.smallestHeaderSectors, 321u + 40);
  EXPECT_EQ(plan.headerSectors, 321u + 40);
  // 4 data sectors from 361 end at 365; the tail starts at 384.
  EXPECT_EQ(plan.tailStartSector, 384u);
  EXPECT_EQ(plan.totalSectors, 384u + 64 + 256);

  for (uint32_t header : {plan.smallestHeaderSectors, plan.smallestHeaderSectors - 1}) {
    SCOPED_TRACE(header);
    CIsoFile iso;
    ASSERT_EQ(iso.SetHeaderSectors(header), 1);
    ASSERT_EQ(iso.Create(image_.c_str(), 0, "R", "CHOSEN"), 1);
    store(iso, names[0], 100);
    store(iso, names[1], 5000);
    iso.AddBlankDirectory("R\\EMPTY");
    const std::vector<uint8_t> stored = readImage();
    logLines.clear();
    const int result = iso.BuildISOHeader();
    std::vector<uint8_t> image = readImage();
    if (header == plan.smallestHeaderSectors) {
      EXPECT_EQ(result, static_cast<int>(header * 2048));
      ASSERT_EQ(image.size(), std::size_t{plan.totalSectors} * 2048);
      // A.TXT's entry names its data at the header region's end.
      EXPECT_EQ(readLe32(sector(image, 323), 216), 100u);
      EXPECT_EQ(readLe32(sector(image, 323), 216 + 4) + 288, header);
      for (uint32_t s : {256u, plan.totalSectors - 257, plan.totalSectors - 1}) {
        EXPECT_EQ(readLe16(sector(image, s), 0), udf::kTagAnchor) << s;
      }
      EXPECT_EQ(readLe16(sector(image, plan.tailStartSector), 0), udf::kTagExtendedFileEntry);
      continue;
    }
    EXPECT_EQ(result, 0);
    ASSERT_FALSE(logLines.empty());
    EXPECT_EQ(logLines.back().level, 8u);
    EXPECT_NE(logLines.back().text.find("need a header region of at least 361 sectors"), std::string::npos)
        << logLines.back().text;
    EXPECT_EQ(image, stored);
    ASSERT_EQ(iso.Open(names[1], 1), 1);
    std::vector<unsigned char> back(5000);
    EXPECT_EQ(iso.Read(back.data(), 5000), 5000u);
    iso.Close();
    for (std::size_t i = 0; i < back.size(); ++i) {
      ASSERT_EQ(back[i], static_cast<unsigned char>(i * 7 + std::strlen(names[1]))) << i;
    }
  }
}

// The label the build records is cut by the one label rule: to whole
// characters that the identifier holds, never half a surrogate pair.
TEST(VolumeLabel, TheBuildKeepsWholeCharactersThatTheIdentifierHolds) {
  struct Case {
    std::string label;
    std::vector<uint8_t> recorded;  // CS0, compression ID first
  };
  const Case cases[] = {
      {std::string(40, 'x'),
       [] {
         std::vector<uint8_t> cs0(31, 'x');
         cs0[0] = 8;
         return cs0;
       }()},
      // 30 BMP characters then a character outside it: its pair would be cut.
      {std::string(30, 'y') + "\xF0\x9F\x98\x80",
       [] {
         std::vector<uint8_t> cs0(31, 'y');
         cs0[0] = 8;
         return cs0;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto context = createBuildContext();
    FileItemList none;
    ASSERT_TRUE(planImage(*context, BuildRequest{"R", c.label, &none, 0, 10000, 10000, {}, nullptr}));
    const LayoutPlan& plan = context->plan;
    EXPECT_EQ(std::vector<uint8_t>(plan.volumeIdentifier, plan.volumeIdentifier + plan.volumeIdentifierLength),
              c.recorded);
    destroyBuildContext(std::move(context));
  }
}

// Builds of different images on different threads at once: each image is
// the one a build alone makes.
TEST_F(HeaderBuildTest, BuildsOnSeveralThreadsGiveTheImagesOfOneAlone) {
  auto buildOne = [](const std::string& path) {
    CIsoFile iso;
    if (iso.Create(path.c_str(), 0, "R", "THREADS") != 1) return std::vector<uint8_t>{};
    iso.SetRecordingTime(1700000000);
    for (int i = 0; i < 200; ++i)
      store(iso, "R\\D" + std::to_string(i % 7) + "\\F" + std::to_string(i) + ".BIN", 100 + i);
    if (iso.CloseAll() == 0) return std::vector<uint8_t>{};
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  };
  const std::vector<uint8_t> alone = buildOne(folder_ + "/alone.iso");
  ASSERT_FALSE(alone.empty());
  std::vector<std::vector<uint8_t>> images(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < images.size(); ++t) {
    threads.emplace_back([&, t] { images[t] = buildOne(folder_ + "/thread" + std::to_string(t) + ".iso"); });
  }
  for (std::thread& thread : threads) thread.join();
  for (std::size_t t = 0; t < images.size(); ++t) EXPECT_TRUE(images[t] == alone) << "thread " << t;
}

// The tool and every host learn the label the image records from the
// library itself; a build records exactly that text.
TEST_F(HeaderBuildTest, TheRecordedLabelIsWhatTheVolumeHolds) {
  const std::string a20(20, 'A');
  const std::string han = "\xE6\x98\xA0";
  const std::string labels[] = {"MOVIE", std::string(40, 'x'), a20 + han + "BBB", "AB" + han + std::string(20, 'C')};
  for (const std::string& label : labels) {
    SCOPED_TRACE(label);
    char recorded[64] = {};
    const int length = ISO_RecordedVolumeLabel(label.c_str(), recorded, sizeof recorded);
    ASSERT_GE(length, 0);
    EXPECT_EQ(label.compare(0, static_cast<std::size_t>(length), recorded), 0);
    CIsoFile iso;
    ASSERT_EQ(iso.Create(image_.c_str(), 0, "R", label.c_str()), 1);
    ASSERT_GT(iso.CloseAll(), 0);
    // The Primary Volume Descriptor's identifier, decoded.
    const std::vector<uint8_t> image = readImage();
    std::span<const uint8_t> identifier = sector(image, 32).subspan(24, 32);
    std::u16string units;
    for (int i = 1; i < identifier[31]; i += identifier[0] / 8) {
      units.push_back(identifier[0] == 8 ? identifier[i]
                                         : static_cast<char16_t>(identifier[i] << 8 | identifier[i + 1]));
    }
    EXPECT_EQ(units, platform::utf8ToUtf16(recorded));
  }
  char tooSmall[4];
  EXPECT_EQ(ISO_RecordedVolumeLabel("MOVIE", tooSmall, sizeof tooSmall), -1);
  EXPECT_EQ(ISO_RecordedVolumeLabel(nullptr, tooSmall, sizeof tooSmall), -1);
}

TEST(PlanImage, GivesTheSizesOfTheBuild) {
  const char* names[] = {"R\\A.TXT", "R\\DIR\\B.M", "R\\EMPTY\\."};
  const uint64_t sizes[] = {100, 5000, 0};
  ISO_PLAN plan{};
  ASSERT_EQ(ISO_PlanImage("R", names, sizes, 3, &plan), 1);
  EXPECT_EQ(plan.fileCount, 2u);
  EXPECT_EQ(plan.directoryCount, 3u);
  EXPECT_EQ(plan.dataBytes, 5100u);
  // 4 data sectors end at 10004; the tail starts at 10016.
  EXPECT_EQ(plan.totalSectors, 10016u + 64 + 256);
  EXPECT_EQ(plan.directoryBlockCount, 8u + 32);
}

// The planning extension with a chosen header region: the default one
// plans as ISO_PlanItems does, the smallest (0) holds the structures
// exactly, and one that is too small or no image can have is refused with
// the size named. A shared file (another name of A.TXT) has an entry and no
// data; a name added again is the first one rewritten.
TEST(PlanImageEx, PlansWithTheHeaderRegionAsked) {
  const ISO_PIECE whole{"R\\A.TXT", 0, 100};
  const ISO_PLAN_ITEM items[] = {{"R\\A.TXT", 100, nullptr, 0},
                                 {"R\\DIR\\B.M", 5000, nullptr, 0},
                                 {"R\\EMPTY\\.", 0, nullptr, 0},
                                 {"r\\a.txt", 7, nullptr, 0},
                                 {"R\\LINK.TXT", 0, &whole, 1}};
  ISO_PLAN old{};
  ASSERT_EQ(ISO_PlanItems("R", items, 5, &old), 1);
  EXPECT_EQ(old.fileCount, 3u);
  struct Case {
    uint32_t asked;
    int result;
    uint32_t planned;
    const char* refusal;
  };
  const Case cases[] = {{10000, 1, 10000, nullptr},
                        {0, 1, 362, nullptr},
                        {362, 1, 362, nullptr},
                        {361, 0, 0, "need a header region of at least 362 sectors"},
                        {354, 0, 0, "choose a size from 355 to 1,048,576 sectors"},
                        {2000000, 0, 0, "choose a size from 355 to 1,048,576 sectors"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    logLines.clear();
    ISO_SetLogCallback(collectLog);
    ISO_PLAN_REQUEST request{sizeof(ISO_PLAN_REQUEST), c.asked, "R", items, 5};
    ISO_PLAN_EX plan{};
    plan.structSize = sizeof plan;
    EXPECT_EQ(ISO_PlanImageEx(&request, &plan), c.result);
    ISO_SetLogCallback(nullptr);
    if (c.result == 0) {
      ASSERT_FALSE(logLines.empty());
      EXPECT_NE(logLines.back().text.find(c.refusal), std::string::npos) << logLines.back().text;
      continue;
    }
    EXPECT_EQ(plan.headerSectors, c.planned);
    EXPECT_EQ(plan.smallestHeaderSectors, 362u);
    // The name stored again in other letters is the first one rewritten.
    EXPECT_EQ(plan.fileCount, old.fileCount);
    EXPECT_EQ(plan.directoryCount, old.directoryCount);
    EXPECT_EQ(plan.directoryBlockCount, old.directoryBlockCount);
    EXPECT_EQ(plan.dataBytes, old.dataBytes);
    // The data's 4 sectors behind the header region, the tail on the next
    // 32-sector boundary.
    EXPECT_EQ(plan.tailStartSector, (c.planned + 4 + 31) / 32 * 32);
    EXPECT_EQ(plan.totalSectors, plan.tailStartSector + 64 + 256);
    if (c.planned == 10000) {
      EXPECT_EQ(plan.totalSectors, old.totalSectors);
    }
  }
}

// The records are size-versioned: a host compiled with a later version
// passes larger records, whose fields behind the first version's this
// library neither reads nor writes; records smaller than the first version
// are refused.
TEST(PlanImageEx, RecordsAreSizeVersioned) {
  const ISO_PLAN_ITEM items[] = {{"R\\A.TXT", 100, nullptr, 0}};
  struct LaterRequest {
    ISO_PLAN_REQUEST first;
    uint64_t later;
  } request{{sizeof(LaterRequest), 0, "R", items, 1}, ~uint64_t{0}};
  struct LaterPlan {
    ISO_PLAN_EX first;
    uint64_t later;
  } plan{};
  plan.first.structSize = sizeof plan;
  plan.later = 0x1234;
  ASSERT_EQ(ISO_PlanImageEx(&request.first, &plan.first), 1);
  EXPECT_EQ(plan.first.structSize, sizeof plan);
  EXPECT_EQ(plan.first.fileCount, 1u);
  EXPECT_EQ(plan.first.headerSectors, 321u + 35);
  EXPECT_EQ(plan.later, 0x1234u);

  logLines.clear();
  ISO_SetLogCallback(collectLog);
  ISO_PLAN_REQUEST small = request.first;
  small.structSize = offsetof(ISO_PLAN_REQUEST, count);
  ISO_PLAN_EX result{};
  result.structSize = sizeof result;
  EXPECT_EQ(ISO_PlanImageEx(&small, &result), 0);
  EXPECT_EQ(result.totalSectors, 0u);
  small.structSize = sizeof small;
  result.structSize = sizeof result - 8;
  EXPECT_EQ(ISO_PlanImageEx(&small, &result), 0);
  EXPECT_EQ(result.totalSectors, 0u);
  EXPECT_EQ(ISO_PlanImageEx(nullptr, &result), 0);
  ISO_SetLogCallback(nullptr);
  ASSERT_EQ(logLines.size(), 2u);
  EXPECT_NE(logLines[0].text.find("structSize of the request is 24"), std::string::npos) << logLines[0].text;
}

}  // namespace
}  // namespace orlevant
