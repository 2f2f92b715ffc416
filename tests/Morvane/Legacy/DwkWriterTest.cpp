// Database into legacy files over a fake read source, with the built library and the scripted one.
#include "Morvane/Legacy/DwkWriter.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <filesystem>
#include <limits>
#include <map>

#include "Common/Runtime/TPStringTranslator.h"
#include "Common/ValueStreams/TPValueBuffer.h"
#include "Common/Values/TPValue.h"
#include "Config/TPChannel.h"
#include "Morvane/Export/AsciiExportTexts.h"
#include "Morvane/Import/ImporterMessages.h"
#include "Morvane/MorvaneMessages.h"
#include "support/RecordingLog.h"
#include "support/ScriptedMemFile.h"
#include "support/TempDir.h"
#include "support/TimeTestSupport.h"

namespace Morvane {
namespace {

using Client::TPValue;
using Client::TPValueState;

// Nanoseconds in a millisecond, the unit of TPUTCTime::count.
constexpr int64_t kMs = 1'000'000;

// An aggregate with defaults: {time, value} gives a good float sample, and only the cases that
// need another state or a text spell out the rest.
struct SourceValue {
  int64_t timeNs;
  float value;
  uint64_t state = TPValueState::ScalarPayload;
  bool text = false;  // a text value (its text is the number's)
};

// The type bits the engine answers with a text (its text family).
constexpr uint64_t kTextFamily = 0x8020;

// A database as the writer sees it: channels with float samples and texts, read back per channel,
// range and type mask.
class FakeSource : public TPLegacyExportSource {
public:
  // Gives back the reference each channel has held since AddChannel created it.
  ~FakeSource() override {
    for (auto& [id, channel] : configs) channel->ReleaseReference();
  }
  // The values are kept in the order given and are not sorted, so a caller that mixes kinds has to
  // sort them by time first. The default type 3 is a float channel; the text channel below passes
  // 7.
  void AddChannel(int64_t id, const std::string& name, std::vector<SourceValue> values, uint16_t valueType = 3) {
    auto* channel = new Client::TPChannel(id, 0);
    channel->SetName(name);
    channel->ValueType = valueType;
    channel->ValueFormat = "%.3f";
    configs[id] = channel;
    order.push_back(id);
    data[id] = std::move(values);
  }
  bool Open(const std::string&) override { return !refuseOpen; }
  bool Close() override {
    ++closes;
    return true;
  }
  int64_t TotalFileSize() override { return size; }
  TPUTCTime FirstTime() override { return Time(first); }
  TPUTCTime LastTime() override { return Time(last); }
  // With closesDuringRead set this answers false from the start, not only once a read has begun.
  bool IsOpen() override { return !closesDuringRead; }
  std::vector<int64_t> ChannelIds() override { return narrowed ? std::vector<int64_t>{current} : order; }
  // Restarts the delivery of configurations from the first channel. With channels 11 and 12 and
  // arrivingConfigs at 1, only 11 stays in the queue; the default SIZE_MAX cuts nothing.
  bool StartChannelConfig(const TPUTCTime&) override {
    pendingConfigs = withholdConfigs ? std::vector<int64_t>{} : order;
    if (pendingConfigs.size() > arrivingConfigs) pendingConfigs.resize(arrivingConfigs);
    return true;
  }
  // Hands out one configuration per call, and null when none is waiting. The reference added here
  // is for the value handed out; the one behind configs stays with the source until its
  // destructor.
  TPValue* NextConfigValue() override {
    if (pendingConfigs.empty()) return nullptr;
    Client::TPChannel* channel = configs[pendingConfigs.front()];
    pendingConfigs.erase(pendingConfigs.begin());
    channel->AddReference();
    return TPValue::NewChannelConfig(channel);
  }
  // From here until Restore, ChannelIds and StartData see this one channel only.
  void Narrow(int64_t channelId) override {
    narrowed = true;
    current = channelId;
  }
  // The ids are kept just for the tests, which compare them with the full channel list to see that
  // the narrowing was undone.
  void Restore(const std::vector<int64_t>& ids) override {
    narrowed = false;
    restored = ids;
  }
  // Collects the whole answer at once; Drain then hands it over. Both ends of the range are
  // inclusive, so two reads sharing a boundary time would both return a value lying on it, which
  // the tests on splits would notice as a duplicate.
  bool StartData(const TPUTCTime& from, const TPUTCTime& to, uint64_t types) override {
    ++reads;
    pending.clear();
    for (const int64_t id : narrowed ? std::vector<int64_t>{current} : order) {
      for (const SourceValue& v : data[id]) {
        // A text is matched against the text bits and a number against the carried types, so a
        // read can ask for the left-out texts separately from the numbers.
        const bool asked = (types & (v.text ? kTextFamily : kLegacyCarriedTypes)) != 0;
        if (asked && v.timeNs >= from.count && v.timeNs <= to.count) pending.push_back({id, v});
      }
    }
    return true;
  }
  // When the source closes during the read, Drain leaves pending as it is, so a read that found
  // values never reports its end here; IsOpen is what tells the caller to stop.
  bool ReadFinished() override { return pending.empty(); }
  // Delivers everything pending in one go. Texts go out with state 0 whatever their SourceValue
  // says; floats keep their own state.
  void Drain(Common::TPValueList& values) override {
    if (closesDuringRead) return;
    for (const auto& [id, v] : pending) {
      values.push_back(v.text ? TPValue::NewText(id, Time(v.timeNs), 0, Client::TPValueKind::Sample,
                                                 std::to_string(v.value))
                              : TPValue::NewFloat(id, Time(v.timeNs), v.state, Client::TPValueKind::Sample, v.value));
    }
    pending.clear();
  }
  // Refers to the latest StartData, which has already counted itself: failingRead = 1 makes the
  // first read fail, and the default -1 matches no read.
  int32_t ReadResult() override { return reads == failingRead ? -509 : 0; }

