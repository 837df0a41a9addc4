// SPDX-License-Identifier: LGPL-2.1-or-later
// libFuzzer target over the exported interface. The input is a sequence of
// operations on one CIsoFile (store, rewrite, delete, move, marker, read
// back) with names built from a table of awkward pieces, followed by a build.
// A model of the item list predicts every result and the volume the build
// must give; the build must either refuse with a level-8 message where the
// model sees a name the disc cannot hold, or give an image that the
// project's checker finds sound and that it and libudfread read back with
// exactly the expected directories and files, byte for byte.
//
// Input: a label byte, then operations until the input ends. Each operation
// is one byte (kind = byte % 6) followed by its arguments:
//   0 store    name, size (2 bytes), pieces (1 byte), seed (1 byte)
//   1 rewrite  name, position (2 bytes), count (2 bytes), seed (1 byte)
//   2 delete   name
//   3 move     old name, new name
//   4 marker   directory path (AddBlankDirectory)
//   5 read     name (Open for reading, Read, compare)
// A name is a root byte, a component count and one table index per
// component, and an ending byte (nothing, "\" or "\.").
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "diag/log.h"
#include "orlevant/orlevant.h"
#include "platform/text.h"
#include "reader/checker.h"
#include "reader/tree.h"
#include "reader/volume.h"

#ifdef ORLEVANT_FUZZ_UDFREAD
#include <udfread/udfread.h>
#endif

namespace {

using orlevant::platform::asciiLowerCopy;
using orlevant::platform::utf16ToUtf8;
using orlevant::platform::utf8ToUtf16;

// A failed expectation: print it and abort, so libFuzzer keeps the input.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "api_fuzzer: %s\n", what.c_str());
  std::abort();
}

// The message is built before the call even when the check holds, so the expressions in it must be
// valid in both cases.
void expect(bool holds, const std::string& what) {
  if (!holds) fail(what);
}

// ---------------------------------------------------------------------------
// Input

class Input {
 public:
  Input(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  // Past the end it gives 0 instead of stopping, so an operation cut short still runs with full
  // arguments. A lone last byte 2, for example, is a delete whose name reads as root "S", one
  // component, piece "a" and a closing backslash: S\a\.
  uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint16_t word() { return static_cast<uint16_t>(byte() | (byte() << 8)); }

 private:
  // Borrowed from the caller of the run and not copied, so an Input must not outlive that call.
  const uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

const std::string kRoot = "R";

// Pieces of names: plain ones that meet in letter case, dotless ones that
// gain a dot, dot components, empty ones, slashes, wide and ill-formed text,
// names at and beyond the length limits.
const std::vector<std::string>& pieces() {
  // Names pick a piece by byte modulo the table's size, so adding, removing or reordering entries
  // changes what saved inputs mean.
  static const std::vector<std::string> table = {
      "a",
      "A",
      "b",
      "B",
      "x",
      "X",
      "c.txt",
      "C.TXT",
      "index.bdmv",
      "BDMV",
      "bdmv",
      "STREAM",
      "00000.m2ts",
      "d.",
      "x.",
      ".",
      "..",
      "",
      "a/b",
      "/",
      "...",
      ".hidden",
      "caf\xC3\xA9",
      "\xE4\xB8\xAD\xE6\x96\x87",
      "bad\xFF",
      "\xC0\xAF",
      "\xC0\xAE\xC0\xAE",
      "tab\there",
      std::string(254, 'l'),
      std::string(253, 'n'),
      std::string(254, 'n'),
      std::string(250, 'w') + ".txt",
      std::string(127, 'q') + "\xE4\xB8\xAD",
      std::string(40, '\xE4'),
      "*UDF Unique ID Mapping Data",
      "CERTIFICATE",
  };
  return table;
}

std::string readName(Input& input) {
  const uint8_t root = input.byte();
  std::string name;
  // Five of the eight values give the proper root, so most names reach the volume and the rest try
  // what lies outside it.
  switch (root % 8) {
    case 0:
      name = "S";
      break;  // outside the root
    case 1:
      name = "r";
      break;  // the root in other letter case
    case 2:
      name = "";
      break;  // no root at all
    default:
      name = kRoot;
      break;
  }
  const int count = input.byte() % 4 + 1;
  for (int i = 0; i < count; ++i) {
    // Without a root the first component gets no leading backslash. The test on i keeps the
    // separator after an empty first piece: no root with the pieces "" and "a" gives "\a", not
    // "a".
    if (!name.empty() || i > 0) name += '\\';
    name += pieces()[input.byte() % pieces().size()];
  }
  switch (input.byte() % 8) {
    case 0:
      name += "\\";
      break;
    case 1:
      name += "\\.";
      break;
    default:
      break;
  }
  return name;
}

std::vector<uint8_t> bytesOf(std::size_t count, uint8_t seed) {
  std::vector<uint8_t> bytes(count);
  // i * 13 repeats every 256 bytes, which alone would make all sectors of a file alike. The i >> 9
  // term adds 4 per sector (with seed 0, byte 0 is 0 and byte 2048 is 4), so a sector read from
  // the wrong place shows up.
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 9));
  return bytes;
}

