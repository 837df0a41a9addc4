// Reading one source file into the image in large sequential chunks, with
// the checks that catch a file changing under the copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace orlevant::tool {

// Each chunk handed to a sink holds this many bytes, the last one of a file
// excepted.
inline constexpr std::size_t kChunkBytes = 4u << 20;

// Where the bytes of a file go.
class DataSink {
 public:
  virtual ~DataSink() = default;
  // Takes count bytes; false when they could not be written (the reason is
  // the sink's to tell).
  virtual bool write(const unsigned char* data, std::size_t count) = 0;
};

struct CopyOutcome {
  enum class Status { kCopied, kSourceFailed, kSinkFailed, kInterrupted };
  Status status = Status::kCopied;
  std::string error;  // for kSourceFailed: a whole message naming the file
  uint64_t bytes = 0;  // bytes handed to the sink
};

// Copies the regular file at path, walked with expectedSize bytes, into sink
// in chunks of buffer.size() bytes. Fails naming the file when it cannot be
// opened or read, is no longer a regular file, was deleted, or its size
// differs from expectedSize before, during or after the copy. Calls
// onChunk(bytes) after each chunk and stops (kInterrupted) when stop()
// becomes true between chunks.
CopyOutcome copyFileData(const std::string& path, uint64_t expectedSize, std::span<unsigned char> buffer,
                         DataSink& sink, const std::function<void(uint64_t)>& onChunk,
                         const std::function<bool()>& stop);

}  // namespace orlevant::tool
