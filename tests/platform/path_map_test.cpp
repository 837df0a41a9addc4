// SPDX-License-Identifier: LGPL-2.1-or-later
// Drive paths and case-insensitive matching of existing components.
#include "platform/path_map.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/temp_folder.h"

namespace orlevant::platform {
namespace {

// Checks mapHostPath on drive-letter paths whose targets need not exist, then on paths whose
// components are matched against real folders made in a temporary directory.
TEST(PathMap, DrivePathsLiveUnderMnt) {
  EXPECT_EQ(mapHostPath("Q:\\NO_SUCH_DIR\\x.iso"), "/mnt/q/NO_SUCH_DIR/x.iso");
  EXPECT_EQ(mapHostPath("q:"), "/mnt/q");
}

TEST(PathMap, ExistingComponentsMatchWithoutRegardToCase) {
  orlevant::test::TempFolder temp;
  const std::string folder = temp.path();
  ASSERT_EQ(::mkdir((folder + "/TEMP_BD").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((folder + "/TEMP_BD/CLICK_NA").c_str(), 0755), 0);
  // Nothing creates new.iso, so it keeps the caller's spelling, while temp_bd and Click_Na take
  // the spelling found on disk.
  EXPECT_EQ(mapHostPath(folder + "\\temp_bd\\Click_Na\\new.iso"), folder + "/TEMP_BD/CLICK_NA/new.iso");
  EXPECT_EQ(mapHostPath(folder + "/TEMP_BD"), folder + "/TEMP_BD");
}

}  // namespace
}  // namespace orlevant::platform
