// The WAVE export's samples (normalisation, rounding, saturation) and frames (slots, hold,
// default value), written into memory.
#include "Morvane/Export/WaveSamples.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "Common/ValueStreams/TPValueBuffer.h"
#include "Common/Values/TPValue.h"
#include "Morvane/Export/WaveChannelList.h"
#include "Morvane/Export/WaveExportSettings.h"
#include "Morvane/Export/WaveExportTexts.h"
#include "support/Oracle.h"
#include "support/RecordingLog.h"

using namespace Morvane;
using Client::TPValue;
using Client::TPValueKind;
using Client::TPValueState;

namespace {

// Checks how single values become WAVE samples and how a time-sorted value buffer becomes
// interleaved frames. The sample tests put one value on a one-row context, prepare the row's
// scale, then append its bytes and read them back; the last test compares such bytes with a Python
// reference. The frame tests fill a buffer and let a writer send frames to a sink in memory. Row
// values and leftover buffer entries outlive a single writer, so a later call continues from them.
// Scales have to be prepared after the rows are added and before samples are written.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Normalisation 0 scales by the channel's scope, 1 by the channel's minimum and maximum, 2 by
// those over all channels, and 3 not at all. The interval is in nanoseconds and has to match the
// rate: 1e9 / 50000 = 20000.
SPWaveConfig Config(int type, int normalization) {
  SPWaveConfig config;
  config.TypeFloat = type == 0;
  config.TypeInt16 = type == 1;
  config.TypeInt32 = type == 2;
  config.NormScope = normalization == 0;
  config.NormMinMaxChannel = normalization == 1;
  config.NormMinMaxAll = normalization == 2;
  config.NormNone = normalization == 3;
  config.SampleRate = 50000;
  config.SampleInterval = 20000;
  return config;
}

// A value of one of the number types; `flags` are state bits.
TPValue* Number(char type, double number, uint64_t flags = 0, int64_t channel = 1, int64_t timeNs = 0) {
  const TPUTCTime time = TPUTCTime::MinTime().PlusNs(timeNs);
  switch (type) {
    // The number is narrowed to float here, so a double beyond float precision or range is stored
    // as something else than was passed in.
    case 'f': return TPValue::NewFloat(channel, time, flags, TPValueKind::Sample, static_cast<float>(number));
    case 'i': return TPValue::NewInt64(channel, time, flags, TPValueKind::Sample, static_cast<int64_t>(number));
    default: return TPValue::NewDouble(channel, time, flags, TPValueKind::Sample, number);
  }
}

// The sample bytes of one value (released) on a row of range `minimum` .. `maximum`.
std::string SampleBytes(const SPWaveConfig& config, TPValue* value, double minimum, double maximum) {
  TPWaveExportContext context;
  SPWaveChannelInfo row;
  row.Minimum = minimum;
  row.Maximum = maximum;
  context.Rows.push_back(row);
  // The scale is worked out in the context's copy of the row, so this runs after the push, and the
  // sample below is made with context.Rows[0] instead of the local row.
  PrepareWaveScales(config, context);
  std::string out;
  AppendWaveSample(out, *value, config, context.Rows[0]);
  TPValue::Release(value);
  return out;
}

// The sample bytes of one value on a row of range `minimum` .. `maximum`, read back as a number.
double Sample(const SPWaveConfig& config, TPValue* value, double minimum, double maximum) {
  const std::string out = SampleBytes(config, value, minimum, maximum);
  // The byte count is checked before the copy. Both integer types and float convert to double
  // exactly, so callers can compare the result bit for bit.
  if (config.TypeInt16) {
    EXPECT_EQ(out.size(), 2u);
    int16_t sample;
    std::memcpy(&sample, out.data(), 2);
    return sample;
  }
  EXPECT_EQ(out.size(), 4u);
  if (config.TypeInt32) {
    int32_t sample;
    std::memcpy(&sample, out.data(), 4);
    return sample;
  }
  float sample;
  std::memcpy(&sample, out.data(), 4);
  return sample;
}

// Type and Normalization use the numbers of Config, ValueType the letters of Number. Expected is
// in sample units: up to 32767 for int16, up to 1 for scaled float.
struct SPSampleCase {
  const char* Why;
  int Type;
  int Normalization;
  char ValueType;
  double Value;
  uint64_t Flags;
  double Minimum, Maximum;
  double Expected;
};

class WaveSampleTable : public ::testing::TestWithParam<SPSampleCase> {
 protected:
  void SetUp() override { RegisterWaveExportMessages(); }
  TestSupport::ScopedRecordingLog log_;
};

TEST_P(WaveSampleTable, ConvertsOneValue) {
  const SPSampleCase& c = GetParam();
  const double sample = Sample(Config(c.Type, c.Normalization), Number(c.ValueType, c.Value, c.Flags), c.Minimum, c.Maximum);
  // Comparing bits tells 0 from -0, which an ordinary comparison would treat as equal.
  EXPECT_EQ(std::bit_cast<uint64_t>(sample), std::bit_cast<uint64_t>(c.Expected)) << c.Why << ": " << sample;
}

// The state bits are given apart from the number, so the table can pair a NaN or infinite number
// with and without its flag.
constexpr uint64_t kNaNState = TPValueState::NaN;
constexpr uint64_t kInfState = TPValueState::Infinite;

// Scaling maps the range onto -1 to 1 and then onto the sample range. For 2.5 over 0 to 10 that is
// -0.5, times 32767 is -16383.5, and the half goes to the even -16384. For 7.3 it is 0.46, giving
// 15072.82 and so 15073. A NaN or infinity counts as the value 0 and is scaled like it, so over 0
// to 10 it lands on the minimum, -32767, not on the midpoint.
INSTANTIATE_TEST_SUITE_P(
    Cases, WaveSampleTable,
    ::testing::Values(
        SPSampleCase{"int16 midpoint", 1, 0, 'd', 5, 0, 0, 10, 0},
        SPSampleCase{"int16 minimum", 1, 0, 'd', 0, 0, 0, 10, -32767},
        SPSampleCase{"int16 maximum", 1, 0, 'd', 10, 0, 0, 10, 32767},
        SPSampleCase{"int16 above the range saturates", 1, 1, 'd', 20, 0, 0, 10, 32767},
        SPSampleCase{"int16 below never gives -32768", 1, 2, 'd', -20, 0, 0, 10, -32767},
        SPSampleCase{"int16 half goes to even", 1, 0, 'd', 2.5, 0, 0, 10, -16384},
        SPSampleCase{"int16 7.3 in two roundings", 1, 0, 'd', 7.3, 0, 0, 10, 15073},
        SPSampleCase{"int16 of a float payload", 1, 0, 'f', 2.5, 0, 0, 10, -16384},
        SPSampleCase{"int16 of an integer payload", 1, 0, 'i', 10, 0, 0, 10, 32767},
        SPSampleCase{"float 2.5 over 0..10", 0, 0, 'd', 2.5, 0, 0, 10, -0.5},
        SPSampleCase{"float maximum", 0, 1, 'd', 10, 0, 0, 10, 1},
        SPSampleCase{"int32 2.5 over 0..10", 2, 0, 'd', 2.5, 0, 0, 10, -1073741824},
        SPSampleCase{"int32 saturates symmetric", 2, 0, 'd', -1e300, 0, 0, 10, -2147483647},
        SPSampleCase{"flagged NaN counts 0", 1, 0, 'd', kNaN, kNaNState, 0, 10, -32767},
        SPSampleCase{"unflagged NaN counts 0", 1, 0, 'd', kNaN, 0, 0, 10, -32767},
        SPSampleCase{"unflagged +INF counts 0", 1, 0, 'd', kInf, 0, 0, 10, -32767},
        SPSampleCase{"flagged -INF counts 0", 0, 0, 'd', -kInf, kInfState, 0, 10, -1},
        SPSampleCase{"unflagged float NaN counts 0", 2, 0, 'f', kNaN, 0, 0, 10, -2147483647},
        SPSampleCase{"min = max writes the midpoint", 1, 1, 'd', 7, 0, 3, 3, 0},
        SPSampleCase{"a range that is not finite writes the midpoint", 0, 2, 'd', 7,
                     0, -1.7976931348623157e308, 1.7976931348623157e308, 0},
        SPSampleCase{"none: float value itself", 0, 3, 'd', 2.5, 0, 0, 1, 2.5},
        SPSampleCase{"none: float limited to its range", 0, 3, 'd', 1e300, 0, 0, 1, 3.4028234663852886e38},
        SPSampleCase{"none: float NaN counts 0", 0, 3, 'f', kNaN, 0, 0, 1, 0},
        SPSampleCase{"none: int16 of an integer, limited", 1, 3, 'i', 40000, 0, 0, 1, 32767},
        SPSampleCase{"none: int16 of a double", 1, 3, 'd', -123, 0, 0, 1, -123},
        SPSampleCase{"none: int16 of a NaN counts 0", 1, 3, 'd', kNaN, 0, 0, 1, 0},
        SPSampleCase{"none: int32 limited", 2, 3, 'i', -5e9, 0, 0, 1, -2147483647}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST_F(WaveSampleTable, FlatRangeWarnsOncePerRowNotPerSample) {
  TPWaveExportContext context;
  // The first and third rows run from 5 to 5 and have no width; the second runs from 5 to 10. Two
  // warnings are therefore expected.
  for (double maximum : {5.0, 10.0, 5.0}) {
    SPWaveChannelInfo row;
    row.Minimum = 5;
    row.Maximum = maximum;
    context.Rows.push_back(row);
  }
  PrepareWaveScales(Config(1, 1), context);
  EXPECT_EQ(log_.Take().size(), 2u);
  EXPECT_TRUE(context.Rows[0].FlatRange && !context.Rows[1].FlatRange && context.Rows[2].FlatRange);
  // The same flat rows give no warning now, because without normalisation their range is not used.
  PrepareWaveScales(Config(1, 3), context);
  EXPECT_TRUE(log_.Take().empty()) << "normalisation 3 scales nothing";
}

// Frames from a collecting buffer into memory, with rows of range 0..10 and int16 samples.
class WaveFrames : public ::testing::Test {
 protected:
  void SetUp() override { RegisterWaveExportMessages(); }

  // The order of the list is the order of samples within a frame. CurrentValue starts as the
  // default and stands in until the channel's first value arrives.
  void AddRows(std::initializer_list<std::pair<int64_t, double>> rows) {
    for (const auto& [id, defaultValue] : rows) {
      SPWaveChannelInfo row;
      row.ChannelId = id;
      row.Minimum = 0;
      row.Maximum = 10;
      row.CurrentValue = TPValue::NewDouble(id, TPUTCTime::MinTime(), 0x100, TPValueKind::Sample, defaultValue);
      context_.Rows.push_back(row);
    }
    // The index and the scales are made once all rows are in the context, because both are built
    // from the rows present at the time.
    context_.BuildIndex();
    PrepareWaveScales(config_, context_);
  }
  // A value of `channel` at `slot` sample intervals (plus `extraNs`) after MinTime.
  void Put(int64_t channel, int64_t slot, double value, int64_t extraNs = 0) {
    buffer_.Add(Number('d', value, 0, channel, slot * config_.SampleInterval + extraNs));
  }
  // Makes a new writer for each call, while context_ and buffer_ stay. Held values and values
  // after the hand-over therefore carry over from one Write to the next.
  std::vector<int16_t> Write(int64_t handOverSlot) {
    std::string file;
    TPWaveFrameWriter writer(config_, context_, [&file](const char* bytes, size_t count) {
      file.append(bytes, count);
      return true;
    }, UINT64_MAX);
    buffer_.SortByTime();
    // The hand-over time is inclusive: a value exactly at that instant is still written. The
    // writer is still alive when the size is compared, so the frames must have reached the sink by
    // the time the call returns.
    EXPECT_TRUE(writer.WriteValues(buffer_, TPUTCTime::MinTime().count + handOverSlot * config_.SampleInterval));
    EXPECT_EQ(writer.Samples() * 2, file.size());
    std::vector<int16_t> samples(file.size() / 2);
    std::memcpy(samples.data(), file.data(), file.size());
    return samples;
  }

  SPWaveConfig config_ = Config(1, 0);
  TPWaveExportContext context_;
  Common::TPValueBuffer buffer_;
  TestSupport::ScopedRecordingLog log_;
};

using Samples = std::vector<int16_t>;

TEST_F(WaveFrames, EqualTimesGiveOneFrameInRowOrder) {
  AddRows({{2, 0}, {1, 0}});
  for (int64_t slot = 0; slot < 3; ++slot) {
    Put(1, slot, 10);
    Put(2, slot, 5);
  }
  // Row order decides, not channel number or arrival: channel 2 comes first with 5, the midpoint
  // 0, then channel 1 with 10, the maximum 32767.
  EXPECT_EQ(Write(10), (Samples{0, 32767, 0, 32767, 0, 32767}));
}

TEST_F(WaveFrames, ValueEverySecondSlotIsHeldBetween) {
  AddRows({{1, 0}, {2, 0}});
  for (int64_t slot = 0; slot < 4; ++slot) Put(1, slot, static_cast<double>(slot) + 1);
  // Channel 2 has values at slots 0 and 2 only. Slots 1 and 3 are opened by channel 1, and channel
  // 2 repeats its last value there.
  for (int64_t slot = 0; slot < 4; slot += 2) Put(2, slot, 10);
  const Samples samples = Write(10);
  ASSERT_EQ(samples.size(), 8u);
  for (size_t frame = 0; frame < 4; ++frame) EXPECT_EQ(samples[frame * 2 + 1], 32767) << frame;
}

TEST_F(WaveFrames, DefaultValueBeforeTheFirstValueIsScaled) {
  AddRows({{1, 2.5}, {2, 0}});
  Put(2, 0, 10);
  // Channel 1 has no value at all, so its default 2.5 is written, scaled like a measured one to
  // -16384.
  EXPECT_EQ(Write(10), (Samples{-16384, 32767}));
}

TEST_F(WaveFrames, ValuesWithoutRowAreDropped) {
  AddRows({{1, 0}});
  Put(9, 0, 10);
  Put(1, 1, 10);
  EXPECT_EQ(Write(10), (Samples{-32767, 32767})) << "the foreign value still opens a slot, held at the default";
}

TEST_F(WaveFrames, LaterOfTwoValuesInOneSlotIsWritten) {
  AddRows({{1, 0}});
  Put(1, 0, 0);
  Put(1, 0, 10, 20000 - 1000);  // the slot's last instant
  Put(1, 0, 5, 20000);          // the next slot
  // Slot 0 holds 0 and then 10 but gives one sample, that of the 10. The value at exactly 20000 ns
  // opens the second frame, where 5 gives 0.
  EXPECT_EQ(Write(10), (Samples{32767, 0}));
}

TEST_F(WaveFrames, ValuesAfterTheHandOverStayForTheNextCall) {
  AddRows({{1, 0}});
  Put(1, 0, 10);
  Put(1, 5, 5);
  EXPECT_EQ(Write(1), (Samples{32767}));
  EXPECT_EQ(buffer_.Count(), 1);
  // Slots 1 to 4 hold no value and produce no frames: the second call writes one frame for slot 5,
  // not five.
  EXPECT_EQ(Write(5), (Samples{0}));
  EXPECT_EQ(buffer_.Count(), 0);
}

TEST_F(WaveFrames, SlotEndingPastTheHandOverIsSplit) {
  AddRows({{1, 0}, {2, 0}});
  Put(1, 0, 10);
  Put(2, 0, 10, 500);  // same slot, but after the hand-over
  // The hand-over is at 0 ns, so the value at 500 ns stays in the buffer and row 2 still shows its
  // default 0, scaled to -32767.
  const Samples first = Write(0);
  EXPECT_EQ(first, (Samples{32767, -32767}));
  // Row 1 has no new value in this call. Its 32767 is the 10 kept in the context since the first
  // call.
  EXPECT_EQ(Write(1), (Samples{32767, 32767})) << "the rest of the slot makes a second frame";
}

TEST_F(WaveFrames, WritesAboveTheFlushSizeAndStopsAtTheDataLimit) {
  AddRows({{1, 0}});
  constexpr int64_t kFrames = 300000;
  // The remainder of 11 gives values from 0 to 10, which stay inside the rows' range.
  for (int64_t slot = 0; slot < kFrames; ++slot) Put(1, slot, static_cast<double>(slot % 11));
  buffer_.SortByTime();
  std::vector<size_t> writes;
  int pumps = 0;
  {
    // The sink notes only the size of each write. The last argument is a callback that the test
    // counts, and it runs as often as the sink does here.
    TPWaveFrameWriter writer(config_, context_, [&writes](const char*, size_t count) {
      writes.push_back(count);
      return true;
    }, UINT64_MAX, [&pumps] { ++pumps; });
    ASSERT_TRUE(writer.WriteValues(buffer_, INT64_MAX));
    EXPECT_EQ(writer.Samples(), static_cast<uint64_t>(kFrames));
  }
  // The 300000 int16 samples make 600000 bytes. The first write happens once the collected bytes
  // pass the flush size, the second brings the rest at the end of the call.
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_GT(writes[0], kWaveFlushBytes);
  EXPECT_EQ(writes[0] + writes[1], static_cast<size_t>(kFrames) * 2);
  EXPECT_EQ(pumps, 2);

  for (int64_t slot = 0; slot < 10; ++slot) Put(1, kFrames + slot, 1);
  buffer_.SortByTime();
  size_t written = 0;
  // The limit of 14 bytes holds seven int16 frames. Ten are waiting, so the eighth would pass it;
  // the call then fails with seven frames counted.
  TPWaveFrameWriter limited(config_, context_, [&written](const char*, size_t count) {
    written += count;
    return true;
  }, 7 * 2);
  EXPECT_FALSE(limited.WriteValues(buffer_, INT64_MAX));
  EXPECT_TRUE(limited.LimitPassed());
  EXPECT_EQ(limited.Samples(), 7u) << "no frame past the limit";
}

TEST_F(WaveFrames, FailedWriteFailsTheCall) {
  AddRows({{1, 0}});
  Put(1, 0, 1);
  buffer_.SortByTime();
  TPWaveFrameWriter writer(config_, context_, [](const char*, size_t) { return false; }, UINT64_MAX);
  // A sink that refuses the bytes also makes the call fail, but LimitPassed stays false, which
  // lets a caller tell a failed write from a full file.
  EXPECT_FALSE(writer.WriteValues(buffer_, INT64_MAX));
  EXPECT_FALSE(writer.LimitPassed());
}

// Every type and normalisation over edge numbers and ranges, double and float payloads with and
// without state bits: the bytes equal the frames reference's (rounding, halves, saturation, NaN
// and infinities as 0, the midpoint rule).
TEST(WaveSampleReference, EdgeNumbersEqualTheReferenceBytes) {
  TestSupport::ScopedRecordingLog log;
  RegisterWaveExportMessages();
  // The numbers include exact halves around the integer limits and 3.5e38, which is above the
  // largest float and becomes infinity as a float payload. 1e-310 becomes 0 there.
  const double numbers[] = {0.0, -0.0, 0.5, 2.5, -2.5, 7.3, 10.0, 20.0, 1.5, 32767.5, -32767.5, 2147483647.5,
                            4e9, -4e9, 1e-310, 3.5e38, -3.5e38, 1e300, -1e300, kNaN, -kNaN, kInf, -kInf};
  // Besides ordinary ranges there is a reversed one, a flat one and a tiny one. From -1e308 to
  // 1e308 both ends are finite but the width overflows to infinity, and the last two have an end
  // that is not finite.
  const std::pair<double, double> ranges[] = {{0, 10}, {-1, 1}, {10, 0}, {3, 3}, {0, 1e-300},
                                              {-1e308, 1e308}, {-kInf, 1}, {kNaN, 1}};
  const char* kinds[] = {"float", "int16", "int32"};
  // Doubles and floats, without and with the NaN state bit (the number counts alike).
  const std::pair<char, uint64_t> kPayloads[] = {{'d', 0}, {'f', 0}, {'d', 0x4000000}, {'f', 0x4000000}};
  // Numbers travel to the script as their 64 bits in hex, so no decimal conversion can round them
  // and -0 and NaN arrive unchanged.
  auto bits = [](double x) {
    char text[24];
    std::snprintf(text, sizeof text, "bits:%016llx", static_cast<unsigned long long>(std::bit_cast<uint64_t>(x)));
    return std::string(text);
  };
  std::string input;
  std::vector<std::string> ours, what;
  for (int type = 0; type < 3; ++type) {
    for (int normalization = 0; normalization < 4; ++normalization) {
      for (const auto& [minimum, maximum] : ranges) {
        for (const double number : numbers) {
          for (const auto& [payload, flags] : kPayloads) {
            // A float payload is narrowed and widened again so that the reference is given the
            // number the value really holds, not the double it came from.
            const double x = payload == 'f' ? static_cast<double>(static_cast<float>(number)) : number;
            // One input line per case. The state bits are left out, so the reference gives the
            // same answer with and without them and ours has to match both times.
            input += std::string(kinds[type]) + " " + std::to_string(normalization) + " " + bits(x) + " " +
                     bits(minimum) + " " + bits(maximum) + " " + (payload == 'f' ? "1" : "0") + "\n";
            const std::string bytes =
                SampleBytes(Config(type, normalization), Number(payload, number, flags), minimum, maximum);
            std::string hex;
            for (const unsigned char c : bytes) {
              char pair[3];
              std::snprintf(pair, sizeof pair, "%02x", c);
              hex += pair;
            }
            ours.push_back(hex);
            // Picks the line just added as the failure text. The search starts before the final
            // newline; for the first line it finds none, and npos + 1 wraps to 0, the start of the
            // input.
            what.push_back(input.substr(input.rfind('\n', input.size() - 2) + 1));
          }
        }
      }
    }
  }
  // The script prints one hex line for each input line in the same order, so the answers can be
  // matched by position.
  const std::string script =
      "import sys\nsys.path.insert(0, '" MORVANE_ORACLE_DIR "')\nimport wave_frames as w\n"
      "for line in sys.stdin:\n"
      "    k, n, x, lo, hi, f = line.split()\n"
      "    print(w.sample_bytes(k, int(n), w.number(x), w.number(lo), w.number(hi), f == '1').hex())\n";
  // All 3 x 4 x 8 x 23 x 4 = 8832 cases go through one run of the interpreter instead of one
  // process each.
  const TestSupport::OracleResult answer = TestSupport::RunProgram({MORVANE_PYTHON, "-c", script}, input);
  ASSERT_EQ(answer.exitCode, 0) << answer.output;
  std::vector<std::string> reference;
  for (size_t at = 0, end; (end = answer.output.find('\n', at)) != std::string::npos; at = end + 1)
    reference.push_back(answer.output.substr(at, end - at));
  // The counts must agree before the loop, which indexes both lists with the same number.
  ASSERT_EQ(reference.size(), ours.size());
  for (size_t n = 0; n < ours.size(); ++n) EXPECT_EQ(ours[n], reference[n]) << what[n];
}

}  // namespace
