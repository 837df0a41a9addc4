// SPDX-License-Identifier: LGPL-2.1-or-later
// The streamed image (CreateStream, StreamHeader, StreamTail): front to back,
// byte for byte the image that Create, the same stores and CloseAll make, for
// fixture trees, a chosen header region, shared files with extent chains,
// item times and an identity; then the refusals that keep a stream from
// ending as an image other than the one its header began.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "orlevant/orlevant.h"
#include "support/files.h"
#include "support/image_probe.h"
#include "support/reader_fixtures.h"
#include "support/reader_harness.h"
#include "support/reader_store.h"
#include "support/temp_folder.h"

namespace orlevant {
namespace {

namespace fs = std::filesystem;
using test::TempFolder;
using testing::LogCapture;
using testing::patternBytes;
using testing::readBytes;
using testing::sizeOf;

// The tests here make one image twice, by storing into a file and by streaming, and compare the
// two in full; the refusal tests then check what is returned, logged and handed over when a stream
// is misused or stopped. A stream runs in a fixed order: CreateStream, the items, StreamHeader,
// the placed files' bytes appended by the caller, StreamTail. Placed files start on multiples of
// this sector size, so the caller pads their data with zeros up to the next one.
constexpr uint64_t kSector = 2048;

// A negative size is clamped to 0 first, because converted to size_t as it stands it would ask for
// an enormous read.
std::vector<uint8_t> wholeFile(const std::string& path) {
  return readBytes(path, 0, static_cast<std::size_t>(std::max<int64_t>(sizeOf(path), 0)));
}

// The stream's bytes, collected in memory.
int collect(void* host, const unsigned char* data, uint64_t size) {
  // The cast is unchecked: host must be the address of a byte vector, passed as the last argument
  // of StreamHeader or StreamTail. Appending in call order rebuilds the stream front to back.
  auto& bytes = *static_cast<std::vector<uint8_t>*>(host);
  bytes.insert(bytes.end(), data, data + size);
  return 1;
}

// The count shows how far a stream got: 0 calls means it was refused before a byte was offered, 1
// that it stopped at the first answer of 0.
int refuse(void* host, const unsigned char*, uint64_t) {
  ++*static_cast<int*>(host);
  return 0;
}

// Fixture trees: the ordinary store (readerStoreFolder) and the streamed one
// (readerStreamFolder, written into a file that is never sought) of the same
// folder make the same bytes.
struct FolderCase {
  const char* name;
  test::ReaderFixture fixture;
  uint32_t headerSectors;  // 0: no SetHeaderSectors
};

// GoogleTest finds this function by argument-dependent lookup and prints the case by name instead
// of as raw bytes.
void PrintTo(const FolderCase& folderCase, std::ostream* out) { *out << folderCase.name; }

// The empty root appears twice, with the default header region and with 355 sectors, so one tree
// is compared under two starts of the data.
const FolderCase kFolderCases[] = {
    {"EmptyRoot", test::ReaderFixture::kEmptyRoot, 0},
    {"Bdmv", test::ReaderFixture::kBdmv, 0},
    {"Sizes", test::ReaderFixture::kSizes, 0},
    {"Names", test::ReaderFixture::kNames, 0},
    {"ManyEntriesWithTheSmallestHeader", test::ReaderFixture::kManyEntries, 4587},
    {"EmptyRootWith355", test::ReaderFixture::kEmptyRoot, 355},
};

class StreamedFolder : public ::testing::TestWithParam<FolderCase> {};

TEST_P(StreamedFolder, EqualsTheImageOfCloseAll) {
  const FolderCase& folderCase = GetParam();
  TempFolder dir;
  const fs::path source = dir / "source";
  fs::create_directory(source);
  // The fixture maker gives an empty text on success; on failure the assertion prints the text it
  // gave.
  ASSERT_EQ(test::readerMakeFixture(folderCase.fixture, source), "");
  // Both builds must get the same options: with different header regions their data would begin at
  // different sectors and the comparison would fail.
  test::ReaderStoreOptions options;
  options.headerSectors = folderCase.headerSectors;
  const std::string image = dir / "image.iso";
  ASSERT_EQ(test::readerStoreFolder(source, image, options).failure, "");

  const std::string streamed = dir / "streamed.iso";
  const int fd = ::open(streamed.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // The result is kept and the descriptor closed before anything is asserted, since a failing
  // ASSERT returns from the test at once and would leave the descriptor open.
  const test::ReaderStoreResult result = test::readerStreamFolder(source, fd, options);
  ::close(fd);
  ASSERT_EQ(result.failure, "");
  EXPECT_EQ(result.buildResult, sizeOf(image));
  const std::vector<uint8_t> expected = wholeFile(image);
  const std::vector<uint8_t> got = wholeFile(streamed);
  // The sizes are settled first, then a plain == reports a difference in one line instead of
  // printing elements of both images.
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "the streamed image differs from the image of CloseAll";
}

// The case name becomes the end of the test's name, so it has to be unique in the table and made
// of characters GoogleTest accepts there.
INSTANTIATE_TEST_SUITE_P(Fixtures, StreamedFolder, ::testing::ValuesIn(kFolderCases),
                         [](const ::testing::TestParamInfo<FolderCase>& info) { return std::string(info.param.name); });

// Items of an image, in the order added: a file with its bytes, a shared
// file of pieces of other files (paths below the root), or an empty folder.
struct Piece {
  std::string source;
  uint64_t offset;
  uint64_t length;
};
// The builds tell the kinds apart in this order: folder set, then pieces not empty, and what
// remains is a file with its own bytes, even when data is empty.
struct Item {
  std::string path;  // '/' between components
  std::vector<uint8_t> data;
  std::vector<Piece> pieces;  // a shared file when not empty
  bool folder = false;
};

// The replacement starts at the end of root, so the root's own slashes stay: "/tmp/root" with
// "sub/b.bin" gives "/tmp/root\sub\b.bin".
std::string storedName(const std::string& root, const std::string& path) {
  std::string name = root + "\\" + path;
  for (std::size_t i = root.size(); i < name.size(); ++i) name[i] = name[i] == '/' ? '\\' : name[i];
  return name;
}

// Hard links (a file declared again as one piece of the first), a file of
// 300 pieces whose descriptors continue in Allocation Extent Descriptors, a
// file that cuts another's extents, an empty folder.
std::vector<Item> sharedItems() {
  std::vector<Item> items;
  // 3 << 20 is 3145728 bytes, exactly 1536 sectors, so this file needs no padding.
  items.push_back({"a.bin", patternBytes(3 << 20, 5), {}});
  items.push_back({"sub/b.bin", {}, {{"a.bin", 0, 3 << 20}}});
  std::vector<Piece> chain;
  for (int i = 0; i < 300; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "p/%03d.bin", i);
    items.push_back({name, patternBytes(kSector, static_cast<uint8_t>(i)), {}});
    // Inserting at the front makes the chain run from p/299.bin down to p/000.bin. Neighbouring
    // pieces therefore never follow one another on the image and can't be joined into one longer
    // extent.
    chain.insert(chain.begin(), Piece{name, 0, kSector});
  }
  // This shortens p/000.bin, the final piece, so the chain is 299 * 2048 + 1000 = 613352 bytes
  // long and the pieces before the last remain whole sectors.
  chain.back().length = 1000;
  items.push_back({"chain.bin", {}, chain});
  items.push_back({"big.bin", patternBytes(40000, 77), {}});
  // Both pieces begin on a sector of big.bin: the first covers its sectors 1 and 2, the second
  // takes 100 bytes of sector 5, which gives a file of 4196 bytes.
  items.push_back({"cut.bin", {}, {{"big.bin", 2048, 4096}, {"big.bin", 10240, 100}}});
  // The flag is needed here, since without it an item with no data and no pieces would be added as
  // an empty file.
  items.push_back({"empty", {}, {}, true});
  items.push_back({"z.txt", patternBytes(100, 9), {}});
  return items;
}

// What both builds are given besides their items.
void describe(CIsoFile& iso, const std::string& root) {
  // A fixed time keeps the two images from differing by the moment each was built.
  iso.SetRecordingTime(1700000000);
  // FILETIME takes its low 32 bits first, then its high 32 bits.
  const FILETIME modified{0x12345678, 0x01d9a000};
  const FILETIME created{0x00000000, 0x01d90000};
  // A null pointer gives no value for that time. This call leaves out the middle one and the next
  // leaves out the last, so two different gaps are compared.
  EXPECT_EQ(iso.SetItemTimes(storedName(root, "z.txt").c_str(), &modified, nullptr, &created), 1);
  EXPECT_EQ(iso.SetItemTimes(storedName(root, "sub").c_str(), &modified, &modified, nullptr), 1);
  EXPECT_EQ(iso.SetVolumeSetIdentifier("5ea1ab1e0ddba11sTREAM"), 1);
}

void addShared(CIsoFile& iso, const std::string& root, const Item& item) {
  std::vector<std::string> names;
  std::vector<ISO_PIECE> pieces;
  // The pieces keep c_str() pointers into these strings. If the vector grew, the strings would
  // move and short ones, whose characters may lie inside the string object, would leave dangling
  // pointers.
  names.reserve(item.pieces.size());
  for (const Piece& piece : item.pieces) {
    names.push_back(storedName(root, piece.source));
    pieces.push_back({names.back().c_str(), piece.offset, piece.length});
  }
  EXPECT_EQ(iso.AddSharedFile(storedName(root, item.path).c_str(), pieces.data(), static_cast<uint32_t>(pieces.size())),
            1);
}

TEST(StreamedItems, SharedFilesChainsTimesAndIdentityEqualTheImageOfCloseAll) {
  TempFolder dir;
  const std::string root = dir / "root";
  const std::string image = dir / "image.iso";
  const std::vector<Item> items = sharedItems();
  LogCapture log;
  {
    // The first build lives in a scope of its own, so its CIsoFile is gone before the image is
    // measured and read.
    CIsoFile iso;
    ASSERT_EQ(iso.Create(image.c_str(), 0, root.c_str(), "STREAMED"), 1);
    for (const Item& item : items) {
      if (item.folder) {
        iso.AddBlankDirectory(storedName(root, item.path).c_str());
      } else if (!item.pieces.empty()) {
        addShared(iso, root, item);
      } else {
        ASSERT_EQ(iso.Open(storedName(root, item.path).c_str(), 0), 1);
        // Write takes a pointer to non-const bytes, hence the cast; its result must be the full
        // count.
        ASSERT_EQ(iso.Write(const_cast<uint8_t*>(item.data.data()), static_cast<int>(item.data.size())),
                  static_cast<int>(item.data.size()));
        iso.Close();
      }
    }
    describe(iso, root);
    ASSERT_NE(iso.CloseAll(), 0) << log.errors();
  }

  std::vector<uint8_t> stream;
  CIsoFile iso;
  ASSERT_EQ(iso.CreateStream(root.c_str(), "STREAMED"), 1);
  std::vector<const Item*> placed;
  // PlaceFile answers with the byte offset where the file's data will lie. The first is right
  // behind the header region; folders and shared files leave this value as it is, since they add
  // no data.
  int64_t expectedOffset = ORLEVANT_DEFAULT_HEADER_SECTORS * int64_t{kSector};
  for (const Item& item : items) {
    if (item.folder) {
      iso.AddBlankDirectory(storedName(root, item.path).c_str());
    } else if (!item.pieces.empty()) {
      addShared(iso, root, item);
    } else {
      EXPECT_EQ(iso.PlaceFile(storedName(root, item.path).c_str(), static_cast<int64_t>(item.data.size())),
                expectedOffset);
      // The size is rounded up to whole sectors: big.bin with its 40000 bytes moves the next
      // offset by 20 sectors, 40960 bytes.
      expectedOffset += static_cast<int64_t>((item.data.size() + kSector - 1) / kSector * kSector);
      // The pointers stay valid because items is const and outlives them. Their order is the order
      // in which the data has to follow the header.
      placed.push_back(&item);
    }
  }
  describe(iso, root);
  ASSERT_EQ(iso.StreamHeader(collect, &stream), ORLEVANT_DEFAULT_HEADER_SECTORS * int64_t{kSector}) << log.errors();
  ASSERT_EQ(stream.size(), ORLEVANT_DEFAULT_HEADER_SECTORS * kSector);
  for (const Item* item : placed) {
    stream.insert(stream.end(), item->data.begin(), item->data.end());
    // Padding the whole stream is enough, as the header is a whole number of sectors and so file
    // starts remain aligned.
    stream.resize((stream.size() + kSector - 1) / kSector * kSector, 0);
  }
  // The tail is told how long the stream is so far, header and padded data together, and returns
  // the length of the finished image.
  const int64_t total = iso.StreamTail(static_cast<int64_t>(stream.size()), collect, &stream);
  ASSERT_EQ(total, sizeOf(image)) << log.errors();
  EXPECT_EQ(log.errorWith({}), nullptr) << log.errors();
  const std::vector<uint8_t> expected = wholeFile(image);
  ASSERT_EQ(stream.size(), expected.size());
  EXPECT_TRUE(stream == expected) << "the streamed image differs from the image of CloseAll";
}

// A streamed image of one placed file, its header given: the state the
// refusals below start from.
struct HalfStreamed {
  // The order of the members matters: root is built from dir, and on destruction iso goes before
  // the folder does.
  TempFolder dir;
  std::string root = dir / "root";
  CIsoFile iso;
  std::vector<uint8_t> stream;
  int64_t dataEnd = 0;

