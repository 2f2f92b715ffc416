// Sample collection and batched writing of the TDM export against a recording library.
#include <gtest/gtest.h>

#include <cmath>

#include "Common/Values/TPValue.h"
#include "Common/ValueStreams/TPValueBuffer.h"
#include "Morvane/Export/DIAdemSamples.h"
#include "RecordingTdmLibrary.h"
#include "support/ValueListSupport.h"

namespace Morvane {
namespace {

using Client::TPValue;
using Client::TPValueKind;
using RecordingTdm::Recorded;

// Indexing the map adds a default entry when the channel has no such property, so a missing start
// time gives default components and no failure here. Tests that must know whether it was written
// count the CreateTime calls too.
SPTimeComponents StartTime(uintptr_t channel) {
  return Recorded().timeProperties[std::make_pair(channel, std::string("wf_start_time"))];
}

// The date is fixed to a leap day, so a test names just the time of day. The fraction is split
// over three arguments: At(13, 5, 7, 123, 456, 789) lies 123.456789 ms after 13:05:07.
TPUTCTime At(int hour, int minute, int second, int ms = 0, int us = 0, int ns = 0) {
  return TPUTCTime::FromParts(2024, 2, 29, hour, minute, second, ms, us, ns, true);
}

// A context over the recording library with one row per sample type; row i's value channel
// is handle 100 + i, its time-stamp channel 200 + i.
struct Export {
  // Declared ahead of the context, because members are built in this order and the context's
  // constructor takes the library.
  TTdmLibrary library{RecordingTdm::Functions()};
  TPDIAdemContext context;

  Export(bool blockMode, std::vector<uint8_t> sampleTypes) : context(library, Config(blockMode)) {
    // The recording is shared by the whole program, so a new Export clears what the last one left.
    // Whatever a test plants in it, such as a failing append or an existing property, must
    // therefore be set after the Export is built.
    Recorded() = {};
    for (size_t i = 0; i < sampleTypes.size(); ++i) {
      SPDIAdemChannelInfo row;
      // Channel IDs count from 1 while rows and handles count from 0: row 0 holds channel 1 with
      // the handles 100 and 200.
      row.ChannelId = static_cast<int64_t>(i + 1);
      row.SampleType = sampleTypes[i];
      row.Handles[0] = RecordingTdm::Channel(100 + i);
      row.Handles[1] = RecordingTdm::Channel(200 + i);
      Recorded().types[100 + i] = TdmDataType(sampleTypes[i]);
      Recorded().types[200 + i] = DDC_Timestamp;
      context.Rows.push_back(std::move(row));
    }
    // Built once the rows are complete, since they are added directly to the vector and not
    // through the context.
    context.BuildIndex();
  }
  // Gives back held values even when a test leaves early through an ASSERT. A test may already
  // have released them itself, so a second release has to do no harm.
  ~Export() { context.ReleaseSamples(); }

