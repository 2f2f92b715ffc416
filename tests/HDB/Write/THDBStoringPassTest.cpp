// Drain passes played by the test thread: values and configurations parked for opening parts,
// the flush and the close that wait for them, the bounded pass on the monotonic clock, values
// released unstored, and the closing values of StopStorage.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "HDB/Engine/THDBGlobals.h"
#include "Platform/MonotonicClock.h"
#include "Platform/SystemClock.h"
#include "support/FileDirTestSupport.h"
#include "support/RecordingLog.h"
#include "support/StoringTestSupport.h"
#include "support/TempDir.h"

namespace {

using Client::TPValue;
using Client::TPValueKind;
using Client::TPValueState;
using StoringTest::PumpedStoringDataBase;

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kSecondNs = 1'000'000'000;
constexpr int64_t kDay = FileDirTest::kDayNs;
constexpr int64_t kFirstDay = FileDirTest::kJuly21;
constexpr int64_t kChannelA = 0x3100000000000001;
constexpr int64_t kChannelB = 0x3100000000000002;
// A group's storage option: the closing value at the latest value's own time.
constexpr int64_t kOptionKeepTime = 0x10;

TPValue* DoubleAt(int64_t channel, int64_t ns, double number, uint64_t state = TPValueState::ScalarPayload) {
  return TPValue::NewDouble(channel, ValueFrameTest::At(ns), state, TPValueKind::Sample, number);
}

// A database opened by the test thread with one storing group of both channels.
class StoringPass : public testing::Test {
 protected:
  void OpenStoring(bool multi, TPUTCTime from = TPUTCTime::MinTime(), TPUTCTime to = TPUTCTime::MaxTime()) {
    HDB::HDBWriteStartup();
    path = dir.Path("line1");
    ASSERT_TRUE(db.OpenNow(path, multi));
    groupId = StoringTest::MakeGroup(db, {kChannelA, kChannelB});
    ASSERT_TRUE(db.StartStorage(groupId, from, to, false));
  }
  // A single file opened with one group of channel A, not yet storing, with the storage options.
  void OpenWithGroupOfA(int64_t options = 0) {
    HDB::HDBWriteStartup();
    path = dir.Path("line1");
    ASSERT_TRUE(db.OpenNow(path, false));
    groupId = StoringTest::MakeGroup(db, {kChannelA});
    HDB::TPHDBWriteChannelGroup* group = db.GetWriteGroupRef(groupId);
    group->Lock();
    group->StorageOptions |= options;
    group->Unlock();
    Client::TPChannelGroup::Release(group);
  }
  // Values of A on the first day and of B on the second, alternating; their times.
  std::vector<int64_t> HandOverTwoDays(int pairs) {
    std::vector<int64_t> times;
    for (int i = 1; i <= pairs; ++i) {
      for (const auto& [channel, day] : {std::pair{kChannelA, kFirstDay}, std::pair{kChannelB, kFirstDay + kDay}}) {
        const int64_t time = day + i * kSecondNs;
        EXPECT_TRUE(db.AddValue(DoubleAt(channel, time, i), groupId));
        times.push_back(time);
      }
    }
    return times;
  }
  std::vector<StoringTest::ReadValue> ReadBack(bool multi) {
    return StoringTest::ReadBack(dir.Root(), multi ? ".hdi" : ".hds", multi, {kChannelA, kChannelB});
  }