// ---------------------------------------------------------------------------
// The model of a CIsoFile's item list

struct ModelItem {
  // Kept in the letter case it was given, since the names are compared exactly with the image's
  // item list before the build; only lookups fold case.
  std::string name;
  std::vector<uint8_t> bytes;  // the stored data (length = size)
  // Set when the file is first stored and never changed after that. It is the limit for later
  // rewrites: 2049 bytes own 2 sectors and can be rewritten up to byte 4096, while an empty file
  // owns none and takes no bytes.
  int64_t sectors = 0;         // whole sectors the data owns
};

// A name also becomes a marker when its last piece is ".", not just through the "\." ending.
// "R\a\." is a marker, "R\a\d." is a file.
bool isMarkerName(const std::string& name) {
  return name == "." || (name.size() >= 2 && name.compare(name.size() - 2, 2, "\\.") == 0);
}

// The name an item takes when its file is deleted or replaced: "R\a\c.txt" becomes "R\a\.", and a
// name without a backslash becomes ".". The item stays in the list, so its directory is still
// expected in the volume.
std::string markerOfDirectory(const std::string& name) {
  std::size_t slash = name.rfind('\\');
  return slash == std::string::npos ? "." : name.substr(0, slash + 1) + ".";
}

struct Model {
  std::vector<ModelItem> items;
  // Gives the first match in list order, or -1. Order matters because several items can carry the
  // same marker name, for instance after two files of one directory are deleted.
  int find(const std::string& name) const {
    const std::string folded = asciiLowerCopy(name);
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (asciiLowerCopy(items[i].name) == folded) return static_cast<int>(i);
    }
    return -1;
  }
};

// ---------------------------------------------------------------------------
// The volume the model's items make, or why the build must refuse

struct ExpectedNode {
  bool isDirectory = false;
  std::vector<uint8_t> bytes;
};

struct Expected {
  bool refused = false;
  std::string reason;
  // Keys have no leading slash and hold the disc name, dot included: the file "R\B\A" gives the
  // directory "b" and the file "b/a.". The root itself has no entry. After a refusal the map is
  // only partly filled.
  std::map<std::string, ExpectedNode> nodes;  // ASCII-folded "a/b/c.txt" paths
};

