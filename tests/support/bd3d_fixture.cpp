// SPDX-License-Identifier: LGPL-2.1-or-later
// The synthetic Blu-ray 3D folders. Every multi-byte field of the navigation
// files is big-endian; the layouts follow examples/make_sample.py, which
// writes the 2D sample players play, with the 3D additions.
#include "bd3d_fixture.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace orlevant::testing {

namespace {

constexpr uint32_t kSourcePacket = 192;
constexpr uint16_t kBaseVideoPid = 0x1011;       // the primary video stream
constexpr uint16_t kDependentVideoPid = 0x1012;  // its dependent view
constexpr uint16_t kPmtPid = 0x0100;
constexpr uint8_t kCodingH264 = 0x1B;
constexpr uint8_t kCodingMvc = 0x20;  // the dependent view's video
constexpr uint8_t kVideoFormat1080p = 6;
constexpr uint8_t kFrameRate24 = 2;
constexpr uint8_t kAspect16x9 = 3;
constexpr uint32_t kRecordingRate = 6'000'000;  // bytes per second
constexpr uint32_t kFirstPts = 45'000;          // 90 kHz: 0.5 s
constexpr uint32_t kPacketPts = 90;             // 90 kHz ticks per source packet
constexpr uint32_t kEntryEveryPackets = 64;     // an EP map entry this often

// Big-endian fields, with length fields filled in once their section ends.
class Bytes {
 public:
  void u8(uint32_t value) { data_.push_back(static_cast<uint8_t>(value)); }
  void u16(uint32_t value) {
    u8(value >> 8);
    u8(value);
  }
  void u32(uint32_t value) {
    u16(value >> 16);
    u16(value);
  }
  void text(const std::string& value) {
    for (char c : value) u8(static_cast<uint8_t>(c));
  }
  void zeros(std::size_t count) { data_.insert(data_.end(), count, 0); }
  void append(const Bytes& other) { data_.insert(data_.end(), other.data_.begin(), other.data_.end()); }
  // Pads to a 16-bit word boundary: every section starts on one.
  void padWord() { zeros(data_.size() % 2); }

  std::size_t size() const { return data_.size(); }
  // A u32 length field to fill in later; its position.
  std::size_t mark32() {
    u32(0);
    return data_.size() - 4;
  }
  std::size_t mark16() {
    u16(0);
    return data_.size() - 2;
  }
  // The field at mark gets the number of bytes after it.
  void close32(std::size_t mark) { set32(mark, static_cast<uint32_t>(data_.size() - mark - 4)); }
  void close16(std::size_t mark) {
    const std::size_t length = data_.size() - mark - 2;
    data_[mark] = static_cast<uint8_t>(length >> 8);
    data_[mark + 1] = static_cast<uint8_t>(length);
  }
  void set8(std::size_t at, uint8_t value) { data_[at] = value; }
  void set32(std::size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) data_[at + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
  }
  const std::vector<uint8_t>& data() const { return data_; }

