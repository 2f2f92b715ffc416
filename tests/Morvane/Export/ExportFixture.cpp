// Text-export fixtures written through the engine, and their JSON-lines dump.
#include "Morvane/Export/ExportFixture.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "Common/Values/BlockSampleCodings.h"
#include "Common/Values/TPBlockBoolValue.h"
#include "Common/Values/TPBlockTimeValue.h"
#include "Common/Values/TPSpectrumValue.h"
#include "Common/Values/TPValue.h"
#include "Config/TPChannel.h"
#include "Morvane/Export/TextExportOracle.h"
#include "HDB/Write/THDBWriteDataBase.h"
#include "support/ReadBackSupport.h"
#include "support/StoringTestSupport.h"

namespace ExportFixture {

namespace {

using Client::TPValue;
using Client::TPValueKind;
using Client::TPValueState;
using Client::TPValueType;

// The top byte keeps the channel groups apart: 0x41 for these, 0x42 for the generated float
// channels and 0x43 for the TDM fixture.
constexpr int64_t kDbl = 0x4100000000000001;
constexpr int64_t kFlt = 0x4100000000000002;
constexpr int64_t kI64 = 0x4100000000000003;
constexpr int64_t kBool = 0x4100000000000004;
constexpr int64_t kTxt8 = 0x4100000000000005;
constexpr int64_t kUtf8 = 0x4100000000000006;
constexpr int64_t kBlk = 0x4100000000000007;
constexpr int64_t kBblk = 0x4100000000000008;
constexpr int64_t kSpectrumMp = 0x4100000000000009;
constexpr int64_t kSpectrumPh = 0x410000000000000A;
constexpr int64_t kNone = 0x410000000000000B;
constexpr int64_t kLevel = 0x410000000000000C;

// Summer time of +01:00 starts at 01:00 UTC on this day.
constexpr int64_t kSummerStart = 30 * kMinute;

TPUTCTime Stamp(int64_t ns) {
  TPUTCTime time;
  time.count = ns;
  time.flags = TPUTCTime::FlagValid;
  time.zone = 6;
  // The count stays in UTC and only the display fields change. The series starts at 00:30 UTC, so
  // its first ten minutes carry no daylight offset, while the values after the long gap, from
  // 05:40 UTC on, carry one.
  time.daylight = ns - SeriesStart() >= kSummerStart ? 6 : 0;
  return time;
}

// A state of the series: mostly plain, now and then Offline, Intermittent, Incomplete, bit 31.
uint64_t SeriesState(std::mt19937_64& random) {
  static const uint64_t kStates[] = {0,
                                     TPValueState::Offline,
                                     TPValueState::Incomplete,
                                     TPValueState::Intermittent,
                                     0x80000000 | TPValueState::Offline,
                                     0x80000000 | TPValueState::Intermittent,
                                     TPValueState::Invalid};
  // Of the 40 equally likely picks, seven index the table and its first entry is plain too, so
  // about six values in 40 get an unusual state.
  const uint64_t pick = random() % 40;
  return pick < std::size(kStates) ? kStates[pick] : 0;
}

// The times of a channel every `step` from the start over `span`, a gap of five steps in the
// middle and one of 5 h after it, with two minutes of values after the long gap.
std::vector<int64_t> Times(int64_t step, int64_t span) {
  std::vector<int64_t> times;
  const int64_t start = SeriesStart();
  for (int64_t t = 0; t < span; t += step) {
    // With a step of 1 s and a span of 600 s the seconds 300 to 304 are dropped, which leaves 595
    // values. With a step of one minute the gap reaches the end of the span and only the first
    // five values remain.
    if (t >= span / 2 && t < span / 2 + 5 * step) continue;
    times.push_back(start + t);
  }
  // The late part starts five hours after the end of the span, not after the last value, so it
  // begins at the same moment for every step.
  const int64_t late = start + span + 5 * kHour;
  for (int64_t t = 0; t < 2 * kMinute; t += step) times.push_back(late + t);
  return times;
}

void Json(std::string& out, const char* key, const std::string& value) {
  // The comma depends on the length, so the text must already start with its opening brace. The
  // value is put in as it is and has to be finished JSON, with quotes and escapes where it is a
  // string.
  if (out.size() > 1) out += ",";
  out += "\"" + std::string(key) + "\":" + value;
}

std::string Number(double number) {
  // JSON has no number for NaN or the infinities, so they are written as strings. They have to be
  // sorted out before the formatting below.
  if (std::isnan(number)) return "\"nan\"";
  if (std::isinf(number)) return number > 0 ? "\"inf\"" : "\"-inf\"";
  if (number == 0 && std::signbit(number)) return "\"bits:8000000000000000\"";  // "-0" reads as integer 0
  char text[40];
  // Seventeen significant digits are enough to read back the same double. The longest such text
  // has 24 characters, well within the buffer.
  std::snprintf(text, sizeof text, "%.17g", number);
  return text;
}

using ExportTest::JsonString;

// Returns an object that is still open, so the caller can go on adding members to it. Blocks,
// spectra and other kinds without a simple number or text give just the opening brace.
std::string Payload(const TPValue& value) {
  std::string out = "{";
  switch (value.type) {
    case TPValueType::Bool:
      Json(out, "number", value.GetBool() ? "1" : "0");
      break;
    case TPValueType::Int64:
      Json(out, "number", std::to_string(value.GetInt64()));
      break;
    case TPValueType::Float:
    case TPValueType::Double:
      // Floats go through the double reading too, so 0.1f appears as 0.10000000149011612, the
      // value really held.
      Json(out, "number", Number(value.GetDouble()));
      break;
    case TPValueType::String:
    case TPValueType::Utf8String:
      Json(out, "text", JsonString(value.GetText()));
      break;
    case TPValueType::None:
      // A value of this type has no number or text, so its state is repeated here as the content.
      Json(out, "general", std::to_string(value.state));
      break;
    default:
      break;
  }
  return out;
}

}  // namespace

std::string TimeJson(const TPUTCTime& time) { return ExportTest::JsonTime(time); }

const std::vector<SPChannel>& Channels() {
  // Built at the first call and then shared, so references to it stay valid until the program
  // ends. The order is more than cosmetic: the dump lists the channels and their values in it.
  static const std::vector<SPChannel> channels = {
      {kDbl, "dbl", 4, "%.3f", "V"},          {kFlt, "flt", 3, "%.2f", "A"},
      {kI64, "i64", 2, "%.0f", "pcs"},        {kBool, "bool", 1, "%.0f", ""},
      {kTxt8, "txt8", 7, "%f", ""},           {kUtf8, "utf8", 16, "%f", ""},
      {kBlk, "blk", 12, "%.4f", "g"},         {kBblk, "bblk", 14, "%.0f", ""},
      {kSpectrumMp, "sp-mp", 13, "%.3f", "mm/s"}, {kSpectrumPh, "sp-ph", 13, "%.3f", "deg"},
      {kNone, "none", 11, "%f", ""},          {kLevel, "lvl", 4, "%.3f", "V"},
  };
  return channels;
}

int64_t SeriesStart() {
  // Half an hour before summer time begins on that day. Stamp and the expected offsets depend on
  // this distance.
  return TPUTCTime::FromParts(2024, 3, 31, 0, 30, 0, 0, 0, 0, true).count;
}

std::vector<TPValue*> Series(uint32_t seed) {
  // One generator feeds the loops one after the other, so an added draw or a changed order of
  // loops alters the values that follow. The numbers of the engine are fixed by the standard,
  // those of the distribution are not, so the same seed may give other levels with another
  // standard library.
  std::mt19937_64 random(seed);
  std::uniform_real_distribution<double> level(-50.0, 50.0);
  // The list is grouped by channel and not ordered in time; WriteFixture sorts it before handing
  // it over.
  std::vector<TPValue*> values;
  const int64_t span = 10 * kMinute;
  for (const int64_t t : Times(kSecond, span))
    values.push_back(TPValue::NewDouble(kDbl, Stamp(t), SeriesState(random), TPValueKind::Sample, level(random)));
  for (const int64_t t : Times(10 * kSecond, span))
    values.push_back(TPValue::NewFloat(kFlt, Stamp(t), SeriesState(random), TPValueKind::Sample,
                                       static_cast<float>(level(random))));
  for (const int64_t t : Times(15 * kSecond, span))
    values.push_back(TPValue::NewInt64(kI64, Stamp(t), SeriesState(random), TPValueKind::Sample,
                                       static_cast<int64_t>(random() % 2000) - 1000));
  bool on = false;
  for (const int64_t t : Times(13 * kSecond, span)) {
    // Flipped before use, so the first state is on. The gaps do not disturb the alternation, since
    // it counts values and not time.
    on = !on;
    values.push_back(TPValue::NewBool(kBool, Stamp(t), SeriesState(random), TPValueKind::Sample, on));
  }
  static const char* const kTexts[] = {"plain", "semi;colon", "quote \"q\"", "line\nfeed", "tab\tend"};
  int n = 0;
  for (const int64_t t : Times(30 * kSecond, span)) {
    const std::string text = kTexts[n++ % std::size(kTexts)];
    // The added byte is a letter in Latin-1 but no valid UTF-8 on its own, so the 8-bit channel
    // cannot pass for a UTF-8 one.
    values.push_back(TPValue::NewText(kTxt8, Stamp(t), 0, TPValueKind::Sample, text + " \xE9"));
    // The same text goes to the wide channel half a second later, with one character that takes
    // two bytes in UTF-8 and one that takes three.
    values.push_back(TPValue::NewWideText(kUtf8, Stamp(t + kSecond / 2), 0, TPValueKind::Sample,
                                          u"\u00e4\u20ac " + std::u16string(text.begin(), text.end())));
  }
  for (const int64_t t : Times(kMinute, span)) {
    std::vector<int32_t> raw(1000);
    for (size_t k = 0; k < raw.size(); ++k) raw[k] = static_cast<int32_t>(random() % 2001) - 1000;
    // The sample distance is given in nanoseconds with 16 fractional bits, hence the shift. 1,000
    // samples of 10 ms make a block of 10 s in every minute that Times returns.
    values.push_back(TPValue::NewBlockTime(
        kBlk, Stamp(t), 0,
        new Client::TPBlockTimeValue(7, 0, nullptr, 0, -1, static_cast<uint32_t>(raw.size()), int64_t{10'000'000} << 16,
                                     0.01f, 0.0f, raw.data())));
    std::vector<uint64_t> words;
    // Bit 0 of a word is the state and the bits above it are the offset in ticks. The offsets go
    // up by 500 and the state alternates, which gives the words 0, 1001, 2000, 3001, 4000 and
    // 5001.
    for (uint64_t tick = 0; tick < 6; ++tick) words.push_back((tick * 500) << 1 | (tick & 1));
    values.push_back(TPValue::NewBlockBool(
        kBblk, Stamp(t + 20 * kSecond), 0,
        new Client::TPBlockBoolValue(1, 1'000'000, 1, 0, nullptr, static_cast<uint32_t>(words.size()), words.data(),
                                     nullptr)));
    std::vector<int32_t> magnitudes{3, 17, 9, 4};
    std::vector<int32_t> phases{10, -45, 90, 180};
    // One spectrum has magnitudes and phases, the other gets no magnitude array and so holds
    // phases alone. The dump tells them apart as "mp" and "phase".
    auto* both = new Client::TPSpectrumValue(false, 0, 1500, nullptr, nullptr, nullptr, nullptr, 0, 2.5f, 4, 0.5f,
                                             1.0f, magnitudes.data(), phases.data());
    auto* phaseOnly = new Client::TPSpectrumValue(false, 0, 1200, nullptr, nullptr, nullptr, nullptr, 0, 5.0f, 4, 1.0f,
                                                  1.0f, nullptr, phases.data());
    // The device's actual value: the largest line as given (magnitude, or phase without magnitudes).
    for (Client::TPSpectrumValue* spectrum : {both, phaseOnly}) {
      // Starting from minus infinity lets the first line win whatever its sign, which matters
      // because phases can be negative.
      float largest = -INFINITY;
      for (uint32_t k = 0; k < spectrum->LineCount; ++k) {
        float magnitude = spectrum->GetMagnitude(k);
        float phase = 0;
        // GetMagnitude already returns the phase when there are no magnitudes, so only the
        // spectrum with both parts is read again. The largest raw entries are 17 among the
        // magnitudes and 180 among the phases.
        if (spectrum->HasMagnitudeAndPhase()) spectrum->GetMagnitudeAndPhase(k, magnitude, phase);
        largest = std::max(largest, magnitude);
      }
      spectrum->ActualValue = largest;
    }
    values.push_back(TPValue::NewSpectrum(kSpectrumMp, Stamp(t + 30 * kSecond), 0, both));
    values.push_back(TPValue::NewSpectrum(kSpectrumPh, Stamp(t + 40 * kSecond), 0, phaseOnly));
  }
  for (const int64_t t : Times(45 * kSecond, span)) {
    // These values consist of their state alone, so the choice between the two states is the only
    // content that varies.
    const uint64_t state = (random() % 2 ? TPValueState::Offline : TPValueState::HWFailure);
    values.push_back(TPValue::NewNone(kNone, Stamp(t), state, TPValueKind::Sample));
  }
  // A plain channel without gaps and without a value on a whole second, from the start to the
  // end of the other channels' last values.
  const int64_t last = span + 5 * kHour + 2 * kMinute;
  // Starting at 3.5 s with a step of 7 s gives 3.5, 10.5, 17.5 and so on, never a whole second.
  // Here t counts from the series start, while the times in the loops above are already absolute.
  for (int64_t t = 3 * kSecond + kSecond / 2; t < last; t += 7 * kSecond)
    values.push_back(TPValue::NewDouble(kLevel, Stamp(SeriesStart() + t), 0, TPValueKind::Sample, level(random)));
  return values;
}

namespace {

constexpr int64_t kTdmBool = 0x4300000000000001;
constexpr int64_t kTdmI64 = 0x4300000000000002;
constexpr int64_t kTdmFlt = 0x4300000000000003;
constexpr int64_t kTdmDbl = 0x4300000000000004;
constexpr int64_t kTdmTxt8 = 0x4300000000000005;
constexpr int64_t kTdmUtf8 = 0x4300000000000006;
constexpr int64_t kTdmBlk = 0x4300000000000007;
constexpr int64_t kTdmBblk = 0x4300000000000008;
constexpr int64_t kTdmLate = 0x4300000000000009;
constexpr int64_t kTdmNone = 0x430000000000000A;

// Seconds from the series start, every `step` from `first` up to 300 s; `skip` drops a span.
std::vector<int64_t> Seconds(int64_t first, int64_t step, std::pair<int64_t, int64_t> skip = {0, 0}) {
  // The end is inclusive and the bounds of the skipped span are kept: {40, 50} drops 41 to 49. The
  // default {0, 0} drops nothing, as no second is both above and below zero. A negative first
  // second lies before the series start.
  std::vector<int64_t> seconds;
  for (int64_t t = first; t <= 300; t += step) {
    if (t > skip.first && t < skip.second) continue;
    seconds.push_back(t);
  }
  return seconds;
}

TPUTCTime At(int64_t seconds) { return Stamp(SeriesStart() + seconds * kSecond); }

// A value of the series other than its channel's rule gives, at its second.
struct SPOddValue {
  // The second counts from the series start and must be one that the channel's own loop visits,
  // otherwise the entry has no effect.
  int64_t second;
  double number;
  uint64_t state;
};

template <size_t N>
void ApplyOdd(const SPOddValue (&odd)[N], int64_t second, double& number, uint64_t& state) {
  // Number and state are left as the caller set them when no entry matches. The template takes the
  // length from the array, so a table can grow without a count to adjust.
  for (const SPOddValue& value : odd) {
    if (value.second != second) continue;
    number = value.number;
    state = value.state;
  }
}

}  // namespace

const std::vector<SPChannel>& TdmChannels() {
  // Names, units and comments carry markup characters, quotes, control characters and multi-byte
  // text, to be escaped by whatever writes them. The degree unit is split into two literals
  // because a hex escape takes in every following hex digit, and C is one.
  static const std::vector<SPChannel> channels = {
      {kTdmBool, "bool", 1, "%.0f", "", "on <1> & off \"0\""},
      {kTdmI64, "i64 <&>", 2, "%.0f", "pcs \"'\"", "counts\x01 beyond 32 bits", -1e12, 1e12},
      {kTdmFlt, "flt", 3, "%.2f", "A", "float with NaN & INF"},
      {kTdmDbl, "dbl\ttab", 4, "%.3f", "V<>", "double\r\nNaN, INF, gaps", -1e300, 1e300},
      {kTdmTxt8, "txt8 'q'", 7, "%f", "", "8-bit <texts>"},
      {kTdmUtf8, "utf8 \xC3\xA4\xE2\x82\xAC", 16, "%f", "\xC2\xB0" "C", "UTF-8 \x1f texts"},
      {kTdmBlk, "blk", 12, "%.4f", "g", "blocks ]]> straddling", -20.0, 20.0},
      {kTdmBblk, "bblk", 14, "%.0f", "", ""},
      {kTdmLate, "late", 4, "%.3f", "bar", "first value late", 0.0, 10.0},
      {kTdmNone, "none", 11, "%f", "", ""},
  };
  return channels;
}

std::vector<TPValue*> TdmSeries() {
  using State = TPValueState;
  // Nothing here is random, so the TDM series is the same in each run; the seed given to
  // WriteFixture does not change it.
  std::vector<TPValue*> values;
  // Doubles every second with gaps of 40..50 s and 120..180 s; NaN and INF with and without
  // their state bits, an unusable value, -0 and a subnormal. Floats every 5 s, the same kinds.
  static const SPOddValue kDoubles[] = {{35, NAN, 0},
                                       {36, NAN, State::NaN},
                                       {37, INFINITY, 0},
                                       {38, -INFINITY, State::Infinite},
                                       {39, 7.5, State::InvalidUnusable},
                                       {55, -0.0, 0},
                                       {56, 5e-324, 0},
                                       {57, 28.75, State::Offline}};
  static const SPOddValue kFloats[] = {{35, NAN, 0},
                                      {40, NAN, State::NaN},
                                      {45, INFINITY, 0},
                                      {50, -INFINITY, State::Infinite},
                                      {65, 1.5, State::InvalidUnusable}};
  for (const int64_t t : Seconds(-30, 1, {40, 50})) {
    // Seconds takes a single span to skip, so the second gap is cut here. The seconds 120 and 180
    // themselves keep their values.
    if (t > 120 && t < 180) continue;
    // The rule gives 17.75 at second 35 before the table replaces it. At second 57 the table
    // repeats the rule's own 28.75, so only the state differs there.
    double number = static_cast<double>(t) * 0.5 + 0.25;
    uint64_t state = 0;
    ApplyOdd(kDoubles, t, number, state);
    values.push_back(TPValue::NewDouble(kTdmDbl, At(t), state, TPValueKind::Sample, number));
  }
  for (const int64_t t : Seconds(-30, 5)) {
    // Multiples of five times 0.25 are exact in a float, so the way through double loses nothing.
    // The double is needed because ApplyOdd works on one type for both tables.
    double number = static_cast<double>(static_cast<float>(t) * 0.25f - 3.0f);
    uint64_t state = 0;
    ApplyOdd(kFloats, t, number, state);
    values.push_back(
        TPValue::NewFloat(kTdmFlt, At(t), state, TPValueKind::Sample, static_cast<float>(number)));
  }
  // These values lie on and around the 32-bit limits: the largest and smallest int32, one above
  // the largest, 2^32 + 1 and 2^40 with both signs. The loop makes 28 values, so each entry is
  // used at least three times.
  static const int64_t kIntegers[] = {int64_t{1} << 40, -(int64_t{1} << 40), 4'294'967'297, 2'147'483'647,
                                      -2'147'483'648, 2'147'483'648, -7, 0};
  size_t n = 0;
  for (const int64_t t : Seconds(-24, 12))
    values.push_back(TPValue::NewInt64(kTdmI64, At(t), 0, TPValueKind::Sample, kIntegers[n++ % std::size(kIntegers)]));
  bool on = false;
  for (const int64_t t : Seconds(-20, 10)) {
    on = !on;
    // A single Offline state at second 70, which this loop reaches since it runs from -20 in steps
    // of 10.
    values.push_back(TPValue::NewBool(kTdmBool, At(t), t == 70 ? State::Offline : 0, TPValueKind::Sample, on));
  }
  static const char* const kTexts[] = {"a<b>&\"c\"'d'", "ctl\x01\x1f|end", "tab\tcr\r\nlf", "caf\xE9",
                                       "]]> cdata", ""};
  static const std::u16string kWideTexts[] = {u"\u00e4\u20ac <x> & \"q\" 'a'", u"\U0001F600 beyond the BMP",
                                              u"ctl\u0002\u001b", u"", u"\uFFFE non-character"};
  // Both channels use the same counter, but the tables hold six and five texts. The pairs would
  // repeat only after 30 steps and the loop makes 22, so no pair occurs twice.
  n = 0;
  for (const int64_t t : Seconds(-15, 15)) {
    values.push_back(TPValue::NewText(kTdmTxt8, At(t), 0, TPValueKind::Sample, kTexts[n % std::size(kTexts)]));
    values.push_back(
        TPValue::NewWideText(kTdmUtf8, At(t), 0, TPValueKind::Sample, kWideTexts[n % std::size(kWideTexts)]));
    ++n;
  }
  // Blocks of 500 samples 20 ms apart (10 s) every 20 s from -9.75 s.
  for (int64_t block = 0; block < 16; ++block) {
    // The blocks start at a quarter second before the full one, so their edges do not fall on
    // whole seconds. The first runs from -9.75 s to 0.25 s and thus crosses the series start; the
    // last begins at 290.25 s.
    std::vector<int32_t> raw(500);
    // The remainder keeps the raw numbers between -1000 and 1000 without a random source. Block 0
    // starts with -1000 and -963, and each further block is shifted by 20.
    for (size_t k = 0; k < raw.size(); ++k)
      raw[k] = static_cast<int32_t>((k * 37 + static_cast<size_t>(block) * 20) % 2001) - 1000;
    values.push_back(TPValue::NewBlockTime(
        kTdmBlk, Stamp(SeriesStart() - 9'750'000'000 + block * 20 * kSecond), 0,
        new Client::TPBlockTimeValue(7, 0, nullptr, 0, -1, static_cast<uint32_t>(raw.size()),
                                     int64_t{20'000'000} << 16, 0.01f, 0.0f, raw.data())));
  }
  for (const int64_t t : Seconds(-15, 20)) {
    std::vector<uint64_t> words;
    // Converting a negative second to unsigned wraps but leaves bit 0 as it was. The seconds -15,
    // 5, 25 and so on are all odd, so each block starts with the state 1.
    for (uint64_t tick = 0; tick < 6; ++tick)
      words.push_back((tick * 500) << 1 | ((tick + static_cast<uint64_t>(t)) & 1));
    values.push_back(TPValue::NewBlockBool(
        kTdmBblk, At(t), 0,
        new Client::TPBlockBoolValue(1, 1'000'000, 1, 0, nullptr, static_cast<uint32_t>(words.size()), words.data(),
                                     nullptr)));
  }
  // The first value comes at second 75, long after the other channels began. The numbers run from
  // 0.75 to 2.99 and stay within the configured range of 0 to 10.
  for (const int64_t t : Seconds(75, 2))
    values.push_back(TPValue::NewDouble(kTdmLate, At(t), 0, TPValueKind::Sample, static_cast<double>(t) / 100.0));
  for (const int64_t t : Seconds(0, 45))
    values.push_back(TPValue::NewNone(kTdmNone, At(t), State::Offline, TPValueKind::Sample));
  return values;
}

namespace {

// Opens `path` read-write with the settings the converter opens databases with: means of code 5
// (with minima and maxima when `means`), long-time means in a multi-part database. False with
// `error`.
bool OpenAsConverter(StoringTest::StoringDataBase& db, const std::string& path, bool multiPart, bool means,
                     std::string& error) {
  // The settings are made before the database is opened, so they hold from its first value on.
  db.SetMeanValuePrecision(5);
  db.SetStoreMeanMinMaxValues(means);
  db.SetStoreLongtimeMeanValues(multiPart);
  if (StoringTest::OpenAndWait(db, path, multiPart)) return true;
  error = "the database did not open";
  return false;
}

// Stops the group's storage, flushes and closes the database; `error` names what failed.
void StopFlushClose(StoringTest::StoringDataBase& db, int64_t groupId, std::string& error) {
  int64_t flush = 0;
  db.StopStorage(groupId, &flush);
  // Stopping the storage hands out a number for its report, and the wait for it has to end before
  // the general flush and the close.
  db.WaitReport(flush);
  if (StoringTest::FlushAndWait(db) != 0) error = "the flush failed";
  if (!StoringTest::CloseAndWait(db)) error = "the database did not close";
  // Asked last, so the engine's first recorded failure replaces a general message from above. When
  // nothing fails here, an error the caller had already set is left alone.
  if (db.GetFailureRecord().Failing()) error = db.GetFailureRecord().FirstError;
}

// Float channels "ch<low byte of the ID>", `channels` of them, configured from `configTime` on
// (not at all when not `configured`), written through the engine as the converter opens `path`
// (multi-part when it ends in ".hdd"): `feed` gets the function that hands one value over
// (channel index, time in ns, number), which answers false once the engine refused one.
bool WriteFloatChannels(const std::string& path, int channels, int64_t configTime, bool configured, std::string& error,
                        const std::function<void(const std::function<bool(size_t, int64_t, float)>&)>& feed) {
  HDB::HDBWriteStartup();
  // The length is checked first, as the position is an unsigned subtraction that would wrap for a
  // shorter path. A path that is only ".hdd" does not count as multi-part.
  const bool multiPart = path.size() > 4 && path.compare(path.size() - 4, 4, ".hdd") == 0;
  StoringTest::RunningDataBase running;
  StoringTest::StoringDataBase& db = running.db;
  if (!OpenAsConverter(db, path, multiPart, true, error)) return false;
  std::vector<int64_t> ids;
  for (int n = 0; n < channels; ++n) ids.push_back(0x4200000000000001 + n);
  const int64_t groupId = StoringTest::MakeGroup(db, ids);
  // For an unconfigured database the loop runs over an empty list. The group still contains the
  // IDs, so the values are stored without a configuration.
  for (const int64_t id : configured ? ids : std::vector<int64_t>{}) {
    Client::TPChannel* config = StoringTest::Config(id, -100.0, 100.0);
    // Only the low byte enters the name, so up to 256 channels get different names.
    config->SetName("ch" + std::to_string(id & 0xFF));
    config->ValueType = static_cast<uint16_t>(TPValueType::Float);
    config->ChangeTime = Stamp(configTime);
    // A refusal is noted and not returned at once, because the database is open and has to be
    // stopped and closed below. The feed then ends at its first value.
    if (!db.AddChannelConfig(config, groupId, Stamp(configTime))) error = "a configuration was refused";
  }
  db.StartStorage(groupId, Stamp(configTime), TPUTCTime::MaxTime(), false);
  feed([&](size_t channel, int64_t ns, float number) {
    // Once an error stands, no further value is created or handed over. A feed should return when
    // it gets false, but one that goes on does no more than waste its loop.
    if (!error.empty()) return false;
    if (!StoringTest::HandOver(db, TPValue::NewFloat(ids[channel], Stamp(ns), 0, TPValueKind::Sample, number), groupId))
      error = "a value was refused";
    return error.empty();
  });
  // Reached after a failure as well, so the file is closed on each path that got past the opening.
  StopFlushClose(db, groupId, error);
  return error.empty();
}

// `channels` float channels with `values` values each, one every `step` ns from the series
// start.
bool WriteFloatDataBase(const std::string& path, int channels, int64_t values, int64_t step, std::string& error,
                        bool configured = true) {
  // The channels are configured a minute before the first value, so the configuration is in force
  // when the values arrive.
  return WriteFloatChannels(path, channels, SeriesStart() - kMinute, configured, error, [&](const auto& handOver) {
    // Time is the outer loop and the channels the inner one, so values reach the engine in rising
    // time order across the channels.
    for (int64_t k = 0; k < values; ++k) {
      for (int n = 0; n < channels; ++n) {
        // The amplitude of 50 stays within the configured range of -100 to 100. One wave takes
        // about 3,770 values, and each channel is shifted by one radian against the one before.
        const float number =
            static_cast<float>(std::sin(static_cast<double>(k) / 600.0 + static_cast<double>(n)) * 50.0);
        if (!handOver(static_cast<size_t>(n), SeriesStart() + k * step, number)) return;
      }
    }
  });
}

}  // namespace

bool WriteBenchDataBase(const std::string& path, int channels, int64_t values, std::string& error) {
  return WriteFloatDataBase(path, channels, values, kSecond, error);
}

bool WriteUnconfiguredDataBase(const std::string& path, int channels, int64_t values, std::string& error) {
  // The last argument leaves out the configurations; otherwise the content equals that of the
  // bench database.
  return WriteFloatDataBase(path, channels, values, kSecond, error, false);
}

bool WriteDayPartsDataBase(const std::string& path, int days, std::string& error) {
  // One value a minute makes 1,440 a day for each of the two channels. Whether the result is split
  // into parts depends on the path ending in ".hdd".
  return WriteFloatDataBase(path, 2, days * 24 * 60, kMinute, error);
}

bool WriteTimesDataBase(const std::string& path, const std::vector<std::vector<int64_t>>& times, std::string& error) {
  std::vector<std::pair<int64_t, size_t>> values;
  for (size_t n = 0; n < times.size(); ++n)
    for (const int64_t ns : times[n]) values.emplace_back(ns, n);
  // The time is the first member of the pair, so this merges the channels into one time order and
  // puts the lower channel index first where times are equal.
  std::stable_sort(values.begin(), values.end());
  // Must come before the call below, which takes the configuration time from the first entry.
  if (values.empty()) {
    error = "no value time";
    return false;
  }
  return WriteFloatChannels(path, static_cast<int>(times.size()), values.front().first - kMinute, true, error,
                            [&](const auto& handOver) {
                              for (size_t k = 0; k < values.size(); ++k)
                                if (!handOver(values[k].second, values[k].first, static_cast<float>(k % 100))) return;
                            });
}

bool WriteConfigValueDataBase(const std::string& path, std::string& error) {
  HDB::HDBWriteStartup();
  StoringTest::RunningDataBase running;
  StoringTest::StoringDataBase& db = running.db;
  if (!OpenAsConverter(db, path, false, true, error)) return false;
  const int64_t groupId = StoringTest::MakeGroup(db, {kConfigValueChannel});
  const TPUTCTime configTime = Stamp(SeriesStart() - kMinute);
  Client::TPChannel* config = StoringTest::Config(kConfigValueChannel);
  config->SetName("cfg");
  // The channel is declared as text although its first value carries a channel configuration. The
  // plain text one second later shows that ordinary values still follow it.
  config->ValueType = static_cast<uint16_t>(TPValueType::String);
  config->ChangeTime = configTime;
  if (!db.AddChannelConfig(config, groupId, configTime)) error = "the configuration was refused";
  db.StartStorage(groupId, configTime, TPUTCTime::MaxTime(), false);
  auto* carried = new Client::TPChannel(kConfigValueCarried, 0);
  carried->SetName("pump");
  carried->TypeMajor = 3;
  carried->TypeMinor = 0;
  carried->ChangeTime = Stamp(SeriesStart());
  TPValue* value = TPValue::NewChannelConfig(carried);
  if (value) {
    // The value is made from the carried channel alone, which has another ID, so the channel to
    // store it under and its time are set here.
    value->channelId = kConfigValueChannel;
    value->SetStamp(Stamp(SeriesStart()));
  }
  // A null value is caught before the call, so HandOver never gets one. The text below is handed
  // over in either case and the database is closed as usual.
  if (!value || !StoringTest::HandOver(db, value, groupId)) error = "the configuration value was refused";
  if (!StoringTest::HandOver(db, TPValue::NewText(kConfigValueChannel, Stamp(SeriesStart() + kSecond), 0,
                                                   TPValueKind::Sample, "after"),
                             groupId))
    error = "the text value was refused";
  StopFlushClose(db, groupId, error);
  return error.empty();
}

bool WriteFixture(const std::string& folder, const SPFixture& fixture, uint32_t seed, std::string& error) {
  HDB::HDBWriteStartup();
  const std::string path = folder + "/" + fixture.name + ".hds";
  const std::vector<SPChannel>& channels = fixture.tdm ? TdmChannels() : Channels();
  std::vector<int64_t> ids;
  for (const SPChannel& channel : channels) ids.push_back(channel.id);
  {
    // The inner block ends the database object before the file is opened for reading. The dump
    // describes what was really stored, not what was handed over.
    StoringTest::RunningDataBase running;
    StoringTest::StoringDataBase& db = running.db;
    if (!OpenAsConverter(db, path, false, fixture.means, error)) return false;
    const int64_t groupId = StoringTest::MakeGroup(db, ids);
    const TPUTCTime configTime = Stamp(SeriesStart() - kMinute);
    for (const SPChannel& channel : channels) {
      Client::TPChannel* config = StoringTest::Config(channel.id, channel.rangeMin, channel.rangeMax);
      config->SetName(channel.name);
      config->SetUnit(channel.unit);
      config->Description = channel.comment;
      config->ValueType = channel.type;
      config->ValueFormat = channel.format;
      config->ChangeTime = configTime;
      if (!db.AddChannelConfig(config, groupId, configTime)) error = "a configuration was refused";
    }
    db.StartStorage(groupId, configTime, TPUTCTime::MaxTime(), false);
    std::vector<TPValue*> values = fixture.tdm ? TdmSeries() : Series(seed);
    // The series come channel by channel, so they are merged into time order first. The sort is
    // stable, which keeps the order of the list for equal times.
    std::stable_sort(values.begin(), values.end(),
                     [](const TPValue* a, const TPValue* b) { return a->timeNs < b->timeNs; });
    for (TPValue* value : values) {
      // The loop goes on after a refusal, so the remaining values are handed over as well. The
      // error is looked at only after the database is closed.
      if (!StoringTest::HandOver(db, value, groupId)) error = "a value was refused";
    }
    StopFlushClose(db, groupId, error);
  }
  if (!error.empty()) return false;

  std::vector<TPValue*> stored;
  TPUTCTime first;
  TPUTCTime last;
  const ReadBack::SPReadBack back = ReadBack::ReadDataBase(path, false, {}, [&](int pass, TPValue* value) {
    // Values from this pass are kept for the dump and become this function's to release. Those
    // from other passes are released at once.
    if (pass == ReadBack::kAllChannels)
      stored.push_back(value);
    else
      TPValue::Release(value);
  });
  if (!back.Complete() || back.Damaged()) {
    // Values may have arrived before the reading failed, so they are given back before leaving.
    for (TPValue* value : stored) TPValue::Release(value);
    error = "the database did not read back";
    return false;
  }
  // Gives the place of a channel in the fixture's list. An ID outside the list gets the list's
  // length and sorts behind the others.
  auto rank = [&](int64_t id) {
    for (size_t n = 0; n < ids.size(); ++n) {
      if (ids[n] == id) return n;
    }
    return ids.size();
  };
  // The reading order is replaced by channel and then time. Values of one channel with equal times
  // keep the order in which they were read.
  std::stable_sort(stored.begin(), stored.end(), [&](const TPValue* a, const TPValue* b) {
    return rank(a->channelId) != rank(b->channelId) ? rank(a->channelId) < rank(b->channelId) : a->timeNs < b->timeNs;
  });
  std::ofstream out(folder + "/" + fixture.name + ".jsonl", std::ios::binary);
  // Both start at the opposite extreme so the first value sets them. A block counts up to its end,
  // so the last time can lie behind the start of the last value.
  int64_t firstNs = INT64_MAX;
  int64_t lastNs = INT64_MIN;
  for (const TPValue* value : stored) {
    firstNs = std::min(firstNs, value->timeNs);
    lastNs = std::max(lastNs, value->timeNs + value->GetAnyBlockDuration());
  }
  // Stamping the times again gives them the zone and daylight fields that the fixture uses, before
  // and after the change to summer time.
  first = Stamp(firstNs);
  last = Stamp(lastNs);
  // The first line describes the database, then comes a line for each channel and after that one
  // for each value. Each line is a JSON object of its own.
  out << "{\"kind\":\"database\",\"name\":" << JsonString(fixture.name) << ",\"seed\":" << seed
      << ",\"file\":" << JsonString(fixture.name + ".hds") << ",\"base_path\":" << JsonString(folder + "/" + fixture.name)
      << ",\"multi_part\":false,\"means\":" << (fixture.means ? "true" : "false")
      << ",\"mean_code\":5,\"first\":" << TimeJson(first) << ",\"last\":" << TimeJson(last)
      << ",\"config_time\":\"last\"}\n";
  for (const SPChannel& channel : channels) {
    out << "{\"kind\":\"channel\",\"id\":" << channel.id << ",\"name\":" << JsonString(channel.name)
        << ",\"unit\":" << JsonString(channel.unit) << ",\"comment\":" << JsonString(channel.comment)
        << ",\"location\":\"\",\"value_type\":" << channel.type << ",\"range_min\":" << Number(channel.rangeMin)
        << ",\"range_max\":" << Number(channel.rangeMax) << ",\"display_format\":" << JsonString(channel.format)
        << "}\n";
  }
  // Each value is released right after its line is written, so the list holds dead pointers after
  // this loop.
  for (TPValue* value : stored) {
    out << ValueJson(*value) << "\n";
    TPValue::Release(value);
  }
  // False when the file could not be opened or a write up to here failed.
  return static_cast<bool>(out);
}

std::string ValueJson(const TPValue& value) {
  std::string out = "{\"kind\":\"value\",\"type\":" + std::to_string(static_cast<int>(value.type)) +
                    ",\"state\":" + std::to_string(value.state) + ",\"channel\":" + std::to_string(value.channelId) +
                    ",\"time\":" + TimeJson(value.GetStamp());
  std::string payload = Payload(value);
  // The payload is an open object, so its brace is cut off and the rest is appended: {"number":5
  // becomes ,"number":5. A lone brace means there is nothing to add and no comma either.
  if (payload.size() > 1) out += "," + payload.substr(1);
  if (value.type == TPValueType::BlockTime || value.type == TPValueType::BlockBool) {
    const bool timed = value.type == TPValueType::BlockTime;
    const uint32_t count = timed ? value.GetBlockSampleCount() : value.GetBoolBlockSampleCount();
    out += ",\"block\":{\"count\":" + std::to_string(count) +
           ",\"duration_ns\":" + std::to_string(value.GetAnyBlockDuration()) + "},\"samples\":[";
    // The cursors live across the whole loop and are passed to each call, as the samples are read
    // in rising order. Only the one for the block's own kind is used.
    Client::SPBlockReadCursor cursor;
    Client::SPBoolBlockReadCursor boolCursor;
    for (uint32_t n = 0; n < count; ++n) {
      TPValue* sample = timed ? value.GetBlockSample(n, &cursor) : value.GetBoolBlockSample(n, &boolCursor);
      if (!sample) continue;
      // A sample is a value of its own, so it is written by this same function with its own time
      // and state. It is created for the call and released straight after.
      out += (n ? "," : "") + ValueJson(*sample).substr(0);
      TPValue::Release(sample);
    }
    out += "]";
  }
  if (value.type == TPValueType::Spectrum) {
    if (const Client::TPSpectrumValue* spectrum = value.GetSpectrum()) {
      out += ",\"spectrum\":{\"speed\":" + Number(spectrum->Speed) + ",\"coding\":\"" +
             (spectrum->HasPhaseOnly() ? "phase" : "mp") + "\",\"lines\":[";
      for (uint32_t n = 0; n < spectrum->LineCount; ++n) {
        float magnitude = 0;
        float phase = 0;
        // For a phase-only spectrum GetMagnitude returns the phase, so it goes into the third
        // place of the line and the magnitude stays 0. The three numbers are frequency, magnitude
        // and phase in both codings.
        if (spectrum->HasPhaseOnly())
          phase = spectrum->GetMagnitude(n);
        else
          spectrum->GetMagnitudeAndPhase(n, magnitude, phase);
        out += std::string(n ? "," : "") + "[" + Number(spectrum->GetFrequency(n)) + "," + Number(magnitude) + "," +
               Number(phase) + "]";
      }
      out += "]}";
    } else {
      // A spectrum value without content still gets the member, so a reader can tell it from a
      // value of another type.
      out += ",\"spectrum\":null";
    }
  }
  return out + "}";
}

}  // namespace ExportFixture
