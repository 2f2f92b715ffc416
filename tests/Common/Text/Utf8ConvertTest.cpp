/*
 * Checks the conversions between UTF-8, the 8-bit code page and UTF-16. Valid text is compared as
 * a whole with the output of a Python script, which covers the regular mappings at once. Tables
 * then pin down what happens to broken input: the 8-bit conversions leave it alone, while those to
 * and from UTF-16 put U+FFFD in its place.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Common/Text/Utf8Convert.h"
#include "support/HexText.h"
#include "support/Oracle.h"

namespace {

using TestSupport::BytesFromHex;

// Joins byte pairs with the low byte first: 3D D8 becomes 0xD83D. The casts to unsigned char
// matter where char is signed, since a byte such as E4 would otherwise be extended with one bits
// and spoil the upper half. An odd last byte is ignored.
std::u16string UnitsFromUtf16Le(const std::string& bytes) {
  std::u16string units;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    units += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                   (static_cast<unsigned char>(bytes[i + 1]) << 8));
  }
  return units;
}

TEST(Utf8Convert, PureAsciiMeansNoByteAbove127) {
  struct Case {
    std::string bytes;
    bool ascii;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"plain text\r\n", true},
      {std::string("a\0b\x7f", 4), true},  // NUL and DEL are ASCII
      {"ab\x80", false},                   // the first byte of 128
      {"\xc3\xa4", false},
      {"\xff", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsPureAscii(c.bytes.data(), c.bytes.size()), c.ascii) << c.bytes;
  }
}

// The program's 8-bit code page is UTF-8, so these conversions pass every
// byte through, invalid UTF-8 included.
TEST(Utf8Convert, EightBitConversionsKeepTheBytes) {
  const std::vector<std::string> texts = {"", "abc", "Gr\xc3\xbc\xc3\x9f" "e", "\xff\xc3 broken\x80",
                                          std::string("nul\0inside", 10)};
  for (const std::string& t : texts) {
    EXPECT_EQ(Utf8ToAnsi(t.data(), t.size()), t);
    EXPECT_EQ(Utf8StringToAnsi(t), t);
    EXPECT_EQ(AnsiToUtf8(t.data(), t.size()), t);
    EXPECT_EQ(AnsiStringToUtf8(t), t);
  }
  // A null pointer is accepted together with length 0.
  EXPECT_EQ(AnsiToUtf8(nullptr, 0), "");
  EXPECT_EQ(Utf8ToAnsi(nullptr, 0), "");
}

// Every Unicode scalar value, against Python's UTF-8 and UTF-16 codecs.
TEST(Utf8Convert, AllScalarValuesMatchPythonCodecs) {
  const TestSupport::OracleResult oracle = TestSupport::RunOracle("utf16.py", {});
  ASSERT_EQ(oracle.exitCode, 0) << oracle.output;
  const std::vector<std::string> lines = TestSupport::Lines(oracle.output);
  // The script prints two lines of hex, UTF-8 first and little-endian UTF-16 second. The count is
  // asserted because the lines are indexed next.
  ASSERT_EQ(lines.size(), 2u);
  const std::string utf8 = BytesFromHex(lines[0]);
  const std::u16string wide = UnitsFromUtf16Le(BytesFromHex(lines[1]));

  // Comparing inside EXPECT_TRUE keeps a mismatch from printing texts of more than a million
  // characters.
  EXPECT_TRUE(Utf8ToWide(utf8.data(), utf8.size()) == wide);
  EXPECT_TRUE(AnsiStringToWide(utf8) == wide);
  EXPECT_TRUE(WideToUtf8(wide.data(), wide.size()) == utf8);
  EXPECT_TRUE(WideStringToUtf8(wide) == utf8);
}

// The count of replacements follows the bytes, not the broken sequences. E0 80 AF would decode to
// the slash 2F in an overlong form and gives three replacements; ED A0 80 would be the surrogate
// D800 and F4 90 80 80 the value 110000. After a cut sequence reading resumes at the next byte, so
// the A behind E2 82 survives.
TEST(Utf8Convert, Utf8ToWideReplacesEachInvalidByte) {
  constexpr char16_t R = 0xFFFD;
  struct Case {
    std::string bytes;
    std::u16string wide;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"ab\xc3\xa4", {u'a', u'b', 0xE4}, "ASCII prefix, then a two-byte character"},
      {"", {}, "empty input"},
      {"\xf0\x9f\x98\x80", {0xD83D, 0xDE00}, "four bytes give a surrogate pair"},
      {"a\x80z", {u'a', R, u'z'}, "lone continuation byte"},
      {"\xc0\xaf", {R, R}, "overlong two-byte form"},
      {"\xe0\x80\xaf", {R, R, R}, "overlong three-byte form"},
      {"\xed\xa0\x80", {R, R, R}, "encoded surrogate"},
      {"\xf4\x90\x80\x80", {R, R, R, R}, "above U+10FFFF"},
      {"\xf5\x80", {R, R}, "lead byte that no character uses"},
      {"x\xe2\x82", {u'x', R, R}, "sequence cut off by the end"},
      {"\xe2\x82" "A", {R, R, u'A'}, "sequence cut off by an ASCII byte"},
      {std::string("\0\xff", 2), {0, R}, "NUL is a character"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(Utf8ToWide(c.bytes.data(), c.bytes.size()) == c.wide) << c.why;
    EXPECT_TRUE(AnsiToWide(c.bytes.data(), c.bytes.size()) == c.wide) << c.why;
  }
}

// EF BF BD is U+FFFD in UTF-8. A high surrogate without its partner must not swallow the unit
// behind it: D800 followed by a gives the replacement and then the a. For the valid pair, D83D and
// DE00 combine to U+1F600.
TEST(Utf8Convert, WideToUtf8ReplacesUnpairedSurrogates) {
  struct Case {
    std::u16string wide;
    std::string bytes;
    const char* why;
  };
  const std::vector<Case> cases = {
      {{u'a', u'b', u'c', 0xE4}, "abc\xc3\xa4", "only the last unit is not ASCII"},
      {{0x20AC, u'1'}, "\xe2\x82\xac" "1", "three-byte character first"},
      {{0xD83D, 0xDE00}, "\xf0\x9f\x98\x80", "surrogate pair"},
      {{0xD800}, "\xef\xbf\xbd", "high surrogate at the end"},
      {{0xD800, u'a'}, "\xef\xbf\xbd" "a", "high surrogate before a non-surrogate"},
      {{u'a', 0xDC00, u'b'}, "a\xef\xbf\xbd" "b", "low surrogate alone"},
      {{0xDC00, 0xD800}, "\xef\xbf\xbd\xef\xbf\xbd", "pair in the wrong order"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WideToUtf8(c.wide.data(), c.wide.size()), c.bytes) << c.why;
  }
}

}  // namespace
