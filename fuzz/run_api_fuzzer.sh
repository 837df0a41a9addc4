#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Builds the libFuzzer target over the writer's exported interface with clang
# and runs it for a bounded time (default 60 seconds; first argument
# overrides) from the seed corpus in fuzz/corpus/api. Inputs found to add
# coverage go to build/fuzz/corpus-api, never into the checked-in seeds.
# Exit status is libFuzzer's: non-zero on a failed expectation, a crash or a
# sanitizer report (the input is saved as build/fuzz/crash-*).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
build=build/fuzz
cxx="${CXX_FUZZ:-clang++-14}"
cmake -S fuzz -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORLEVANT_FUZZ=ON >/dev/null
cmake --build "$build" -j"${JOBS:-6}" --target api_fuzzer
corpus="$build/corpus-api"
mkdir -p "$corpus"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
"$build/api_fuzzer" -max_total_time="$seconds" -max_len=1024 -len_control=0 -timeout=30 -rss_limit_mb=3072 \
  -artifact_prefix="$build/" -print_final_stats=1 "$corpus" fuzz/corpus/api
