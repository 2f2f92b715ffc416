// Reading a value container into a read group's buffer (blocks of compact values, full values in
// time order, one value per step, the inclusive end, a deleted group, a stopped read, the
// back-pressure of a full buffer) and searching it for earlier values (the time-base interval
// of each value taken, unrequested types, the search going on in the channel's earlier
// container, calendar intervals in the zone of the read's begin). The test plays the
// database's threads.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/TempDir.h"
#include "support/TimeTestSupport.h"
#include "support/ValueListSupport.h"
#include "support/ValueContainerTestSupport.h"

namespace {

using namespace ValueContainerTest;

constexpr int64_t kChannel = 0x701;
constexpr int64_t kGroup = 0x3001;
constexpr int64_t kMinute = 60 * kSecond;
constexpr int64_t kHour = 60 * kMinute;
constexpr int64_t kNumberMask = 0x23C0F;
constexpr int64_t kTextMask = 0x8020;
constexpr uint8_t kMinuteCode = 5;
constexpr uint8_t kDayCode = 10;
constexpr uint8_t kMonthCode = 12;

int64_t Utc(uint16_t year, uint16_t month, int16_t day, int16_t hour = 0, int16_t minute = 0, int16_t second = 0) {
  return TPUTCTime::FromParts(year, month, day, hour, minute, second, 0, 0, 0, true).count;
}

// A step whose ticket has not finished.
constexpr int kPending = INT32_MIN;

// Runs the database's steps behind `ticket` of the group's read, watched by a step of that read:
// the answer it handed on, kPending while it waits.
int Await(FrameTest::PumpedDataBase& database, int ticket, EngineTest::TicketWatch& watch) {
  database.CreateCommand(ticket, 0, HDB::CommandStep<&EngineTest::TicketWatch::Step>(&watch), &kGroup);
  database.RunAll();
  return watch.done.load() ? watch.result.load() : kPending;
}

class ContainerReads : public testing::Test {
 protected:
  ContainerReads() { part = CreatePart(db, path); }
  // What the test left is saved, and the file goes through the checker.
  void TearDown() override {
    FlushPart(db, *part);
    CloseChecked(part);
  }
  ~ContainerReads() override {
    for (TPValue* value : drained) TPValue::Release(value);
  }

  // The container of the channel's slice that holds `time`.
  TPChannelValueContainer* Container(int64_t time, int64_t channel = kChannel) {
    return part->Index().GetReadContainer(channel, time);
  }

  // Runs a read (search) step of the group on the container; its answer.
  int Run(TPChannelValueContainer* container, bool search, EngineTest::TicketWatch& watch) {
    return Await(db, search ? container->SearchPreValues(0, kGroup) : container->ReadValues(0, kGroup), watch);
  }
  int Read(TPChannelValueContainer* container) {
    EngineTest::TicketWatch watch;
    return Run(container, false, watch);
  }
  int Search(TPChannelValueContainer* container) {
    EngineTest::TicketWatch watch;
    return Run(container, true, watch);
  }

  // The values the buffer holds, as (time, number or -1 for a text) in buffer order.
  std::vector<std::pair<int64_t, float>> Take() {
    std::vector<std::pair<int64_t, float>> taken;
    for (TPValue* value : Drain(db, kGroup)) {
      drained.push_back(value);
      const bool text = value->type == Client::TPValueType::String;
      taken.emplace_back(value->timeNs, text ? -1.0f : value->GetFloat());
    }
    return taken;
  }