// Returns the reason the disc cannot hold the component, or an empty string when it can. The dot
// components are tested as stored, before a dot is added to a dotless file name.
std::string componentProblem(const std::u16string& component, bool isDirectory) {
  if (component.empty()) return "empty component";
  if (component == u"." || component == u"..") return "dot component";
  if (component.find(u'/') != std::u16string::npos) return "slash";
  bool addsDot = !isDirectory && component.find(u'.') == std::u16string::npos;
  std::size_t units = component.size() + (addsDot ? 1 : 0);
  bool wide = std::any_of(component.begin(), component.end(), [](char16_t c) { return c > 0xFF; });
  // One byte precedes the characters, and one character above 0xFF makes all of them take two
  // bytes. A directory of 254 letters just fits (1 + 254 = 255), but as a dotless file it gains a
  // dot and needs 256. 127 letters and one wide character need 1 + 128 * 2 = 257.
  if (1 + units * (wide ? 2 : 1) > 255) return "too long";
  return {};
}

// Because of the added dot, the files "x" and "x." in one directory meet, while a file "x" and a
// directory "x" have different disc names.
std::u16string discName(const std::u16string& component, bool isDirectory) {
  if (!isDirectory && component.find(u'.') == std::u16string::npos) return component + u".";
  return component;
}