 private:
  std::vector<uint8_t> data_;
};

// A stream of pseudo-random bytes (splitmix64).
class Noise {
 public:
  explicit Noise(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

 private:
  uint64_t state_;
};

// A clip of packets source packets: each a 4-byte header (copy permission
// clear, arrival time stamp) and a transport packet of the video PID with
// pseudo-random payload.
std::vector<uint8_t> makeClip(uint32_t packets, uint16_t pid, uint64_t seed) {
  std::vector<uint8_t> clip;
  clip.reserve(static_cast<std::size_t>(packets) * kSourcePacket);
  Noise noise(seed);
  for (uint32_t i = 0; i < packets; ++i) {
    const uint32_t arrival = (i * 1000u + static_cast<uint32_t>(seed % 997u)) & 0x3FFFFFFF;
    for (int shift = 24; shift >= 0; shift -= 8) clip.push_back(static_cast<uint8_t>(arrival >> shift));
    clip.push_back(0x47);
    clip.push_back(static_cast<uint8_t>((i % kEntryEveryPackets == 0 ? 0x40 : 0x00) | (pid >> 8)));
    clip.push_back(static_cast<uint8_t>(pid));
    clip.push_back(static_cast<uint8_t>(0x10 | (i & 0x0F)));  // payload only, continuity counter
    for (int j = 0; j < 184; j += 8) {
      const uint64_t word = noise.next();
      for (int k = 0; k < 8; ++k) clip.push_back(static_cast<uint8_t>(word >> (8 * k)));
    }
  }
  return clip;
}

// What the navigation files say of one clip.
struct ClipFacts {
  std::string name;
  uint32_t packets = 0;
  uint16_t pid = 0;
  uint8_t coding = 0;
  bool dependent = false;
  std::optional<std::vector<uint32_t>> startPoints;  // the ExtentStartPoint extension, when written
  uint32_t startPts() const { return kFirstPts; }
  uint32_t endPts() const { return kFirstPts + packets * kPacketPts; }
};

// ProgramInfo(): one program of one video stream.
Bytes programInfo(const ClipFacts& clip) {
  Bytes b;
  const std::size_t length = b.mark32();
  b.u8(0);
  b.u8(1);          // number_of_program_sequences
  b.u32(0);         // SPN_program_sequence_start
  b.u16(kPmtPid);   // program_map_PID
  b.u8(1);          // number_of_streams_in_ps
  b.u8(0);          // reserved
  b.u16(clip.pid);  // stream_PID
  const std::size_t coding = b.size();
  b.u8(0);  // StreamCodingInfo's length, set below
  b.u8(clip.coding);
  b.u8((kVideoFormat1080p << 4) | kFrameRate24);
  b.u8(kAspect16x9 << 4);
  b.zeros(18);
  b.set8(coding, static_cast<uint8_t>(b.size() - coding - 1));
  b.close32(length);
  return b;
}

// CPI(): an EP map of the video stream, an entry every kEntryEveryPackets
// packets: coarse entries where the upper bits of the PTS (above bit 19) or
// of the SPN (bits 17 and up) change, a fine entry per entry point.
Bytes cpi(const ClipFacts& clip) {
  struct Entry {
    uint32_t pts;
    uint32_t spn;
  };
  std::vector<Entry> entries;
  for (uint32_t spn = 0; spn < clip.packets; spn += kEntryEveryPackets)
    entries.push_back({clip.startPts() + spn * kPacketPts, spn});
  struct Coarse {
    uint32_t fine;
    Entry entry;
  };
  std::vector<Coarse> coarse;
  for (uint32_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    if (coarse.empty() || e.pts >> 19 != coarse.back().entry.pts >> 19 ||
        e.spn >> 17 != coarse.back().entry.spn >> 17) {
      coarse.push_back({i, e});
    }
  }
  Bytes b;
  const std::size_t length = b.mark32();
  b.u16(0x0001);  // reserved, CPI_type 1: EP map
  // EP_map(): one stream PID entry, its map right after the 14 bytes of header.
  const std::size_t epMap = b.size();
  b.u8(0);
  b.u8(1);  // number_of_stream_PID_entries
  b.u16(clip.pid);
  // 10 reserved bits, EP_stream_type 1 (video), the coarse and fine counts
  // (16 and 18 bits), then the map's start from the start of EP_map().
  const uint64_t counts = (uint64_t{1} << 34) | (uint64_t{coarse.size()} << 18) | entries.size();
  b.u16(static_cast<uint32_t>(counts >> 32));
  b.u32(static_cast<uint32_t>(counts));
  b.u32(static_cast<uint32_t>(b.size() + 4 - epMap));
  b.u32(static_cast<uint32_t>(4 + coarse.size() * 8));  // the fine table's start within the map
  for (const Coarse& c : coarse) {
    b.u32((c.fine << 14) | ((c.entry.pts >> 19) & 0x3FFF));
    b.u32(c.entry.spn);
  }
  for (const Entry& e : entries) b.u32((1u << 28) | (((e.pts >> 9) & 0x7FF) << 17) | (e.spn & 0x1FFFF));
  b.close32(length);
  return b;
}

// One ExtensionData() of entries (ID1, ID2, data): the header, the entry
// table, then the data blocks, each on a 4-byte boundary. Gives the offset of
// each data block within the result.
Bytes extensionData(const std::vector<std::pair<uint32_t, Bytes>>& entries, std::vector<std::size_t>& at) {
  Bytes b;
  const std::size_t length = b.mark32();
  const std::size_t blockStart = b.size();
  b.u32(0);  // data_block_start_address, below
  b.zeros(3);
  b.u8(static_cast<uint32_t>(entries.size()));
  std::vector<std::size_t> entryAt;
  for (const auto& [ids, data] : entries) {
    b.u32(ids);  // ID1 and ID2
    entryAt.push_back(b.size());
    b.u32(0);
    b.u32(static_cast<uint32_t>(data.size()));
  }
  while (b.size() % 4 != 0) b.u8(0);
  b.set32(blockStart, static_cast<uint32_t>(b.size()));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    while (b.size() % 4 != 0) b.u8(0);
    b.set32(entryAt[i], static_cast<uint32_t>(b.size()));
    at.push_back(b.size());
    b.append(entries[i].second);
  }
  b.close32(length);
  return b;
}

// The clip information file; startPointsAt gets the offset of the
// ExtentStartPoint data (0 when there is none).
Bytes clipInformation(const ClipFacts& clip, uint64_t& startPointsAt) {
  Bytes clipInfo;
  {
    const std::size_t length = clipInfo.mark32();
    clipInfo.u16(0);
    clipInfo.u8(1);                       // clip_stream_type: AV stream
    clipInfo.u8(clip.dependent ? 8 : 1);  // application_type: sub-TS of a dependent view, main TS of a movie
    clipInfo.u32(0);                      // no ATC delta
    clipInfo.u32(kRecordingRate);
    clipInfo.u32(clip.packets);
    clipInfo.zeros(128);
    clipInfo.u16(30);  // TS_type_info_block: validity, "HDMV", the rest reserved
    clipInfo.u8(0x80);
    clipInfo.text("HDMV");
    clipInfo.zeros(25);
    clipInfo.close32(length);
  }
  Bytes sequence;
  {
    const std::size_t length = sequence.mark32();
    sequence.u8(0);
    sequence.u8(1);   // one ATC sequence
    sequence.u32(0);  // from SPN 0
    sequence.u8(1);   // one STC sequence
    sequence.u8(0);
    sequence.u16(clip.pid);  // PCR PID
    sequence.u32(0);
    sequence.u32(clip.startPts() / 2);  // 45 kHz
    sequence.u32(clip.endPts() / 2);
    sequence.close32(length);
  }
  Bytes mark;
  mark.u32(0);  // ClipMark(): empty

  std::vector<std::pair<uint32_t, Bytes>> extensions;
  if (clip.startPoints) {
    Bytes points;
    const std::size_t length = points.mark32();
    points.u16(0);
    points.u16(static_cast<uint32_t>(clip.startPoints->size()));
    for (uint32_t point : *clip.startPoints) points.u32(point);
    points.close32(length);
    extensions.emplace_back(0x00020004, points);  // ExtentStartPoint
  }
  if (clip.dependent) {
    extensions.emplace_back(0x00020005, programInfo(clip));  // ProgramInfo_SS
    extensions.emplace_back(0x00020006, cpi(clip));          // CPI_SS
  }

  Bytes file;
  file.text("HDMV0200");
  const std::size_t addresses = file.size();
  file.zeros(5 * 4 + 12);
  std::vector<uint32_t> starts;
  file.append(clipInfo);
  file.padWord();
  for (const Bytes& section : {sequence, programInfo(clip), cpi(clip), mark}) {
    while (file.size() % 4 != 0) file.u8(0);
    starts.push_back(static_cast<uint32_t>(file.size()));
    file.append(section);
  }
  startPointsAt = 0;
  if (!extensions.empty()) {
    while (file.size() % 4 != 0) file.u8(0);
    starts.push_back(static_cast<uint32_t>(file.size()));
    std::vector<std::size_t> at;
    const Bytes extension = extensionData(extensions, at);
    if (clip.startPoints) startPointsAt = file.size() + at[0];
    file.append(extension);
  } else {
    starts.push_back(0);
  }
  for (std::size_t i = 0; i < starts.size(); ++i) file.set32(addresses + 4 * i, starts[i]);
  return file;
}

// A SubPath() of type 8 (the dependent view of stereoscopic video) with one
// sub-play item of clip over the play item's time.
Bytes stereoscopicSubPath(const ClipFacts& clip) {
  Bytes b;
  const std::size_t length = b.mark32();
  b.u8(0);
  b.u8(8);   // SubPath_type
  b.u16(0);  // not repeated
  b.u8(0);
  b.u8(1);  // number_of_SubPlayItems
  const std::size_t item = b.mark16();
  b.text(clip.name);
  b.text("M2TS");
  b.u32(1u << 1);  // connection_condition 1, not multi-clip
  b.u8(0);         // ref_to_STC_id
  b.u32(clip.startPts() / 2);
  b.u32(clip.endPts() / 2);
  b.u16(0);  // sync_PlayItem_id
  b.u32(clip.startPts() / 2);
  b.close16(item);
  b.close32(length);
  return b;
}

Bytes playlist(const ClipFacts& base, const ClipFacts& dependent, bool subPathInPlayList) {
  const uint32_t in = base.startPts() / 2;
  const uint32_t out = base.endPts() / 2;
  Bytes appInfo;
  {
    const std::size_t length = appInfo.mark32();
    appInfo.u8(0);
    appInfo.u8(1);  // sequential playback
    appInfo.u16(0);
    appInfo.zeros(8);  // no user operation masked
    appInfo.u16(0);
    appInfo.close32(length);
  }
  Bytes list;
  {
    const std::size_t length = list.mark32();
    list.u16(0);
    list.u16(1);  // one play item
    list.u16(subPathInPlayList ? 1 : 0);
    const std::size_t item = list.mark16();
    list.text(base.name);
    list.text("M2TS");
    list.u16(0x0001);  // not multi-angle, connection condition 1
    list.u8(0);        // STC sequence 0
    list.u32(in);
    list.u32(out);
    list.zeros(8);  // user operations: none masked
    list.u16(0);    // no random access restriction, no still
    list.u16(0);
    // STN_table(): one primary video stream of the main clip.
    const std::size_t stn = list.mark16();
    list.u16(0);
    list.u8(1);  // primary video
    list.zeros(6);
    list.zeros(5);
    list.u8(9);
    list.u8(0x01);  // a stream of the play item's clip
    list.u16(base.pid);
    list.zeros(6);
    list.u8(5);
    list.u8(base.coding);
    list.u8((kVideoFormat1080p << 4) | kFrameRate24);
    list.zeros(3);
    list.close16(stn);
    list.close16(item);
    if (subPathInPlayList) list.append(stereoscopicSubPath(dependent));
    list.close32(length);
  }
  Bytes marks;
  {
    const std::size_t length = marks.mark32();
    marks.u16(1);
    marks.u8(0);
    marks.u8(1);  // entry mark
    marks.u16(0);
    marks.u32(in);
    marks.u16(0xFFFF);
    marks.u32(0);
    marks.close32(length);
  }

  Bytes file;
  file.text("MPLS0200");
  const std::size_t addresses = file.size();
  file.zeros(3 * 4 + 20);
  file.append(appInfo);
  file.padWord();
  file.set32(addresses, static_cast<uint32_t>(file.size()));
  file.append(list);
  file.padWord();
  file.set32(addresses + 4, static_cast<uint32_t>(file.size()));
  file.append(marks);
  if (!subPathInPlayList) {
    // The SubPath entries extension (ID1 2, ID2 2), where 3D discs keep it.
    Bytes subPaths;
    const std::size_t length = subPaths.mark32();
    subPaths.u16(1);
    subPaths.append(stereoscopicSubPath(dependent));
    subPaths.close32(length);
    while (file.size() % 4 != 0) file.u8(0);
    file.set32(addresses + 8, static_cast<uint32_t>(file.size()));
    std::vector<std::size_t> at;
    file.append(extensionData({{0x00020002, subPaths}}, at));
  }
  return file;
}

// index.bdmv: 3D content, First Play and one title, both movie object 0.
Bytes indexBdmv() {
  Bytes file;
  file.text("INDX0200");
  file.u32(78);  // indexes, after the 34-byte AppInfoBDMV
  file.u32(0);
  file.zeros(24);
  file.u32(34);
  // initial_output_mode_preference 1 (3D), content_exist_flag 1 (3D content).
  file.u8(0x60);
  file.u8((kVideoFormat1080p << 4) | kFrameRate24);
  file.zeros(32);
  const std::size_t length = file.mark32();
  for (int object = 0; object < 3; ++object) {
    if (object == 2) file.u16(1);        // one title
    file.u32(0x40000000);                // HDMV object
    file.u16(0);                         // movie playback
    file.u16(object == 1 ? 0xFFFF : 0);  // the top menu: none
    file.u32(0);
  }
  file.close32(length);
  return file;
}

// MovieObject.bdmv: one object of one command, PlayPL of the playlist.
Bytes movieObjectBdmv(uint32_t playlistNumber) {
  Bytes file;
  file.text("MOBJ0200");
  file.u32(0);
  file.zeros(28);
  const std::size_t length = file.mark32();
  file.u32(0);
  file.u16(1);  // one movie object
  file.u16(0);
  file.u16(1);           // one command
  file.u32(0x22800000);  // PlayPL, immediate operand
  file.u32(playlistNumber);
  file.u32(0);
  file.close32(length);
  return file;
}

void writeBytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::vector<uint32_t> startsOf(const std::vector<uint32_t>& pieces) {
  std::vector<uint32_t> starts;
  uint32_t at = 0;
  for (uint32_t packets : pieces) {
    starts.push_back(at);
    at += packets;
  }
  return starts;
}

uint32_t sum(const std::vector<uint32_t>& values) {
  uint32_t total = 0;
  for (uint32_t value : values) total += value;
  return total;
}

}  // namespace

