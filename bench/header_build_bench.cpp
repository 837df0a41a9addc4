// SPDX-License-Identifier: LGPL-2.1-or-later
// The header build (CIsoFile::BuildISOHeader) of images holding 1,000,
// 10,000, 100,000 and 199,900 stored files spread over 100 folders (the last
// with its folders the 200,000 entries an image holds at most), each with
// the smallest header region that holds its structures (ISO_PlanImageEx,
// then CIsoFile::SetHeaderSectors). Every iteration stores the files into a
// fresh image outside the timed region and times the one call that writes
// the volume's structures: scan, plan, header and tail regions and their
// writes. Storing the files is measured on its own as well.
//
// The images go to $ORLEVANT_BENCH_DIR, else to the system's temporary folder.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "orlevant/orlevant.h"

namespace {

constexpr int kFolders = 100;

void quiet(uint32_t, const char*, uint32_t) {}

std::string imagePath() {
  const char* folder = std::getenv("ORLEVANT_BENCH_DIR");
  std::filesystem::path base = folder != nullptr ? folder : std::filesystem::temp_directory_path().string();
  return (base / ("orlevant-header-bench-" + std::to_string(::getpid()) + ".iso")).string();
}

// files stored names below R in kFolders folders, in the order a host
// walking the folder would store them; each holds one sector.
std::vector<std::string> storedNames(int files) {
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(files));
  const int perFolder = (files + kFolders - 1) / kFolders;
  for (int i = 0; i < files; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "R\\STREAM%03d\\%06d.m2ts", i / perFolder, i);
    names.emplace_back(name);
  }
  return names;
}

// The smallest header region that holds the structures of names, or 0.
uint32_t smallestHeader(const std::vector<std::string>& names) {
  std::vector<ISO_PLAN_ITEM> items;
  for (const std::string& name : names) items.push_back({name.c_str(), 2048, nullptr, 0});
  const ISO_PLAN_REQUEST request{sizeof(ISO_PLAN_REQUEST), 0, "R", items.data(), static_cast<uint32_t>(items.size())};
  ISO_PLAN_EX plan{};
  plan.structSize = sizeof plan;
  return ISO_PlanImageEx(&request, &plan) == 1 ? plan.headerSectors : 0;
}

void fillImage(CIsoFile& iso, const std::string& path, const std::vector<std::string>& names, uint32_t headerSectors) {
  iso.SetHeaderSectors(headerSectors);
  iso.Create(path.c_str(), 0, "R", "BENCH");
  iso.SetRecordingTime(1700000000);
  static unsigned char sector[2048] = {1};
  for (const std::string& name : names) {
    iso.Open(name.c_str(), 0);
    iso.Write(sector, sizeof sector);
    iso.Close();
  }
}

void buildHeader(benchmark::State& state) {
  ISO_SetLogCallback(quiet);
  ISO_SetStandardOutput(0);
  const std::vector<std::string> names = storedNames(static_cast<int>(state.range(0)));
  const uint32_t headerSectors = smallestHeader(names);
  if (headerSectors == 0) {
    state.SkipWithError("the plan refused the names");
    return;
  }
  const std::string path = imagePath();
  int result = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      auto iso = std::make_unique<CIsoFile>();
      fillImage(*iso, path, names, headerSectors);
      state.ResumeTiming();
      result = iso->BuildISOHeader();
      state.PauseTiming();
    }  // closing the image is not part of the build
    state.ResumeTiming();
    if (result == 0) {
      state.SkipWithError("the build failed");
      break;
    }
  }
  state.counters["files"] = static_cast<double>(names.size());
  state.counters["headerBytes"] = result;
  state.counters["headerSectors"] = headerSectors;
  std::filesystem::remove(path);
  ISO_SetLogCallback(nullptr);
}

BENCHMARK(buildHeader)->Arg(1000)->Arg(10000)->Arg(100000)->Arg(199900)->Unit(benchmark::kMillisecond)->UseRealTime();

// Storing the same trees (Open, one sector of Write, Close per file), so that
// the growth of the name index and of the stored-file bookkeeping shows.
void storeFiles(benchmark::State& state) {
  ISO_SetLogCallback(quiet);
  const std::vector<std::string> names = storedNames(static_cast<int>(state.range(0)));
  const uint32_t headerSectors = smallestHeader(names);
  const std::string path = imagePath();
  for (auto _ : state) {
    auto iso = std::make_unique<CIsoFile>();
    fillImage(*iso, path, names, headerSectors);
    state.PauseTiming();
    iso.reset();
    state.ResumeTiming();
  }
  state.counters["files"] = static_cast<double>(names.size());
  std::filesystem::remove(path);
  ISO_SetLogCallback(nullptr);
}

BENCHMARK(storeFiles)->Arg(1000)->Arg(10000)->Arg(100000)->Arg(199900)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