  TestSupport::TempDir dir;
  std::string path;
  PumpedStoringDataBase db;
  int64_t groupId = 0;
};

// Two parts still opening: their values come back to the head of the queue in order with
// their bytes counted again and the pass answers one ticket; the flush waits for both opens
// and reports 0 with every value stored.
TEST_F(StoringPass, ValuesParkedForTwoOpeningPartsAreStoredByTheFlush) {
  OpenStoring(true);
  const std::vector<int64_t> times = HandOverTwoDays(3);
  const int64_t bytes = db.AddQueueBytes.load();
  const int parked = db.DoAddValues(true);
  EXPECT_GT(parked, 0);
  EXPECT_EQ(db.QueuedTimes(), times);
  EXPECT_EQ(db.AddQueueBytes.load(), bytes);
  int64_t flushId = 0;
  db.Flush(&flushId);
  db.RunAll();
  EXPECT_EQ(db.Report(flushId), 0);
  EXPECT_TRUE(db.QueuedTimes().empty());
  EXPECT_EQ(db.AddQueueBytes.load(), 0);
  EXPECT_EQ(db.StoredValueTotal.load(), 6);
  EXPECT_FALSE(db.GetFailureRecord().Failing());
  db.Close();
  db.RunAll();
  ASSERT_EQ(db.State.load(), HDB::dsClosed);
  EXPECT_EQ(ReadBack(true).size(), 8u) << "the six values and the closing values of the close";
}

// The close waits the same way: its wait step comes again until nothing is parked.
TEST_F(StoringPass, ValuesParkedForOpeningPartsAreStoredByTheClose) {
  OpenStoring(true);
  HandOverTwoDays(2);
  EXPECT_GT(db.DoAddValues(true), 0);
  db.Close();
  db.RunAll();
  ASSERT_EQ(db.State.load(), HDB::dsClosed);
  EXPECT_FALSE(db.GetFailureRecord().Failing()) << db.GetFailureRecord().FirstError;
  EXPECT_EQ(ReadBack(true).size(), 6u) << "the four values and the closing values of the close";
}

// Configurations parked for an opening part stay queued with their time resolved; a later call
// writes them once the part is ready.
TEST_F(StoringPass, ConfigurationsParkedForAnOpeningPartAreWrittenLater) {
  OpenStoring(true);
  EXPECT_TRUE(db.AddChannelConfig(StoringTest::Config(kChannelA), groupId, ValueFrameTest::At(kFirstDay + kDay)));
  EXPECT_FALSE(db.AddChannelConfig(StoringTest::Config(0x77), groupId, ValueFrameTest::At(kFirstDay)))
      << "a channel the group does not hold";
  EXPECT_FALSE(db.AddChannelConfig(StoringTest::Config(kChannelA), 0x4444, ValueFrameTest::At(kFirstDay)))
      << "no such group";
  EXPECT_GT(db.DoAddChannelConfigs(), 0);
  EXPECT_EQ(db.QueuedConfigs(), 1u);
  db.RunAll();
  EXPECT_EQ(db.DoAddChannelConfigs(), 0);
  EXPECT_EQ(db.QueuedConfigs(), 0u);
  HDB::SPWriteChannelInfo info;
  HDB::TPHDBWriteChannelGroup* group = db.GetWriteGroupRef(groupId);
  ASSERT_TRUE(group->GetChannelInfo(kChannelA, info));
  Client::TPChannelGroup::Release(group);
  EXPECT_EQ(info.MinValue, 0.0);
  EXPECT_EQ(info.MaxValue, 100.0);
  EXPECT_FALSE(db.GetFailureRecord().Failing());
}

// A carry-over goes only into a part whose file exists; none into a single-file database.
TEST_F(StoringPass, CarryOverNeedsAnExistingPartFile) {
  OpenStoring(true);
  const int64_t carry = HDB::TPWriteDataBase::kCarryOverGroup;
  EXPECT_FALSE(db.AddChannelConfig(StoringTest::Config(kChannelA), carry, ValueFrameTest::At(kFirstDay + 5 * kDay)));
  HandOverTwoDays(1);
  db.DoAddValues(true);
  db.RunAll();
  EXPECT_TRUE(db.AddChannelConfig(StoringTest::Config(kChannelA), carry, ValueFrameTest::At(kFirstDay + kDay)));
  EXPECT_EQ(db.DoAddChannelConfigs(), 0);
  EXPECT_EQ(db.QueuedConfigs(), 0u);
}

// A bounded pass ends at its 20 ms on the monotonic clock, leaving the rest queued in order;
// a wall clock stepped back an hour neither lengthens it nor moves the deadline, and the pass
// records its start on the wall clock.
TEST_F(StoringPass, BoundedPassEndsAtItsDeadlineOnTheMonotonicClock) {
  OpenStoring(false);
  for (int i = 1; i <= 6; ++i) db.Queue(DoubleAt(kChannelA, kFirstDay + i * kSecondNs, i));
  Platform::ManualMonotonicClock monotonic;
  monotonic.SetStepPerReading(7 * kMs);
  Platform::ManualSystemClock wall(Platform::kFileTimeUnixEpoch + 1'700'000'000LL * 10'000'000);
  Platform::SetMonotonicClock(&monotonic);
  Platform::SetSystemClock(&wall);
  const TPUTCTime wallBefore = TPUTCTime::Now(false);
  wall.Advance(-3600LL * 10'000'000);
  EXPECT_EQ(db.DoAddValues(false), 0);
  Platform::SetSystemClock(nullptr);
  Platform::SetMonotonicClock(nullptr);
  const std::vector<int64_t> rest{kFirstDay + 4 * kSecondNs, kFirstDay + 5 * kSecondNs, kFirstDay + 6 * kSecondNs};
  EXPECT_EQ(db.QueuedTimes(), rest) << "three readings of 7 ms pass the 20 ms";
  EXPECT_EQ(db.GetLastAddValuesTime().count, wallBefore.count - 3600 * kSecondNs);
  EXPECT_EQ(db.DoAddValues(true), 0);
  EXPECT_TRUE(db.QueuedTimes().empty());
}

// An empty queue: the pass answers 0, counts a drain and records its start.
TEST_F(StoringPass, EmptyPassCountsADrain) {
  OpenStoring(false);
  EXPECT_EQ(db.GetLastAddValuesTime().count, TPUTCTime::ZeroTime().count);
  EXPECT_EQ(db.DoAddValues(false), 0);
  EXPECT_NE(db.GetLastAddValuesTime().count, TPUTCTime::ZeroTime().count);
}

// Values without a file object are released by the pass, counted in the failure record with
// one Error line for the pass; the next flush of an open database reports 1.
TEST_F(StoringPass, ReleasedValuesAreCountedOncePerPass) {
  OpenStoring(false);
  TestSupport::ScopedRecordingLog log;
  HDB::TPFileObject* file = db.DataFile.exchange(nullptr);
  for (int i = 1; i <= 3; ++i) db.Queue(DoubleAt(kChannelA, kFirstDay + i * kSecondNs, i));
  EXPECT_EQ(db.DoAddValues(true), 0);
  db.DataFile = file;
  const HDB::SPFailureRecord record = db.GetFailureRecord();
  EXPECT_EQ(record.LostValues[static_cast<size_t>(HDB::TPLossReason::NoFileObject)], 3u);
  EXPECT_EQ(DataFileTest::CountLogged(log, "released 3 values unstored (3 no file object)"), 1u);
  EXPECT_EQ(StoringTest::FlushNow(db), 1);
}

// A value of a type that no value store takes (the acceptance tests keep such values out of the
// queue).
TPValue* RefusedAt(int64_t channel, int64_t ns) {
  TPValue* value = TPValue::NewNone(channel, ValueFrameTest::At(ns), 0, TPValueKind::Sample);
  value->type = Client::TPValueType::ClassificationCounter;
  return value;
}

// A part that refuses values: the pass releases them, counts them in the failure record with one
// Error line per pass, and the next flush reports 1 (the one after it 0 again); the values it
// took are stored.
TEST_F(StoringPass, RefusedValuesAreCountedOncePerPass) {
  for (const bool multi : {false, true}) {
    SCOPED_TRACE(multi ? "multi-part" : "single file");
    PumpedStoringDataBase part;
    TestSupport::TempDir folder;
    HDB::HDBWriteStartup();
    ASSERT_TRUE(part.OpenNow(folder.Path("line1"), multi));
    TestSupport::ScopedRecordingLog log;
    for (int pass = 0; pass < 2; ++pass) {
      const int64_t base = kFirstDay + pass * 10 * kSecondNs;
      part.Queue(RefusedAt(kChannelA, base + kSecondNs));
      part.Queue(DoubleAt(kChannelA, base + 2 * kSecondNs, pass));
      part.Queue(RefusedAt(kChannelB, base + 3 * kSecondNs));
      // A pass that parks for the part's open stores nothing; the next one takes the values.
      while (part.DoAddValues(true) > 0) part.RunAll();
      EXPECT_TRUE(part.QueuedTimes().empty());
    }
    const HDB::SPFailureRecord record = part.GetFailureRecord();
    EXPECT_EQ(record.LostValues[static_cast<size_t>(HDB::TPLossReason::PartRefused)], 4u);
    EXPECT_EQ(DataFileTest::CountLogged(log, "released 2 values unstored (2 part refused)"), 2u);
    EXPECT_EQ(StoringTest::FlushNow(part), 1);
    EXPECT_EQ(StoringTest::FlushNow(part), 0);
    part.Close();
    part.RunAll();
    ASSERT_EQ(part.State.load(), HDB::dsClosed);
    const std::vector<StoringTest::ReadValue> read =
        StoringTest::ReadBack(folder.Root(), multi ? ".hdi" : ".hds", multi, {kChannelA, kChannelB});
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].time, kFirstDay + 2 * kSecondNs);
    EXPECT_EQ(read[1].time, kFirstDay + 12 * kSecondNs);
  }
}