  TestSupport::TempDir dir;
  const std::string path = dir.Path("part.hds");
  FrameTest::PumpedDataBase db;
  std::unique_ptr<TestPart> part;
  std::vector<TPValue*> drained;
};

// Values `count` floats one second apart from kStart (number = index), with a text at
// kStart + textAt s + 0.5 s when textAt >= 0.
void AddSeconds(TestPart& part, int count, int textAt = -1) {
  for (int i = 0; i < count; ++i) ASSERT_TRUE(part.Add(Float(kChannel, kStart + i * kSecond, float(i))));
  if (textAt >= 0) {
    ASSERT_TRUE(part.Add(Text(kChannel, kStart + textAt * kSecond + kSecond / 2, "text")));
  }
}

// What a read hands over: blocks of compact values, a full value after the block before it,
// one value with Option2 = 1, the end time included, the first value at or after the channel's
// next time.
TEST_F(ContainerReads, HandOverBlocksInTimeOrder) {
  const struct {
    const char* why;
    int values;
    int textAt;
    int64_t begin;  // seconds from kStart
    int64_t end;
    uint32_t option2;
    std::vector<int32_t> blocks;
    int64_t first;  // seconds of the first value handed over
    size_t count;
  } cases[] = {
      {"100 compact values", 100, -1, 0, 200, 0, {48, 48, 4}, 0, 100},
      {"a text among them", 100, 49, 0, 200, 0, {48, 2, 48, 2}, 0, 101},
      {"Option2 = 1", 100, -1, 10, 200, 1, {1}, 10, 1},
      {"the end time is included", 100, -1, 10, 20, 0, {11}, 10, 11},
      {"a begin between values", 100, -1, 0, 20, 0, {20}, 1, 20},
  };
  int64_t group = kGroup;
  for (const auto& test : cases) {
    SCOPED_TRACE(test.why);
    TestSupport::TempDir caseDir;
    FrameTest::PumpedDataBase caseDb;
    auto casePart = CreatePart(caseDb, caseDir.Path("case.hds"));
    AddSeconds(*casePart, test.values, test.textAt);
    const int64_t begin = kStart + test.begin * kSecond + (test.first * kSecond > test.begin * kSecond ? 1 : 0);
    AddReadGroup(caseDb, ++group, {kChannel},
                 {.begin = begin, .end = kStart + test.end * kSecond, .option2 = test.option2});
    TPChannelValueContainer* container = casePart->Index().GetReadContainer(kChannel, kStart);
    ASSERT_NE(container, nullptr);
    EngineTest::TicketWatch watch;
    EXPECT_EQ(Await(caseDb, container->ReadValues(0, group), watch), 0);
    EXPECT_EQ(caseDb.BlockSizes(group), test.blocks);
    const std::vector<TPValue*> values = Drain(caseDb, group);
    ASSERT_EQ(values.size(), test.count);
    EXPECT_EQ(values.front()->timeNs, kStart + test.first * kSecond);
    for (size_t i = 1; i < values.size(); ++i) EXPECT_LT(values[i - 1]->timeNs, values[i]->timeNs) << i;
    size_t texts = 0;
    for (TPValue* value : values) {
      texts += value->type == Client::TPValueType::String;
      if (value->type == Client::TPValueType::Float) {
        EXPECT_EQ(value->GetFloat(), static_cast<float>((value->timeNs - kStart) / kSecond));
      }
      TPValue::Release(value);
    }
    EXPECT_EQ(texts, test.textAt >= 0 ? 1u : 0u);
    EXPECT_EQ(container->GetPendingReads(), 0);
  }
}

// A second read of the following range starts where the first stopped.
TEST_F(ContainerReads, NextRangeGoesOnFromTheReadPosition) {
  AddSeconds(*part, 100);
  AddReadGroup(db, kGroup, {kChannel}, {.begin = kStart, .end = kStart + 49 * kSecond});
  TPChannelValueContainer* container = Container(kStart);
  EXPECT_EQ(Read(container), 0);
  EXPECT_EQ(Take().size(), 50u);
  {
    HDB::TPLockHold hold(db.GetDataBaseLock());
    HDB::TPHDBReadChannelGroup* group = db.GetReadGroupRef(kGroup);
    group->ReadChannelInfo[kChannel].NextTime = kStart + 50 * kSecond;
    group->Request.EndTime = At(kStart + 99 * kSecond);
    Client::TPChannelGroup::Release(group);
  }
  EXPECT_EQ(Read(container), 0);
  const auto second = Take();
  ASSERT_EQ(second.size(), 50u);
  EXPECT_EQ(second.front(), std::make_pair(kStart + 50 * kSecond, 50.0f));
  EXPECT_EQ(second.back(), std::make_pair(kStart + 99 * kSecond, 99.0f));
}

// A group deleted before the step runs: -201 (read), -202 (search); a stopped read: 0; nothing
// is handed over either way.
TEST_F(ContainerReads, DeletedGroupOrStoppedReadHandsNothingOver) {
  AddSeconds(*part, 10);
  TPChannelValueContainer* container = Container(kStart);
  EXPECT_EQ(Read(container), HDB::HDBERR_READ_GROUP_GONE);
  EXPECT_EQ(Search(container), HDB::HDBERR_SEARCH_GROUP_GONE);
  AddReadGroup(db, kGroup, {kChannel}, {.begin = kStart, .end = kStart + 20 * kSecond, .before = 2, .active = false});
  EXPECT_EQ(Read(container), 0);
  EXPECT_EQ(Search(container), 0);
  EXPECT_EQ(ReadPosition(db, kGroup, kChannel), std::make_pair(kStart, 2));
  EXPECT_TRUE(Take().empty());
  EXPECT_EQ(container->GetPendingReads(), 0);
}

// A buffer of 100 values and a step of 250: the step's answer finishes only after the reader
// has drained the buffer, and the group's new-data callback ran once.
TEST_F(ContainerReads, FullBufferHoldsTheStepUntilTheDrain) {
  AddSeconds(*part, 250);
  AddReadGroup(db, kGroup, {kChannel}, {.begin = kStart, .end = kStart + 300 * kSecond, .fullCount = 100});
  EngineTest::TicketWatch watch;
  EXPECT_EQ(Run(Container(kStart), false, watch), kPending);
  EXPECT_EQ(db.NewDataSignals(kGroup), 1u);
  EXPECT_EQ(Take().size(), 250u);
  db.RunAll();
  EXPECT_TRUE(watch.done.load());
  EXPECT_EQ(watch.result.load(), 0);
  EXPECT_EQ(db.NewDataSignals(kGroup), 1u);
}

// A container that was unloaded between the queueing and the step loads again, and the step
// runs after the load.
TEST_F(ContainerReads, UnloadedContainerLoadsAgainBeforeTheStep) {
  AddSeconds(*part, 100);
  EXPECT_EQ(FlushPart(db, *part), 0);
  TPChannelValueContainer* container = Container(kStart);
  container->StopGrowing();
  AddReadGroup(db, kGroup, {kChannel}, {.begin = kStart, .end = kStart + 200 * kSecond});
  const int ticket = container->ReadValues(0, kGroup);
  ASSERT_GT(ticket, 0);
  EXPECT_TRUE(container->HasPendingReads());
  EXPECT_FALSE(container->IsBusy());
  ASSERT_TRUE(container->UnloadFromMemory(false));
  db.RunAll();
  EXPECT_TRUE(container->IsInMemory());
  const auto values = Take();
  ASSERT_EQ(values.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(values[i], std::make_pair(kStart + i * kSecond, float(i)));
  EXPECT_EQ(container->GetPendingReads(), 0);
}

// A count hands the part the samples (all of a block's) and the first and last time (a block's
// last sample) of the values the container holds, once; a container loaded for the count leaves
// memory after it, one in memory stays; nothing keeps it for reads afterwards.
TEST_F(ContainerReads, CountTellsThePartWhatTheContainerHolds) {
  AddSeconds(*part, 100, 50);
  ASSERT_TRUE(part->Add(ValueList::BlockTimeValue(kChannel, At(kStart + 200 * kSecond), kSecond, {1, 2, 3})));
  EXPECT_EQ(FlushPart(db, *part), 0);
  TPChannelValueContainer* container = Container(kStart);
  ASSERT_NE(container, nullptr);
  container->StopGrowing();
  for (const bool unloaded : {false, true}) {
    SCOPED_TRACE(unloaded ? "loaded for the count" : "in memory");
    part->counted.clear();
    if (unloaded) {
      ASSERT_TRUE(container->UnloadFromMemory(false));
    }
    EngineTest::TicketWatch watch;
    EXPECT_EQ(Await(db, container->CountValues(0), watch), 0);
    ASSERT_EQ(part->counted.size(), 1u);
    EXPECT_EQ(part->counted[0].samples, 100 + 1 + 3);
    EXPECT_EQ(part->counted[0].first, kStart);
    EXPECT_EQ(part->counted[0].last, kStart + 203 * kSecond - 1);
    EXPECT_EQ(container->IsInMemory(), !unloaded);
    EXPECT_EQ(container->GetPendingReads(), 0);
    if (!unloaded) {
      EXPECT_TRUE(container->UnloadFromMemory(false)) << "kept for reads";
    }
  }
}

// The example of a search: values every 10 s, next time 12:00:00, time base 1 min: 11:59:50,
// 11:58:50 and 11:57:50 are taken, each moving the next time to the start of its minute.
// Values of types the read does not ask for are skipped.
TEST_F(ContainerReads, SearchTakesOneValuePerIntervalBackwards) {
  const int64_t noon = Utc(2024, 1, 10, 12);
  for (int64_t t = noon - 30 * kMinute; t <= noon + 5 * kMinute; t += 10 * kSecond) {
    ASSERT_TRUE(part->Add(Float(kChannel, t, 1.0f)));
    // Texts in between, each in the minute after a float.
    ASSERT_TRUE(part->Add(Text(kChannel, t + 5 * kSecond, "between")));
  }
  const struct {
    const char* why;
    int64_t mask;
    int32_t before;
    int64_t next;
    int32_t remaining;
  } cases[] = {
      {"one value", kNumberMask, 1, noon - 1 * kMinute, 0},
      {"the example", kNumberMask, 3, noon - 3 * kMinute, 0},
      {"texts only", kTextMask, 2, noon - 2 * kMinute, 0},
      {"more than the container holds", kNumberMask, 40, noon - 30 * kMinute, 10},
  };
  int64_t group = kGroup;
  for (const auto& test : cases) {
    ++group;
    AddReadGroup(db, group, {kChannel},
                 {.begin = noon, .end = noon + kHour, .typeMask = test.mask, .intervalCode = kMinuteCode,
                  .before = test.before});
    TPChannelValueContainer* container = Container(noon);
    EngineTest::TicketWatch watch;
    EXPECT_EQ(Await(db, container->SearchPreValues(0, group), watch), 0) << test.why;
    EXPECT_EQ(ReadPosition(db, group, kChannel), std::make_pair(test.next, test.remaining)) << test.why;
  }
  // The last case wanted more than the channel has: it went on to the (missing) earlier
  // container once.
  EXPECT_EQ(part->searchesPassedOn, 1);
}

// A search that still wants values at the container's first entry goes on in the channel's
// previous container; one whose container holds only unrequested types stops there and keeps
// its remaining count.
TEST_F(ContainerReads, SearchGoesOnInThePreviousContainerOnly) {
  const int64_t noon = Utc(2024, 1, 10, 12);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(part->Add(Float(kChannel, noon - kHour + i * kMinute, float(i))));
  Container(noon - kHour)->StopGrowing();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(part->Add(Float(kChannel, noon + i * kMinute, float(10 + i))));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(part->Add(Text(kChannel + 1, noon + i * kMinute, "only texts")));
  ASSERT_NE(Container(noon - kHour), Container(noon));
  AddReadGroup(db, kGroup, {kChannel, kChannel + 1},
               {.begin = noon + kHour, .end = noon + 2 * kHour, .typeMask = kNumberMask, .intervalCode = kMinuteCode,
                .before = 5});
  EXPECT_EQ(Search(Container(noon)), 0);
  EXPECT_EQ(part->searchesPassedOn, 1);
  // Three from the later container, two from the earlier one: its values at 9 and 8 minutes.
  EXPECT_EQ(ReadPosition(db, kGroup, kChannel), std::make_pair(noon - kHour + 8 * kMinute, 0));
  EXPECT_EQ(Search(Container(noon, kChannel + 1)), 0);
  EXPECT_EQ(part->searchesPassedOn, 1);
  EXPECT_EQ(ReadPosition(db, kGroup, kChannel + 1), std::make_pair(noon + kHour, 5));
}

// Days and months in the zone of the read's begin, one offset for the whole search: across the
// change to daylight-saving time in Berlin (the begin's +2 h places every midnight) and in
// 1985 (+1 h), where a month is the first day of the calendar month.
TEST_F(ContainerReads, SearchCalendarIntervalsInTheZoneOfTheBegin) {
  TimeTest::ScopedTimeZone zone("Europe/Berlin");
  const struct {
    const char* why;
    uint8_t code;
    int64_t from;  // values every `step` from here up to the begin
    int64_t step;
    TPUTCTime begin;
    int32_t before;
    int64_t next;
  } cases[] = {
      {"days across the change", kDayCode, Utc(2024, 3, 28), kHour,
       TPUTCTime::FromParts(2024, 3, 31, 12, 0, 0, 0, 0, 0, false), 2, Utc(2024, 3, 29, 22)},
      {"months across the change", kMonthCode, Utc(2024, 2, 20), 6 * kHour,
       TPUTCTime::FromParts(2024, 4, 10, 12, 0, 0, 0, 0, 0, false), 2, Utc(2024, 2, 29, 22)},
      {"months in 1985", kMonthCode, Utc(1985, 1, 20), 6 * kHour,
       TPUTCTime::FromParts(1985, 3, 10, 12, 0, 0, 0, 0, 0, false), 2, Utc(1985, 1, 31, 23)},
  };
  int64_t channel = kChannel;
  int64_t group = kGroup;
  for (const auto& test : cases) {
    ++channel;
    ++group;
    for (int64_t t = test.from; t < test.begin.count; t += test.step) {
      ASSERT_TRUE(part->Add(Float(channel, t, 1.0f)));
    }
    AddReadGroup(db, group, {channel},
                 {.begin = test.begin.count, .end = test.begin.count + kHour, .intervalCode = test.code,
                  .before = test.before, .beginStamp = test.begin});
    TPChannelValueContainer* container = part->Index().GetReadContainer(channel, test.from);
    EngineTest::TicketWatch watch;
    EXPECT_EQ(Await(db, container->SearchPreValues(0, group), watch), 0) << test.why;
    EXPECT_EQ(ReadPosition(db, group, channel), std::make_pair(test.next, 0)) << test.why;
  }
}

}  // namespace
