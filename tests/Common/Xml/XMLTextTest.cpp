/*
 * Runs the XML escape, unescape and search helpers over small tables of texts and compares the
 * results byte for byte. Texts go in as pointer and length, so a NUL byte counts as part of the
 * input. The escape table also ties NeedsXmlEscape to what EscapeXmlText does with the same text.
 */
#include <gtest/gtest.h>

#include <string>

#include "Common/Xml/XMLText.h"

namespace {

using namespace std::string_literals;

TEST(XMLText, Escaping) {
  struct Case {
    std::string plain;
    std::string escaped;
  };
  // The third text is built with its length, 8, since a plain literal would end at its leading
  // NUL.
  const Case cases[] = {
      {"plain \xC3\xA4\xFF", "plain \xC3\xA4\xFF"},
      {"\"&'<>", "&quot;&amp;&apos;&lt;&gt;"},
      {std::string("\x00\x01\t\n\r\x1F\x7F ", 8), "&#0;&#1;&#9;&#10;&#13;&#31;&#127; "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Common::EscapeXmlText(c.plain.data(), c.plain.size()), c.escaped);
    EXPECT_EQ(Common::NeedsXmlEscape(c.plain.data(), c.plain.size()), c.plain != c.escaped);
  }
}

TEST(XMLText, Unescaping) {
  struct Case {
    std::string escaped;
    std::string toUtf8;
    std::string toBytes;  // the low 8 bits of each reference
  };
  // &#8364; is U+20AC: three bytes in UTF-8, 0xAC as low byte. 9999999 is 0x98967F, beyond
  // Unicode, so it gives U+FFFD or 0x7F. Seven decimal digits still decode, eight stay as text.
  const Case cases[] = {
      {"&lt;&gt;&amp;&quot;&apos;", "<>&\"'", "<>&\"'"},
      {"&#65;&#x41;&#X61;&#0000065;", "AAaA", "AAaA"},
      {"&#228;", "\xC3\xA4", "\xE4"},
      {"&#8364;", "\xE2\x82\xAC", "\xAC"},
      {"&#x1F600;", "\xF0\x9F\x98\x80", "\x00"s},
      {"&#xD800;&#x110000;&#9999999;", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", "\x00\x00\x7F"s},
      {"ab&#0;cd", "ab", "ab"},
      {"&#00000065;&#x0000041;&#;&#x;&#65", "&#00000065;&#x0000041;&#;&#x;&#65", "&#00000065;&#x0000041;&#;&#x;&#65"},
      {"&foo; &LT; & &amp;lt;", "&foo; &LT; & &lt;", "&foo; &LT; & &lt;"},
      {"&#9;&#10;&#13;&#127;", "\t\n\r\x7F", "\t\n\r\x7F"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Common::UnescapeXmlText(c.escaped.data(), c.escaped.size(), true), c.toUtf8) << c.escaped;
    EXPECT_EQ(Common::UnescapeXmlText(c.escaped.data(), c.escaped.size(), false), c.toBytes) << c.escaped;
  }
}

TEST(XMLText, Searches) {
  // A result is the offset just behind the match, usable as the next start: the tab at index 2
  // gives 3. 0 means no match.
  const std::string text = "ab\tcd ef\ngh";
  EXPECT_EQ(Common::FindBlank(text.data(), text.size(), 0), 3u);
  EXPECT_EQ(Common::FindBlank(text.data(), text.size(), 3), 6u);
  EXPECT_EQ(Common::FindBlank(text.data(), text.size(), 6), 9u) << "a line feed separates too";
  EXPECT_EQ(Common::FindBlank(text.data(), text.size(), 9), 0u);
  EXPECT_EQ(Common::FindSubText(text.data(), text.size(), 0, "cd"), 5u);
  EXPECT_EQ(Common::FindSubText(text.data(), text.size(), 4, "cd"), 0u);
}

}  // namespace