// A value for a one-file part at its largest size finds no part: it is released, counted, and
// moves neither the database's first nor its last time.
TEST_F(StoringPass, DroppedValueMovesNoTimeOfTheDataBase) {
  db.OnePartFiles = true;
  OpenStoring(true);
  HandOverTwoDays(1);
  EXPECT_GT(db.DoAddValues(true), 0);
  db.RunAll();
  EXPECT_EQ(db.DoAddValues(true), 0);
  HDB::TPFileDirFile* directory = db.DirectoryFile();
  ASSERT_NE(directory, nullptr);
  const int64_t first = directory->GetFirstTime();
  const int64_t last = directory->GetLastTime();
  directory->SetPartSizes(HDB::TPFileDirFile::kDefaultRollOverSize, 1, HDB::TPFileDirFile::kDefaultTotalSizeLimit);
  db.Queue(DoubleAt(kChannelB, kFirstDay + kDay + 30 * kSecondNs, 1.0));
  EXPECT_EQ(db.DoAddValues(true), 0);
  EXPECT_EQ(directory->GetFirstTime(), first);
  EXPECT_EQ(directory->GetLastTime(), last);
  EXPECT_EQ(db.GetFailureRecord().LostValues[static_cast<size_t>(HDB::TPLossReason::NoPart)], 1u);
}

