// SPDX-License-Identifier: LGPL-2.1-or-later
// Read-only, bounds-checked access to the bytes of an image: a file read
// with pread, or a buffer in memory.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace orlevant::reader {

// The bytes of one image. Every read names its offset and length in bytes;
// a read that would reach past size() fails instead of being cut short.
class ImageSource {
 public:
  virtual ~ImageSource() = default;
  // Length of the image in bytes.
  virtual uint64_t size() const = 0;
  // Fills out with the bytes at offset. false (out unspecified) when the
  // range ends beyond size() or the operating system reports a failure.
  virtual bool read(uint64_t offset, std::span<uint8_t> out) const = 0;
};

// An image file opened read-only; the descriptor is closed with the object.
class FileImageSource final : public ImageSource {
 public:
  // Gives the open image, or null with *error naming the path and the reason.
  static std::unique_ptr<FileImageSource> open(const std::string& path, std::string* error);
  ~FileImageSource() override;
  FileImageSource(const FileImageSource&) = delete;
  FileImageSource& operator=(const FileImageSource&) = delete;

  uint64_t size() const override { return size_; }
  bool read(uint64_t offset, std::span<uint8_t> out) const override;
  // The file's device and inode, as it was opened.
  dev_t device() const { return device_; }
  ino_t inode() const { return inode_; }

 private:
  FileImageSource(int descriptor, uint64_t size, dev_t device, ino_t inode)
      : descriptor_(descriptor), size_(size), device_(device), inode_(inode) {}
  int descriptor_;
  uint64_t size_;
  dev_t device_;
  ino_t inode_;
};

// An image held in memory (tests, the fuzzer).
class MemoryImageSource final : public ImageSource {
 public:
  explicit MemoryImageSource(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  uint64_t size() const override { return bytes_.size(); }
  bool read(uint64_t offset, std::span<uint8_t> out) const override;
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// True when [offset, offset + length) lies inside [0, size) without overflow.
constexpr bool rangeInside(uint64_t offset, uint64_t length, uint64_t size) {
  return offset <= size && length <= size - offset;
}

}  // namespace orlevant::reader
