// SPDX-License-Identifier: LGPL-2.1-or-later
// The images of the plain path, fixed: every fixture tree stored through
// the exported interface (no extension but the recording time) and built with
// CloseAll must hash to the value recorded here. A change to the writer that
// moves one byte of these images fails this test.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/reader_fixtures.h"
#include "support/reader_store.h"

namespace orlevant::test {
namespace {

namespace fs = std::filesystem;

// The SHA-256 of the file in lower-case hex, or the reason it could not be read.
std::string sha256Of(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return "cannot open " + path;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
  std::vector<unsigned char> buffer(1 << 20);
  size_t got = 0;
  while ((got = std::fread(buffer.data(), 1, buffer.size(), file)) > 0) EVP_DigestUpdate(context, buffer.data(), got);
  bool failed = std::ferror(file) != 0;
  std::fclose(file);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_DigestFinal_ex(context, digest, &length);
  EVP_MD_CTX_free(context);
  if (failed) return "cannot read " + path;
  std::string hex;
  for (unsigned i = 0; i < length; ++i) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

struct GoldenCase {
  ReaderFixture fixture;
  const char* label;
  const char* sha256;
};

void PrintTo(const GoldenCase& golden, std::ostream* out) { *out << readerFixtureName(golden.fixture); }

// Recorded from the images of the writer before any extension existed.
const GoldenCase kGoldenCases[] = {
    {ReaderFixture::kEmptyRoot, "ORLEVANT RT", "443b186eb65622b28b8096a94951a1d441d10780a68f643b80a613e5075c9040"},
    {ReaderFixture::kBdmv, "ORLEVANT RT", "44a19032a84b20f52f552858391f58d972bda690634108bef6f0786ef624d9d6"},
    {ReaderFixture::kSizes, "ORLEVANT RT", "b9ce843814de7453f3fe5a2038e67d205eae125261c8da75fa30ed8d9b732315"},
    {ReaderFixture::kNames, "Disque Été ß", "d280cd2d7e16678471db31ef26b41381be3b3dd59f8e409e36f769ba04dca628"},
    {ReaderFixture::kDeep, "ORLEVANT RT", "a8a9b55ada4d3bd5dfa48d3413515b437b487d3c8a0e3a92e6583270018e9fe1"},
    {ReaderFixture::kWide, "THIRTY CHARACTER LABEL 1234567",
     "e62adf405d2cc2c7b57e51b1c10d898b94292d7a7e4e9192340e66beb35d3851"},
    {ReaderFixture::kManyEntries, "ORLEVANT RT", "c46cb29135aa3fea8ac962219ec6062fae1bbaef0b60251b811e4ad876956f35"},
    {ReaderFixture::kLargeSparse, "ORLEVANT RT", "d1d0e4337707b7c686cac90ab25fd9864738997d9e1ee745a57146b1c7e16bda"},
};

class GoldenImage : public testing::TestWithParam<GoldenCase> {};

TEST_P(GoldenImage, HashesAsRecorded) {
  const GoldenCase& golden = GetParam();
  ReaderTempDir temp;
  ASSERT_FALSE(temp.path().empty());
  fs::path source = temp.path() / "source";
  fs::create_directory(source);
  ASSERT_EQ(readerMakeFixture(golden.fixture, source), "");
  std::string image = (temp.path() / "image.iso").string();
  ReaderStoreOptions options;
  options.label = golden.label;
  ASSERT_EQ(readerStoreFolder(source, image, options).failure, "");
  EXPECT_EQ(sha256Of(image), golden.sha256);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, GoldenImage, testing::ValuesIn(kGoldenCases),
                         [](const testing::TestParamInfo<GoldenCase>& info) {
                           return std::string(readerFixtureName(info.param.fixture));
                         });

// Images whose header region the host chose (CIsoFile::SetHeaderSectors):
// 10,000 sectors chosen give the image of no choice; the smallest region a
// tree needs (the structures fill it to its last sector) and the smallest
// any image has give images fixed here.
struct ChosenHeaderCase {
  const char* name;
  ReaderFixture fixture;
  uint32_t headerSectors;
  const char* sha256;
};

void PrintTo(const ChosenHeaderCase& golden, std::ostream* out) { *out << golden.name; }

const ChosenHeaderCase kChosenHeaderCases[] = {
    {"BdmvWith10000", ReaderFixture::kBdmv, 10000, kGoldenCases[1].sha256},
    {"ManyEntriesWithTheSmallest", ReaderFixture::kManyEntries, 4587,
     "4d830e5a3d38992e3eb1761334253a793fce2804f8f377f2ec515dc8aba7e5a9"},
    {"EmptyRootWith355", ReaderFixture::kEmptyRoot, 355,
     "2f19877a66a4030725faac128d9946dcc305b4184de2f93fab8f6eef22560625"},
};

class GoldenChosenHeader : public testing::TestWithParam<ChosenHeaderCase> {};

TEST_P(GoldenChosenHeader, HashesAsRecorded) {
  const ChosenHeaderCase& golden = GetParam();
  ReaderTempDir temp;
  ASSERT_FALSE(temp.path().empty());
  fs::path source = temp.path() / "source";
  fs::create_directory(source);
  ASSERT_EQ(readerMakeFixture(golden.fixture, source), "");
  std::string image = (temp.path() / "image.iso").string();
  ReaderStoreOptions options;
  options.label = "ORLEVANT RT";
  options.headerSectors = golden.headerSectors;
  ReaderStoreResult stored = readerStoreFolder(source, image, options);
  ASSERT_EQ(stored.failure, "");
  EXPECT_EQ(sha256Of(image), golden.sha256);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, GoldenChosenHeader, testing::ValuesIn(kChosenHeaderCases),
                         [](const testing::TestParamInfo<ChosenHeaderCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace orlevant::test
