#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Builds the reader's libFuzzer target with clang and runs it for a bounded
# time (default 60 seconds; first argument overrides). Exit status is
# libFuzzer's: non-zero on a crash or a sanitizer report.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
build=build/fuzz
cxx="${CXX_FUZZ:-clang++-14}"
cmake -S fuzz -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORLEVANT_FUZZ=ON >/dev/null
cmake --build "$build" -j"${JOBS:-6}" --target reader_fuzzer
# Seeds in fuzz/corpus/reader: the sound image, and one for each kind of
# hostile image the reader must survive (loops, hard links, names no host
# takes, holes, repeated extents, shared directory data, two anchors).
# Inputs found to add coverage go to build/fuzz/corpus-reader, never into the
# checked-in seeds.
corpus="$build/corpus-reader"
mkdir -p "$corpus"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
"$build/reader_fuzzer" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$build/" -print_final_stats=1 "$corpus" fuzz/corpus/reader
