// Tests of the progress line.
#include "progress.h"

#include <gtest/gtest.h>

namespace orlevant::tool {
namespace {

TEST(ProgressLine, ShowsPercentBytesRateEtaAndFile) {
  const std::string line = progressLine(512u << 20, 2048u << 20, 4.0, "BDMV\\STREAM\\00000.m2ts", 200);
  EXPECT_EQ(line, " 25%  512.0 MiB / 2.0 GiB  128.0 MiB/s  ETA 12 s  BDMV\\STREAM\\00000.m2ts");
}

TEST(ProgressLine, LeavesOutRateAndEtaUntilTheyCanBeMeasured) {
  EXPECT_EQ(progressLine(1024, 4096, 0.2, "a", 80), " 25%  1.0 KiB / 4.0 KiB  a");
}

TEST(ProgressLine, CutsTheFileNameFromItsStartToFitTheWidth) {
  const std::string line = progressLine(0, 100, 0.0, "BDMV\\STREAM\\00000.m2ts", 30);
  // "  0%  0 B / 100 B" is 17 columns; two blanks; 11 columns of the name.
  EXPECT_EQ(line, "  0%  0 B / 100 B  \u202600000.m2ts");
}

TEST(ProgressLine, NeverExceedsANarrowWidth) {
  EXPECT_EQ(progressLine(50, 100, 2.0, "name", 10), " 50%  50 B");
}

TEST(ProgressLine, AnEmptyTotalIsComplete) { EXPECT_EQ(progressLine(0, 0, 0.0, "", 80).substr(0, 4), "100%"); }

}  // namespace
}  // namespace orlevant::tool
