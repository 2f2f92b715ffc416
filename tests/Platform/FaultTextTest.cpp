/*
 * Pins the exact characters that the fault text functions produce. Each TPFaultText writes into a
 * buffer owned by the test, and Text copies out Size() bytes of it, so no terminator is needed.
 * For extended floating point values snprintf is the reference; the other tests compare with fixed
 * strings.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "Platform/FaultText.h"

namespace {

std::string Text(const TPFaultText& text) { return std::string(text.Data(), text.Size()); }

TEST(FaultText, ExtendedValuesPrintLikePrintf) {
  // The two values near 10 check the carry from rounding: 9.9999996 becomes 1.000000e+01,
  // 9.9999994 stays 9.999999e+00. Those near e-4921 and e+4932 lie outside the range of double, so
  // a detour through double would fail.
  const long double values[] = {1.0L,
                                -2.5L,
                                3.14159265358979L,
                                9.9999996L,
                                9.9999994L,
                                1e-300L,
                                6.02214076e23L,
                                -1.5e-4931L * 1e10L,
                                1.18973149535723176502e+4932L,
                                123456789012345678.0L,
                                0.1L};
  for (long double value : values) {
    char expected[64];
    std::snprintf(expected, sizeof expected, "%Le", value);
    char actual[32];
    const size_t length = FormatExtendedE(value, actual);
    EXPECT_STREQ(actual, expected);
    EXPECT_EQ(length, std::string(expected).size());
  }
}

TEST(FaultText, HexDecimalAndPadding) {
  char buffer[128];
  TPFaultText text(buffer, sizeof buffer);
  text.AppendHex(0xC, 16, true);
  text.AppendChar('|');
  // The digit count is a minimum: six digits are printed although 4 are asked for.
  text.AppendHex(0x1a2b3c, 4);
  text.AppendChar('|');
  text.AppendDecimal(-2147483648LL);
  text.AppendChar('|');
  text.AppendPadded("Empty", 8);
  text.AppendChar('|');
  EXPECT_EQ(Text(text), "000000000000000C|1a2b3c|-2147483648|Empty   |");
}

TEST(FaultText, DropsWhatDoesNotFit) {
  // Text may fill the buffer to its last byte: "abcd" leaves room for two of the four hex digits.
  char buffer[6];
  TPFaultText text(buffer, sizeof buffer);
  text.Append("abcd");
  text.AppendHex(0x1234, 4);
  EXPECT_EQ(Text(text), "abcd12");
}

TEST(FaultText, DescriptionsAreIndentedAndEndInTheIndentation) {
  struct Case {
    const char* message;
    const char* expected;
    const char* why;
  };
  const Case cases[] = {
      {"A\r\nB\r\n\r\n", "A\n       B\n       ", "trailing pairs removed, inner pair replaced"},
      {"one\ntwo\n", "one\n       two\n       ", "LF line ends count as well"},
      {"plain", "plain\n       ", "a one-line message gets the indentation appended"},
      {"", "\n       ", "an empty message"},
  };
  for (const Case& c : cases) {
    char buffer[256];
    TPFaultText text(buffer, sizeof buffer);
    AppendExceptionDescription(text, c.message);
    EXPECT_EQ(Text(text), c.expected) << c.why;
  }
}

TEST(FaultText, LongDescriptionsStopAt255BytesOnACharacterBoundary) {
  const std::string ascii(300, 'x');
  std::string utf8(254, 'y');
  // Byte 255 would be 0xC3, half a character, so the cut moves back to 254.
  utf8 += "\xC3\xA4rest";  // a two-byte character across the 255th byte
  char buffer[512];
  TPFaultText first(buffer, sizeof buffer);
  AppendExceptionDescription(first, ascii.c_str());
  EXPECT_EQ(Text(first), std::string(255, 'x') + "\n       ");
  // Reuses the buffer of first, whose text must be compared before this point.
  TPFaultText second(buffer, sizeof buffer);
  AppendExceptionDescription(second, utf8.c_str());
  EXPECT_EQ(Text(second), std::string(254, 'y') + "\n       ");
}

TEST(FaultText, TrimsTrailingWhiteSpace) {
  char buffer[64];
  TPFaultText text(buffer, sizeof buffer);
  text.Append("Error: x. \n       \t");
  text.TrimTrailingSpace();
  EXPECT_EQ(Text(text), "Error: x.");
}

}  // namespace
