// SPDX-License-Identifier: LGPL-2.1-or-later
// The tree scan over a Blu-ray-like set of stored names: files spread over
// directories as in R\BDMV\STREAM\00001.m2ts.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tree/build_context.h"
#include "tree/scanner.h"

namespace {

// files stored names in directories directories below R\BDMV, in the order a
// host walking the folder would store them.
struct StoredSet {
  StoredSet(int files, int directories) {
    int perDirectory = (files + directories - 1) / directories;
    for (int i = 0; i < files; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "R\\BDMV\\STREAM%03d\\%05d.m2ts", i / perDirectory, i);
      storage.push_back(std::make_unique<FILE_ITEM>());
      storage.back()->name = name;
      storage.back()->length = 6144 * (i + 1);
      list.push_back(storage.back().get());
    }
  }
  std::vector<std::unique_ptr<FILE_ITEM>> storage;
  FileItemList list;
};

void scanStoredNames(benchmark::State& state) {
  StoredSet stored(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  auto context = orlevant::createBuildContext();
  for (auto _ : state) {
    orlevant::resetBuildContext(*context);
    bool scanned = orlevant::scanStoredFiles(*context, "R", stored.list);
    benchmark::DoNotOptimize(scanned);
    if (!scanned) state.SkipWithError("the scan refused");
  }
  state.counters["entries"] = context->entryNodeCount;
  state.SetItemsProcessed(state.iterations() * state.range(0));
  orlevant::destroyBuildContext(std::move(context));
}

BENCHMARK(scanStoredNames)
    ->Args({1000, 100})
    ->Args({9000, 100})
    ->Args({10000, 100})
    ->Args({100000, 100})
    ->Args({199800, 100})
    ->Unit(benchmark::kMillisecond);

}  // namespace