// ---- Closing values ----

struct ClosingCase {
  const char* name;
  int64_t start;       // offsets from kFirstDay + 10 h
  int64_t end;         // kNoEnd: MaxTime
  int64_t latest;
  uint64_t state;
  bool keepTime;
  bool singleStep;
  std::vector<int64_t> closing;  // expected times, same offsets
};

constexpr int64_t kBase = kFirstDay + 10 * 3600 * kSecondNs;
constexpr int64_t kNoEnd = INT64_MIN;
constexpr int64_t kHour = 3600 * kSecondNs;

class StoringClosing : public StoringPass, public testing::WithParamInterface<ClosingCase> {};

// One closing value per channel with a latest value, at the time the window and the keep-time
// option give, carrying 0x40000010; none for Offline or Intermittent values, single-step
// groups, a latest value exactly at a bounded end without keep-time, or a latest value after
// the closing value's time.
TEST_P(StoringClosing, ClosingValueTimes) {
  const ClosingCase& c = GetParam();
  OpenWithGroupOfA(c.keepTime ? kOptionKeepTime : 0);
  HDB::TPHDBWriteChannelGroup* group = db.GetWriteGroupRef(groupId);
  group->Lock();
  if (c.singleStep) group->StartTrigger.Mode = group->StopTrigger.Mode = 5;
  group->Unlock();
  Client::TPChannelGroup::Release(group);
  const TPUTCTime end = c.end == kNoEnd ? TPUTCTime::MaxTime() : ValueFrameTest::At(kBase + c.end);
  ASSERT_TRUE(db.StartStorage(groupId, ValueFrameTest::At(kBase + c.start), end, true));
  TPValue* latest = DoubleAt(kChannelA, kBase + c.latest, 4.5, TPValueState::ScalarPayload | c.state);
  db.UpdateLast(latest);
  TPValue::Release(latest);
  int64_t flushId = 0;
  ASSERT_TRUE(db.StopStorage(groupId, &flushId));
  std::vector<int64_t> expected;
  for (const int64_t offset : c.closing) expected.push_back(kBase + offset);
  EXPECT_EQ(db.QueuedTimes(), expected) << c.name;
  db.RunAll();
  EXPECT_EQ(db.Report(flushId), 0) << c.name;
  db.Close();
  db.RunAll();
  const std::vector<StoringTest::ReadValue> read = StoringTest::ReadBack(dir.Root(), ".hds", false, {kChannelA});
  ASSERT_EQ(read.size(), expected.size()) << c.name;
  for (const StoringTest::ReadValue& value : read) {
    EXPECT_EQ(value.state & 0x40000010, 0x40000010u) << c.name;
    EXPECT_EQ(value.payload, "4.5") << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, StoringClosing,
    testing::Values(ClosingCase{"no end: latest + 1 ms", 0, kNoEnd, 0, 0, false, false, {kMs}},
                    ClosingCase{"bounded end: at the end", -kHour, kHour, 0, 0, false, false, {kHour}},
                    ClosingCase{"keep-time: at the latest", -kHour, kHour, 0, 0, true, false, {0}},
                    ClosingCase{"keep-time, latest past the end: none (a later payload at the end)", -kHour, kHour,
                                2 * kHour, 0, true, false, {}},
                    ClosingCase{"latest 5 s before the start", 0, kNoEnd, -5 * kSecondNs, 0, false, false, {kMs}},
                    ClosingCase{"latest 0.4 ms before the start", 0, kNoEnd, -400'000, 0, false, false, {600'000}},
                    ClosingCase{"latest exactly at a bounded end", -kHour, 0, 0, 0, false, false, {}},
                    ClosingCase{"offline", 0, kNoEnd, 0, TPValueState::Offline, false, false, {}},
                    ClosingCase{"intermittent", 0, kNoEnd, 0, TPValueState::Intermittent, false, false, {}},
                    ClosingCase{"single step", 0, kNoEnd, 0, 0, false, true, {}}),
    [](const testing::TestParamInfo<ClosingCase>& info) { return "Case" + std::to_string(info.index); });

