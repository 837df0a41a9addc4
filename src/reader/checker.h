// SPDX-License-Identifier: LGPL-2.1-or-later
// Verification of a whole image: every descriptor and structure a reader
// meets, their agreement with one another, and optionally the files'
// names and bytes against a source folder. The image is judged by what
// ECMA-167 and OSTA UDF require, not by the layout of any one writer.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "reader/descriptors.h"
#include "reader/image_source.h"

namespace orlevant::reader {

struct CheckOptions {
  // A folder whose tree must equal the volume's, names and bytes; empty for none.
  std::string againstFolder;
  // Which entries of the folder belong on the disc: its path below the
  // folder (components joined by '/') and its status with symbolic links
  // followed. An entry that does not belong is not looked for in the image,
  // nor, for a folder, is anything in it. Null: every entry belongs.
  std::function<bool(const std::string& path, const struct stat& info)> belongsOnDisc;
  // Called while file data is read, with the bytes read so far and the total.
  std::function<void(uint64_t done, uint64_t total)> progress;
  // Polled between pieces of file data; true stops the comparison at once
  // (the report is then incomplete: CheckReport::stopped).
  std::function<bool()> stopRequested;
};

struct CheckReport {
  // Every violation of the standard and every fault that breaks a reader,
  // one per line of output; the image is sound when empty.
  std::vector<Finding> findings;
  // What the standard allows and a reader copes with, but a user may want to
  // know (an anchor place left empty, a reserve sequence that differs in an
  // identifier).
  std::vector<Finding> notes;
  bool opened = false;       // the volume and its root directory could be read
  bool stopped = false;      // stopRequested ended the comparison early
  uint64_t directories = 0;  // found by the walk, the root included
  uint64_t files = 0;        // names of regular files (a hard link counts once per name)
  uint64_t bytesCompared = 0;
};

// Checks the image in source. Never throws for a bad image: every fault,
// including one that stops the reading, is a finding.
CheckReport checkImage(const ImageSource& source, const CheckOptions& options);

}  // namespace orlevant::reader
