// Time stamps, numbers, values and states of the text exports.
#include "Morvane/Export/AsciiFormat.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "Common/Runtime/TPStringTranslator.h"
#include "Common/Streams/TPMemoryStream.h"
#include "Common/Values/TPSpectrumValue.h"
#include "Common/Values/TPValue.h"
#include "Morvane/Export/AsciiExportTexts.h"
#include "Morvane/Export/ExportTestSupport.h"

using namespace Morvane;
using namespace ExportTest;
using Client::TPValue;
using Client::TPValueKind;
using Client::TPValueState;

namespace {

// 2024-03-05 14:07:09.789123456 UTC.
TPUTCTime MarchTime() { return TPUTCTime::FromParts(2024, 3, 5, 14, 7, 9, 789, 123, 456, true); }

// Block mode (no nanosecond added) in UTC, with the given settings on top.
SPAsciiConfig BlockUtc(SettingsMap settings) {
  // emplace leaves an existing key alone, so a case that names its own mode or time zone keeps it,
  // and these two lines only fill in what is absent.
  settings.emplace("Parameter/Mode", "Block");
  settings.emplace("Format/Timezone", "UTC");
  return TextSettings(settings);
}

struct TimeCase {
  const char* reason;
  TPFormatSettings formats;
  SettingsMap settings;
  TPUTCTime time;
  const char* expected;
  // The text for a line without a time: only the separators between the time columns, so three
  // columns give two separators and a single column gives none.
  const char* emptyColumns;
};

class AsciiTimeStamps : public ::testing::TestWithParam<TimeCase> {};

// Runs one row through the string form and the stream form and holds both to the same text, so the
// two cannot drift apart. The date and time formats have to be in place before either call, since
// the expected text depends on them.
TEST_P(AsciiTimeStamps, BothFormsAgree) {
  const TimeCase& c = GetParam();
  ScopedFormats formats(c.formats);
  const SPAsciiConfig config = BlockUtc(c.settings);
  EXPECT_EQ(FormatTimeStamp(c.time, config), c.expected) << c.reason;
  Common::TPMemoryStream stream;
  EXPECT_TRUE(WriteTimeStamp(stream, c.time, config));
  EXPECT_EQ(StreamText(stream), c.expected) << c.reason;
  EXPECT_EQ(FormatEmptyTimeColumns(config), c.emptyColumns) << c.reason;
}

// 26 h 3 min 4 s: beside a day column this reads as 1 and 02:03:04, while the time alone keeps
// counting hours up to 26.
const TPUTCTime kDuration = TPUTCTime::FromDuration(26, 3, 4, 0, 0, 0);
// Thirty seconds below zero make no whole day, so the day count is 0 and only the minus sign shows
// that the duration is negative.
const TPUTCTime kNegative = TPUTCTime::FromDuration(0, 0, -30, 0, 0, 0);

// Date, time and fraction each take a column by default, so MilliSecond gives 03/05/24, 14:07:09
// and 789 with two separators. SeparateDateTime false joins the first two with a blank;
// SeparateSubSec false joins the fraction to the seconds with the decimal separator, which may be
// empty. The fraction is cut to its unit, not rounded: .789123456 gives 789 or 789123. It belongs
// to the time, so switching the time off drops it as well. Time affixes enclose the date and time,
// number affixes the separate fraction. An invalid time fills both the date and the time column.
INSTANTIATE_TEST_SUITE_P(
    Table, AsciiTimeStamps,
    ::testing::Values(
        TimeCase{"defaults: date and time columns", UsFormats(), {}, MarchTime(), "03/05/24\t14:07:09", "\t"},
        TimeCase{"µs time-only with its column", UsFormats(),
                 {{"Format/Date", "false"}, {"Format/TimeAccuracy", "MicroSecond"}}, MarchTime(), "14:07:09\t789123",
                 "\t"},
        TimeCase{"ms fraction after a comma", GermanFormats(),
                 {{"Format/TimeAccuracy", "MilliSecond"}, {"Format/SeparateSubSec", "false"}, {"ExtFormat/DecimalSeparator", ","}},
                 MarchTime(), "05.03.2024\t14:07:09,789", "\t"},
        TimeCase{"ms fraction without separator", GermanFormats(),
                 {{"Format/TimeAccuracy", "MilliSecond"}, {"Format/SeparateSubSec", "false"}, {"ExtFormat/DecimalSeparator", ""}},
                 MarchTime(), "05.03.2024\t14:07:09789", "\t"},
        TimeCase{"µs fraction", GermanFormats(),
                 {{"Format/TimeAccuracy", "MicroSecond"}, {"Format/SeparateSubSec", "false"}, {"ExtFormat/DecimalSeparator", ","}},
                 MarchTime(), "05.03.2024\t14:07:09,789123", "\t"},
        TimeCase{"fraction before the day-half designator", TwelveHourFormats(),
                 {{"Format/Date", "false"}, {"Format/TimeAccuracy", "MilliSecond"}, {"Format/SeparateSubSec", "false"},
                  {"ExtFormat/DecimalSeparator", "."}},
                 MarchTime(), "02:07:09.789 PM", ""},
        TimeCase{"one column with a ms column and affixes", UsFormats(),
                 {{"Format/SeparateDateTime", "false"}, {"Format/TimeAccuracy", "MilliSecond"},
                  {"ExtFormat/TimePrefix", "<"}, {"ExtFormat/TimeSuffix", ">"}, {"ExtFormat/NumberPrefix", "["},
                  {"ExtFormat/NumberSuffix", "]"}, {"ExtFormat/ColumnSeparator", "|"}},
                 MarchTime(), "<03/05/24 14:07:09>|[789]", "|"},
        TimeCase{"three columns", UsFormats(), {{"Format/TimeAccuracy", "MilliSecond"}}, MarchTime(),
                 "03/05/24\t14:07:09\t789", "\t\t"},
        TimeCase{"date only", UsFormats(), {{"Format/Time", "false"}, {"Format/TimeAccuracy", "MilliSecond"}},
                 MarchTime(), "03/05/24", ""},
        TimeCase{"neither date nor time", UsFormats(), {{"Format/Time", "false"}, {"Format/Date", "false"}},
                 MarchTime(), "", ""},
        TimeCase{"duration with date and time", UsFormats(), {}, kDuration, "1\t02:03:04", "\t"},
        TimeCase{"duration, time only: all hours", UsFormats(), {{"Format/Date", "false"}}, kDuration, "26:03:04", ""},
        TimeCase{"negative duration under a day", UsFormats(), {{"Format/Time", "false"}}, kNegative, "-0", ""},
        TimeCase{"invalid time", UsFormats(), {}, TPUTCTime(), "invalid\tinvalid", "\t"}));

TEST(AsciiTimeStampZones, SourceLocalAndUtc) {
  ScopedFormats formats(UsFormats());
  // The two offsets of 60 minutes add up, so 12:00 in UTC is 14:00 in the zone stored with the
  // time.
  const TPUTCTime stored = TPUTCTime::FromPartsZone(2024, 3, 5, 12, 0, 0, 0, 0, 0, 60, 60, true);
  EXPECT_EQ(FormatTimeStamp(stored, BlockUtc({{"Format/Date", "false"}})), "12:00:00");
  // No Format/Timezone is given here, which selects the stored zone.
  SettingsMap source{{"Parameter/Mode", "Block"}, {"Format/Date", "false"}};
  EXPECT_EQ(FormatTimeStamp(stored, TextSettings(source)), "14:00:00");
  // Local follows the zone of the process, so the test pins one that has summer time. The offset
  // has to come from the date being written, not from the day the test runs: 12:00 UTC is 13:00 in
  // January and 14:00 in July.
  TimeTest::ScopedTimeZone zone("Europe/Berlin");
  SettingsMap local{{"Parameter/Mode", "Block"}, {"Format/Date", "false"}, {"Format/Timezone", "Local"}};
  EXPECT_EQ(FormatTimeStamp(TPUTCTime::FromParts(2024, 1, 15, 12, 0, 0, 0, 0, 0, true), TextSettings(local)),
            "13:00:00")
      << "winter time in force in January";
  EXPECT_EQ(FormatTimeStamp(TPUTCTime::FromParts(2024, 7, 15, 12, 0, 0, 0, 0, 0, true), TextSettings(local)),
            "14:00:00")
      << "summer time in force in July";
  EXPECT_EQ(FormatTimeStamp(kDuration, TextSettings(local)), "26:03:04") << "durations are not shifted";
}

TEST(AsciiTimeStampZones, EquidistantAddsOneNanosecond) {
  ScopedFormats formats(UsFormats());
  // No mode is given, so the default applies, which is Equidistant and not the Block mode of the
  // cases above.
  const SPAsciiConfig config = TextSettings({{"Format/Timezone", "UTC"}, {"Format/TimeAccuracy", "MicroSecond"}});
  // The last nanosecond of 5 March: adding one carries through seconds, minutes, hours and the
  // day, which gives 6 March 00:00:00 and 000000. Without the addition the line would end in
  // 999999 and still show 5 March.
  const TPUTCTime last = TPUTCTime::FromParts(2024, 3, 5, 23, 59, 59, 999, 999, 999, true);
  EXPECT_EQ(FormatTimeStamp(last, config), "03/06/24\t00:00:00\t000000");
}

struct NumberCase {
  const char* reason;
  double value;
  const char* format;
  SettingsMap settings;
  const char* expected;
};

class AsciiNumbers : public ::testing::TestWithParam<NumberCase> {};

TEST_P(AsciiNumbers, BothFormsAgree) {
  const NumberCase& c = GetParam();
  ScopedFormats formats(UsFormats());
  const SPAsciiConfig config = TextSettings(c.settings);
  EXPECT_EQ(FormatNumber(c.value, c.format, config), c.expected) << c.reason;
  Common::TPMemoryStream stream;
  EXPECT_TRUE(WriteNumber(stream, c.value, c.format, config));
  EXPECT_EQ(StreamText(stream), c.expected) << c.reason;
}

// The table keeps only a pointer to this text, so the string has to live at namespace scope and
// not as a temporary inside the row.
const std::string kWide = "1." + std::string(300, '0');
const SettingsMap kAffixes{{"ExtFormat/NumberPrefix", "P"}, {"ExtFormat/NumberSuffix", "S"}};

// The base is taken by value, so the shared affix map stays unchanged and each row gets its own
// copy. An existing key is overwritten, unlike with emplace.
SettingsMap With(SettingsMap base, const std::string& key, const std::string& value) {
  base[key] = value;
  return base;
}

// The separator replaces the dot of the formatted text and may have any length: 12.50 becomes
// 12,50 or 1250 or 12<.>50. Only that dot changes, so the exponent in 1,235e+04 and the literal kg
// stay as they are, and a text without a dot gets no separator. The affixes go around the finished
// number. The row with 300 decimals needs 302 characters, which a small fixed buffer would cut.
INSTANTIATE_TEST_SUITE_P(
    Table, AsciiNumbers,
    ::testing::Values(
        NumberCase{"comma and affixes", 12.5, "%.2f", With(kAffixes, "ExtFormat/DecimalSeparator", ","), "P12,50S"},
        NumberCase{"empty separator", 12.5, "%.2f", With(kAffixes, "ExtFormat/DecimalSeparator", ""), "P1250S"},
        NumberCase{"three characters", 12.5, "%.2f", With(kAffixes, "ExtFormat/DecimalSeparator", "<.>"),
                   "P12<.>50S"},
        NumberCase{"exponent: the mantissa's dot only", 12345.678, "%.3e", {{"ExtFormat/DecimalSeparator", ","}},
                   "1,235e+04"},
        NumberCase{"dot unchanged", -0.25, "%.3f", {{"ExtFormat/DecimalSeparator", "."}}, "-0.250"},
        NumberCase{"no dot in the text", 3.0, "%.0f", {{"ExtFormat/DecimalSeparator", ","}}, "3"},
        NumberCase{"wide output is not cut", 1.0, "%.300f", {{"ExtFormat/DecimalSeparator", "."}}, kWide.c_str()},
        NumberCase{"literal text", 2.5, "%.1f kg", {{"ExtFormat/DecimalSeparator", ","}}, "2,5 kg"}));

// Every number gives the bytes of printf's directive: the edge values and a seeded spread of
// doubles and floats, in each fixed form the exports use and in forms printf alone serves.
TEST(AsciiNumbersPrintf, SameBytesAsTheDirective) {
  ScopedFormats formats(UsFormats());
  // A dot as separator and no affixes leave the text untouched, so it can be compared with
  // printf's output byte for byte.
  const SPAsciiConfig plain = TextSettings({{"ExtFormat/DecimalSeparator", "."}});
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> values = {0.0, -0.0, nan, -nan, inf, -inf,
                                std::numeric_limits<double>::denorm_min(), -std::numeric_limits<double>::denorm_min(),
                                std::numeric_limits<double>::min(), 2.2250738585072009e-308,
                                std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(),
                                1e300, -1e300, 1e-300, -1e-300, 1e22, 1e23, 9007199254740993.0, 4503599627370495.5,
                                // ties in binary: half to even
                                0.5, 1.5, 2.5, -0.5, -2.5, 0.125, 0.375, -0.625, 1.0625, 0.0000005, 2.5e-7,
                                // near ties that are not
                                2.675, 1.005, 0.045, 1.0000005, 9.9999995, 999999.9999995, 0.15, -0.35,
                                // float values as the exports widen them
                                21.375f, 0.1f, -0.1f, 3.4028235e38f, 1.17549435e-38f, 1.4e-45f, 16777217.0f,
                                123456789.123456789, -1234.5678, 100.0, 1e15, 1e16, 1e17,
                                // rounding that carries into the whole part; ties at 9 digits
                                0.9999996, -9.5, 99.95, 0.9999999995, 1.0000000005, 0x1p-10, 0x1.8p-30,
                                // about the whole part's 2^63 and the integers' edge of 2^53
                                0x1.fffffffffffffp62, 0x1p63, -0x1p63, 0x1.fffffffffffffp52, 0x1p53 + 2.0, 0x1.8p33};
  // A fixed seed gives the same values on every run, so a failure can be repeated.
  std::mt19937_64 random(20261215);
  for (int n = 0; n < 1000; ++n) {
    // Raw bits taken as a double spread evenly over all exponents and can also hit denormals,
    // infinities and NaNs. memcpy is the defined way to reinterpret them; a pointer cast would
    // break the aliasing rules.
    uint64_t bits = random();
    double any;
    std::memcpy(&any, &bits, sizeof any);
    values.push_back(any);
    // Whole numbers from -1,000,000 to 1,000,000, scaled by a power of two from -30 to 9 and
    // narrowed to float, so the low bits of the double are zero as in a widened measurement.
    values.push_back(static_cast<float>(std::ldexp(static_cast<double>(random() % 2'000'001) - 1'000'000.0,
                                                   static_cast<int>(random() % 40) - 30)));
    // doubles and halves of the last digit over the exponents the exports meet
    values.push_back(std::ldexp(static_cast<double>(random() >> 11) * (random() % 2 ? 1 : -1),
                                static_cast<int>(random() % 130) - 115));
    // Steps of 0.0000000005 up to 0.001: each odd numerator lands on or right next to half of the
    // ninth decimal, where a wrong rounding in %.9f shows. For example 3 / 2e9 is about
    // 0.0000000015.
    values.push_back(static_cast<double>(random() % 2'000'001) / 2e9);
  }
  // Some of these differ in spelling only: a zero flag without a width pads nothing, the l changes
  // nothing for a double, and %.f means no decimals. They must give the same bytes as the plain
  // form.
  const char* const forms[] = {"%f",    "%.0f", "%.1f",  "%.2f",  "%.3f",  "%.6f", "%.9f",  "%.15f", "%.17f",
                               "%.20f", "%.300f", "%0.0f", "%00.3f", "%lf", "%.3lf", "%F",   "%.f",
                               // printf's own: widths, flags, other conversions, literal text
                               "%8.3f", "%08.3f", "%-8.2f", "%+.2f", "% .1f", "%#.0f", "%.3e", "%g", "%.2f kg", "%.1000f"};
  for (const char* form : forms) {
    for (const double value : values) {
      // The longest text is the largest double with %.1000f: a sign, 309 digits, the dot and 1000
      // decimals make 1311 characters, so the expected text is never cut.
      char expected[2048];
      std::snprintf(expected, sizeof expected, form, value);
      // ASSERT stops at the first mismatch instead of flooding the log, and the hexadecimal form
      // in the message gives the exact value, which a decimal print could round away.
      ASSERT_EQ(FormatNumber(value, form, plain), expected) << form << " of " << std::hexfloat << value;
      Common::TPMemoryStream stream;
      ASSERT_TRUE(WriteNumber(stream, value, form, plain));
      ASSERT_EQ(StreamText(stream), expected) << form << " of " << std::hexfloat << value;
    }
  }
}

TEST(AsciiNumbersLocale, ProcessLocaleDoesNotChangeNumbers) {
  const char* old = std::setlocale(LC_NUMERIC, nullptr);
  // The text is copied because a later setlocale call may overwrite the buffer the pointer refers
  // to.
  const std::string saved = old ? old : "C";
  // A failed setlocale returns null and leaves the locale as it was, so skipping here needs no
  // restore.
  if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) GTEST_SKIP() << "de_DE.UTF-8 is not generated";
  ScopedFormats formats(UsFormats());
  const SPAsciiConfig config = TextSettings({{"ExtFormat/DecimalSeparator", "."}});
  // In this locale printf itself writes 1234,50. The result must still have a dot, because the
  // decimal separator comes from the settings alone.
  const std::string text = FormatNumber(1234.5, "%.2f", config);
  // Restored before the check, so that the rest of the process runs in its former locale whatever
  // the result is.
  std::setlocale(LC_NUMERIC, saved.c_str());
  EXPECT_EQ(text, "1234.50");
}