// The sample times of a block value, in order.
std::vector<int64_t> SampleTimes(const TPValue& block) {
  std::vector<int64_t> times;
  const auto take = [&](TPValue* sample) {
    if (!sample) return;
    times.push_back(sample->timeNs);
    TPValue::Release(sample);
  };
  if (block.type == Client::TPValueType::BlockTime) {
    Client::SPBlockReadCursor cursor;
    for (uint32_t i = 0; i < block.GetBlockSampleCount(); ++i) take(block.GetBlockSample(i, &cursor));
  } else {
    Client::SPBoolBlockReadCursor cursor;
    for (uint32_t i = 0; i < block.GetBoolBlockSampleCount(); ++i) take(block.GetBoolBlockSample(i, &cursor));
  }
  return times;
}

struct EarlyBlockCase {
  const char* name;
  bool buffer;  // AddValueBuffer, else AddValue
  TPValue* (*make)(int64_t time);
};

TPValue* EarlyTimeBlock(int64_t time) {
  return ValueList::BlockTimeValue(kChannelA, ValueFrameTest::At(time), kSecondNs, {1, 2, 3});
}

TPValue* EarlyBoolBlock(int64_t time) {
  return ValueList::BlockBoolValue(kChannelA, ValueFrameTest::At(time), kMs, {{0, 1}, {500, 0}, {2000, 1}});
}

