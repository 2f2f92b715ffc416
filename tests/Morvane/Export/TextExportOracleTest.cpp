// Our text-export pieces against the independent reference, byte for byte: a grid of time
// stamps, numbers, states, value texts, headers, lines, rows and XML elements.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "Common/Streams/TPMemoryStream.h"
#include "Common/Values/TPSpectrumValue.h"
#include "Common/Values/TPValue.h"
#include "Morvane/Export/AsciiChannelList.h"
#include "Morvane/Export/AsciiExportTexts.h"
#include "Morvane/Export/AsciiHeaders.h"
#include "Morvane/Export/AsciiValueLines.h"
#include "Morvane/Export/TextExportOracle.h"
#include "Morvane/Export/XmlExportWriter.h"

using namespace Morvane;
using namespace ExportTest;
using Client::TPValue;
using Client::TPValueKind;

namespace {

// A double for the reference: JSON numbers, and its words for NaN and the infinities.
std::string Number(double value) {
  if (std::isnan(value)) return "\"nan\"";
  if (std::isinf(value)) return value < 0 ? "\"-inf\"" : "\"inf\"";
  // Negative zero gets its own word because "%.17g" would print it as -0, which Python's json
  // reads as the integer 0, losing the sign. The -0.0 among the tested numbers depends on this.
  if (value == 0 && std::signbit(value)) return "\"bits:8000000000000000\"";
  // Seventeen significant digits bring a double back bit for bit: 0.1 goes out as
  // 0.10000000000000001.
  return CFormat("%.17g", value);
}

// A value both sides build: ours as a TPValue, the reference's as JSON.
struct ValueMaker {
  // Make and Json read the same fields, and a comparison means something only while the two agree.
  // A new field or payload type has to be added to both.
  Client::TPValueType type = Client::TPValueType::Double;
  TPValueKind kind = TPValueKind::Sample;
  uint64_t state = 0;
  int64_t channel = 1;
  TPUTCTime time = TPUTCTime::FromParts(2024, 3, 5, 14, 7, 9, 250, 0, 0, true);
  // Source of the numeric payloads: a Bool takes number != 0, an Int64 drops the fraction and a
  // Float narrows it. Integers beyond 2^53 would not survive being held in a double.
  double number = 0;
  std::string text;
  int spectrumLines = -1;  // -1: no spectrum; 0: a spectrum without lines
  int spectrumCoding = 0;  // 0 magnitude and phase, 1 phase only, 2 magnitude only
  float speed = 1500;

  // Builds a fresh value on each call, so cases that run later share no value object. A type
  // without a branch of its own becomes a Double.
  std::shared_ptr<TPValue> Make() const {
    TPValue* value = nullptr;
    switch (type) {
      case Client::TPValueType::Bool:
        value = TPValue::NewBool(channel, time, state, kind, number != 0);
        // With number 0.375 NewBool gets true, and the four payload bytes from offset 4 are then
        // overwritten with 0.375f. Json sends the same share as "mean".
        if (kind == TPValueKind::Mean) {
          const float share = static_cast<float>(number);  // a Bool mean keeps its share of true in word B
          std::memcpy(value->payload + 4, &share, sizeof share);
        }
        break;
      case Client::TPValueType::Int64: value = TPValue::NewInt64(channel, time, state, kind, static_cast<int64_t>(number)); break;
      case Client::TPValueType::Float: value = TPValue::NewFloat(channel, time, state, kind, static_cast<float>(number)); break;
      case Client::TPValueType::String: value = TPValue::NewText(channel, time, state, kind, text); break;
      case Client::TPValueType::None: value = TPValue::NewNone(channel, time, state, kind); break;
      // The factory takes no kind, so a kind set on a spectrum maker would reach only the
      // reference's JSON. The spectra built here keep the default Sample.
      case Client::TPValueType::Spectrum: value = TPValue::NewSpectrum(channel, time, state, MakeSpectrum()); break;
      default: value = TPValue::NewDouble(channel, time, state, kind, number); break;
    }
    // The factories return raw pointers that are given back through TPValue::Release, so the
    // shared pointer needs this deleter in place of a plain delete.
    return std::shared_ptr<TPValue>(value, [](TPValue* v) { TPValue::Release(v); });
  }
  // Returns an owning pointer: SpectrumJson wraps it in a unique_ptr, while Make hands it on to
  // NewSpectrum.
  Client::TPSpectrumValue* MakeSpectrum() const {
    // Covers 0 and the default of -1 alike. A spectrum without lines is default-constructed, and
    // its speed is set afterwards because that constructor takes none.
    if (spectrumLines <= 0) {
      auto* empty = new Client::TPSpectrumValue();
      empty->Speed = speed;
      return empty;
    }
    // Raw integer codes that differ from line to line, so a shifted or repeated line shows up in
    // the comparison: magnitudes 1, 4, 7, 10 and phases 0, 15, 30, 45 for four lines.
    std::vector<int32_t> magnitudes;
    std::vector<int32_t> phases;
    for (int n = 0; n < spectrumLines; ++n) {
      magnitudes.push_back(3 * n + 1);
      phases.push_back(15 * n);
    }
    const float largest = 0;
    // The coding is chosen by which array is null: coding 1 passes no magnitudes, coding 2 no
    // phases, and coding 0 passes both.
    return new Client::TPSpectrumValue(false, 0, speed, &largest, nullptr, nullptr, nullptr, 0, 2.5f,
                                       static_cast<uint32_t>(spectrumLines), 0.5f, static_cast<float>(M_PI / 180.0),
                                       spectrumCoding == 1 ? nullptr : magnitudes.data(),
                                       spectrumCoding == 2 ? nullptr : phases.data());
  }
  // Describes the value that Make builds, with the enums as their integer values. For a Float,
  // "number" carries the double before narrowing: 0.1 is sent as 0.10000000000000001, although
  // Make stores the nearest float.
  std::string Json() const {
    std::string json = "{\"type\":" + std::to_string(static_cast<int>(type)) + ",\"kind\":" +
                       std::to_string(static_cast<int>(kind)) + ",\"state\":" + std::to_string(state) +
                       ",\"channel\":" + std::to_string(channel) + ",\"time\":" + JsonTime(time);
    // Narrowed to float first, so the reference gets the share as Make stores it and not a more
    // exact one.
    if (type == Client::TPValueType::Bool && kind == TPValueKind::Mean) json += ",\"mean\":" + Number(static_cast<float>(number));
    // Cast as in Make and written as an integer, since "%.17g" would switch to an exponent for
    // large values.
    if (type == Client::TPValueType::Int64) json += ",\"number\":" + std::to_string(static_cast<int64_t>(number));
    else json += ",\"number\":" + Number(number);
    if (type == Client::TPValueType::String) json += ",\"text\":" + JsonString(text);
    if (type == Client::TPValueType::Spectrum) json += ",\"spectrum\":" + SpectrumJson();
    return json + "}";
  }
  // Reads the lines back from a built spectrum instead of repeating the raw codes. The reference
  // therefore receives decoded frequencies, magnitudes and phases, and this comparison covers how
  // they are written, not how the spectrum class decodes them.
  std::string SpectrumJson() const {
    std::unique_ptr<Client::TPSpectrumValue> spectrum(MakeSpectrum());
    const char* coding = spectrum->HasMagnitudeAndPhase() ? "mp" : (spectrum->HasPhaseOnly() ? "phase" : "mag");
    std::string lines;
    for (uint32_t n = 0; n < spectrum->LineCount; ++n) {
      float magnitude = 0;
      float phase = 0;
      spectrum->GetMagnitudeAndPhase(n, magnitude, phase);
      // A phase-only spectrum gives its one stored quantity through GetMagnitude, so the phase
      // slot is filled from there and replaces what GetMagnitudeAndPhase left in it.
      if (spectrum->HasPhaseOnly()) phase = spectrum->GetMagnitude(n);
      lines += std::string(n ? "," : "") + "[" + Number(spectrum->GetFrequency(n)) + "," + Number(magnitude) + "," +
               Number(phase) + "]";
    }
    return "{\"speed\":" + Number(spectrum->Speed) + ",\"coding\":\"" + coding + "\",\"lines\":[" + lines + "]}";
  }
};

// One channel row for both sides: the exporter's own row structure, and the same fields as JSON
// through Json.
struct RowCase {
  SPASCIIChannelInfo row;
  std::vector<std::shared_ptr<TPValue>> held;  // keeps the row's values alive