// Values written by WriteValueText.
class AsciiValueTexts : public ::testing::Test {
 protected:
  // Takes over the caller's reference and releases it after writing, so the tests can pass a new
  // value straight in. Null is allowed and is not released. The text is read from the stream, so
  // it stays valid after the value is gone.
  std::string Write(TPValue* value, const SPAsciiConfig& config, const char* format = "%.2f") {
    Common::TPMemoryStream stream;
    EXPECT_TRUE(WriteValueText(stream, value, format, config));
    if (value) TPValue::Release(value);
    return StreamText(stream);
  }
  // The values need a time to be built, but it does not appear in the text written for them.
  const TPUTCTime time_ = MarchTime();
  ScopedFormats formats_{UsFormats()};
};

TEST_F(AsciiValueTexts, NumbersOfEachType) {
  const SPAsciiConfig config = TextSettings({{"ExtFormat/DecimalSeparator", "."}});
  EXPECT_EQ(Write(TPValue::NewDouble(1, time_, 0, TPValueKind::Sample, 1.255), config, "%.3f"), "1.255");
  EXPECT_EQ(Write(TPValue::NewFloat(1, time_, 0, TPValueKind::Sample, 0.5f), config), "0.50");
  // Integers and booleans go through the same number format as floating values, hence the decimals
  // in -7.00 and 1.00.
  EXPECT_EQ(Write(TPValue::NewInt64(1, time_, 0, TPValueKind::Sample, -7), config), "-7.00");
  EXPECT_EQ(Write(TPValue::NewBool(1, time_, 0, TPValueKind::Sample, true), config), "1.00");
  EXPECT_EQ(Write(TPValue::NewBool(1, time_, 0, TPValueKind::Sample, false), config), "0.00");
  EXPECT_EQ(Write(TPValue::NewDouble(1, time_, TPValueState::NaN, TPValueKind::Sample, std::nan("")), config), "0.00")
      << "a flagged NaN reads as 0";
  // A missing value writes nothing and still counts as success, as the helper expects true from
  // every write.
  EXPECT_EQ(Write(nullptr, config), "");
}

