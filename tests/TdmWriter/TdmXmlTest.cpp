/*
 * Checks the text layer beneath the .tdm file: escaping, the spelling of doubles and the streaming
 * XML writer. The first two are tested as tables of input and exact output. The writer hands its
 * bytes to a callback, which gathers them here into one string to compare as a whole.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "TdmWriter/TdmXml.h"

namespace TdmWriter {
namespace {

// U+FFFD in UTF-8, the replacement for what XML or UTF-8 does not allow.
const std::string kFffd = "\xEF\xBF\xBD";

std::string Escaped(std::string_view text) {
  std::string out;
  AppendEscaped(out, text);
  return out;
}

TEST(TdmXml, EscapingKeepsAnyBytesWellFormed) {
  struct Case {
    const char* why;
    std::string text, escaped;
  };
  // Broken UTF-8 gives one U+FFFD per maximal subpart, not per byte: the cut-off E2 82 gives one,
  // while C0 AF gives two because C0 can start no sequence. The zero byte is added as a counted
  // string, since a literal would end there.
  const Case cases[] = {
      {"the five specials", "a&b<c>d\"e'f", "a&amp;b&lt;c&gt;d&quot;e&apos;f"},
      {"a CDATA end needs nothing more", "]]>", "]]&gt;"},
      {"TAB LF CR as references", "a\tb\nc\r\nd", "a&#9;b&#10;c&#13;&#10;d"},
      {"other controls forbidden", std::string("\x01\x1F", 2) + std::string(1, '\0'), kFffd + kFffd + kFffd},
      {"DEL and C1 allowed", "\x7F\xC2\x85", "\x7F\xC2\x85"},
      {"a stray continuation byte", "a\x80z", "a" + kFffd + "z"},
      {"a truncated two-byte sequence at the end", "a\xC3", "a" + kFffd},
      {"a truncated three-byte sequence before ASCII", "\xE2\x82z", kFffd + "z"},
      {"an overlong form: two subparts", "\xC0\xAF", kFffd + kFffd},
      {"a surrogate: three subparts", "\xED\xA0\x80", kFffd + kFffd + kFffd},
      {"above U+10FFFF", "\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
      {"U+FFFE and U+FFFF forbidden", "\xEF\xBF\xBE\xEF\xBF\xBF", kFffd + kFffd},
      {"U+FFFD itself kept", kFffd, kFffd},
      {"beyond the BMP kept", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"Latin-1 bytes are not UTF-8", "\xE4\xF6\xFC", kFffd + kFffd + kFffd},
      {"umlauts in UTF-8 kept", "\xC3\xA4", "\xC3\xA4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(Escaped(c.text), c.escaped);
  }
}

TEST(TdmXml, NumbersAreShortestRoundTripInXmlSchemaSpelling) {
  struct Case {
    double value;
    const char* text;
  };
  // XML Schema spells the special values NaN, INF and -INF, and the sign of -0.0 is kept.
  const Case cases[] = {
      {1.0, "1"},
      {0.5, "0.5"},
      {5e-07, "5e-07"},
      {60.0, "60"},
      {0.1, "0.1"},
      {-0.0, "-0"},
      {1e20, "1e+20"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {INFINITY, "INF"},
      {-INFINITY, "-INF"},
  };
  for (const Case& c : cases) EXPECT_EQ(DoubleText(c.value), c.text);
}

TEST(TdmXml, WriterNestsEmptiesAndFlushesEverything) {
  std::string document;
  TdmXmlWriter xml([&](std::string_view bytes) { document += bytes; });
  xml.Declaration();
  xml.Start("a");
  xml.Attribute("n", "x\"<");
  xml.Element("b", "t&");
  // An empty text gives the short form <c/>.
  xml.Element("c", "");
  xml.End();
  // The document is compared only after Finish, when no output may be outstanding.
  xml.Finish();
  EXPECT_EQ(document,
            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n"
            "<a n=\"x&quot;&lt;\">\n<b>t&amp;</b>\n<c/>\n</a>\n");
}

}  // namespace
}  // namespace TdmWriter
