// SPDX-License-Identifier: LGPL-2.1-or-later
// SHA-256 of the two well-kept libraries Debian offers, side by side, on the
// chunks orlevant master hashes: OpenSSL's libcrypto (EVP) and nettle. The
// tool's digests (--sha256, --manifest) use the faster.
#include <benchmark/benchmark.h>
#include <nettle/sha2.h>
#include <openssl/evp.h>

#include <cstdint>
#include <vector>

namespace {

// Bytes that differ from position to position, made once.
const std::vector<unsigned char>& input() {
  static const std::vector<unsigned char> bytes = [] {
    std::vector<unsigned char> made(4u << 20);
    uint32_t state = 1;
    for (unsigned char& byte : made) {
      state = state * 1103515245u + 12345u;
      byte = static_cast<unsigned char>(state >> 24);
    }
    return made;
  }();
  return bytes;
}

// One digest of range(0) bytes per iteration.
void sha256OpenSsl(benchmark::State& state) {
  const std::size_t count = static_cast<std::size_t>(state.range(0));
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  unsigned char digest[32];
  unsigned int length = 0;
  for (auto _ : state) {
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    EVP_DigestUpdate(context, input().data(), count);
    EVP_DigestFinal_ex(context, digest, &length);
    benchmark::DoNotOptimize(digest);
  }
  EVP_MD_CTX_free(context);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void sha256Nettle(benchmark::State& state) {
  const std::size_t count = static_cast<std::size_t>(state.range(0));
  sha256_ctx context;
  uint8_t digest[SHA256_DIGEST_SIZE];
  for (auto _ : state) {
    sha256_init(&context);
    sha256_update(&context, count, input().data());
    sha256_digest(&context, sizeof digest, digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// A chunk of the copy (4 MiB), and a small file (4 KiB).
BENCHMARK(sha256OpenSsl)->Arg(4 << 20)->Arg(4 << 10);
BENCHMARK(sha256Nettle)->Arg(4 << 20)->Arg(4 << 10);

}  // namespace

BENCHMARK_MAIN();