TEST_F(AsciiValueTexts, StringsInPlainTextAndCsv) {
  const SPAsciiConfig text = TextSettings({});
  // Plain text is written as it stands, even when it contains quotes or a semicolon.
  EXPECT_EQ(Write(TPValue::NewText(1, time_, 0, TPValueKind::Sample, "a;\"b\""), text), "a;\"b\"");
  EXPECT_EQ(Write(TPValue::NewText(1, time_, 0, TPValueKind::Sample, ""), text), "");
  const SPAsciiConfig csv = CsvSettings({});
  // CSV encloses the text in quotes and doubles those inside it, while the line break stays in the
  // cell. An empty string therefore becomes a pair of quotes and differs from a missing value,
  // which writes nothing.
  EXPECT_EQ(Write(TPValue::NewText(1, time_, 0, TPValueKind::Sample, "a;\"b\"\r\nä"), csv), "\"a;\"\"b\"\"\r\nä\"");
  EXPECT_EQ(Write(TPValue::NewText(1, time_, 0, TPValueKind::Sample, ""), csv), "\"\"");
  // 0xFF can never occur in UTF-8, so it is replaced by U+FFFD, the three bytes EF BF BD, and the
  // output stays valid UTF-8.
  EXPECT_EQ(Write(TPValue::NewText(1, time_, 0, TPValueKind::Sample, "x\xff"), csv), "\"x\xEF\xBF\xBD\"");
  EXPECT_EQ(Write(TPValue::NewWideText(1, time_, 0, TPValueKind::Sample, u"Grad °"), csv), "\"Grad °\"");
}

