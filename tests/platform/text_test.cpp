// SPDX-License-Identifier: LGPL-2.1-or-later
// UTF-8 <-> UTF-16 conversion and ASCII-only case folding.
#include "platform/text.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace orlevant::platform {
namespace {

// Runs the UTF-8 and UTF-16 converters and the ASCII-only case helpers over tables of literal
// inputs and expected results. The UTF-8 table feeds a parameterized suite, so each row is
// reported as its own test, while the other tables are local arrays walked in a loop. Malformed
// input is expected to yield U+FFFD in the output rather than stop the conversion.
struct Utf8Case {
  const char* what;
  // Carries its own length, so the embedded NUL row keeps all three bytes; a plain C string would
  // end after the a.
  std::string utf8;
  std::u16string utf16;
  // Stated apart from the expected text because U+FFFD in the output does not prove bad input: the
  // bytes EF BF BD encode it legitimately.
  bool valid;
};

class Utf8ToUtf16Test : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8ToUtf16Test, Converts) {
  const Utf8Case& c = GetParam();
  // For F0 9F 98 80 the code point is 0x1F600; less 0x10000 that is 0xF600, whose upper ten bits
  // give D83D and lower ten DE00. E2 82 before z is a valid start and yields one U+FFFD, but 80
  // cannot follow E0, so E0 80 AF yields three.
  EXPECT_EQ(utf8ToUtf16(c.utf8), c.utf16);
  EXPECT_EQ(isValidUtf8(c.utf8), c.valid);
}