class StoringEarlyBlock : public StoringPass, public testing::WithParamInterface<EarlyBlockCase> {};

// A group that takes early values stores a block that lies wholly before its window's start at
// the block's own time: every sample reads back at its own time, none moved to the start.
TEST_P(StoringEarlyBlock, ABlockBeforeTheStartKeepsItsTime) {
  const EarlyBlockCase& c = GetParam();
  OpenWithGroupOfA();
  ASSERT_TRUE(db.StartStorage(groupId, ValueFrameTest::At(kBase), TPUTCTime::MaxTime(), true));
  const int64_t blockTime = kBase - 10 * kSecondNs;
  TPValue* twin = c.make(blockTime);
  const std::vector<int64_t> expected = SampleTimes(*twin);
  TPValue::Release(twin);
  ASSERT_EQ(expected.size(), 3u);
  ASSERT_LT(expected.back(), kBase) << "the block ends before the start";
  if (c.buffer) {
    Common::TPValueBuffer buffer;
    buffer.Add(c.make(blockTime));
    EXPECT_TRUE(db.AddValueBuffer(&buffer, groupId));
  } else {
    EXPECT_TRUE(db.AddValue(c.make(blockTime), groupId));
  }
  EXPECT_EQ(db.QueuedTimes(), std::vector<int64_t>{blockTime});
  db.DoAddValues(true);
  db.RunAll();
  db.Close();
  db.RunAll();
  // The close adds the closing value of the block's last sample; only the block counts here.
  std::vector<int64_t> read;
  StoringTest::ReadBackEach(dir.Root(), ".hds", false, {kChannelA}, [&](const TPValue& value) {
    if ((value.state & 0x40000010) == 0x40000010) return;
    EXPECT_EQ(value.type, c.make == &EarlyTimeBlock ? Client::TPValueType::BlockTime : Client::TPValueType::BlockBool);
    for (const int64_t time : SampleTimes(value)) read.push_back(time);
  });
  EXPECT_EQ(read, expected);
}

INSTANTIATE_TEST_SUITE_P(Table, StoringEarlyBlock,
                         testing::Values(EarlyBlockCase{"AddValueTime", false, &EarlyTimeBlock},
                                         EarlyBlockCase{"AddValueBool", false, &EarlyBoolBlock},
                                         EarlyBlockCase{"AddValueBufferTime", true, &EarlyTimeBlock},
                                         EarlyBlockCase{"AddValueBufferBool", true, &EarlyBoolBlock}),
                         [](const testing::TestParamInfo<EarlyBlockCase>& info) { return info.param.name; });

struct LateCase {
  const char* name;
  int64_t end;  // offsets from kBase; kNoEnd: MaxTime
  int64_t newest;
  int64_t late;  // handed over after the newest, more than 10 s older
  bool keepTime;
  // What reads back: offset, payload, whether marked as a closing value.
  std::vector<std::tuple<int64_t, std::string, bool>> stored;
};

class StoringLateValue : public StoringPass, public testing::WithParamInterface<LateCase> {};