struct StateCase {
  const char* reason;
  // Both state words in one number: the low 32 bits are the first argument of FormatValueState,
  // the high 32 bits the second.
  uint64_t state;
  SettingsMap settings;
  const char* expected;
};

class AsciiValueStates : public ::testing::TestWithParam<StateCase> {
 protected:
  // The state names come from the message table, so it has to be registered before a case asks for
  // them.
  void SetUp() override { RegisterAsciiExportMessages(); }
};

TEST_P(AsciiValueStates, Names) {
  const StateCase& c = GetParam();
  ScopedFormats formats(UsFormats());
  const SPAsciiConfig config = TextSettings(c.settings);
  EXPECT_EQ(FormatValueState(static_cast<uint32_t>(c.state), static_cast<uint32_t>(c.state >> 32), config),
            c.expected)
      << c.reason;
}

const SettingsMap kSemicolonDot{{"ExtFormat/ColumnSeparator", ";"}, {"ExtFormat/DecimalSeparator", "."}};
const SettingsMap kSemicolonComma{{"ExtFormat/ColumnSeparator", ";"}, {"ExtFormat/DecimalSeparator", ","}};
// Only the decimal separator is set; the column separator stays at its default, the tab.
const SettingsMap kTabSemicolon{{"ExtFormat/DecimalSeparator", ";"}};
const SettingsMap kTabDot{{"ExtFormat/DecimalSeparator", "."}};
// These are 21 bits for 17 names: 0x1000 and 0x1000000 share the name Invalid, and 0x40000 has no
// name and must leave no gap in the list.
constexpr uint64_t kAllNamed = 0x77F7F200ULL | (uint64_t{7} << 32);
constexpr const char* kAllNames =
    "Forced%Invalid%Offline%DatatypeChanged%ParamError%ConfigError%HWFailure%Wirebreak%Overrange%Underrange%"
    "Infinite%NaN%Incomplete%Intermittent%BackwardTime%SyncFailed%Recursion";