  // A failing ASSERT here returns from start alone, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE to end their test too.
  void start() {
    ASSERT_EQ(iso.CreateStream(root.c_str(), "HALF"), 1);
    ASSERT_GT(iso.PlaceFile((root + "\\a.bin").c_str(), 5000), 0);
    ASSERT_GT(iso.PlaceFile((root + "\\b.bin").c_str(), 10), 0);
    ASSERT_GT(iso.StreamHeader(collect, &stream), 0);
    // 5000 bytes take 3 sectors and 10 bytes take 1, so the placed data ends 4 sectors behind the
    // header. The data itself is not appended; stream still holds just the header.
    dataEnd = static_cast<int64_t>(stream.size() + 3 * kSector + kSector);
  }
};

TEST(StreamedRefusals, ATailWhereThePlacedDataDoesNotEndIsRefused) {
  LogCapture log;
  HalfStreamed half;
  ASSERT_NO_FATAL_FAILURE(half.start());
  const std::size_t header = half.stream.size();
  // The length given is one sector short of the real end, 3 data sectors instead of 4.
  EXPECT_EQ(half.iso.StreamTail(half.dataEnd - static_cast<int64_t>(kSector), collect, &half.stream), 0);
  EXPECT_NE(log.errors().find("placed files end at byte " + std::to_string(half.dataEnd)), std::string::npos)
      << log.errors();
  EXPECT_NE(log.errors().find("incomplete"), std::string::npos);
  EXPECT_EQ(half.stream.size(), header) << "nothing of the tail is given";
  // The right length is still taken.
  EXPECT_GT(half.iso.StreamTail(half.dataEnd, collect, &half.stream), half.dataEnd);
}

TEST(StreamedRefusals, ItemsChangedAfterTheHeaderRefuseTheTail) {
  LogCapture log;
  HalfStreamed half;
  ASSERT_NO_FATAL_FAILURE(half.start());
  const std::size_t header = half.stream.size();
  // The items are fixed: these refuse, and the renaming, which does not,
  // refuses the tail.
  EXPECT_EQ(half.iso.PlaceFile((half.root + "\\c.bin").c_str(), 1), -1);
  EXPECT_EQ(half.iso.AddSharedFile((half.root + "\\d.bin").c_str(), nullptr, 0), 0);
  EXPECT_EQ(half.iso.MoveFileA((half.root + "\\b.bin").c_str(), (half.root + "\\e.bin").c_str()), 1);
  // The length is the right one this time, so the refusal comes from the renaming and not from a
  // wrong end.
  EXPECT_EQ(half.iso.StreamTail(half.dataEnd, collect, &half.stream), 0);
  EXPECT_NE(log.errors().find("the items changed after StreamHeader"), std::string::npos) << log.errors();
  EXPECT_EQ(half.stream.size(), header);
}

TEST(StreamedRefusals, AStreamedImageHasNoFileToStoreIntoOrBuild) {
  LogCapture log;
  TempFolder dir;
  const std::string root = dir / "root";
  CIsoFile iso;
  ASSERT_EQ(iso.CreateStream(root.c_str(), "NOFILE"), 1);
  EXPECT_EQ(iso.CreateStream(root.c_str(), "NOFILE"), 0);
  EXPECT_EQ(iso.Create((dir / "x.iso").c_str(), 0, root.c_str(), "X"), 0);
  EXPECT_NE(log.errors().find("this CIsoFile streams its image"), std::string::npos) << log.errors();
  // A refused Create must not leave a file behind.
  EXPECT_FALSE(fs::exists(dir / "x.iso"));
  CIsoFile created;
  // The reverse order is refused as well: an object that already has an image file can't begin a
  // stream.
  ASSERT_EQ(created.Create((dir / "y.iso").c_str(), 0, root.c_str(), "Y"), 1);
  EXPECT_EQ(created.CreateStream(root.c_str(), "Y"), 0) << "an image file is not streamed";
  CIsoFile streamed;
  ASSERT_EQ(streamed.CreateStream(root.c_str(), "NOFILE"), 1);
  EXPECT_EQ(streamed.Open((root + "\\a.bin").c_str(), 0), 0);
  EXPECT_NE(log.errors().find("place the file with PlaceFile"), std::string::npos) << log.errors();
  // Neither of the calls that finish an ordinary image may finish a stream.
  EXPECT_EQ(streamed.BuildISOHeader(), 0);
  EXPECT_EQ(streamed.CloseAll(), 0);
  EXPECT_NE(log.errors().find("StreamHeader and StreamTail build it"), std::string::npos) << log.errors();
  std::vector<uint8_t> stream;
  EXPECT_EQ(streamed.StreamTail(0, collect, &stream), 0) << "no tail before the header";
  // An ordinary image is not streamed.
  CIsoFile ordinary;
  ASSERT_EQ(ordinary.Create((dir / "o.iso").c_str(), 0, root.c_str(), "O"), 1);
  EXPECT_EQ(ordinary.StreamHeader(collect, &stream), 0);
  // One vector serves both refused calls, so its being empty shows that neither handed over a
  // byte.
  EXPECT_TRUE(stream.empty());
}

TEST(StreamedRefusals, AHeaderRegionTooSmallRefusesBeforeAnyByte) {
  LogCapture log;
  TempFolder dir;
  const std::string root = dir / "root";
  CIsoFile iso;
  ASSERT_EQ(iso.SetHeaderSectors(ORLEVANT_MIN_HEADER_SECTORS), 1);
  ASSERT_EQ(iso.CreateStream(root.c_str(), "SMALL"), 1);
  // Placing the files still succeeds; the shortage of header sectors is reported when StreamHeader
  // lays out the region.
  for (int i = 0; i < 40; ++i) ASSERT_GT(iso.PlaceFile((root + "\\f" + std::to_string(i)).c_str(), 1), 0);
  int calls = 0;
  EXPECT_EQ(iso.StreamHeader(refuse, &calls), 0);
  EXPECT_EQ(calls, 0);
  EXPECT_NE(log.errors().find("sectors"), std::string::npos) << log.errors();
}

TEST(StreamedRefusals, AHostThatStopsTheStreamStopsIt) {
  LogCapture log;
  TempFolder dir;
  const std::string root = dir / "root";
  CIsoFile iso;
  ASSERT_EQ(iso.CreateStream(root.c_str(), "STOP"), 1);
  int calls = 0;
  // The return value is 0 as for a refusal; what sets a host's stop apart is that no error is
  // logged.
  EXPECT_EQ(iso.StreamHeader(refuse, &calls), 0);
  EXPECT_EQ(calls, 1) << "the first refusal ends the stream";
  EXPECT_EQ(log.errorWith({}), nullptr) << "a stop is the host's own: " << log.errors();
}

}  // namespace
}  // namespace orlevant