// A value more than 10 s older than the newest restarts the latest-value list; the closing
// value still copies the newest by time, and stands nowhere a newer value lies.
TEST_P(StoringLateValue, TheClosingValueCopiesTheNewestByTime) {
  const LateCase& c = GetParam();
  OpenWithGroupOfA(c.keepTime ? kOptionKeepTime : 0);
  const TPUTCTime end = c.end == kNoEnd ? TPUTCTime::MaxTime() : ValueFrameTest::At(kBase + c.end);
  ASSERT_TRUE(db.StartStorage(groupId, ValueFrameTest::At(kBase - kHour), end, false));
  for (const auto& [offset, number] : {std::pair{c.newest, 7.0}, std::pair{c.late, 1.0}}) {
    ASSERT_TRUE(db.AddValue(DoubleAt(kChannelA, kBase + offset, number), groupId));
    db.DoAddValues(true);
    db.RunAll();
  }
  ASSERT_EQ(db.LastValueTimes(kChannelA), std::vector<int64_t>{kBase + c.late}) << "the list restarted";
  int64_t flushId = 0;
  ASSERT_TRUE(db.StopStorage(groupId, &flushId));
  db.RunAll();
  EXPECT_EQ(db.Report(flushId), 0);
  db.Close();
  db.RunAll();
  std::vector<std::tuple<int64_t, std::string, bool>> stored;
  for (const StoringTest::ReadValue& value : StoringTest::ReadBack(dir.Root(), ".hds", false, {kChannelA})) {
    stored.emplace_back(value.time - kBase, value.payload, (value.state & 0x40000010) == 0x40000010);
  }
  EXPECT_EQ(stored, c.stored);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StoringLateValue,
    testing::Values(LateCase{"newest at the bounded end: unchanged, no closing value", 0, 0, -11 * kSecondNs, false,
                             {{-11 * kSecondNs, "1", false}, {0, "7", false}}},
                    LateCase{"keep-time, newest at the bounded end: its own payload marked", 0, 0, -11 * kSecondNs,
                             true, {{-11 * kSecondNs, "1", false}, {0, "7", true}}},
                    LateCase{"newest before the bounded end: its payload at the end", 0, -5 * kSecondNs,
                             -20 * kSecondNs, false,
                             {{-20 * kSecondNs, "1", false}, {-5 * kSecondNs, "7", false}, {0, "7", true}}},
                    LateCase{"no end: 1 ms after the newest", kNoEnd, 0, -11 * kSecondNs, false,
                             {{-11 * kSecondNs, "1", false}, {0, "7", false}, {kMs, "7", true}}}),
    [](const testing::TestParamInfo<LateCase>& info) { return "Case" + std::to_string(info.index); });

// In the fatal state a group asking for resumption with an open end is recorded; no wait and no
// closing value; with a bounded end nothing is recorded.
TEST_F(StoringPass, FatalStopRecordsResumptionOnlyForAnOpenEnd) {
  for (const bool bounded : {false, true}) {
    PumpedStoringDataBase fatal;
    TestSupport::TempDir folder;
    HDB::HDBWriteStartup();
    ASSERT_TRUE(fatal.OpenNow(folder.Path("line1"), false));
    const int64_t id = StoringTest::MakeGroup(fatal, {kChannelA});
    HDB::TPHDBWriteChannelGroup* group = fatal.GetWriteGroupRef(id);
    group->Lock();
    group->StorageOptions |= 0x08;
    group->Unlock();
    Client::TPChannelGroup::Release(group);
    const TPUTCTime end = bounded ? ValueFrameTest::At(kBase + kHour) : TPUTCTime::MaxTime();
    ASSERT_TRUE(fatal.StartStorage(id, ValueFrameTest::At(kBase), end, false));
    TPValue* latest = DoubleAt(kChannelA, kBase + kSecondNs, 1.0);
    fatal.UpdateLast(latest);
    TPValue::Release(latest);
    fatal.State = HDB::dsFatalError;
    int64_t flushId = 0;
    EXPECT_TRUE(fatal.StopStorage(id, &flushId));
    EXPECT_EQ(fatal.ResumeStorageGroupId.load(), bounded ? 0 : id);
    EXPECT_TRUE(fatal.QueuedTimes().empty());
    EXPECT_EQ(flushId, 0);
    fatal.State = HDB::dsOpen;
    fatal.Close();
    fatal.RunAll();
  }
}

}  // namespace
