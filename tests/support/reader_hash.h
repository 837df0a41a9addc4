// SPDX-License-Identifier: LGPL-2.1-or-later
// reader_hash.h - the content hash that the reader tests compare file bytes
// with: the same value whether the bytes arrive whole or in pieces, fast
// enough for files of more than a gigabyte. Shared by the test program and
// the udfread_walk program, so it is header-only and needs nothing else.
#ifndef ORLEVANT_TESTS_SUPPORT_READER_HASH_H
#define ORLEVANT_TESTS_SUPPORT_READER_HASH_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace orlevant::test {

// A streaming 64-bit hash: feed bytes with update() in any split, then
// finish(). Not cryptographic; it tells different contents apart, including
// contents that differ only in length or only by zero bytes.
class ReaderHash {
 public:
  void update(const void* data, size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    total_ += size;
    if (pendingCount_ != 0) {
      size_t take = size < 8 - pendingCount_ ? size : 8 - pendingCount_;
      std::memcpy(pending_ + pendingCount_, bytes, take);
      pendingCount_ += static_cast<unsigned>(take);
      bytes += take;
      size -= take;
      if (pendingCount_ < 8) return;
      mixWord(load(pending_));
      pendingCount_ = 0;
    }
    while (size >= 8) {
      mixWord(load(bytes));
      bytes += 8;
      size -= 8;
    }
    std::memcpy(pending_, bytes, size);
    pendingCount_ = static_cast<unsigned>(size);
  }

  // The hash of every byte given so far; the object stays usable.
  uint64_t finish() const {
    uint64_t state = state_;
    unsigned char tail[8] = {};
    std::memcpy(tail, pending_, pendingCount_);
    state = mix(state, load(tail) ^ (uint64_t{pendingCount_} << 56));
    state = mix(state, total_);
    state ^= state >> 33;
    state *= 0xFF51AFD7ED558CCDULL;
    state ^= state >> 33;
    return state;
  }

  uint64_t byteCount() const { return total_; }

 private:
  static uint64_t load(const unsigned char* p) {
    uint64_t word = 0;
    for (int i = 7; i >= 0; --i) word = (word << 8) | p[i];
    return word;
  }
  static uint64_t mix(uint64_t state, uint64_t word) {
    state ^= word + 0x9E3779B97F4A7C15ULL + (state << 6) + (state >> 2);
    state *= 0xBF58476D1CE4E5B9ULL;
    return state ^ (state >> 31);
  }
  void mixWord(uint64_t word) { state_ = mix(state_, word); }

  uint64_t state_ = 0x6A09E667F3BCC908ULL;
  uint64_t total_ = 0;
  unsigned char pending_[8] = {};
  unsigned pendingCount_ = 0;
};

}  // namespace orlevant::test

#endif  // ORLEVANT_TESTS_SUPPORT_READER_HASH_H