  // `values` is spliced in before the closing brace, so it must be empty or start with a comma, as
  // in ,"changed":false. RowsJson passes an empty text for rows without values.
  std::string Json(const std::string& values) const {
    return "{\"id\":" + std::to_string(row.ChannelId) + ",\"name\":" + JsonString(row.Name) + ",\"unit\":" +
           JsonString(row.Unit) + ",\"comment\":" + JsonString(row.Comment) + ",\"location\":" +
           JsonString(row.Location) + ",\"format\":" + JsonString(row.NumberFormat) + ",\"value_type\":" +
           std::to_string(row.ValueType) + ",\"range_min\":" + Number(row.RangeMin) + ",\"range_max\":" +
           Number(row.RangeMax) + values + "}";
  }
};

RowCase MakeRow(int64_t id, const char* name, const char* unit, const char* format, uint8_t type, double rangeMin,
                double rangeMax) {
  // Comment and Location keep their defaults; SampleRows sets them on its first row.
  RowCase made;
  made.row.ChannelId = id;
  made.row.Name = name;
  made.row.Unit = unit;
  made.row.NumberFormat = format;
  made.row.ValueType = type;
  // 13 is the row type that marks a spectrum channel here. The flag is derived from it so that the
  // two cannot disagree.
  made.row.IsSpectrum = type == 13;
  made.row.RangeMin = rangeMin;
  made.row.RangeMax = rangeMax;
  return made;
}

std::vector<RowCase> SampleRows() {
  // Chosen to be awkward to write: a name with a semicolon and quotes, a line break inside the
  // comment, non-ASCII letters, a negative id and a spectrum row. ValueRowCase needs at least
  // three rows, and the goldens depend on their order and contents.
  std::vector<RowCase> rows{MakeRow(7, "T1;\"x\"", "°C", "%.2f", 3, -20, 80.5), MakeRow(-3, "P", "bar", "%.3e", 4, 0, 10),
                            MakeRow(9, "sp", "mm/s", "%g", 13, 0, 1)};
  rows[0].row.Comment = "in\r\nlet";
  rows[0].row.Location = "Halle ä";
  return rows;
}

std::string RowsJson(const std::vector<RowCase>& rows) {
  std::string json = "[";
  for (size_t n = 0; n < rows.size(); ++n) json += (n ? "," : "") + rows[n].Json("");
  return json + "]";
}

std::unique_ptr<TPAsciiExportContext> ContextOf(const std::vector<RowCase>& rows) {
  // Copies the rows into a new context on each call, so whatever a writer stores in its context
  // cannot leak into the next case.
  auto context = std::make_unique<TPAsciiExportContext>();
  for (const RowCase& made : rows) context->Rows.push_back(made.row);
  return context;
}

// A row of the sample rows: channel 0 with mean, minimum and maximum (and a changed mark);
// channel 1 with only a current string value, unchanged; channel 2 without values.
OracleCase ValueRowCase(const std::string& name, const OracleSettings& settings, const std::vector<RowCase>& rows,
                        const TPUTCTime& time) {
  // The values keep ValueMaker's default time of 14:07:09.250, which differs from the `time` the
  // row is written for. A writer that took the stamp from a value would therefore be noticed.
  ValueMaker current;
  current.number = 4.25;
  current.state = 0x200;
  // The mean is copied from the current value and keeps its state 0x200.
  ValueMaker mean = current;
  mean.kind = TPValueKind::Mean;
  mean.number = 4;
  // The minimum clears the copied state. The maximum is copied from it afterwards, so both have
  // state 0, and a state taken from the wrong value changes the text.
  ValueMaker minimum = current;
  minimum.kind = TPValueKind::Minimum;
  minimum.number = 3.5;
  minimum.state = 0;
  ValueMaker maximum = minimum;
  maximum.kind = TPValueKind::Maximum;
  maximum.number = 5;
  ValueMaker other;
  other.type = Client::TPValueType::String;
  other.text = "x;y";
  // Must describe what the lambda below sets up: four values and a changed mark on row 0, one
  // string on row 1, and nothing added to row 2.
  const std::string rowsJson = "[" + rows[0].Json(",\"current\":" + current.Json() + ",\"mean\":" + mean.Json() +
                                                  ",\"min\":" + minimum.Json() + ",\"max\":" + maximum.Json() +
                                                  ",\"changed\":true") +
                               "," + rows[1].Json(",\"current\":" + other.Json() + ",\"changed\":false") + "," +
                               rows[2].Json("") + "]";
  OracleCase row;
  row.name = name;
  row.json = "\"kind\":\"value_row\",\"settings\":" + settings.Json() + ",\"time\":" + JsonTime(time) +
             ",\"rows\":" + rowsJson;
  // Everything is captured by value, because OurText calls this long after the function and its
  // locals are gone. The settings are read inside so that this happens under the case's own
  // formats, zone and language.
  row.ours = [settings, rows, current, mean, minimum, maximum, other, time] {
    const SPAsciiConfig config = settings.Read();
    const std::unique_ptr<TPAsciiExportContext> owned = ContextOf(rows);
    TPAsciiExportContext& context = *owned;
    // The rows hold raw pointers, so these shared pointers must stay alive until the row is
    // written.
    const std::vector<std::shared_ptr<TPValue>> values{current.Make(), mean.Make(), minimum.Make(), maximum.Make(),
                                                       other.Make()};
    context.Rows[0].CurrentValue = values[0].get();
    context.Rows[0].MeanValue = values[1].get();
    context.Rows[0].MinValue = values[2].get();
    context.Rows[0].MaxValue = values[3].get();
    context.Rows[0].Changed = true;
    context.Rows[1].CurrentValue = values[4].get();
    // Fills context.EmptyChannelColumns from the settings, so it has to come before the row is
    // written.
    BuildEmptyChannelColumns(config, context);
    Common::TPMemoryStream stream;
    WriteAsciiRow(stream, time, config, context);
    // `values` is declared after the context and so is destroyed first. Clearing the pointers
    // keeps the context from holding released values while it is torn down itself.
    for (SPASCIIChannelInfo& r : context.Rows) r.CurrentValue = r.MeanValue = r.MinValue = r.MaxValue = nullptr;
    return StreamText(stream);
  };
  return row;
}

// Settings variants that touch every writer.
std::vector<std::pair<std::string, OracleSettings>> SettingsVariants() {
  // A key names a child element and its attribute: "Format/Comment" becomes the attribute Comment
  // of a Format element in the settings node. Settings that a variant leaves out take the reader's
  // defaults. The names go into the case names and so into the failure messages.
  return {
      {"text defaults", {{}, FileType::Ascii}},
      {"csv defaults", {{}, FileType::Csv}},
      {"csv all columns",
       {{{"Format/Comment", "true"}, {"Format/Location", "true"}, {"Format/Range", "true"}, {"Parameter/ValueState", "true"},
         {"Parameter/MinMaxValues", "true"}, {"Parameter/MeanValue", "true"}, {"Format/TimeAccuracy", "MilliSecond"}},
        FileType::Csv}},
      {"text block affixes",
       {{{"Parameter/Mode", "Block"}, {"Parameter/ValueState", "true"}, {"ExtFormat/TextPrefix", "<"},
         {"ExtFormat/TextSuffix", ">"}, {"ExtFormat/NumberPrefix", "#"}, {"ExtFormat/ColumnSeparator", " | "},
         {"ExtFormat/LineSeparator", "\r\n"}, {"ExtFormat/DecimalSeparator", ","}, {"Format/Range", "true"},
         {"Format/TimeAccuracy", "MicroSecond"}, {"Format/Timezone", "UTC"}}, FileType::Ascii}},
      {"text adaptive local one column",
       {{{"Parameter/Mode", "Adaptive"}, {"Parameter/MinMaxValues", "true"}, {"Format/SeparateDateTime", "false"},
         {"Format/Timezone", "Local"}, {"Parameter/Timebase", "File"}, {"Format/Location", "true"}}, FileType::Ascii}},
  };
}

class TextExportOracle : public ::testing::Test {
 protected:
  // Runs before each test, so the export's texts are registered by the time a case looks one up.
  void SetUp() override { RegisterAsciiExportMessages(); }
  // Sends the cases to the reference in a single run. If that run reports errors,
  // CompareWithOracle returns those errors without comparing anything, so the count in the message
  // may be of errors instead of differing texts.
  void Check(const std::vector<OracleCase>& cases) {
    const std::vector<std::string> differences = CompareWithOracle(cases);
    std::string first;
    // Five entries are enough to see a pattern; one wrong rule in the grid could otherwise print
    // thousands.
    for (size_t n = 0; n < differences.size() && n < 5; ++n) first += differences[n] + "\n";
    EXPECT_TRUE(differences.empty()) << differences.size() << " of " << cases.size() << " cases differ, first:\n"
                                     << first;
  }
};

// Runs 6 layouts, 3 accuracies, 2 sub-second forms, 3 zones, 3 affix sets and 2 modes, which makes
// 648 settings. With four times and one empty-columns case for each, less the 216 skipped below,
// that gives 3,024 cases.
TEST_F(TextExportOracle, TimeStampGrid) {
  struct Layout {
    bool date, time, oneColumn;
  };
  const Layout layouts[] = {{true, true, false}, {true, true, true}, {true, false, false}, {false, true, false},
                            {false, false, false}, {false, true, true}};
  const char* accuracies[] = {"Second", "MilliSecond", "MicroSecond"};
  const char* zones[] = {"Source", "UTC", "Local"};
  struct Affixes {
    const char* prefix;
    const char* separator;
    const char* decimal;
  };
  // The last set uses a decimal separator of several characters, so a writer that assumes a single
  // one fails. The prefix also serves as suffix, for times and numbers alike.
  const Affixes affixes[] = {{"", "", ""}, {"'", ";", ","}, {"<t>", " | ", "dec"}};
  // The first time lies one nanosecond before midnight, where rounding the fraction instead of
  // cutting it would carry into the next day. The second has a different digit group for milli-,
  // micro- and nanoseconds. The durations are 26 hours and a bit, thus longer than a day, and
  // minus 30 seconds.
  const std::vector<TPUTCTime> times = {
      TPUTCTime::FromPartsZone(2024, 1, 15, 23, 59, 59, 999, 999, 999, 60, 0, true),
      TPUTCTime::FromPartsZone(2024, 7, 1, 3, 4, 5, 789, 123, 456, 60, 60, true),
      TPUTCTime::FromDuration(26, 3, 4, 5, 6, 7),
      TPUTCTime::FromDuration(0, 0, -30, 0, 0, 0)};
  std::vector<OracleCase> cases;
  for (const Layout& layout : layouts) {
    for (const char* accuracy : accuracies) {
      for (const bool separate : {true, false}) {
        for (const char* zone : zones) {
          for (const Affixes& affix : affixes) {
            for (const char* mode : {"Block", "Equidistant"}) {
              OracleSettings settings{{{"Format/Date", layout.date ? "true" : "false"},
                                       {"Format/Time", layout.time ? "true" : "false"},
                                       {"Format/SeparateDateTime", layout.oneColumn ? "false" : "true"},
                                       {"Format/TimeAccuracy", accuracy},
                                       {"Format/SeparateSubSec", separate ? "true" : "false"},
                                       {"Format/Timezone", zone},
                                       {"ExtFormat/TimePrefix", affix.prefix},
                                       {"ExtFormat/TimeSuffix", affix.prefix},
                                       {"ExtFormat/NumberPrefix", affix.prefix},
                                       {"ExtFormat/NumberSuffix", affix.prefix},
                                       {"ExtFormat/ColumnSeparator", affix.separator},
                                       {"ExtFormat/DecimalSeparator", affix.decimal},
                                       {"Parameter/Mode", mode}},
                                      FileType::Ascii};
              for (size_t t = 0; t < times.size(); ++t) {
                // A negative duration's time of day beside its date: see NegativeDurationBesideItsDate.
                if (times[t].count < 0 && layout.date && layout.time) continue;
                OracleCase c;
                // The running number gives the case's place in the grid, and the formats below are
                // picked from the same count.
                c.name = "time " + std::to_string(cases.size());
                // Rotates the regional formats instead of adding a seventh dimension. One set of
                // settings adds 4 or 5 cases, neither a multiple of 3, so the same time meets
                // another format in the next set: the first time is case 0 with US, case 4 with
                // German and case 8 with twelve-hour formats.
                c.formats = cases.size() % 3 == 0 ? UsFormats() : (cases.size() % 3 == 1 ? GermanFormats() : TwelveHourFormats());
                // With UTC as the local zone, the "Local" and "UTC" settings could not be told
                // apart.
                c.berlin = true;
                const TPUTCTime time = times[t];
                c.json = "\"kind\":\"time_stamp\",\"settings\":" + settings.Json() + ",\"time\":" + JsonTime(time);
                c.ours = [settings, time] { return FormatTimeStamp(time, settings.Read()); };
                cases.push_back(c);
                // Empty columns depend on the settings and not on a time, so one case per set is
                // enough. It is copied from c to keep the same formats and zone.
                if (t == 0) {
                  OracleCase empty = c;
                  empty.name += " empty columns";
                  empty.json = "\"kind\":\"empty_time_columns\",\"settings\":" + settings.Json();
                  empty.ours = [settings] { return FormatEmptyTimeColumns(settings.Read()); };
                  cases.push_back(empty);
                }
              }
            }
          }
        }
      }
    }
  }
  Check(cases);
}

// The 37 rows of the file-text table in each language.
TEST_F(TextExportOracle, TextTable) {
  std::vector<OracleCase> cases;
  for (const int language : {LANGUAGE_ENGLISH, LANGUAGE_GERMAN, LANGUAGE_FRENCH}) {
    OracleCase c;
    c.name = "text table " + std::to_string(language);
    c.language = language;
    c.json = "\"kind\":\"text_table\"";
    c.ours = [] {
      std::string table;
      // The table is compared as one text, so a missing, added or reordered key fails as surely as
      // a wrong translation.
      for (const std::string& key : AsciiExportTextKeys()) table += key + "\t" + AsciiText(key.c_str()) + "\n";
      return table;
    };
    cases.push_back(c);
  }
  // An EXPECT, so the comparison still runs and can show which key was added or lost.
  EXPECT_EQ(AsciiExportTextKeys().size(), 37u);
  Check(cases);
}

// The time of day of a negative duration shown beside its date carries no sign (the duration
// texts' rule); the reference puts "-" in front of it as well.
TEST_F(TextExportOracle, NegativeDurationBesideItsDate) {
  // This test calls the formatter directly and not through OurText, so it has to set the regional
  // formats itself.
  const TimeTest::ScopedFormatSettings formats(UsFormats());
  const TPUTCTime time = TPUTCTime::FromDuration(0, 0, -30, 0, 0, 0);
  // The day column carries the sign as -0, and the time of day has none. In the next check the
  // date is switched off and the sign moves to the time, so it is not lost.
  EXPECT_EQ(FormatTimeStamp(time, TextSettings({{"Parameter/Mode", "Block"}})), "-0\t00:00:30");
  EXPECT_EQ(FormatTimeStamp(time, TextSettings({{"Parameter/Mode", "Block"}, {"Format/Date", "false"}})), "-00:00:30");
}

TEST_F(TextExportOracle, NumbersStatesAndValueTexts) {
  const double numbers[] = {0, 12.5, -0.125, 1e20, 123456.789, 1e-7, -0.0};
  const char* formats[] = {"%.2f", "%f", "%.3e", "%g", "%+08.1f kg", "%.0f", "%#.3G", "%.15g"};
  const char* decimals[] = {".", ",", "", "<.>"};
  std::vector<OracleCase> cases;
  for (const double number : numbers) {
    for (const char* format : formats) {
      for (const char* decimal : decimals) {
        // The number prefix is dropped together with the decimal separator, so the runs with an
        // empty separator also cover a number that has a suffix alone.
        OracleSettings settings{{{"ExtFormat/DecimalSeparator", decimal}, {"ExtFormat/NumberPrefix", decimal[0] ? "P" : ""},
                                 {"ExtFormat/NumberSuffix", "S"}}, FileType::Ascii};
        OracleCase c;
        c.name = "number " + std::to_string(cases.size()) + " " + format;
        c.json = "\"kind\":\"number\",\"settings\":" + settings.Json() + ",\"number\":" + Number(number) +
                 ",\"format\":" + JsonString(format);
        const std::string f = format;
        c.ours = [settings, number, f] { return FormatNumber(number, f, settings.Read()); };
        cases.push_back(c);
      }
    }
  }
  // A state is 64 bits wide, and the writer takes it as two halves of 32: the fifth gives bits in
  // the low half alone, the sixth gives 0x77F7F200 and 0xF, and the last gives 0 and 2.
  const uint64_t states[] = {0, 0x200, 0x1001000, 0x2200, 0x40000, 0x77F7F200ULL | (uint64_t{0xF} << 32), uint64_t{1} << 33};
  const std::pair<const char*, const char*> separators[] = {{";", "."}, {";", ","}, {"\t", ";"}, {"\t", "."}};
  for (const uint64_t state : states) {
    for (const auto& [column, decimal] : separators) {
      for (const int language : {LANGUAGE_ENGLISH, LANGUAGE_GERMAN}) {
        // The text prefix and suffix differ, so swapping them cannot go unnoticed.
        OracleSettings settings{{{"ExtFormat/ColumnSeparator", column}, {"ExtFormat/DecimalSeparator", decimal},
                                 {"ExtFormat/TextPrefix", "\""}, {"ExtFormat/TextSuffix", "'"}}, FileType::Ascii};
        OracleCase c;
        c.name = "state " + std::to_string(state);
        c.language = language;
        c.json = "\"kind\":\"state_text\",\"settings\":" + settings.Json() + ",\"state\":" + std::to_string(state);
        c.ours = [settings, state] {
          return FormatValueState(static_cast<uint32_t>(state), static_cast<uint32_t>(state >> 32), settings.Read());
        };
        cases.push_back(c);
      }
    }
  }
  // Entries not given a type stay Double. The last one is a String whose text is left empty, the
  // counterpart to the one before it with a separator, quotes, a line break and a non-ASCII
  // letter.
  std::vector<ValueMaker> values(8);
  values[0].number = 2.75;
  values[1].type = Client::TPValueType::Float;
  values[1].number = 0.1;
  values[2].type = Client::TPValueType::Int64;
  values[2].number = -123456789;
  values[3].type = Client::TPValueType::Bool;
  values[3].number = 1;
  values[4].type = Client::TPValueType::Bool;
  values[4].kind = TPValueKind::Mean;
  values[4].number = 0.375;
  values[5].state = 0x4000000;
  values[5].number = std::nan("");
  values[6].type = Client::TPValueType::String;
  values[6].text = "a;\"b\"\r\nä";
  values[7].type = Client::TPValueType::String;
  for (const ValueMaker& made : values) {
    for (const FileType type : {FileType::Ascii, FileType::Csv}) {
      OracleSettings settings{{{"ExtFormat/DecimalSeparator", ","}}, type};
      OracleCase c;
      c.name = "value " + made.Json();
      c.json = "\"kind\":\"value_text\",\"settings\":" + settings.Json() + ",\"value\":" + made.Json() +
               ",\"format\":\"%.3f\"";
      c.ours = [settings, made] {
        Common::TPMemoryStream stream;
        // The temporary shared pointer lives until the end of this full expression, so the raw
        // pointer stays valid for the whole call.
        WriteValueText(stream, made.Make().get(), "%.3f", settings.Read());
        return StreamText(stream);
      };
      cases.push_back(c);
    }
  }
  Check(cases);
}

// The cases of single pieces: the reference's kind with its fields, and our writer.
template <class Write>
OracleCase StreamCase(const std::string& name, const std::string& json, Write write) {
  // Formats, zone and language stay at OracleCase's defaults: US, UTC and English. A caller that
  // needs others changes them on the returned case, as FileHeaderCase does.
  OracleCase c;
  c.name = name;
  c.json = json;
  // The writer is copied into the case and runs later on a new stream, so what it captures must be
  // held by value or outlive the case.
  c.ours = [write] {
    Common::TPMemoryStream stream;
    write(stream);
    return StreamText(stream);
  };
  return c;
}

const TPUTCTime kRangeStart = TPUTCTime::FromPartsZone(2024, 3, 5, 10, 0, 0, 0, 0, 0, 60, 0, true);
const TPUTCTime kRangeEnd = TPUTCTime::FromPartsZone(2024, 3, 5, 11, 30, 0, 500, 0, 0, 60, 0, true);
// A fixed time handed to the header writer in place of the clock, so that the header's bytes are
// the same on each run and can be kept in a golden.
const TPUTCTime kNow = TPUTCTime::FromParts(2024, 7, 6, 8, 30, 0, 0, 0, 0, true);

OracleCase FileHeaderCase(const std::string& name, const OracleSettings& settings, const std::vector<RowCase>& rows,
                          int language) {
  // The export path contains a semicolon and a quote. It stands twice, escaped for JSON here and
  // plain in the call below, so both have to be changed together.
  OracleCase c = StreamCase(
      name,
      "\"kind\":\"file_header\",\"settings\":" + settings.Json() +
          ",\"export_path\":\"/out/a;\\\"b.csv\",\"database_name\":\"/data/db.hds\",\"range_start\":" +
          JsonTime(kRangeStart) + ",\"range_end\":" + JsonTime(kRangeEnd) + ",\"now\":" + JsonTime(kNow) +
          ",\"rows\":" + RowsJson(rows),
      [settings, rows](Common::TPMemoryStream& stream) {
        // ContextOf's temporary context lives until the call returns, which is as long as the
        // writer needs it.
        WriteAsciiFileHeader(stream, settings.Read(), *ContextOf(rows), "/out/a;\"b.csv", "/data/db.hds", kRangeStart,
                             kRangeEnd, kNow);
      });
  c.language = language;
  c.berlin = true;
  return c;
}

OracleCase ColumnHeaderCase(const std::string& name, const OracleSettings& settings, const std::vector<RowCase>& rows) {
  return StreamCase(name, "\"kind\":\"column_header\",\"settings\":" + settings.Json() + ",\"rows\":" + RowsJson(rows),
                    [settings, rows](Common::TPMemoryStream& stream) {
                      WriteColumnHeader(stream, settings.Read(), *ContextOf(rows));
                    });
}

OracleCase BlockHeaderCase(const std::string& name, const OracleSettings& settings, const std::vector<RowCase>& rows,
                           unsigned index) {
  // `index` may lie beyond the last row: HeadersLinesAndRows passes 3 with three rows, and both
  // sides must then still agree.
  return StreamCase(name,
                    "\"kind\":\"block_header\",\"settings\":" + settings.Json() + ",\"rows\":" + RowsJson(rows) +
                        ",\"index\":" + std::to_string(index),
                    [settings, rows, index](Common::TPMemoryStream& stream) {
                      WriteChannelBlockHeader(stream, index, settings.Read(), *ContextOf(rows));
                    });
}

OracleCase ValueLineCase(const std::string& name, const OracleSettings& settings, const ValueMaker& made,
                         const std::string& format) {
  // The number format is a parameter of its own because a value does not know its channel; the
  // German golden passes the row's format.
  return StreamCase(name,
                    "\"kind\":\"value_line\",\"settings\":" + settings.Json() + ",\"value\":" + made.Json() +
                        ",\"format\":" + JsonString(format),
                    [settings, made, format](Common::TPMemoryStream& stream) {
                      WriteValueLine(stream, made.Make().get(), format, settings.Read());
                    });
}

OracleCase XmlHeaderCase(const std::string& name, const OracleSettings& settings, const TPUTCTime& begin,
                         const TPUTCTime& end) {
  // The source name contains an ampersand and the install folder angle brackets, so both have to
  // be escaped in the XML. As with the file header, the texts stand once for each side.
  return StreamCase(name,
                    "\"kind\":\"xml_header\",\"settings\":" + settings.Json() +
                        ",\"source_name\":\"/d/a&b.hdd\",\"begin\":" + JsonTime(begin) + ",\"end\":" + JsonTime(end) +
                        ",\"install_dir\":\"/opt/k<1>/\"",
                    [settings, begin, end](Common::TPMemoryStream& stream) {
                      WriteXmlHeader(stream, settings.Read(), "/d/a&b.hdd", begin, end, "/opt/k<1>/");
                    });
}

OracleCase XmlMeasurementCase(const std::string& name, const OracleSettings& settings, const TPUTCTime& time) {
  return StreamCase(name,
                    "\"kind\":\"xml_measurement_begin\",\"settings\":" + settings.Json() + ",\"time\":" + JsonTime(time),
                    [settings, time](Common::TPMemoryStream& stream) {
                      WriteXmlMeasurementBegin(stream, time, settings.Read());
                    });
}

OracleCase XmlConfigsCase(const std::vector<RowCase>& rows) {
  return StreamCase("xml configs", "\"kind\":\"xml_configs\",\"rows\":" + RowsJson(rows),
                    [rows](Common::TPMemoryStream& stream) { WriteXmlConfigs(stream, *ContextOf(rows)); });
}

OracleCase XmlConfigCase(const std::vector<RowCase>& rows, unsigned index) {
  return StreamCase("xml config",
                    "\"kind\":\"xml_config\",\"rows\":" + RowsJson(rows) + ",\"index\":" + std::to_string(index),
                    [rows, index](Common::TPMemoryStream& stream) { WriteXmlConfig(stream, index, *ContextOf(rows)); });
}

// The fixed pieces: "xml_data_begin", "xml_data_end", "xml_measurement_end", "xml_export_end".
OracleCase XmlFixedCase(const std::string& kind, bool (*write)(Common::TPStream&)) {
  // The kind also serves as the case name. The writer's bool result is dropped; what counts is the
  // bytes it leaves in the stream.
  return StreamCase(kind, "\"kind\":\"" + kind + "\"", [write](Common::TPMemoryStream& stream) { write(stream); });
}

OracleCase XmlValueCase(const ValueMaker& made, uint8_t rowType, const char* kind, bool state, bool block) {
  // `state` switches the writing of the value's state on or off; the state bits themselves come
  // from `made`. The lambda keeps `kind` as a bare pointer, so callers must pass a string literal
  // or null.
  return StreamCase("xml value " + made.Json(),
                    "\"kind\":\"xml_value\",\"value\":" + made.Json() + ",\"row_type\":" + std::to_string(rowType) +
                        ",\"kind_text\":" + (kind ? "\"" + std::string(kind) + "\"" : std::string("null")) +
                        ",\"value_state\":" + (state ? "true" : "false") + ",\"block_form\":" + (block ? "true" : "false"),
                    [made, rowType, kind, state, block](Common::TPMemoryStream& stream) {
                      WriteXmlValue(stream, made.Make().get(), rowType, kind, state, block);
                    });
}

// Values of Block-mode lines: a double, a None with a state, and spectra of every coding.
std::vector<ValueMaker> LineValues() {
  // PlainTextBlockInGerman picks these by index, so inserting or reordering entries changes its
  // golden.
  std::vector<ValueMaker> values(6);
  values[0].number = 1.5;
  values[1].type = Client::TPValueType::None;
  values[1].state = 0x2000;
  values[2].type = Client::TPValueType::Spectrum;
  values[2].spectrumLines = 4;
  // The copies take over the four lines of entry 2 and change the coding. Entry 3 also sets the
  // speed to 0, and entry 5 takes MakeSpectrum's branch without lines.
  values[3] = values[2];
  values[3].spectrumCoding = 1;
  values[3].speed = 0;
  values[4] = values[2];
  values[4].spectrumCoding = 2;
  values[5] = values[2];
  values[5].spectrumLines = 0;
  return values;
}

// Values of XML elements: each payload type, states, spectra, a flagged NaN, a duration time.
std::vector<ValueMaker> XmlValues() {
  // XmlEquidistantAndBlockSections picks entries 0, 1 and 4 to 7 by index, so new values belong at
  // the end.
  std::vector<ValueMaker> values(10);
  values[0].number = 1.0 / 3;
  values[1].type = Client::TPValueType::Float;
  // The same third as in entry 0, but narrowed to float, so the two differ in the digits that are
  // left to print.
  values[1].number = 1.0 / 3;
  values[2].type = Client::TPValueType::Int64;
  values[2].number = -42;
  values[3].type = Client::TPValueType::Bool;
  values[4].type = Client::TPValueType::String;
  // Besides characters that need escaping and a line break, the text ends in the control character
  // 2, which XML 1.0 does not allow in a document.
  values[4].text = "a&b\n<c>\x02";
  values[5].type = Client::TPValueType::None;
  // Sets bits in both halves of the state: the low half becomes 0x1005000 and the high half 7.
  values[5].state = 0x1001000 | 0x4000 | (uint64_t{7} << 32);
  values[6].type = Client::TPValueType::Spectrum;
  values[6].spectrumLines = 3;
  values[7] = values[6];
  values[7].speed = 0;
  values[7].spectrumCoding = 1;
  values[8].state = 0x4000000;
  values[8].number = std::nan("");
  values[9].type = Client::TPValueType::Float;
  values[9].time = TPUTCTime::FromDuration(0, 0, 90, 0, 0, 0);
  return values;
}

// Adds 16 cases for each of the five variants: two file headers, a column header, four block
// headers, the empty columns, six value lines and two rows.
TEST_F(TextExportOracle, HeadersLinesAndRows) {
  std::vector<OracleCase> cases;
  const std::vector<RowCase> rows = SampleRows();
  for (const auto& [variant, settings] : SettingsVariants()) {
    for (const int language : {LANGUAGE_ENGLISH, LANGUAGE_GERMAN})
      cases.push_back(FileHeaderCase(variant + " file header " + std::to_string(language), settings, rows, language));
    cases.push_back(ColumnHeaderCase(variant + " column header", settings, rows));
    // The sample has three rows, so index 3 asks for the header of a channel that does not exist.
    for (unsigned index = 0; index < 4; ++index)
      cases.push_back(BlockHeaderCase(variant + " block header " + std::to_string(index), settings, rows, index));
    OracleCase empty;
    empty.name = variant + " empty channel columns";
    empty.json = "\"kind\":\"empty_channel_columns\",\"settings\":" + settings.Json();
    empty.ours = [settings] {
      // The context has no rows here, so the empty columns can come from the settings alone.
      TPAsciiExportContext context;
      BuildEmptyChannelColumns(settings.Read(), context);
      return context.EmptyChannelColumns;
    };
    cases.push_back(empty);
    for (const ValueMaker& made : LineValues())
      cases.push_back(ValueLineCase(variant + " value line " + made.Json(), settings, made, "%.2f"));
    for (const bool onlyChanges : {false, true}) {
      OracleSettings rowSettings = settings;
      // Matters because ValueRowCase marks its first row as changed and its second as unchanged,
      // so the setting has one of each to tell apart.
      if (onlyChanges) rowSettings.map["Parameter/OnlyChanges"] = "true";
      const TPUTCTime time = TPUTCTime::FromPartsZone(2024, 3, 5, 10, 59, 59, 999, 999, 999, 60, 0, true);
      cases.push_back(ValueRowCase(variant + " value row" + (onlyChanges ? " only changes" : ""), rowSettings, rows, time));
    }
  }
  Check(cases);
}

TEST_F(TextExportOracle, XmlPieces) {
  std::vector<OracleCase> cases;
  std::vector<RowCase> rows = SampleRows();
  // Adds the largest 64-bit id and a name with a control character, on top of what the sample rows
  // cover.
  rows.push_back(MakeRow(0x7fffffffffffffff, "flag\x01", "", "%f", 1, 0, 1));
  const TPUTCTime begin = TPUTCTime::FromPartsZone(2024, 3, 5, 10, 0, 0, 0, 0, 0, 60, 60, true);
  // The end is a duration and the start a point in time with a zone, so the header gets both
  // forms, and the loop below writes a measurement for each.
  const TPUTCTime end = TPUTCTime::FromDuration(1, 2, 3, 4, 5, 6);
  for (const char* mode : {"Equidistant", "Block", "Adaptive"}) {
    const OracleSettings settings{{{"Parameter/Mode", mode}}, FileType::Xml};
    cases.push_back(XmlHeaderCase(std::string("xml header ") + mode, settings, begin, end));
    for (const TPUTCTime& time : {begin, end})
      cases.push_back(XmlMeasurementCase(std::string("xml measurement ") + mode, settings, time));
  }
  cases.push_back(XmlConfigsCase(rows));
  // With four rows, index 4 lies one beyond the last.
  for (unsigned index = 0; index < 5; ++index) cases.push_back(XmlConfigCase(rows, index));
  cases.push_back(XmlFixedCase("xml_data_begin", WriteXmlDataBegin));
  cases.push_back(XmlFixedCase("xml_data_end", WriteXmlDataEnd));
  cases.push_back(XmlFixedCase("xml_measurement_end", WriteXmlMeasurementEnd));
  cases.push_back(XmlFixedCase("xml_export_end", WriteXmlExportEnd));
  for (const ValueMaker& made : XmlValues()) {
    // Each value is written under a fixed row type and under its own, so payloads that do not
    // match their row's type are covered too.
    for (const uint8_t rowType : {uint8_t{3}, static_cast<uint8_t>(made.type)}) {
      // Two combinations are run: the block form without a kind but with the state, and the other
      // form as "Min" without the state.
      for (const bool block : {false, true}) cases.push_back(XmlValueCase(made, rowType, block ? nullptr : "Min", block, block));
    }
  }
  // The first text holds a control character, the code point U+FFFE, which XML 1.0 excludes, and a
  // lead byte with nothing after it. That last byte makes it invalid UTF-8, so JsonString sends it
  // as hex. The second is valid and mixes characters that need escaping with white space.
  for (const std::string& text : {std::string("a\x01\xEF\xBF\xBE\xC3"), std::string("\"'&<>\t\r\n\x7f ä")}) {
    OracleCase c;
    c.name = "xml text";
    c.json = "\"kind\":\"xml_text\",\"text\":" + JsonString(text);
    c.ours = [text] { return FormatXmlText(text); };
    cases.push_back(c);
  }
  Check(cases);
}

// Whole documents kept in tests/fixtures/text_export/: each is the reference's pieces in writing
// order, and ours must give the same bytes. MORVANE_WRITE_GOLDENS=1 writes the reference's
// document into the fixture (the goldens never come from our writers).
class TextExportGoldens : public TextExportOracle {
 protected:
  // Joins the pieces in the given order and compares twice: the golden with the reference, then
  // our bytes with the golden. The messages thus tell a changed reference from a changed writer.
  void CheckDocument(const std::string& file, const std::vector<OracleCase>& pieces) {
    std::vector<std::string> errors;
    const std::vector<std::string> reference = ReferenceTexts(pieces, errors);
    // A failed piece comes back as an empty text. Stopping here keeps an incomplete document from
    // being compared or, in write mode, stored as the golden.
    ASSERT_TRUE(errors.empty()) << errors.front();
    std::string expected;
    std::string ours;
    for (size_t n = 0; n < pieces.size(); ++n) {
      expected += reference[n];
      ours += OurText(pieces[n]);
    }
    const std::string path = std::string(MORVANE_FIXTURE_DIR) + "/text_export/" + file;
    const char* write = std::getenv("MORVANE_WRITE_GOLDENS");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // it is read back below. Our bytes are still checked in write mode. Binary mode keeps line
    // ends as they are.
    if (write && std::string(write) == "1") std::ofstream(path, std::ios::binary) << expected;
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in.good()) << path << " is missing: run with MORVANE_WRITE_GOLDENS=1";
    // The extra parentheses around the first iterator are needed: without them this line would
    // declare a function.
    const std::string golden((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(golden, expected) << file << ": the reference no longer writes the golden";
    EXPECT_EQ(ours, golden) << file;
  }
};

TEST_F(TextExportGoldens, CsvEquidistantWithEveryColumn) {
  const OracleSettings settings{{{"Format/Comment", "true"}, {"Format/Location", "true"}, {"Format/Range", "true"},
                                 {"Parameter/ValueState", "true"}, {"Parameter/MinMaxValues", "true"},
                                 {"Parameter/MeanValue", "true"}, {"Format/TimeAccuracy", "MilliSecond"}},
                                FileType::Csv};
  const std::vector<RowCase> rows = SampleRows();
  std::vector<OracleCase> pieces{FileHeaderCase("file header", settings, rows, LANGUAGE_ENGLISH),
                                 ColumnHeaderCase("column header", settings, rows)};
  // The times lie one nanosecond before a full minute: 09:59:59.999999999, then 10:00:59.999999999
  // and 10:01:59.999999999. At millisecond accuracy the golden thus records whether the writer
  // cuts or rounds.
  for (int line = 0; line < 3; ++line)
    pieces.push_back(ValueRowCase("row", settings, rows, kRangeStart.PlusNs(line * 60 * kNsPerSecond - 1)));
  CheckDocument("csv_equidistant_en.csv", pieces);
}

TEST_F(TextExportGoldens, PlainTextBlockInGerman) {
  const OracleSettings settings{{{"Parameter/Mode", "Block"}, {"Parameter/ValueState", "true"},
                                 {"ExtFormat/ColumnSeparator", " | "}, {"ExtFormat/DecimalSeparator", ","},
                                 {"Format/TimeAccuracy", "MicroSecond"}, {"Format/SeparateSubSec", "false"},
                                 {"Parameter/Timebase", "Section"}},
                                FileType::Ascii};
  const std::vector<RowCase> rows = SampleRows();
  std::vector<OracleCase> pieces{FileHeaderCase("file header", settings, rows, LANGUAGE_GERMAN)};
  const std::vector<ValueMaker> values = LineValues();
  // One list per sample row, holding indexes into LineValues: the first channel gets a number and
  // an empty value, the second a number, and the spectrum channel the four spectra. A further
  // sample row needs a further list, since the loop indexes this by row.
  const std::vector<std::vector<size_t>> blocks{{0, 1}, {0}, {2, 3, 4, 5}};
  for (unsigned index = 0; index < rows.size(); ++index) {
    pieces.push_back(BlockHeaderCase("block header", settings, rows, index));
    for (const size_t value : blocks[index])
      pieces.push_back(ValueLineCase("line", settings, values[value], rows[index].row.NumberFormat));
  }
  // BlockHeaderCase and ValueLineCase leave the language at English, so it is set here for the
  // whole document.
  for (OracleCase& piece : pieces) piece.language = LANGUAGE_GERMAN;
  CheckDocument("text_block_de.txt", pieces);
}

TEST_F(TextExportGoldens, XmlEquidistantAndBlockSections) {
  const OracleSettings settings{{{"Parameter/ValueState", "true"}}, FileType::Xml};
  std::vector<RowCase> rows = SampleRows();
  const std::vector<ValueMaker> values = XmlValues();
  std::vector<OracleCase> pieces{XmlHeaderCase("header", settings, kRangeStart, kRangeEnd),
                                 XmlFixedCase("xml_data_begin", WriteXmlDataBegin), XmlConfigsCase(rows)};
  // The equidistant section: each measurement holds one number as average, minimum and maximum,
  // then a text without a kind. The first measurement takes the double third, the second the float
  // one.
  for (int line = 0; line < 2; ++line) {
    pieces.push_back(XmlMeasurementCase("measurement", settings, kRangeStart.PlusNs(line * 60 * kNsPerSecond - 1)));
    for (const char* kind : {"Avg", "Min", "Max"}) pieces.push_back(XmlValueCase(values[line], 3, kind, true, false));
    pieces.push_back(XmlValueCase(values[4], 3, nullptr, true, false));
    pieces.push_back(XmlFixedCase("xml_measurement_end", WriteXmlMeasurementEnd));
  }
  pieces.push_back(XmlFixedCase("xml_data_end", WriteXmlDataEnd));
  // A second data section in the same document, this time in block form: it has the configuration
  // of row 2 alone, the spectrum channel, followed by two spectra and a value without payload that
  // carries a state.
  pieces.push_back(XmlFixedCase("xml_data_begin", WriteXmlDataBegin));
  pieces.push_back(XmlConfigCase(rows, 2));
  for (const size_t value : {size_t{6}, size_t{7}, size_t{5}}) pieces.push_back(XmlValueCase(values[value], 13, nullptr, true, true));
  pieces.push_back(XmlFixedCase("xml_data_end", WriteXmlDataEnd));
  pieces.push_back(XmlFixedCase("xml_export_end", WriteXmlExportEnd));
  CheckDocument("xml_sections.xml", pieces);
  const std::string path = std::string(MORVANE_FIXTURE_DIR) + "/text_export/xml_sections.xml";
  // Validates the golden file and not our bytes directly; CheckDocument's comparison ties the two
  // together. This needs xmllint on the machine, which returns 0 when the document fits the
  // schema.
  EXPECT_EQ(TestSupport::RunProgram({"xmllint", "--noout", "--schema", MORVANE_XML_SCHEMA, path}).exitCode, 0);
}

}  // namespace