  // Sets the raw nanosecond count directly, so the times in SourceValue reach the writer without
  // any calendar conversion.
  static TPUTCTime Time(int64_t ns) {
    TPUTCTime time = TPUTCTime::MinTime();
    time.count = ns;
    return time;
  }

  std::map<int64_t, Client::TPChannel*> configs;
  std::vector<int64_t> order;
  std::map<int64_t, std::vector<SourceValue>> data;
  // Set by the tests rather than derived from the data. The size decides between one file and a
  // split: one byte over limits.singleFileBytes is enough for parts, however few values there are.
  int64_t first = 0, last = 0, size = 1000;
  bool refuseOpen = false, withholdConfigs = false, closesDuringRead = false;
  size_t arrivingConfigs = SIZE_MAX;  // the configurations that come, in channel order
  int failingRead = -1;  // this read (counted from 1) ends with a negative result
  int reads = 0, closes = 0;
  bool narrowed = false;
  // Meaningful only while narrowed is true.
  int64_t current = 0;
  std::vector<int64_t> restored;
  std::vector<int64_t> pendingConfigs;
  std::vector<std::pair<int64_t, SourceValue>> pending;
};

// Gives each test a freshly loaded library, its own folder and its own log, so files and messages
// of one test are not seen by the next.
class DwkWriter : public ::testing::Test {
protected:
  void SetUp() override {
    RegisterMorvaneMessages();
    RegisterImporterMessages();
    RegisterAsciiExportMessages();
    GlobalTranslator().SetLanguage(LANGUAGE_ENGLISH);
    std::string error;
    // A fatal failure in SetUp keeps gtest from running the test body, so no test calls through an
    // unfilled function table.
    ASSERT_TRUE(LoadMemFileFunctions(library_, MORVANE_MEMFILE_LIBRARY, built, error)) << error;
  }
  // `count` values a millisecond apart from 2023-03-15 00:00 UTC.
  static std::vector<SourceValue> Values(int count, int64_t startNs) {
    std::vector<SourceValue> values;
    // Each value is its own index. A float holds whole numbers exactly up to 16,777,216, so all
    // 35,000 stay distinct and a lost or doubled one can be told by its number.
    for (int i = 0; i < count; ++i) values.push_back({startNs + i * kMs, static_cast<float>(i)});
    return values;
  }
  // Channel 11 with 35,000 values a millisecond apart from 2023-03-15 00:00 UTC, in a source one
  // byte over the single-file size: split into parts of limits.partValues.
  static void FillSplitSource(FakeSource& source, const SPDwkLimits& limits) {
    const int64_t t0 = TPUTCTime::FromParts(2023, 3, 15, 0, 0, 0, 0, 0, 0, true).count;
    source.AddChannel(11, "a", Values(35'000, t0));
    source.first = t0;
    // The time of the last value itself: 35,000 values have 34,999 gaps between them.
    source.last = t0 + 34'999 * kMs;
    source.size = limits.singleFileBytes + 1;
  }
  // Every value of channel `id` in the legacy files, in order.
  std::vector<float> ReadBack(const std::vector<std::string>& paths, int64_t id) {
    // Values are appended file by file in the order of paths, so the parts must be passed in time
    // order for the result to be in time order.
    std::vector<float> got;
    for (const std::string& path : paths) {
      EXPECT_EQ(built.MemFileAcquireHandle(3), 1);
      int32_t count = 0;
      double start = 0, end = 0;
      EXPECT_EQ(built.MemFileOpen(3, path.c_str(), &count, &start, &end), 0) << path;
      double asked = -1e300;
      float value;
      double time, step;
      uint8_t state;
      while (built.MemFileReadValue(3, id, asked, &value, &time, &step, &state) == 0) {
        got.push_back(value);
        // A step of 0 ends the channel in this file; reading then goes on with the next path.
        if (step == 0) break;
        asked = time + step;
      }
      built.MemFileClose(3);
      built.MemFileReleaseHandle(3);
    }
    return got;
  }

  // The pointers in built lead into this library, so it has to stay loaded for as long as they are
  // called.
  Platform::TPSharedLibrary library_;
  TMemFileFunctions built;
  TimeTest::ScopedTimeZone utc{"UTC"};
  TestSupport::TempDir dir;
  TestSupport::ScopedRecordingLog log;
};

// Checks the writer's three pure mappings directly, without a source or a library.
TEST(DwkWriterMapping, StateBytesFloatsAndDigits) {
  // Expected bytes combine 0x01 for valid, 0x02 for offline, 0x04 for out of range and 0x08 for
  // wirebreak. An invalid, NaN or infinite state takes the valid bit away; Overrange on a valid
  // value gives 0x01 + 0x04 = 0x05.
  struct StateCase {
    uint64_t state;
    bool sample;
    uint8_t byte;
  };
  const StateCase states[] = {
      {0, false, 0x01},
      {TPValueState::Invalid, false, 0x00},           // the valid bit also goes for Invalid 0x1000
      {TPValueState::InvalidUnusable, false, 0x00},
      {TPValueState::NaN, false, 0x00},
      {TPValueState::Infinite, false, 0x00},
      {TPValueState::Offline, false, 0x03},
      {TPValueState::Offline, true, 0x01},             // never for a block sample
      {TPValueState::Overrange, false, 0x05},
      {TPValueState::Underrange, false, 0x05},
      {TPValueState::Wirebreak, false, 0x09},
  };
  for (const StateCase& c : states) EXPECT_EQ(LegacyStateByte(c.state, c.sample), c.byte) << c.state;

  const TPUTCTime t = TPUTCTime::MinTime();
  const uint64_t scalar = TPValueState::ScalarPayload;
  // The table holds the only use of each value; the loop below releases it after its check.
  struct FloatCase {
    TPValue* value;
    float expected;
    const char* why;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float max = std::numeric_limits<float>::max();
  // The state argument holds only the extra bits: 0 stands for a usable value, and the scalar bit
  // is added here.
  const auto newFloat = [&](uint64_t state, float x) {
    return TPValue::NewFloat(1, t, scalar | state, Client::TPValueKind::Sample, x);
  };
  const auto newDouble = [&](uint64_t state, double x) {
    return TPValue::NewDouble(1, t, scalar | state, Client::TPValueKind::Sample, x);
  };
  // Only a usable float goes as its payload; every other value as its GetFloat, finite when unusable.
  const FloatCase floats[] = {
      {newFloat(0, 1.25f), 1.25f, "a usable float as it is"},
      {newFloat(0, -INFINITY), -INFINITY, "a usable infinite float: its payload"},
      {newFloat(0, nan), nan, "a usable NaN float: its payload"},
      {newFloat(TPValueState::NaN, 0.0f), 0.0f, "NaN state: the payload"},
      {newFloat(TPValueState::NaN, nan), 0.0f, "NaN state and a NaN: 0"},
      {newFloat(TPValueState::Infinite, max), max, "a repaired infinity stays 3.4028235e38"},
      {newFloat(TPValueState::Infinite, INFINITY), 0.0f, "Infinite state and an infinity: 0"},
      {newFloat(TPValueState::InvalidUnusable, -2.5f), -2.5f, "the second Invalid bit: the payload"},
      {newDouble(0, 1e300), max, "a finite double beyond the float range saturates"},
      {newDouble(0, -INFINITY), -max, "an infinite double saturates"},
      {newDouble(0, std::nan("")), -max, "a NaN double: -3.4028235e38"},
      {newDouble(TPValueState::Infinite, -1.797e308), -max, "an unusable finite double saturates"},
      {newDouble(TPValueState::NaN, std::nan("")), 0.0f, "NaN state and a NaN double: 0"},
      {TPValue::NewInt64(1, t, scalar, Client::TPValueKind::Sample, (int64_t{1} << 40) + 1), 1099511627776.0f,
       "an integer rounds to the float"},
      {TPValue::NewBool(1, t, scalar, Client::TPValueKind::Sample, true), 1.0f, "a boolean"},
  };
  for (const FloatCase& c : floats) {
    const float got = LegacyFloat(*c.value);
    // NaN is unequal to itself, so EXPECT_EQ would fail even on the right answer.
    if (std::isnan(c.expected)) {
      EXPECT_TRUE(std::isnan(got)) << c.why;
    } else {
      EXPECT_EQ(got, c.expected) << c.why;
    }
    TPValue::Release(c.value);
  }

  // Only a single digit between "%." and "f" counts. No precision, two digits, a letter or another
  // conversion all fall back to 2, so "%.10f" gives 2 and not 1 or 10.
  const std::pair<const char*, uint8_t> digits[] = {{"%.3f", 3}, {"%.0f", 0}, {"%f", 2}, {"%.10f", 2}, {"%.xf", 2}, {"%.3e", 2}};
  for (const auto& [format, expected] : digits) EXPECT_EQ(LegacyDigits(format), expected) << format;
}

// The second channel starts 5 ms later and ends at 54 ms, inside the span of the first, so the two
// overlap in one file. The same writer is then used again for a destination that exists.
TEST_F(DwkWriter, OneFileValueForValueAndAnExistingFileUntouched) {
  FakeSource source;
  const int64_t t0 = TPUTCTime::FromParts(2023, 3, 15, 0, 0, 0, 0, 0, 0, true).count;
  source.AddChannel(11, "a", Values(100, t0));
  source.AddChannel(12, "b\xc2\xb5", Values(50, t0 + 5 * kMs));
  source.first = t0;
  source.last = t0 + 99 * kMs;
  TPDwkWriter writer(built, source);
  // Empty hooks keep the conversion from running a message loop or sleeping while it waits for the
  // source.
  writer.pump = [] {};
  writer.idle = [] {};
  const std::string dest = dir.Path("one.dwk");
  ASSERT_TRUE(ConvertHdsToDwk(writer, source, "/src/x.hds", dest, 0));
  EXPECT_EQ(ReadBack({dest}, 11).size(), 100u);
  EXPECT_EQ(ReadBack({dest}, 12).size(), 50u);
  // The writer narrows the source to single channels while it reads; afterwards the full list must
  // be back in its first order.
  EXPECT_EQ(source.restored, source.order) << "the group's channels restored";
  EXPECT_EQ(source.closes, 1);

  const std::vector<uint8_t> before = {1, 2, 3};
  const std::string existing = dir.Path("old.dwk");
  { std::ofstream(existing) << "\x01\x02\x03"; }
  // The refusal has to come before the file is opened for writing, since its three bytes must
  // still be there afterwards.
  EXPECT_FALSE(ConvertHdsToDwk(writer, source, "/src/x.hds", existing, 0));
  EXPECT_EQ(log.Count("Could not create file " + existing + ". (File exists)"), 1u);
  EXPECT_EQ(log.CountContaining("cannot be opened"), 0u) << "the fact is said once";
  EXPECT_EQ(std::filesystem::file_size(existing), 3u);
}

// Covers both conditions for a split: the size must exceed the limit, and the span must be long
// enough to divide.
TEST_F(DwkWriter, ALargeDatabaseGivesNumberedPartsWithEveryValueOnce) {
  const int64_t t0 = TPUTCTime::FromParts(2023, 3, 15, 0, 0, 0, 0, 0, 0, true).count;
  SPDwkLimits limits;
  limits.partValues = 10'000;
  struct Case {
    const char* why;
    int64_t size;
    int values;
    int64_t spacingNs;
    size_t parts;  // 0: at least 3
  };
  const Case cases[] = {
      {"35,000 values in parts of about 10,000", limits.singleFileBytes + 1, 35'000, kMs, 0},
      {"exactly the size limit: one file", limits.singleFileBytes, 35'000, kMs, 1},
      {"a span under 1,000 ns: one part", limits.singleFileBytes + 1, 5, 100, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    TestSupport::TempDir out;
    FakeSource source;
    std::vector<SourceValue> values;
    // The last case spaces 5 values 100 ns apart, a span of 400 ns, which stays in one file
    // although the size is over the limit.
    for (int i = 0; i < c.values; ++i) values.push_back({t0 + i * c.spacingNs, static_cast<float>(i)});
    source.AddChannel(11, "a", values);
    source.first = t0;
    source.last = values.back().timeNs;
    source.size = c.size;
    TPDwkWriter writer(built, source, limits);
    writer.pump = [] {};
    writer.idle = [] {};
    ASSERT_TRUE(ConvertHdsToDwk(writer, source, "/src/x.hds", out.Path("x.dwk"), 0, limits));
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(out.Root())) files.push_back(entry.path());
    // Shorter names come first, so x_2 precedes x_10; a plain text sort would put x_10 ahead and
    // ReadBack would return the values out of time order.
    std::sort(files.begin(), files.end(), [](const std::string& a, const std::string& b) {
      return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    if (c.parts == 0) {
      EXPECT_GE(files.size(), 3u);
      // An unnumbered x.dwk would be shorter and sort to the front, so this also shows that a
      // split leaves no such file.
      EXPECT_EQ(files.front(), out.Path("x_1.dwk"));
    } else {
      EXPECT_EQ(files.size(), c.parts);
    }
    const std::vector<float> got = ReadBack(files, 11);
    // Equal counts and then equal values at each index: a value lost or repeated where two parts
    // meet would change the count or shift all that follow.
    ASSERT_EQ(got.size(), values.size());
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], values[i].value) << i;
  }
}

// Texts are left out of a legacy file, in a text channel and among a float channel's values: each
// channel's count is named once, in one file and across the parts of a split.
TEST_F(DwkWriter, LeftOutValuesAreNamedPerChannel) {
  const int64_t t0 = TPUTCTime::FromParts(2023, 3, 15, 0, 0, 0, 0, 0, 0, true).count;
  std::vector<SourceValue> mixed = Values(3'000, t0);
  // The texts fall half a millisecond after a number, at 0.5 ms, 200.5 ms and so on to 1,200.5 ms,
  // so none shares its time with a float.
  for (int i = 0; i < 7; ++i) mixed.push_back({t0 + (i * 400 + 1) * kMs / 2, 0, TPValueState::ScalarPayload, true});
  // The fake source returns values in stored order, so the texts appended at the end have to be
  // moved to their place in time.
  std::sort(mixed.begin(), mixed.end(), [](const SourceValue& a, const SourceValue& b) { return a.timeNs < b.timeNs; });
  std::vector<SourceValue> texts;
  for (int i = 0; i < 40; ++i) texts.push_back({t0 + i * 50 * kMs, static_cast<float>(i), 0, true});
  SPDwkLimits limits;
  limits.partValues = 1'000;
  const std::string named[] = {
      "Channel 0x000000000000000b 'mixed': values left out: 7 (legacy files hold numbers only, no texts, times or "
      "complex values).",
      "Channel 0x000000000000000c 'txt': values left out: 40 (legacy files hold numbers only, no texts, times or "
      "complex values)."};
  for (const bool split : {false, true}) {
    SCOPED_TRACE(split ? "a split" : "one file");
    TestSupport::TempDir out;
    // The log lives through both rounds of the loop and the lines are the same in each, so only
    // the increase since this point belongs to the round.
    std::vector<size_t> before;
    for (const std::string& line : named) before.push_back(log.Count(line));
    FakeSource source;
    source.AddChannel(11, "mixed", mixed);
    source.AddChannel(12, "txt", texts, 7);
    source.first = t0;
    source.last = t0 + 2'999 * kMs;
    source.size = split ? limits.singleFileBytes + 1 : 1000;
    TPDwkWriter writer(built, source, limits);
    writer.pump = [] {};
    writer.idle = [] {};
    ASSERT_TRUE(ConvertHdsToDwk(writer, source, "/src/x.hds", out.Path("x.dwk"), 0, limits));
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(out.Root())) files.push_back(entry.path().string());
    // A plain text sort is enough here because only the counts are compared, not the order of the
    // values.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files.size() > 1, split) << files.size();
    EXPECT_EQ(ReadBack(files, 11).size(), 3'000u) << "every number, no text";
    EXPECT_EQ(ReadBack(files, 12).size(), 0u);
    for (size_t n = 0; n < std::size(named); ++n) EXPECT_EQ(log.Count(named[n]) - before[n], 1u) << named[n];
  }
}

// The built library, but its 1,000th write is refused.
decltype(&::MemFileWriteValue) realWrite = nullptr;
// The function table holds plain function pointers, which only a lambda without captures converts
// to, so the counter and the real function live outside the test.
int writes = 0;

TEST_F(DwkWriter, FailuresLeaveNoFile) {
  TMemFileFunctions refusing = built;
  realWrite = built.MemFileWriteValue;
  // Returning 0 is how a write is refused. Only call 1,000 is refused; the others reach the real
  // library, so there is a partly written file to clean up.
  refusing.MemFileWriteValue = [](int32_t h, int64_t id, float v, double t, uint8_t s, int32_t n) -> int32_t {
    return ++writes == 1000 ? 0 : realWrite(h, id, v, t, s, n);
  };
  const int64_t t0 = TPUTCTime::FromParts(2023, 3, 15, 0, 0, 0, 0, 0, 0, true).count;
  SPDwkLimits limits;
  limits.partValues = 10'000;
  // Keeps the case of the missing configuration short: the writer gives up after three waits.
  limits.configWaits = 3;
  // Lines are beginnings of log messages, and {out} in them stands for the destination, which is
  // known only once the case has its own folder.
  struct Case {
    const char* why;
    std::function<void(FakeSource&)> prepare;
    std::vector<std::string> lines;
    bool readError;  // the source is named as not read
    const TMemFileFunctions* library = nullptr;  // null: the built one
  };
  // A refused write names the destination and the system's reason (none given here: EIO).
  const Case cases[] = {
      {"a negative read result", [](FakeSource& s) { s.failingRead = 1; }, {}, true},
      {"the database closes during the drain", [](FakeSource& s) { s.closesDuringRead = true; }, {}, true},
      {"a configuration does not arrive", [](FakeSource& s) { s.withholdConfigs = true; },
       {"The configuration of a channel of '"}, false},
      {"the library refuses a value", [](FakeSource&) { writes = 0; },
       {"Values read: ", "The export to '{out}' failed: writing failed: Input/output error. No file was written."},
       false, &refusing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    TestSupport::TempDir out;
    FakeSource source;
    source.AddChannel(11, "a", Values(35'000, t0));
    source.first = t0;
    source.last = t0 + 34'999 * kMs;
    // Runs after the source is filled and before the writer sees it. The last case resets the
    // write counter here, so its 1,000th write falls within this conversion.
    c.prepare(source);
    TPDwkWriter writer(c.library != nullptr ? *c.library : built, source, limits);
    writer.pump = [] {};
    writer.idle = [] {};
    // The log is shared by all cases, so the read errors are counted as a difference.
    const size_t readErrors = log.Count("File '/src/x.hds' cannot be read.");
    EXPECT_FALSE(ConvertHdsToDwk(writer, source, "/src/x.hds", out.Path("x.dwk"), 0, limits));
    EXPECT_TRUE(std::filesystem::is_empty(out.Root())) << "no file, no temporary";
    for (std::string line : c.lines) {
      if (const size_t at = line.find("{out}"); at != std::string::npos) line.replace(at, 5, out.Path("x.dwk"));
      bool found = false;
      // rfind with position 0 matches only at the start, so a message may go on after the expected
      // words, as "Values read: " does.
      for (const std::string& text : log.Texts()) found = found || text.rfind(line, 0) == 0;
      EXPECT_TRUE(found) << line;
    }
    EXPECT_EQ(log.Count("File '/src/x.hds' cannot be read.") - readErrors, c.readError ? 1u : 0u);
  }
}

// A channel whose configuration never comes fails the export, even when it has no value in the
// span: a file of the other channels would lack it while the export counted as done.
TEST_F(DwkWriter, AChannelWithoutItsConfigurationFailsTheExport) {
  const int64_t t0 = TPUTCTime::FromParts(2023, 3, 15, 0, 0, 0, 0, 0, 0, true).count;
  SPDwkLimits limits;
  limits.configWaits = 3;
  TestSupport::TempDir out;
  FakeSource source;
  source.AddChannel(11, "a", Values(10, t0));
  source.AddChannel(12, "quiet", {});
  source.first = t0;
  source.last = t0 + 9 * kMs;
  // Channel 11 is first in order and arrives; channel 12, the one without values, does not.
  source.arrivingConfigs = 1;
  TPDwkWriter writer(built, source, limits);
  int waits = 0;
  writer.pump = [] {};
  // The writer idles once per wait for the missing configuration, so the count shows that it tries
  // exactly limits.configWaits times before it fails.
  writer.idle = [&] { ++waits; };
  const std::string path = out.Path("x.dwk");
  EXPECT_FALSE(ConvertHdsToDwk(writer, source, "/src/x.hds", path, 0, limits));
  EXPECT_EQ(waits, limits.configWaits);
  EXPECT_TRUE(std::filesystem::is_empty(out.Root())) << "no file, no temporary";
  EXPECT_EQ(log.Count("The configuration of a channel of '" + path + "' did not arrive."), 1u);
  EXPECT_EQ(log.Count("Could not create file " + path + "."), 1u);
  // The configurations must be complete before the file is created, and the file created before
  // the first StartData.
  EXPECT_EQ(source.reads, 0) << "no value is read for a file that was not created";
}

// The built library, but its third create fails.
decltype(&::MemFileCreate) realCreate = nullptr;
int creates = 0;

TEST_F(DwkWriter, AFailedSplitRemovesThePartsItCompleted) {
  SPDwkLimits limits;
  limits.partValues = 10'000;
  TMemFileFunctions failing = built;
  realCreate = built.MemFileCreate;
  // The counter outlives a test, so it is reset for the third create to be the third of this
  // split.
  creates = 0;
  // Returning 0 makes the create fail. The first two parts are written by the real library and are
  // complete by then.
  failing.MemFileCreate = [](int32_t h, const char* path, const char* comment, double start) -> int32_t {
    return ++creates == 3 ? 0 : realCreate(h, path, comment, start);
  };
  FakeSource source;
  FillSplitSource(source, limits);
  TPDwkWriter writer(failing, source, limits);
  writer.pump = [] {};
  writer.idle = [] {};
  EXPECT_FALSE(ConvertHdsToDwk(writer, source, "/src/x.hds", dir.Path("x.dwk"), 0, limits));
  // The split ends at the failed create; no later part is attempted.
  EXPECT_EQ(creates, 3);
  EXPECT_TRUE(std::filesystem::is_empty(dir.Root()));
  for (const char* part : {"x_1.dwk", "x_2.dwk"}) {
    EXPECT_EQ(log.Count("Part '" + dir.Path(part) + "' of the failed split was removed."), 1u) << part;
  }
  EXPECT_EQ(log.Count("Could not create file " + dir.Path("x_3.dwk") + "."), 1u);
  // Acquiring succeeds only if the failed conversion gave the handle back; it is released again at
  // once to leave it free.
  EXPECT_EQ(built.MemFileAcquireHandle(2), 1) << "handle 2 released";
  built.MemFileReleaseHandle(2);
}

// A part whose name is a folder's is refused before it is made; the parts before it go again.
TEST_F(DwkWriter, APartNamedAsAFolderFailsTheSplit) {
  SPDwkLimits limits;
  limits.partValues = 10'000;
  const std::string folder = dir.Path("x_2.dwk");
  // Takes the name of the second part, so the split gets through x_1.dwk before it meets the
  // obstacle.
  std::filesystem::create_directory(folder);
  FakeSource source;
  FillSplitSource(source, limits);
  TPDwkWriter writer(built, source, limits);
  writer.pump = [] {};
  writer.idle = [] {};
  EXPECT_FALSE(ConvertHdsToDwk(writer, source, "/src/x.hds", dir.Path("x.dwk"), 0, limits));
  EXPECT_EQ(log.Count("The destination '" + folder + "' is a folder: name a file instead. Nothing is written."), 1u);
  EXPECT_EQ(log.Count("Part '" + dir.Path("x_1.dwk") + "' of the failed split was removed."), 1u);
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir.Root())) left.push_back(entry.path().string());
  // The first part is gone, no third was started, and the folder that was there before is left in
  // place.
  EXPECT_EQ(left, std::vector<std::string>{folder});
  EXPECT_TRUE(std::filesystem::is_empty(folder));
  // The message about the folder is the only one for this failure; no general open error follows
  // it.
  EXPECT_EQ(log.CountContaining("cannot be opened"), 0u);
}

}  // namespace
}  // namespace Morvane