// Walks the items in list order and stops at the first one the disc cannot hold. Names outside the
// root are skipped, since they do not reach the volume, but the root matches in either letter
// case.
Expected expectedVolume(const Model& model) {
  Expected expected;
  auto refuse = [&](const std::string& name, const std::string& why) {
    expected.refused = true;
    expected.reason = name + ": " + why;
    return expected;
  };
  // Kinds claimed below each directory (folded directory path -> folded disc
  // name -> is a directory), and the root's components as stored.
  std::map<std::string, std::map<std::u16string, bool>> claims;
  std::map<std::string, bool> rootKinds;
  const std::string prefix = kRoot + "\\";
  for (const ModelItem& item : model.items) {
    if (!orlevant::platform::startsWithIgnoreAsciiCase(item.name, prefix)) continue;
    std::string rest = item.name.substr(prefix.size());
    // The marker of the root itself, as left by deleting "R\a", asks for no directory.
    if (rest == ".") continue;
    if (rest.empty() || rest.back() == '\\') return refuse(item.name, "ends in a backslash");
    const bool marker = rest.size() >= 2 && rest.compare(rest.size() - 2, 2, "\\.") == 0;
    // What is left may be empty or end in a backslash: "R\\." leaves "" and "R\a\\." leaves "a\".
    // The split below turns both into an empty component, which is refused.
    if (marker) rest.resize(rest.size() - 2);
    std::vector<std::string> components;
    // Empty parts between backslashes are kept, so "a\\b" gives "a", "" and "b", and the empty one
    // is caught later.
    for (std::size_t start = 0;;) {
      std::size_t end = rest.find('\\', start);
      components.push_back(rest.substr(start, end == std::string::npos ? std::string::npos : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    std::string path;  // folded, of the directory walked so far
    for (std::size_t i = 0; i < components.size(); ++i) {
      const bool isDirectory = marker || i + 1 < components.size();
      std::u16string wide = utf8ToUtf16(components[i]);
      if (std::string problem = componentProblem(wide, isDirectory); !problem.empty()) {
        return refuse(item.name, problem);
      }
      if (i == 0) {
        // Compared with case and without the added dot, unlike the claims below. "R\a" beside
        // "R\a\b" is refused here although the disc names "a." and "a" differ; "R\A" beside
        // "R\a\b" passes.
        auto [kind, inserted] = rootKinds.emplace(components[0], isDirectory);
        if (!inserted && kind->second != isDirectory) return refuse(item.name, "file and directory below the root");
      }
      std::u16string key = orlevant::platform::asciiLowerCopy(discName(wide, isDirectory));
      auto& siblings = claims[path];
      auto [claim, inserted] = siblings.emplace(key, isDirectory);
      // Meeting is fine only when both are directories, as when two files share a parent. Two
      // files, or a file and a directory, with one folded disc name cannot both be held.
      if (!inserted && !(claim->second && isDirectory)) return refuse(item.name, "names meet in one directory");
      path += (path.empty() ? "" : "/") + utf16ToUtf8(key);
      ExpectedNode& node = expected.nodes[path];
      node.isDirectory = isDirectory;
      if (!isDirectory) node.bytes = item.bytes;
    }
  }
  return expected;
}

// ---------------------------------------------------------------------------
// Reading the image back

std::string folded(const std::string& text) { return asciiLowerCopy(text); }

// First the checker must report no findings, then its tree is compared with the model. Each node
// must be expected, and the final count catches expected nodes that the image lacks.
void compareWithChecker(const std::string& image, const Expected& expected) {
  std::string error;
  auto source = orlevant::reader::FileImageSource::open(image, &error);
  expect(source != nullptr, "the checker cannot open the image: " + error);
  orlevant::reader::CheckReport report = orlevant::reader::checkImage(*source, {});
  if (!report.findings.empty()) {
    std::string lines;
    for (const auto& finding : report.findings) lines += "\n  " + finding.line();
    fail("the checker finds faults in an accepted image:" + lines);
  }
  auto volume = orlevant::reader::Volume::open(*source);
  orlevant::reader::Tree tree = orlevant::reader::readTree(*volume);
  expect(tree.faults.empty(), "the tree walk meets faults");
  std::size_t seen = 0;
  orlevant::reader::forEachNode(tree, [&](const orlevant::reader::TreeNode& node, const std::string& nodePath) {
    if (nodePath == "/") return;
    const std::string path = folded(nodePath.substr(1));
    auto found = expected.nodes.find(path);
    expect(found != expected.nodes.end(), "the image holds " + nodePath + ", which was never stored");
    expect(found->second.isDirectory == node.isDirectory(), nodePath + " has the wrong kind");
    if (!node.isDirectory()) {
      std::vector<uint8_t> bytes = volume->readAll(*node.entry, nodePath, 1 << 24);
      expect(bytes == found->second.bytes, nodePath + " holds other bytes than were stored");
    }
    ++seen;
  });
  expect(seen == expected.nodes.size(),
         "the checker's tree lacks " + std::to_string(expected.nodes.size() - seen) + " of the expected entries");
}

#ifdef ORLEVANT_FUZZ_UDFREAD
// Calls itself for each subdirectory and counts into the same seen, so only the caller, after the
// whole walk, can compare the total.
void walkUdfread(udfread* udf, UDFDIR* directory, const std::string& path, const Expected& expected,
                 std::size_t& seen) {
  udfread_dirent entry;
  while (udfread_readdir(directory, &entry) != nullptr) {
    const std::string name = entry.d_name;
    // These are not in the model, and following them would send the walk round in circles.
    if (name == "." || name == "..") continue;
    const std::string child = path.empty() ? name : path + "/" + name;
    auto found = expected.nodes.find(folded(child));
    expect(found != expected.nodes.end(), "libudfread finds " + child + ", which was never stored");
    ++seen;
    if (entry.d_type == UDF_DT_DIR) {
      expect(found->second.isDirectory, "libudfread finds " + child + " a directory");
      UDFDIR* sub = udfread_opendir_at(directory, name.c_str());
      expect(sub != nullptr, "libudfread cannot open the directory " + child);
      walkUdfread(udf, sub, child, expected, seen);
      udfread_closedir(sub);
      continue;
    }
    expect(!found->second.isDirectory, "libudfread finds " + child + " a file");
    UDFFILE* file = udfread_file_openat(directory, name.c_str());
    expect(file != nullptr, "libudfread cannot open " + child);
    expect(udfread_file_size(file) == static_cast<int64_t>(found->second.bytes.size()),
           "libudfread gives " + child + " another size");
    // One byte more than expected, so a file that reads too long fills the buffer and fails the
    // comparison instead of being cut to the right length.
    std::vector<uint8_t> bytes(found->second.bytes.size() + 1);
    std::size_t total = 0;
    // A read may return less than was asked for, so the pieces are gathered until the end of the
    // file or a full buffer.
    for (;;) {
      ssize_t got = udfread_file_read(file, bytes.data() + total, bytes.size() - total);
      expect(got >= 0, "libudfread fails to read " + child);
      if (got == 0) break;
      total += static_cast<std::size_t>(got);
      if (total == bytes.size()) break;
    }
    bytes.resize(total);
    expect(bytes == found->second.bytes, "libudfread reads other bytes of " + child);
    udfread_file_close(file);
  }
}

void compareWithUdfread(const std::string& image, const Expected& expected) {
  udfread* udf = udfread_init();
  expect(udf != nullptr && udfread_open(udf, image.c_str()) >= 0, "libudfread cannot open the image");
  UDFDIR* root = udfread_opendir(udf, "/");
  expect(root != nullptr, "libudfread cannot open the root directory");
  std::size_t seen = 0;
  walkUdfread(udf, root, "", expected, seen);
  udfread_closedir(root);
  udfread_close(udf);
  expect(seen == expected.nodes.size(), "libudfread lacks some of the expected entries");
}
#endif

// ---------------------------------------------------------------------------
// One run

std::vector<std::string> errors;
// Registered as the log callback for the whole process. Only level 8 is kept, and the text is
// copied into the list.
void collect(uint32_t level, const char* text, uint32_t) {
  if (level == 8) errors.emplace_back(text);
}

// Set once by the initializer and then used by every run, which creates its image at this same
// path.
std::string& imagePath() {
  static std::string path;
  return path;
}

void store(CIsoFile& iso, Model& model, const std::string& name, std::size_t size, int pieces, uint8_t seed) {
  // Looked up before Open, because it decides whether the writes below create a file or go over
  // the sectors of an existing one.
  const int existing = model.find(name);
  const int opened = iso.Open(name.c_str(), 0);
  expect(opened == (isMarkerName(name) ? 0 : 1), "Open for writing of " + name + " gave " + std::to_string(opened));
  if (opened == 0) return;
  std::vector<uint8_t> data = bytesOf(size, seed);
  // The pointer stays good because the list grows only at the end, and only when there was no
  // existing item.
  ModelItem* item = existing >= 0 ? &model.items[existing] : nullptr;
  int64_t position = 0;
  // Rounded up so that at most pieces writes are made: 8 bytes in 3 pieces go as 3, 3 and 2. A
  // size of 0 makes no write at all.
  const std::size_t piece = std::max<std::size_t>(1, size / pieces + 1);
  for (std::size_t at = 0; at < size; at += piece) {
    const int count = static_cast<int>(std::min(piece, size - at));
    const int written = iso.Write(data.data() + at, count);
    // A new file grows; a stored one is rewritten within its own sectors only.
    const bool fits = item == nullptr || position + count <= item->sectors * 2048;
    expect(written == (fits ? count : 0),
           "Write of " + std::to_string(count) + " bytes to " + name + " gave " + std::to_string(written));
    // A refused piece is skipped without moving the position, so a shorter last one may still fit.
    // Rewriting a one-sector file with 3072 bytes in 3 pieces writes 1025, is refused at 2050,
    // then writes the last 1022 bytes at position 1025, ending at 2047.
    if (written == 0) continue;
    if (item != nullptr) {
      for (int k = 0; k < count; ++k) {
        // Write accepts bytes up to the end of the last sector, but the file's length does not
        // grow. Writing 150 bytes over a 100-byte file returns 150 and changes just the first 100
        // in the model.
        if (position + k < static_cast<int64_t>(item->bytes.size())) item->bytes[position + k] = data[at + k];
      }
    }
    position += count;
  }
  iso.Close();
  if (item == nullptr) {
    model.items.push_back({name, data, static_cast<int64_t>((size + 2047) / 2048)});
  }
}

void rewrite(CIsoFile& iso, Model& model, const std::string& name, int64_t position, int count, uint8_t seed) {
  const int index = model.find(name);
  // Opening an unknown name for writing would create a file that the model does not have.
  if (index < 0 || isMarkerName(name)) return;
  expect(iso.Open(name.c_str(), 0) == 1, "Open for rewriting of " + name);
  ModelItem& item = model.items[index];
  // The position may lie beyond the file's data and even its sectors. Seek must accept it all the
  // same; it is the Write that follows which gives 0.
  expect(iso.Seek(position, 0) == position, "Seek in " + name);
  std::vector<uint8_t> data = bytesOf(static_cast<std::size_t>(count), seed);
  const int written = iso.Write(data.data(), count);
  const bool fits = count > 0 && position + count <= item.sectors * 2048;
  expect(written == (fits ? count : 0), "rewrite of " + std::to_string(count) + " bytes at " +
                                            std::to_string(position) + " of " + name + " gave " +
                                            std::to_string(written));
  if (written > 0) {
    for (int k = 0; k < count; ++k) {
      if (position + k < static_cast<int64_t>(item.bytes.size())) item.bytes[position + k] = data[k];
    }
  }
  iso.Close();
  const FILE_ITEM* stored = iso.GetFilePointer(name.c_str());
  expect(stored != nullptr && stored->length == static_cast<int64_t>(item.bytes.size()),
         "a rewrite changed the length of " + name);
}

void readBack(CIsoFile& iso, const Model& model, const std::string& name) {
  const int index = model.find(name);
  const int opened = iso.Open(name.c_str(), 1);
  const bool expectOpen = index >= 0 && !isMarkerName(name);
  expect(opened == (expectOpen ? 1 : 0), "Open for reading of " + name + " gave " + std::to_string(opened));
  if (opened == 0) return;
  const std::vector<uint8_t>& bytes = model.items[index].bytes;
  // Asks for 100 bytes more than the file has, so Read must stop at the stored length by itself.
  std::vector<uint8_t> buffer(bytes.size() + 100);
  const uint32_t got = iso.Read(buffer.data(), static_cast<int>(buffer.size()));
  buffer.resize(got);
  expect(buffer == bytes, "reading back " + name + " gives other bytes");
  iso.Close();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // /dev/shm is held in memory on Linux, which spares the disk from an image written in every run.
  const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string folder = std::string(base) + "/orlevant-api-fuzz-XXXXXX";
  // mkdtemp replaces the X's in the string itself, so folder holds the real name afterwards and
  // each process gets its own.
  if (mkdtemp(folder.data()) == nullptr) fail("cannot make a temporary folder");
  imagePath() = folder + "/image.iso";
  ISO_SetStandardOutput(0);
  ISO_SetLogCallback(collect);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  Input input(data, size);
  const std::string& image = imagePath();
  const uint8_t labelByte = input.byte();
  // One label byte in four gives a label of 200 characters. The model takes no account of the
  // label, so a long one is no reason for the build to refuse.
  const std::string label = labelByte % 4 == 0 ? std::string(200, 'L') : "FUZZ" + std::to_string(labelByte);

  Model model;
  {
    CIsoFile iso;
    // A fixed time keeps the image the same whenever an input is run again.
    iso.SetRecordingTime(1700000000);
    expect(iso.Create(image.c_str(), 0, kRoot.c_str(), label.c_str()) == 1, "Create failed");
    // At most 64 operations are taken, which bounds the time of a run; the rest of a longer input
    // is ignored.
    for (int operations = 0; !input.empty() && operations < 64; ++operations) {
      const uint8_t kind = input.byte() % 6;
      switch (kind) {
        case 0: {
          // The arguments are read one statement at a time, because C++ does not fix the order in
          // which the arguments of a call are evaluated and saved inputs must keep their meaning.
          std::string name = readName(input);
          std::size_t bytes = input.word() % 9000;
          int pieces = input.byte() % 3 + 1;
          store(iso, model, name, bytes, pieces, input.byte());
          break;
        }
        case 1: {
          std::string name = readName(input);
          int64_t position = input.word() % 12000;
          int count = input.word() % 6000;
          rewrite(iso, model, name, position, count, input.byte());
          break;
        }
        case 2: {
          std::string name = readName(input);
          iso.DeleteFileA(name.c_str());
          if (int index = model.find(name); index >= 0) {
            // The item keeps its place in the list, as the comparison by index after the loop
            // requires.
            model.items[index].name = markerOfDirectory(model.items[index].name);
          }
          break;
        }
        case 3: {
          std::string from = readName(input);
          std::string to = readName(input);
          const int index = model.find(from);
          expect(iso.MoveFileA(from.c_str(), to.c_str()) == (index >= 0 ? 1 : 0), "MoveFileA of " + from);
          if (index >= 0) {
            // The item at the target gives way before the moved one takes its name. The other way
            // round, the lookup could find the moved item itself. When just the letter case
            // changes, target and index are the same item and the final assignment sets its name.
            if (int target = model.find(to); target >= 0) {
              model.items[target].name = markerOfDirectory(model.items[target].name);
            }
            model.items[index].name = to;
          }
          break;
        }
        case 4: {
          std::string path = readName(input);
          iso.AddBlankDirectory(path.c_str());
          // A marker is added even when the directory is already listed. A path that itself ends
          // in a backslash or "\." gives an empty or dot component, which the build must refuse if
          // it lies below the root.
          model.items.push_back({path + "\\.", {}, 0});
          break;
        }
        default:
          readBack(iso, model, readName(input));
          break;
      }
    }
    expect(iso.items.size() == model.items.size(), "the item list and the model differ in length");
    // Order and letter case must agree too, since expectedVolume walks the model's list in place
    // of the real one.
    for (std::size_t i = 0; i < model.items.size(); ++i) {
      expect(iso.items[i]->name == model.items[i].name,
             "item " + std::to_string(i) + " is named " + iso.items[i]->name + ", not " + model.items[i].name);
    }

    // The log channel passes an immediate repetition of a message on only
    // as a count, later: a line of this run's own keeps the build's refusal
    // from being taken for the previous run's.
    static uint64_t runs = 0;
    orlevant::logMessage(orlevant::kLogProgress, "api_fuzzer run %llu", static_cast<unsigned long long>(++runs));
    // Cleared after the line above and before CloseAll, so that what is collected comes from the
    // build alone.
    errors.clear();
    const Expected expected = expectedVolume(model);
    // Taken before the build, as the size a refused image must still have.
    const int64_t storedSize = iso.GetIsoLength();
    const int result = iso.CloseAll();
    if (expected.refused) {
      expect(result == 0, "the build accepted what it must refuse (" + expected.reason + ")");
      expect(!errors.empty(), "the build refused without a level-8 message");
      // A refusal of the names comes before anything is written.
      FILE* file = std::fopen(image.c_str(), "rb");
      expect(file != nullptr, "the image is gone");
      std::fseek(file, 0, SEEK_END);
      const long size = std::ftell(file);
      // 675,840 bytes from the start of the image. They must all be there and be zero, even when
      // no file was stored.
      std::vector<uint8_t> header(330 * 2048);
      std::fseek(file, 0, SEEK_SET);
      const std::size_t got = std::fread(header.data(), 1, header.size(), file);
      std::fclose(file);
      expect(size == storedSize, "a refused build changed the image's size");
      expect(got == header.size() && std::all_of(header.begin(), header.end(), [](uint8_t b) { return b == 0; }),
             "a refused build wrote into the header region");
      return 0;
    }
    if (result == 0) {
      fail("the build refused a volume it can hold: " + (errors.empty() ? std::string("no message") : errors.back()));
    }
    // Needs the image complete on disk, so it comes after CloseAll has succeeded.
    compareWithChecker(image, expected);
#ifdef ORLEVANT_FUZZ_UDFREAD
    // A second reader, independent of the project's own, so a mistake shared by the writer and the
    // checker can still show.
    compareWithUdfread(image, expected);
#endif
  }
  return 0;
}
