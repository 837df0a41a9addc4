// SPDX-License-Identifier: LGPL-2.1-or-later
// A generator of small synthetic Blu-ray 3D folders: a base-view and a
// dependent-view clip of 192-byte source packets, the SSIF that interleaves
// them, their clip information with the extent start points, a 3D playlist
// pairing them, and the rest of a BDMV tree players open.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orlevant::testing {

struct Bd3dShape {
  std::string baseClip = "00001";       // the base view, and the SSIF's name
  std::string dependentClip = "00002";  // the dependent view
  std::string playlist = "00000";
  // The source packets of each piece of a clip, in order: the clip is their
  // concatenation, and the SSIF alternates them (see dependentFirst). A
  // clip's pieces of whole aligned units (multiples of 32 packets) put every
  // boundary on a 6,144-byte unit.
  std::vector<uint32_t> basePieces = {64, 32, 96};
  std::vector<uint32_t> dependentPieces = {32, 32, 64};
  // The SSIF opens with the dependent view's first piece, as the format lays
  // it out; false: with the base view's. Where one clip has more pieces, its
  // remaining pieces end the SSIF.
  bool dependentFirst = true;
  bool clipInformation = true;    // write BDMV/CLIPINF/*.clpi at all
  bool extentStartPoints = true;  // with the ExtentStartPoint extension
  // Written as the extent start points instead of the pieces' starts.
  std::optional<std::vector<uint32_t>> baseStartPoints;
  std::optional<std::vector<uint32_t>> dependentStartPoints;
  // The stereoscopic sub-path in the PlayList itself instead of the SubPath
  // entries extension.
  bool subPathInPlayList = false;
  uint32_t seed = 1;  // tells the packets of different folders apart
};

// A piece of the SSIF as generated.
struct Bd3dPiece {
  bool dependent = false;
  uint64_t offset = 0;  // bytes into its clip
  uint64_t length = 0;  // bytes
};

struct Bd3dFolder {
  std::string root;  // holds BDMV and CERTIFICATE
  std::string ssif;  // BDMV/STREAM/SSIF/<baseClip>.ssif
  std::string base;  // BDMV/STREAM/<baseClip>.m2ts
  std::string dependent;
  std::string baseClipInfo;  // BDMV/CLIPINF/<clip>.clpi (written or not)
  std::string dependentClipInfo;
  std::string playlist;                   // BDMV/PLAYLIST/<playlist>.mpls
  std::vector<Bd3dPiece> layout;          // the SSIF's pieces in its order
  std::vector<uint32_t> baseStartPoints;  // as written (empty when none were)
  std::vector<uint32_t> dependentStartPoints;
  // Byte offsets of the ExtentStartPoint data (its length field) in each
  // clip information file; 0 when not written.
  uint64_t baseStartPointsAt = 0;
  uint64_t dependentStartPointsAt = 0;
  uint32_t basePackets = 0;
  uint32_t dependentPackets = 0;
};

// Writes the folder below root (created as needed): index.bdmv (3D content,
// First Play and one title), MovieObject.bdmv (PlayPL of the playlist), the
// playlist (one play item of the base clip, a sub-path of type 8 with one
// sub-play item of the dependent clip), the clip information files (program,
// sequence, EP map, and the ExtentStartPoint extension; the dependent view's
// with ProgramInfo_SS and CPI_SS too), the two clips, the SSIF, copies of the
// navigation files under BDMV/BACKUP, and the empty folders of a Blu-ray
// tree. Throws std::runtime_error when a file cannot be written.
Bd3dFolder writeBd3dFolder(const std::string& root, const Bd3dShape& shape = {});

// Whole files, for tests that change the generated ones.
std::vector<uint8_t> readWholeFile(const std::string& path);
void writeWholeFile(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace orlevant::testing
