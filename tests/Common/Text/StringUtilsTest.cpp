/*
 * Checks the string helpers for replacing, hex dumps, address text and escaping. Most tests are
 * tables whose last column names the rule a row stands for and is printed when the row fails. The
 * character helpers must work on whole UTF-8 characters, so several rows use multi-byte text. The
 * hex dump is compared with a second, simpler implementation kept here.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "Common/Text/StringUtils.h"

namespace {

// The search goes on behind the inserted text. In "x-x" with x to xx this gives "xx-xx" and ends,
// where searching the result again would never finish. For the same reason "aabb" without "ab"
// leaves "ab", although the deletion has just joined those letters.
TEST(StringUtils, ReplaceAll) {
  struct Case {
    std::string text, searched, replacement, expected;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"a\r\nb\r\n", "\r\n", "\n       ", "a\n       b\n       ", "line ends to LF and seven blanks"},
      {"x-x", "x", "xx", "xx-xx", "replacement contains the searched text"},
      {"abab", "ab", "ab", "abab", "searched equals replacement"},
      {"abc", "", "z", "abc", "empty searched text"},
      {"aaa", "a", "b", "bbb", "adjacent occurrences"},
      {"abcabc", "abc", "", "", "replacement empty"},
      {"aabb", "ab", "", "ab", "text joined by a deletion is not searched again"},
      {"", "a", "b", "", "empty text"},
      {"\xc3\xa4-\xc3\xa4", "\xc3\xa4", "ae", "ae-ae", "multi-byte characters"},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    ReplaceAll(text, c.searched, c.replacement);
    EXPECT_EQ(text, c.expected) << c.why;
  }
}

// A match needs the whole character: the two-byte character C3 83 shares its first byte with C3 A4
// and must stay intact. Replacing a two-byte character by '?' shortens the text by one byte.
TEST(StringUtils, ReplaceChars) {
  struct Case {
    std::string text, set;
    char replacement;
    std::string expected;
    const char* why;
  };
  // Literals such as "\x9f" "e" are split because a hex escape takes in every hex digit that
  // follows; written together, the e would become part of the escape.
  const std::vector<Case> cases = {
      {"a/b\\c:d", "/\\:", '_', "a_b_c_d", "each member of the set"},
      {"Gr\xc3\xbc\xc3\x9f" "e", "\xc3\xbc", '?', "Gr?\xc3\x9f" "e", "a two-byte character as a whole"},
      {"\xc3\x83", "\xc3\xa4", '_', "\xc3\x83", "a shared lead byte is no match"},
      {"abc", "", '_', "abc", "empty set"},
      {"a\xff", "\xff", '_', "a_", "an invalid byte is a character of its own"},
      {"", "a", '_', "", "empty text"},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    ReplaceChars(text, c.set, c.replacement);
    EXPECT_EQ(text, c.expected) << c.why;
  }
}

// The character at position n of from becomes the one at position n of to. If the two differ in
// character count, the text comes back unchanged. In the swap row a dot becomes a comma once and
// is not turned back by the second pair. With "aa" to "xy" the later pair wins, so a becomes y.
TEST(StringUtils, TranslateChars) {
  struct Case {
    std::string text, from, to, expected;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"a.b,c", ".,", ",.", "a,b.c", "swap looks at each character before replacement"},
      {"abc", "ab", "xyz", "abc", "from and to differ in length"},
      {"aaa", "aa", "xy", "yyy", "the last occurrence in from decides"},
      {"", "a", "b", "", "empty text"},
      {"abc", "", "", "abc", "empty from and to"},
      {"abc", "a", "", "abc", "empty to"},
      {"\xc3\xa4" "bc", "\xc3\xa4", "a", "abc", "lengths count characters, not bytes"},
      {"abc", "c", "\xe2\x82\xac", "ab\xe2\x82\xac", "to a three-byte character"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TranslateChars(c.text, c.from, c.to), c.expected) << c.why;
  }
}

// The expected dump written out independently: "%08x: " per 32 bytes, "%02x"
// per byte, "," or a line feed between bytes.
std::string ExpectedDump(const std::vector<uint8_t>& bytes) {
  std::string text;
  char buffer[32];
  for (size_t i = 0; i < bytes.size(); ++i) {
    // The separator is written before a byte and not after it, so the dump ends without a comma or
    // line feed. At i = 32 this gives a line feed, followed by the offset 00000020.
    if (i > 0) text += i % 32 == 0 ? "\n" : ",";
    if (i % 32 == 0) {
      // Offsets use upper-case hex digits, the bytes below lower-case ones.
      std::snprintf(buffer, sizeof buffer, "%08zX: ", i);
      text += buffer;
    }
    std::snprintf(buffer, sizeof buffer, "%02x", bytes[i]);
    text += buffer;
  }
  return text;
}

// Neighbouring bytes differ, so a swapped or skipped byte shows up in the dump. The cast wraps at
// 256: index 36 gives 255 and index 37 gives 262 - 256 = 6.
std::vector<uint8_t> Counting(size_t count) {
  std::vector<uint8_t> bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
  return bytes;
}

TEST(StringUtils, HexDumpLayout) {
  const uint8_t three[] = {0x00, 0xAB, 0x10};
  EXPECT_EQ(HexDump(three, 3), "00000000: 00,ab,10");
  EXPECT_EQ(HexDump(three, 0), "");

  const std::vector<uint8_t> full = Counting(32);
  const std::string oneLine = HexDump(full.data(), full.size());
  EXPECT_EQ(oneLine, ExpectedDump(full));
  EXPECT_EQ(oneLine.find('\n'), std::string::npos) << "no line feed after the 32nd byte of the last line";

  const std::vector<uint8_t> thirtyThree = Counting(33);  // byte 32 is 32 * 7 + 3 = 0xe3
  const std::string twoLines = HexDump(thirtyThree.data(), thirtyThree.size());
  EXPECT_EQ(twoLines.substr(twoLines.find('\n') + 1), "00000020: e3");

  // These lengths lie around the 32-byte row: a single byte, one short of a row, two full rows,
  // one byte beyond them, and three rows with four bytes left over.
  for (const size_t count : {1, 31, 64, 65, 100}) {
    const std::vector<uint8_t> bytes = Counting(count);
    EXPECT_EQ(HexDump(bytes.data(), bytes.size()), ExpectedDump(bytes)) << count << " bytes";
  }
}

// There are two widths and none between: eight digits up to 0xFFFFFFFF, sixteen above. The
// twelve-digit 0x7FFE12345678 is therefore padded to sixteen.
TEST(StringUtils, FormatAddressWidensOnlyWhenNeeded) {
  struct Case {
    uint64_t address;
    const char* text;
  };
  const std::vector<Case> cases = {
      {0, "00000000"},
      {0x20, "00000020"},
      {0xDEADBEEF, "DEADBEEF"},
      {0xFFFFFFFF, "FFFFFFFF"},
      {0x100000000, "0000000100000000"},
      {0x7FFE12345678, "00007FFE12345678"},
      {UINT64_MAX, "FFFFFFFFFFFFFFFF"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatAddress(c.address), c.text);
}

// What a terminal would act on shows as text: control characters and bytes that begin no UTF-8
// character become escapes, the rest (UTF-8 letters among it) stays; kept controls stay.
TEST(StringUtils, EscapeControls) {
  struct Case {
    std::string text;
    std::string kept;
    std::string expected;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"plain \xC3\xA4 text", "", "plain \xC3\xA4 text", "nothing to escape"},
      {"a\x1b[31mb", "", "a\\x1B[31mb", "a terminal's escape"},
      {"a\nb\tc\rd", "", "a\\x0Ab\\x09c\\x0Dd", "line ends and tabs"},
      {"a\nb\tc\rd", "\n\t", "a\nb\tc\\x0Dd", "kept line ends and tabs"},
      {std::string("a\0b", 3), "", "a\\x00b", "a zero byte"},
      {"\x7f", "", "\\x7F", "DEL"},
      {"\xC2\x9B" "1m", "", "\\u009B1m", "a C1 control (CSI) in UTF-8"},
      {"\xE2\x80\xA8", "", "\\u2028", "the line separator"},
      {"\x9B" "1m\xFF", "", "\\x9B1m\\xFF", "bytes that begin no character"},
      {"\xE2\x82", "", "\\xE2\\x82", "a cut character"},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeControls(c.text, c.kept), c.expected) << c.why;
}

}  // namespace