std::vector<uint8_t> readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeWholeFile(const std::string& path, const std::vector<uint8_t>& bytes) { writeBytes(path, bytes); }

Bd3dFolder writeBd3dFolder(const std::string& root, const Bd3dShape& shape) {
  const std::filesystem::path bdmv = std::filesystem::path(root) / "BDMV";
  Bd3dFolder folder;
  folder.root = root;
  folder.ssif = (bdmv / "STREAM" / "SSIF" / (shape.baseClip + ".ssif")).string();
  folder.base = (bdmv / "STREAM" / (shape.baseClip + ".m2ts")).string();
  folder.dependent = (bdmv / "STREAM" / (shape.dependentClip + ".m2ts")).string();
  folder.baseClipInfo = (bdmv / "CLIPINF" / (shape.baseClip + ".clpi")).string();
  folder.dependentClipInfo = (bdmv / "CLIPINF" / (shape.dependentClip + ".clpi")).string();
  folder.playlist = (bdmv / "PLAYLIST" / (shape.playlist + ".mpls")).string();
  folder.basePackets = sum(shape.basePieces);
  folder.dependentPackets = sum(shape.dependentPieces);

  ClipFacts base{shape.baseClip, folder.basePackets, kBaseVideoPid, kCodingH264, false, std::nullopt};
  ClipFacts dependent{shape.dependentClip, folder.dependentPackets, kDependentVideoPid, kCodingMvc, true, std::nullopt};
  if (shape.extentStartPoints) {
    base.startPoints = shape.baseStartPoints.value_or(startsOf(shape.basePieces));
    dependent.startPoints = shape.dependentStartPoints.value_or(startsOf(shape.dependentPieces));
    folder.baseStartPoints = *base.startPoints;
    folder.dependentStartPoints = *dependent.startPoints;
  }

  const std::vector<uint8_t> baseBytes = makeClip(base.packets, base.pid, shape.seed * 2 + 0);
  const std::vector<uint8_t> dependentBytes = makeClip(dependent.packets, dependent.pid, shape.seed * 2 + 1);
  // The SSIF: the pieces alternately, each from where its clip's last ended.
  std::vector<uint8_t> ssif;
  uint64_t clipAt[2] = {0, 0};
  std::size_t next[2] = {0, 0};
  const std::vector<uint32_t>* pieces[2] = {&shape.basePieces, &shape.dependentPieces};
  const std::vector<uint8_t>* bytes[2] = {&baseBytes, &dependentBytes};
  int turn = shape.dependentFirst ? 1 : 0;
  while (next[0] < pieces[0]->size() || next[1] < pieces[1]->size()) {
    if (next[turn] < pieces[turn]->size()) {
      const uint64_t length = uint64_t{(*pieces[turn])[next[turn]]} * kSourcePacket;
      folder.layout.push_back({turn == 1, clipAt[turn], length});
      ssif.insert(ssif.end(), bytes[turn]->begin() + static_cast<std::ptrdiff_t>(clipAt[turn]),
                  bytes[turn]->begin() + static_cast<std::ptrdiff_t>(clipAt[turn] + length));
      clipAt[turn] += length;
      ++next[turn];
    }
    turn = 1 - turn;
  }

  const std::vector<std::pair<std::string, std::vector<uint8_t>>> navigation = {
      {"index.bdmv", indexBdmv().data()},
      {"MovieObject.bdmv", movieObjectBdmv(static_cast<uint32_t>(std::stoul(shape.playlist))).data()},
      {"PLAYLIST/" + shape.playlist + ".mpls", playlist(base, dependent, shape.subPathInPlayList).data()},
  };
  for (const auto& [name, data] : navigation) {
    writeBytes(bdmv / name, data);
    writeBytes(bdmv / "BACKUP" / name, data);
  }
  if (shape.clipInformation) {
    const std::pair<const ClipFacts*, uint64_t*> clips[] = {{&base, &folder.baseStartPointsAt},
                                                            {&dependent, &folder.dependentStartPointsAt}};
    for (const auto& [clip, at] : clips) {
      const std::vector<uint8_t> data = clipInformation(*clip, *at).data();
      writeBytes(bdmv / "CLIPINF" / (clip->name + ".clpi"), data);
      writeBytes(bdmv / "BACKUP" / "CLIPINF" / (clip->name + ".clpi"), data);
    }
  }
  writeBytes(folder.base, baseBytes);
  writeBytes(folder.dependent, dependentBytes);
  writeBytes(folder.ssif, ssif);
  for (const char* empty : {"AUXDATA", "BDJO", "JAR", "META"}) std::filesystem::create_directories(bdmv / empty);
  std::filesystem::create_directories(std::filesystem::path(root) / "CERTIFICATE" / "BACKUP");
  return folder;
}

}  // namespace orlevant::testing
