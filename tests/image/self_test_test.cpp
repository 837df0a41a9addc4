// SPDX-License-Identifier: LGPL-2.1-or-later
// The self-test entry on temporary folders.
#include "image/self_test.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "support/bytes.h"
#include "support/temp_folder.h"
#include "udf/codec/encoding.h"

namespace orlevant {
namespace {

using test::readLe16;
using test::readLe32;

// The names in one block of File Identifier Descriptors (compression ID 8),
// the parent entry left out.
std::vector<std::string> identifierNames(const std::vector<uint8_t>& image, uint32_t sector) {
  std::vector<std::string> names;
  std::span<const uint8_t> block = std::span<const uint8_t>(image).subspan(std::size_t{sector} * 2048, 2048);
  for (std::size_t offset = 0; offset + 38 <= block.size() && readLe16(block, offset) == udf::kTagFileIdentifier;) {
    uint8_t nameLength = block[offset + 19];
    if (nameLength > 0) names.emplace_back(reinterpret_cast<const char*>(block.data()) + offset + 39, nameLength - 1);
    offset += (38 + nameLength + 3) & ~std::size_t{3};
  }
  return names;
}

TEST(SelfTest, AFolderWithoutFilesGivesTheSixEmptyDirectories) {
  test::TempFolder temp;
  const std::string folder = temp.path();
  ASSERT_EQ(::mkdir((folder + "/CLICK_NA").c_str(), 0755), 0);
  ISO_SetStandardOutput(0);
  ASSERT_GT(runSelfTest(folder + "\\CLICK_NA", folder + "/bd.iso", "bd iso"), 0);
  ISO_SetStandardOutput(1);
  std::ifstream in(folder + "/bd.iso", std::ios::binary);
  std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)), {});
  // Root: entry 321, identifiers 322; BDMV: entry 323, identifiers 324.
  EXPECT_EQ(identifierNames(image, 322), (std::vector<std::string>{"BDMV", "CERTIFICATE"}));
  EXPECT_EQ(identifierNames(image, 324), (std::vector<std::string>{"AUXDATA", "BDJO", "JAR", "META"}));
}

TEST(SelfTest, StoresTheFolderTreeUnderItsStoredNames) {
  test::TempFolder temp;
  const std::string folder = temp.path();
  ASSERT_EQ(::mkdir((folder + "/Root").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((folder + "/Root/BDMV").c_str(), 0755), 0);
  for (auto [name, size] :
       {std::pair<const char*, std::size_t>{"/Root/BDMV/index.bdmv", 65536}, {"/Root/BDMV/MovieObject.bdmv", 65537}}) {
    std::ofstream out(folder + name, std::ios::binary);
    out << std::string(size, 'x');
  }
  ISO_SetStandardOutput(0);
  // The stored names follow the root path as given; host access folds case.
  ASSERT_GT(runSelfTest(folder + "\\root", folder + "/bd.iso", "bd iso"), 0);
  ISO_SetStandardOutput(1);
  std::ifstream in(folder + "/bd.iso", std::ios::binary);
  std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(image.size() % 2048, 0u);
  // In byte order of the names: MovieObject.bdmv (33 sectors), then index.bdmv.
  EXPECT_EQ(image[std::size_t{10000} * 2048 + 65536], 'x');
  EXPECT_EQ(image[std::size_t{10000} * 2048 + 65537], 0);
  EXPECT_EQ(image[std::size_t{10033} * 2048], 'x');
  EXPECT_EQ(image[std::size_t{10033} * 2048 + 65535], 'x');
}

}  // namespace
}  // namespace orlevant