// The percent sign occurs in none of the names, so replacing it changes only the places between
// them.
std::string Joined(char separator) {
  std::string names = kAllNames;
  for (char& c : names) {
    if (c == '%') c = separator;
  }
  return names;
}
// Kept at namespace scope because the table rows hold pointers into these strings.
const std::string kComma = Joined(',');
const std::string kBlank = Joined(' ');
const std::string kSemicolon = Joined(';');

// The names must not be joined by a character that already separates columns or decimals.
// Semicolon columns give a comma, other columns a semicolon, and a blank steps in when the decimal
// separator is that same character. No bits at all read Ok, but a bit without a name gives an
// empty text, so the two can be told apart. Names come in a fixed order: 0x2200 is Forced (0x200),
// then Offline (0x2000).
INSTANTIATE_TEST_SUITE_P(
    Table, AsciiValueStates,
    ::testing::Values(StateCase{"no bits", 0, kTabDot, "Ok"},
                      StateCase{"Ok between CSV affixes", 0, {{"ExtFormat/TextPrefix", "\""}, {"ExtFormat/TextSuffix", "\""}}, "\"Ok\""},
                      StateCase{"Invalid once for both bits", 0x1001000, kTabDot, "Invalid"},
                      StateCase{"Forced and Offline, ';' and '.'", 0x2200, kSemicolonDot, "Forced,Offline"},
                      StateCase{"Forced and Offline, ';' and ','", 0x2200, kSemicolonComma, "Forced Offline"},
                      StateCase{"unnamed bit only", 0x40000, kTabDot, ""},
                      StateCase{"unnamed high bit only", uint64_t{8} << 32, kTabDot, ""},
                      StateCase{"all 17 names, ','", kAllNamed, kSemicolonDot, kComma.c_str()},
                      StateCase{"all 17 names, blank", kAllNamed, kSemicolonComma, kBlank.c_str()},
                      StateCase{"all 17 names, ';'", kAllNamed, kTabDot, kSemicolon.c_str()},
                      StateCase{"all 17 names, blank after ';' decimal", kAllNamed, kTabSemicolon, kBlank.c_str()}));

