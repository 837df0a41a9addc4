// Verification of a whole image: every descriptor and structure a reader
// meets, their agreement with one another, and optionally the files'
// names and bytes against a source folder.
#pragma once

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
  // Called while file data is read, with the bytes read so far and the total.
  std::function<void(uint64_t done, uint64_t total)> progress;
};

struct CheckReport {
  // Every fault, one per line of output; the image is sound when empty.
  std::vector<Finding> findings;
  bool opened = false;  // the volume and its root directory could be read
  uint64_t directories = 0;  // found by the walk, the root included
  uint64_t files = 0;
  uint64_t bytesCompared = 0;
};

// Checks the image in source. Never throws for a bad image: every fault,
// including one that stops the reading, is a finding.
CheckReport checkImage(const ImageSource& source, const CheckOptions& options);

}  // namespace orlevant::reader
