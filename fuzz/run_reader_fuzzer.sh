#!/usr/bin/env bash
# Builds the reader's libFuzzer target with clang and runs it for a bounded
# time (default 60 seconds; first argument overrides). Exit status is
# libFuzzer's: non-zero on a crash or a sanitizer report.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
build=build/fuzz
cxx="${CXX_FUZZ:-clang++-14}"
cmake -S fuzz -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORLEVANT_FUZZ=ON >/dev/null
cmake --build "$build" -j"${JOBS:-6}"
corpus="$build/corpus"
mkdir -p "$corpus"
# Seeds: the sound image, a refixed patch of the root directory's first
# identifier, and a cut image.
printf '\x00' >"$corpus/sound"
printf '\x02\x42\x01\x00\x00\x04\xff\xff\xff\xff' >"$corpus/root-identifiers"
printf '\x01\x40\x01' >"$corpus/truncated"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
"$build/reader_fuzzer" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 "$corpus"