TEST(AsciiValueStatesGerman, TranslatedNames) {
  RegisterAsciiExportMessages();
  GlobalTranslator().SetLanguage(LANGUAGE_GERMAN);
  ScopedFormats formats(UsFormats());
  const std::string text = FormatValueState(0x1000 | 0x2000, 0, TextSettings(kTabDot));
  // Set back before the check, since the fixture of the English state table does not choose a
  // language itself. The text is already built and does not change with it.
  GlobalTranslator().SetLanguage(LANGUAGE_ENGLISH);
  EXPECT_EQ(text, "Ungültig;Offline");
}

struct XmlTextCase {
  const char* reason;
  // A std::string and not a pointer, because one case contains a NUL, at which a C string would
  // end.
  std::string text;
  std::string expected;
};

class AsciiXmlTexts : public ::testing::TestWithParam<XmlTextCase> {};

TEST_P(AsciiXmlTexts, Mended) { EXPECT_EQ(FormatXmlText(GetParam().text), GetParam().expected) << GetParam().reason; }

// Tab, line feed and carriage return become references, since an XML parser would otherwise
// normalize them in attributes. Characters that XML forbids, even as references, and broken UTF-8
// become U+FFFD. In the invalid case only C3 is replaced; the bracket after it is no continuation
// byte and is kept. Literals such as "\x01" are closed before the b because a hex escape would
// take that letter as a further digit.
INSTANTIATE_TEST_SUITE_P(
    Table, AsciiXmlTexts,
    ::testing::Values(XmlTextCase{"entities", "a&b<c>\"'", "a&amp;b&lt;c&gt;&quot;&apos;"},
                      XmlTextCase{"line feed as a reference", "a\nb\tc\rd", "a&#10;b&#9;c&#13;d"},
                      XmlTextCase{"forbidden control", std::string("a\x01") + "b", "a\xEF\xBF\xBD" "b"},
                      XmlTextCase{"NUL", std::string("a\0b", 3), "a\xEF\xBF\xBD" "b"},
                      XmlTextCase{"U+FFFE", "a\xEF\xBF\xBE", "a\xEF\xBF\xBD"},
                      XmlTextCase{"invalid byte", "\xC3(", "\xEF\xBF\xBD("},
                      XmlTextCase{"umlaut stays", "ä°", "ä°"}));

TEST(AsciiXmlTime, IsoInTheStoredZone) {
  const TPUTCTime stored = TPUTCTime::FromPartsZone(2024, 3, 5, 12, 0, 0, 0, 0, 0, 60, 0, true);
  // The first 19 characters are the date and time to the second: 12:00 UTC shifted by the stored
  // 60 minutes. What follows them is not checked here.
  EXPECT_EQ(FormatXmlTime(stored).substr(0, 19), "2024-03-05T13:00:00");
  // ISO 8601 durations begin with P, which sets them apart from a point in time.
  EXPECT_EQ(FormatXmlTime(TPUTCTime::FromDuration(0, 1, 30, 0, 0, 0)).front(), 'P');
}

}  // namespace
