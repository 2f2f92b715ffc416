/*
 * Compares the conversions between code page 1252 and UTF-8 with Python's codec, in both
 * directions and over the whole range of characters. The script answers in lines of hex, which are
 * turned back into bytes before comparing. A table of hand-written cases adds malformed UTF-8, NUL
 * and empty text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Common/Text/CodePage1252.h"
#include "support/HexText.h"
#include "support/Oracle.h"

namespace {

using TestSupport::BytesFromHex;

// Python's cp1252 codec for each of the 256 bytes; the five bytes it leaves
// undefined map to the control characters of the same value.
TEST(CodePage1252, EveryByteDecodesAsPythonsCodec) {
  const TestSupport::OracleResult oracle = TestSupport::RunOracle("cp1252.py", {"decode"});
  ASSERT_EQ(oracle.exitCode, 0) << oracle.output;
  const std::vector<std::string> lines = TestSupport::Lines(oracle.output);
  ASSERT_EQ(lines.size(), 256u);
  std::string allBytes;
  std::string allUtf8;
  for (int b = 0; b < 256; ++b) {
    // A line is two hex digits for the byte, one separator character, then the UTF-8 in hex: byte
    // 80 comes with e282ac, the euro sign.
    const std::string& line = lines[static_cast<size_t>(b)];
    const std::string byte = BytesFromHex(line.substr(0, 2));
    const std::string utf8 = BytesFromHex(line.substr(3));
    // The lines must come in byte order, or the results would be checked against the wrong byte.
    ASSERT_EQ(static_cast<unsigned char>(byte[0]), b);
    EXPECT_EQ(Cp1252ToUtf8(byte), utf8) << "byte " << line.substr(0, 2);
    EXPECT_EQ(Utf8ToCp1252(utf8), byte) << "round trip of byte " << line.substr(0, 2);
    allBytes += byte;
    allUtf8 += utf8;
  }
  // Converting all 256 at once also covers NUL inside a text and characters of different lengths
  // side by side.
  EXPECT_EQ(Cp1252ToUtf8(allBytes), allUtf8);
  EXPECT_EQ(Utf8ToCp1252(allUtf8), allBytes);
}

// Every Unicode scalar value: mapped characters get their byte, all others "?".
TEST(CodePage1252, EveryCharacterEncodesAsPythonsCodec) {
  const TestSupport::OracleResult oracle = TestSupport::RunOracle("cp1252.py", {"encode"});
  ASSERT_EQ(oracle.exitCode, 0) << oracle.output;
  const std::vector<std::string> lines = TestSupport::Lines(oracle.output);
  ASSERT_EQ(lines.size(), 2u);
  // EXPECT_TRUE on the comparison keeps a failure from printing both huge strings.
  EXPECT_TRUE(Utf8ToCp1252(BytesFromHex(lines[0])) == BytesFromHex(lines[1]));
}

TEST(CodePage1252, EncoderCases) {
  struct Case {
    std::string utf8;
    std::string bytes;
    const char* why;
  };
  // The literal "a\xff" "b" is split because b would otherwise be read as another hex digit. The
  // NUL row passes a length of 2, since a plain literal would end at the NUL.
  const std::vector<Case> cases = {
      {"\xe2\x82\xac", "\x80", "euro sign U+20AC is 0x80"},
      {"\xc4\x80", "?", "U+0100 is not in the code page"},
      {"\xc2\x80", "?", "U+0080 is not in the code page (0x80 is the euro sign)"},
      {"\xc2\x81\xc2\x8d\xc2\x8f\xc2\x90\xc2\x9d", "\x81\x8d\x8f\x90\x9d", "the five undefined bytes"},
      {"\xf0\x9f\x98\x80", "?", "one \"?\" per character, however long"},
      {"a\xff" "b", "a?b", "invalid byte"},
      {"\xe2\x82", "??", "cut-off sequence: one \"?\" per byte"},
      {"\xc0\xaf", "??", "overlong form"},
      {"\xed\xa0\x80", "???", "encoded surrogate"},
      {std::string("\0x", 2), std::string("\0x", 2), "NUL is kept"},
      {"", "", "empty text"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utf8ToCp1252(c.utf8), c.bytes) << c.why;
  }
}

}  // namespace
