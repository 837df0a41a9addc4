// The header build (CIsoFile::BuildISOHeader) of images holding 1,000,
// 4,000 and 9,000 stored files spread over 100 folders, the last about the
// most the header region holds. Every iteration stores the files into a fresh
// image outside the timed region and times the one call that writes the
// volume's structures: scan, plan, header and tail regions and their writes.
// Storing the files is measured on its own as well.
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

// files stored names below R in kFolders folders of a BDMV-like tree, in the
// order a host walking the folder would store them; each holds one sector.
std::vector<std::string> storedNames(int files) {
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(files));
  const int perFolder = (files + kFolders - 1) / kFolders;
  for (int i = 0; i < files; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "R\\BDMV\\STREAM%03d\\%05d.m2ts", i / perFolder, i);
    names.emplace_back(name);
  }
  return names;
}

void fillImage(CIsoFile& iso, const std::string& path, const std::vector<std::string>& names) {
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
  const std::string path = imagePath();
  int result = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      auto iso = std::make_unique<CIsoFile>();
      fillImage(*iso, path, names);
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
  std::filesystem::remove(path);
  ISO_SetLogCallback(nullptr);
}

BENCHMARK(buildHeader)->Arg(1000)->Arg(4000)->Arg(9000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Storing the same trees (Open, one sector of Write, Close per file), so that
// the growth of the name index and of the stored-file bookkeeping shows.
void storeFiles(benchmark::State& state) {
  ISO_SetLogCallback(quiet);
  const std::vector<std::string> names = storedNames(static_cast<int>(state.range(0)));
  const std::string path = imagePath();
  for (auto _ : state) {
    auto iso = std::make_unique<CIsoFile>();
    fillImage(*iso, path, names);
    state.PauseTiming();
    iso.reset();
    state.ResumeTiming();
  }
  state.counters["files"] = static_cast<double>(names.size());
  std::filesystem::remove(path);
  ISO_SetLogCallback(nullptr);
}

BENCHMARK(storeFiles)->Arg(1000)->Arg(4000)->Arg(9000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