// Each maximal ill-formed subpart becomes one U+FFFD.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8ToUtf16Test,
    ::testing::Values(
        Utf8Case{"empty", "", u"", true},
        Utf8Case{"ascii", "BDMV\\index.bdmv", u"BDMV\\index.bdmv", true},
        Utf8Case{"two bytes", "\xC3\xA9t\xC3\xA9", u"\u00E9t\u00E9", true},
        Utf8Case{"three bytes", "\xE2\x82\xAC", u"\u20AC", true},
        Utf8Case{"last of the BMP", "\xEF\xBF\xBF", u"\uFFFF", true},
        Utf8Case{"surrogate pair", "\xF0\x9F\x98\x80", u"\xD83D\xDE00", true},
        Utf8Case{"highest code point", "\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF", true},
        Utf8Case{"first of the supplementary planes", "\xF0\x90\x80\x80", u"\xD800\xDC00", true},
        Utf8Case{"embedded NUL", std::string("a\0b", 3), std::u16string(u"a\0b", 3), true},
        Utf8Case{"lone continuation", "a\x80z", u"a\uFFFDz", false},
        Utf8Case{"overlong two bytes", "\xC0\xAF", u"\uFFFD\uFFFD", false},
        Utf8Case{"overlong C1", "\xC1\xBF", u"\uFFFD\uFFFD", false},
        Utf8Case{"overlong three bytes", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD", false},
        Utf8Case{"overlong four bytes", "\xF0\x8F\xBF\xBF", u"\uFFFD\uFFFD\uFFFD\uFFFD", false},
        Utf8Case{"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD", false},
        Utf8Case{"beyond U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD", false},
        Utf8Case{"F5 lead", "\xF5\x80", u"\uFFFD\uFFFD", false},
        Utf8Case{"FF byte", "x\xFFy", u"x\uFFFDy", false},
        Utf8Case{"truncated at the end", "ab\xE2\x82", u"ab\uFFFD", false},
        Utf8Case{"truncated four bytes", "\xF0\x9F\x98", u"\uFFFD", false},
        Utf8Case{"truncated before ascii", "\xE2\x82z", u"\uFFFDz", false},
        Utf8Case{"truncated before a lead", "\xC3\xC3\xA9", u"\uFFFD\u00E9", false}),
    [](const ::testing::TestParamInfo<Utf8Case>& info) {
      std::string name;
      // GoogleTest accepts only letters, digits and underscores here, so "two bytes" becomes
      // two_bytes; labels must stay distinct after this replacement. The cast matters because
      // isalnum is undefined for negative char values.
      for (const char* p = info.param.what; *p != '\0'; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

TEST(Utf16ToUtf8, EncodesEveryLength) {
  struct Case {
    std::u16string utf16;
    std::string utf8;
  };
  // The well-formed rows sit on the length boundaries: U+007F takes one byte, U+0080 and U+07FF
  // two, U+0800 and U+FFFF three, and surrogate pairs four.
  const Case cases[] = {
      {u"", ""},
      {u"A\u007F", "A\x7F"},
      {u"\u0080\u07FF", "\xC2\x80\xDF\xBF"},
      {u"\u0800\uFFFF", "\xE0\xA0\x80\xEF\xBF\xBF"},
      {u"\xD83D\xDE00", "\xF0\x9F\x98\x80"},
      {u"\xDBFF\xDFFF", "\xF4\x8F\xBF\xBF"},
      {u"a\xD800", "a\xEF\xBF\xBD"},                           // high surrogate at the end
      {u"\xDC00z", "\xEF\xBF\xBDz"},                           // lone low surrogate
      {u"\xD800\x0041", "\xEF\xBF\xBD" "A"},                   // high followed by no low
      {u"\xDC00\xD800", "\xEF\xBF\xBD\xEF\xBF\xBD"},           // reversed pair
      {u"\xD800\xD800\xDC00", "\xEF\xBF\xBD\xF0\x90\x80\x80"},  // the second high pairs
  };
  for (const Case& c : cases) EXPECT_EQ(utf16ToUtf8(c.utf16), c.utf8) << c.utf8;
}

TEST(Utf16ToUtf8, RoundTripsEveryWellFormedSample) {
  const std::string samples[] = {"R\\BDMV\\STREAM\\00001.m2ts", "\xC3\x85ngstr\xC3\xB6m", "\xE6\x97\xA5\xE6\x9C\xAC",
                                 "\xF0\x9D\x84\x9E clef"};
  // Holds for well-formed text only, since replacing bad bytes with U+FFFD loses them.
  for (const std::string& sample : samples) EXPECT_EQ(utf16ToUtf8(utf8ToUtf16(sample)), sample);
}

TEST(AsciiFolding, FoldsOnlyAsciiLetters) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {"R\\BDMV\\INDEX.BDMV", "r\\bdmv\\index.bdmv", true},
      {"AZaz", "azAZ", true},
      {"", "", true},
      {"abc", "abcd", false},
      {"[", "{", false},  // 0x5B and 0x7B differ only in the bit that folds letters
      {"@", "`", false},
      {"\\", "|", false},
      {"^", "~", false},
      {"\xC3\x84", "\xC3\xA4", false},  // Ä and ä: not ASCII
      {"\xC3\x84", "\xC3\x84", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(equalsIgnoreAsciiCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
    // Ä and ä differ by just 0x20 in UTF-16 too (00C4 and 00E4), so folding must check the letter
    // range in both encodings.
    EXPECT_EQ(equalsIgnoreAsciiCase(utf8ToUtf16(c.a), utf8ToUtf16(c.b)), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(asciiLowerCopy(c.a) == asciiLowerCopy(c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(asciiLowerCopy(utf8ToUtf16(c.a)) == asciiLowerCopy(utf8ToUtf16(c.b)), c.equal) << c.a << " / " << c.b;
  }
  // The literal is split because a hex escape takes in every hex digit after it, and the C would
  // join \x89.
  EXPECT_EQ(asciiLowerCopy("\xC3\x89" "COLE[A]"), "\xC3\x89" "cole[a]");
  // U+00C9 and U+0130 have lowercase forms in Unicode, yet must come through unchanged.
  EXPECT_EQ(asciiLowerCopy(u"\u00C9A\u0130"), u"\u00C9a\u0130");
}

TEST(AsciiFolding, StartsWith) {
  struct Case {
    std::string text, prefix;
    bool starts;
  };
  const Case cases[] = {
      {"C:\\Src\\x", "c:\\src", true}, {"c:\\src", "C:\\SRC", true},  {"C:\\Sr", "C:\\Src", false},
      {"anything", "", true},          {"", "", true},                {"D:\\x", "C:\\", false},
      {"\xC3\xA9x", "\xC3\x89", false},
  };
  // A prefix longer than the text fails, and an empty one matches even empty text.
  for (const Case& c : cases) EXPECT_EQ(startsWithIgnoreAsciiCase(c.text, c.prefix), c.starts) << c.text;
}

}  // namespace
}  // namespace orlevant::platform