  static SPDIAdemConfig Config(bool blockMode) {
    SPDIAdemConfig config;
    config.BlockMode = blockMode;
    // Equidistant is the opposite of block mode, the same pairing that the settings reader
    // produces. The interval is one second in nanoseconds, and a test that needs a start time sets
    // it later through the context's own configuration.
    config.Equidistant = !blockMode;
    config.Interval = 1'000'000'000;
    config.StartTime = TPUTCTime::MinTime();
    return config;
  }
};

TEST(DIAdemSamples, OneValueGivesOneSampleOfTheRowsKind) {
  // The rows 0 to 4 collect int32, boolean as int32, float, double and text samples in this order;
  // the expectations below read the vector belonging to each kind.
  Export out(false, {2, 1, 3, 4, 7});
  const TPUTCTime t = At(12, 0, 0);
  struct Case {
    const char* why;
    size_t row;
    TPValue* value;
    double sample;
  };
  // The order of the cases matters, as the vectors checked below list the samples in the order of
  // appending. The first value is 2^32 + 1, which would turn into 1 if it were cut to 32 bits
  // instead of held at the limit. The negative limit is -2'147'483'647, one above the smallest
  // int32.
  const Case cases[] = {
      {"int64 beyond 32 bits saturates", 0, TPValue::NewInt64(1, t, 0, TPValueKind::Sample, 4'294'967'297LL), 2'147'483'647.0},
      {"negative int64 saturates", 0, TPValue::NewInt64(1, t, 0, TPValueKind::Sample, -(1LL << 40)), -2'147'483'647.0},
      {"int64 in range", 0, TPValue::NewInt64(1, t, 0, TPValueKind::Sample, -5), -5.0},
      {"a boolean", 1, TPValue::NewBool(2, t, 0, TPValueKind::Sample, true), 1.0},
      {"a double into a float row", 2, TPValue::NewDouble(3, t, 0, TPValueKind::Sample, 0.25), 0.25},
      {"a float into a double row", 3, TPValue::NewFloat(4, t, 0, TPValueKind::Sample, 1.5f), 1.5},
      {"infinity kept", 3, TPValue::NewDouble(4, t, 0, TPValueKind::Sample, INFINITY), INFINITY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    out.context.AppendSampleValue(c.row, *c.value);
    TPValue::Release(c.value);
  }
  EXPECT_EQ(out.context.Rows[0].IntSamples, (std::vector<int32_t>{2'147'483'647, -2'147'483'647, -5}));
  // Two of the three integers were out of range; -5 passes unchanged and does not count.
  EXPECT_EQ(out.context.Rows[0].ClampedSamples, 2);
  EXPECT_EQ(out.context.Rows[1].IntSamples, std::vector<int32_t>{1});
  EXPECT_EQ(out.context.Rows[2].FloatSamples, std::vector<float>{0.25f});
  EXPECT_EQ(out.context.Rows[3].DoubleSamples, (std::vector<double>{1.5, INFINITY}));
  // A number reaching a string row gives its text, a text reaching a double row its number:
  // one sample of the row's kind each, so the channel's samples stay in step with its rows.
  TPValue* number = TPValue::NewDouble(5, t, 0, TPValueKind::Sample, 2.5);
  TPValue* text = TPValue::NewText(4, t, 0, TPValueKind::Sample, "-0.75");
  out.context.AppendSampleValue(4, *number);
  out.context.AppendSampleValue(3, *text);
  // The values are released before the samples are read, so the rows must hold their own text and
  // number by now.
  TPValue::Release(number);
  TPValue::Release(text);
  EXPECT_EQ(out.context.Rows[4].TextSamples, std::vector<std::string>{"2.5"});
  EXPECT_EQ(out.context.Rows[3].DoubleSamples, (std::vector<double>{1.5, INFINITY, -0.75}));
  // Seven cases and the two conversions make nine calls, counted whatever the kind of the row.
  EXPECT_EQ(out.context.AppendCalls, std::size(cases) + 2);
}

TEST(DIAdemSamples, TimeComponentsInUtcWithTheFractionInMilliseconds) {
  const SPTimeComponents leap = TimeComponents(At(23, 59, 59, 500));
  EXPECT_EQ(leap.year, 2024u);
  EXPECT_EQ(leap.month, 2u);
  EXPECT_EQ(leap.day, 29u);
  EXPECT_EQ(leap.hour, 23u);
  EXPECT_EQ(leap.minute, 59u);
  EXPECT_EQ(leap.second, 59u);
  // Half a second is exact in binary and can be compared exactly. The two fractions below are not,
  // so they are compared with the small tolerance of EXPECT_DOUBLE_EQ.
  EXPECT_EQ(leap.milliseconds, 500.0);
  EXPECT_DOUBLE_EQ(TimeComponents(At(12, 0, 0, 0, 0, 1)).milliseconds, 0.000001);
  EXPECT_DOUBLE_EQ(TimeComponents(At(13, 5, 7, 123, 456, 789)).milliseconds, 123.456789);
  // A zone offset for display does not move the components.
  TPUTCTime zoned = At(23, 59, 59, 500);
  zoned.zone = 6;
  zoned.displayMode = TPUTCTime::DisplayStoredZone;
  EXPECT_EQ(TimeComponents(zoned).hour, 23u);
}

// The components match the time's own UTC decoding in any order of days: across midnight, the
// year's end, a leap day, back to an earlier day, and for durations.
TEST(DIAdemSamples, TimeComponentsMatchTheDecodedTimeAcrossDays) {
  const auto at = [](int year, int month, int day, int hour, int minute, int second, int ms, int us, int ns) {
    return TPUTCTime::FromParts(year, month, day, hour, minute, second, ms, us, ns, true);
  };
  TPUTCTime lastNs = at(2023, 12, 31, 23, 59, 59, 999, 999, 999);
  TPUTCTime nextNs = lastNs;
  // One nanosecond more carries through every field: 2023-12-31 23:59:59.999999999 becomes
  // 2024-01-01 00:00:00.
  nextNs.count += 1;
  const TPUTCTime duration = TPUTCTime::FromDuration(25, 1, 1, 0, 0, 5);
  // The sequence is part of the test. It steps forward over midnight, back to the day before, far
  // back to 1990 and then returns to 29 February, so a date carried over from the preceding call
  // would show up as a wrong day.
  const TPUTCTime times[] = {at(2024, 2, 29, 23, 59, 59, 500, 0, 0), lastNs, nextNs, lastNs,
                             at(2024, 3, 1, 0, 0, 0, 0, 0, 0),      at(1990, 7, 4, 12, 30, 45, 1, 2, 3),
                             duration,                              at(2024, 2, 29, 13, 5, 7, 123, 456, 789),
                             at(2024, 2, 29, 0, 0, 0, 0, 0, 1)};
  for (const TPUTCTime& time : times) {
    TPUTCTime utc = time;
    // The expected fields are decoded from a copy switched to UTC display, while TimeComponents
    // gets the time as it was.
    utc.displayMode = TPUTCTime::DisplayUTC;
    int year, month, day, hour, minute, second, ms, us, ns;
    utc.DecodeDate(year, month, day);
    utc.DecodeTime(hour, minute, second, ms, us, ns);
    const SPTimeComponents c = TimeComponents(time);
    const std::string shown = time.ToString(9, true);
    EXPECT_EQ(c.year, static_cast<uint32_t>(year)) << shown;
    EXPECT_EQ(c.month, static_cast<uint32_t>(month)) << shown;
    EXPECT_EQ(c.day, static_cast<uint32_t>(day)) << shown;
    EXPECT_EQ(c.hour, static_cast<uint32_t>(hour)) << shown;
    EXPECT_EQ(c.minute, static_cast<uint32_t>(minute)) << shown;
    EXPECT_EQ(c.second, static_cast<uint32_t>(second)) << shown;
    // This is an exact comparison of doubles, so the three parts have to be scaled and added just
    // as here. Another order of additions could differ in the last bit.
    EXPECT_EQ(c.milliseconds, ms + us * 0.001 + ns * 0.000001) << shown;
  }
  EXPECT_EQ(TimeComponents(nextNs).year, 2024u);
  EXPECT_EQ(TimeComponents(lastNs).day, 31u);
}

// 25,000 grid rows in one call: appends after rows 10,000 and 20,000 and at the end, each
// after wf_samples; the start time once, at the first row.
TEST(DIAdemSamples, GridRowsAreAppendedInBatchesOfTenThousand) {
  Export out(false, {4});
  Common::TPValueBuffer buffer;
  const TPUTCTime first = At(0, 0, 0);
  out.context.Config().StartTime = first;
  // A grid point exactly at the start time writes no row, so the start lies 1 ns before the first
  // value. Without that step there would be 24,999 rows and the last batch would be one short.
  out.context.Config().StartTime.count -= 1;
  for (int i = 0; i < 25'000; ++i) {
    TPUTCTime t = first;
    t.count += int64_t{i} * 1'000'000'000;
    ASSERT_TRUE(buffer.Add(TPValue::NewDouble(1, t, 0, TPValueKind::Sample, i), true));
  }
  TPUTCTime flush = first;
  // The flush time is that of the last value, 24,999 s after the first, so the last grid point is
  // due in this same call. The factor is 64 bits wide because the product is far beyond 32 bits.
  flush.count += int64_t{24'999} * 1'000'000'000;
  EXPECT_TRUE(out.context.WriteEquidistantValues(flush, buffer));
  const auto appends = Recorded().Named("Append");
  // An ASSERT, because the lines below index the three entries.
  ASSERT_EQ(appends.size(), 3u);
  EXPECT_EQ(appends[0].number, 10'000);
  EXPECT_EQ(appends[1].number, 10'000);
  EXPECT_EQ(appends[2].number, 5'000);
  const auto samples = Recorded().Named("Set");
  ASSERT_EQ(samples.size(), 3u);
  EXPECT_EQ(samples[0].property, "wf_samples");
  EXPECT_EQ(samples[0].number, 10'000);
  // The wf_samples property carries the running total and not the size of the batch: 10,000 after
  // the first append and 25,000 after the last one of 5,000.
  EXPECT_EQ(samples[2].number, 25'000);
  const std::vector<double>& values = Recorded().values[100];
  ASSERT_EQ(values.size(), 25'000u);
  // Steps of 4,999 read the samples 0, 4,999, 9,998, 14,997, 19,996 and 24,995, so all three
  // batches are touched. Each sample equals its own index.
  for (int i = 0; i < 25'000; i += 4'999) EXPECT_EQ(values[i], i);
  EXPECT_EQ(Recorded().Named("CreateTime").size(), 1u);
  EXPECT_EQ(StartTime(100).hour, 0u);
}

TEST(DIAdemSamples, AGridPointAtTheStartTimeWritesNoRowAndALateChannelStartsLate) {
  Export out(false, {4, 4});
  Common::TPValueBuffer buffer;
  // With a start of 10:00:00 and a grid of one second, the rows fall on 10:00:01 and 10:00:02.
  // Channel 1 has a value on both, channel 2 only on the second one, and the value at the start
  // itself is not written.
  const TPUTCTime start = At(10, 0, 0);
  out.context.Config().StartTime = start;
  TPUTCTime second = start, third = start;
  second.count += 1'000'000'000;
  third.count += 2'000'000'000;
  buffer.Add(TPValue::NewDouble(1, start, 0, TPValueKind::Sample, 1), true);
  buffer.Add(TPValue::NewDouble(1, second, 0, TPValueKind::Sample, 2), true);
  buffer.Add(TPValue::NewDouble(1, third, 0, TPValueKind::Sample, 3), true);
  buffer.Add(TPValue::NewDouble(2, third, 0, TPValueKind::Sample, 30), true);
  buffer.Add(TPValue::NewDouble(77, third, 0, TPValueKind::Sample, 7), true);  // no row
  EXPECT_TRUE(out.context.WriteEquidistantValues(third, buffer));
  EXPECT_EQ(Recorded().values[100], (std::vector<double>{2, 3}));
  EXPECT_EQ(Recorded().values[101], std::vector<double>{30});
  EXPECT_EQ(out.context.Rows[0].SampleCount, 2);
  EXPECT_EQ(out.context.Rows[1].SampleCount, 1);
  // The start time belongs to the channel and is the time of its own first sample. Channel 2 gets
  // 10:00:02, which keeps its single sample at the right place on the time axis though it has
  // fewer samples than channel 1.
  EXPECT_EQ(StartTime(100).second, 1u);
  EXPECT_EQ(StartTime(101).second, 2u);
}

TEST(DIAdemSamples, BlockModeStampsEverySampleAndKeepsThePreStartValue) {
  struct Case {
    const char* why;
    int firstSecond;  // of the value after the one at second 5; the start is at second 10
    std::vector<double> values;
  };
  const Case cases[] = {
      {"a first value after the start brings the held one", 12, {5, 6}},
      {"a first value on the start does not", 10, {6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // A new Export for each case also empties the recording, so the samples of the first case do
    // not count in the second.
    Export out(true, {4});
    Common::TPValueBuffer buffer;
    buffer.Add(TPValue::NewDouble(1, At(12, 0, 5), 0, TPValueKind::Sample, 5), true);
    buffer.Add(TPValue::NewDouble(1, At(12, 0, c.firstSecond), 0, TPValueKind::Sample, 6), true);
    // The value of second 5 lies before the start at second 10 and is only held. A following value
    // at second 12 leaves the time from 10 to 12 to the held one, so both are written; a value at
    // second 10 covers the start by itself.
    EXPECT_TRUE(out.context.WriteBlockChannelValues(0, At(12, 0, 10), At(13, 0, 0), buffer));
    EXPECT_EQ(Recorded().values[100], c.values);
    const auto& times = Recorded().times[200];
    ASSERT_EQ(times.size(), c.values.size());
    EXPECT_EQ(times.front().second, c.values.size() == 2 ? 5u : 10u);  // the held value keeps its own time
    EXPECT_TRUE(Recorded().Named("Set").empty());  // no wf_samples in block mode
  }
  Export none(true, {4});
  Common::TPValueBuffer before;
  before.Add(TPValue::NewDouble(1, At(12, 0, 5), 0, TPValueKind::Sample, 5), true);
  EXPECT_TRUE(none.context.WriteBlockChannelValues(0, At(12, 0, 10), At(13, 0, 0), before));
  EXPECT_TRUE(Recorded().values[100].empty());  // nothing at or after the start: no sample at all
  // The context has only row 0, so writing row 1 has to be refused.
  EXPECT_FALSE(none.context.WriteBlockChannelValues(1, At(12, 0, 10), At(13, 0, 0), before));
}

// Blocks reaching into the export give every sample up to the end, also those before the
// start; a block wholly before the start leaves its last sample as the held value.
TEST(DIAdemSamples, BlockSamplesUpToTheEndAndTheLastOneBeforeTheStart) {
  const int64_t second = 1'000'000'000;
  Export out(true, {3, 1, 3});
  Common::TPValueBuffer straddling;
  // Sample k lies at 7 + k seconds. The end at second 11 cuts off the sixth sample, at second 12,
  // while the start at second 10 does not cut off those of seconds 7 to 9.
  straddling.Add(ValueList::BlockTimeValue(1, At(12, 0, 7), second, {1, 2, 3, 4, 5, 6}), true);  // 7..12 s
  EXPECT_TRUE(out.context.WriteBlockChannelValues(0, At(12, 0, 10), At(12, 0, 11), straddling));
  EXPECT_EQ(Recorded().values[100], (std::vector<double>{1, 2, 3, 4, 5}));
  ASSERT_EQ(Recorded().times[200].size(), 5u);
  EXPECT_EQ(Recorded().times[200].front().second, 7u);
  EXPECT_EQ(Recorded().times[200].back().second, 11u);

  // Each part uses a row and a buffer of its own, so the recorded values of one handle never mix
  // with those of another part.
  Common::TPValueBuffer states;
  // The pairs give the offset in seconds and the state. The state at second 13 lies behind the end
  // at second 12, which leaves 1 and 0.
  states.Add(ValueList::BlockBoolValue(2, At(12, 0, 9), second, {{0, 1}, {2, 0}, {4, 1}}), true);  // 9, 11, 13 s
  EXPECT_TRUE(out.context.WriteBlockChannelValues(1, At(12, 0, 10), At(12, 0, 12), states));
  EXPECT_EQ(Recorded().values[101], (std::vector<double>{1, 0}));

  Common::TPValueBuffer early;
  early.Add(ValueList::BlockTimeValue(3, At(12, 0, 1), second, {7, 8}), true);  // 1..2 s, before the start
  // The value at second 20 is the first one after the start and brings the held sample with it: 8
  // from second 2, but not 7 from second 1.
  early.Add(TPValue::NewFloat(3, At(12, 0, 20), 0, TPValueKind::Sample, 9.0f), true);
  EXPECT_TRUE(out.context.WriteBlockChannelValues(2, At(12, 0, 10), At(12, 1, 0), early));
  EXPECT_EQ(Recorded().values[102], (std::vector<double>{8, 9}));
  ASSERT_EQ(Recorded().times[202].size(), 2u);
  EXPECT_EQ(Recorded().times[202][0].second, 2u);  // the last sample's own time
  EXPECT_EQ(Recorded().times[202][1].second, 20u);
}

TEST(DIAdemSamples, AnExistingStartTimePropertyIsKept) {
  Export out(false, {4});
  // Planted after the Export is built, which would otherwise clear it. The year differs from that
  // of the offered time, so an overwrite would be visible.
  Recorded().timeProperties[std::make_pair(uintptr_t{100}, std::string("wf_start_time"))] = {1999, 1, 1, 0, 0, 0, 0};
  EXPECT_TRUE(out.context.WriteStartTimeProperty(out.context.Rows[0].Handles[0], At(1, 0, 0)));
  EXPECT_TRUE(Recorded().Named("CreateTime").empty());
  EXPECT_EQ(StartTime(100).year, 1999u);
}

TEST(DIAdemSamples, EveryFailingCallFailsTheWriteAndIsKept) {
  for (const int failAt : {1, 2}) {
    SCOPED_TRACE(failAt);
    Export out(false, {4, 4});
    Recorded().failAppendAt = failAt;  // the first row's append, or the last row's
    TPValue* value = TPValue::NewDouble(1, At(1, 0, 0), 0, TPValueKind::Sample, 1);
    // One value is shared by both rows; each Hold gets its own reference, and the test gives back
    // its own at the end.
    out.context.Rows[0].Hold(TPValue::Share(value));
    out.context.Rows[1].Hold(TPValue::Share(value));
    // Either call may be the one that reports the failure. When WriteGridRow already returns
    // false, the final write is not tried at all, and the status must still be readable
    // afterwards.
    EXPECT_FALSE(out.context.WriteGridRow(At(1, 0, 0)) && out.context.WriteDataToFile(true, -1));
    EXPECT_EQ(out.context.FailedStatus(), DDC_IOError);
    TPValue::Release(value);
  }
}

TEST(DIAdemSamples, ReleasingTheSamplesGivesBackEveryHeldValue) {
  Export out(false, {4, 7});
  // A text lives on the heap and is shared by its count.
  TPValue* value = TPValue::NewText(1, At(1, 0, 0), 0, TPValueKind::Sample, "held");
  out.context.Rows[0].Hold(TPValue::Share(value));
  out.context.Rows[1].Hold(TPValue::Share(value));
  out.context.AppendSampleValue(1, *value);
  // The test's own reference and the two held ones make three. Appending to the text row copies
  // the text into a string and takes no reference.
  EXPECT_EQ(value->RefCount(), 3u);
  out.context.ReleaseSamples();
  EXPECT_EQ(value->RefCount(), 1u);
  EXPECT_TRUE(out.context.Rows[1].TextSamples.empty());
  TPValue::Release(value);
}

}  // namespace
}  // namespace Morvane
