// The one-line progress display on a terminal and the figures it shows.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace orlevant::tool {

// The progress line: "  42%  1.2 GiB / 2.9 GiB  85.3 MiB/s  ETA 0:21  BDMV\STREAM\00001.m2ts",
// cut to width columns (the file name loses its start first). Rate and ETA
// are left out until elapsedSeconds is long enough to measure a rate.
std::string progressLine(uint64_t done, uint64_t total, double elapsedSeconds, const std::string& current,
                         std::size_t width);

// Draws the progress line on a terminal, a few times a second at most. Does
// nothing when disabled.
class ProgressDisplay {
 public:
  using Clock = std::chrono::steady_clock;

  // out is the terminal (stderr); enabled only when it is one and wanted.
  ProgressDisplay(std::FILE* out, bool enabled, uint64_t totalBytes);
  ~ProgressDisplay();

  bool enabled() const { return enabled_; }
  // Records progress; redraws when the last drawing is old enough.
  void update(uint64_t doneBytes, const std::string& current);
  // Shows a phase without figures ("building the file system").
  void phase(const std::string& text);
  // Clears the line (before other output, and at the end).
  void clear();

 private:
  void draw(const std::string& line);

  std::FILE* out_;
  bool enabled_;
  uint64_t total_;
  Clock::time_point start_;
  Clock::time_point lastDraw_{};
  bool drawn_ = false;
};

}  // namespace orlevant::tool
