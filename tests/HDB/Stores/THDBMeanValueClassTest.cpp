// Mean classes: the results of a class without an index and of unknown read groups, markers
// taken without a container, reads that queue the containers needing a load in the order of
// their frames in the file and stop before the read's end, the diagnostic lines of reads that
// find nothing, and searches for earlier means.
// The test plays the database's threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "HDB/Stores/THDBMeanValueClass.h"
#include "support/MeanPartTestSupport.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"
#include "support/ValueContainerTestSupport.h"
#include "support/ValueFrameTestSupport.h"

namespace {

using namespace MeanTest;
using HDB::TPChannelMeanValueContainer;
using HDB::TPMeanValueClass;

constexpr int64_t kChannel = 0x801;

class MeanClassFile : public MeanTest::MinuteFile {
 protected:
  TPMeanValueClass& Class() { return part->Class(0); }
};

// A code beyond the time-base table gives a class without an index: one log line, then -808,
// -809 and no value taken. Unknown read groups give -810 and -811 and queue nothing.
TEST_F(MeanClassFile, ResultsWithoutIndexAndForUnknownGroups) {
  const ValueContainerTest::Counters before;
  {
    TestSupport::ScopedRecordingLog log;
    TPMeanValueClass none(&db, part->header.get(), part->stream.get(), part->stream.get(), MeanPart::kBegin,
                          MeanPart::kEnd, Client::kTimeBaseCodeCount);
    EXPECT_EQ(log.Texts().size(), 1u);
    EXPECT_EQ(none.GetManager(), nullptr);
    EXPECT_EQ(none.LoadFromFile(5), HDB::HDBERR_MEAN_NO_INDEX_LOAD);
    EXPECT_EQ(none.SaveToFile(5), HDB::HDBERR_MEAN_NO_INDEX_SAVE);
    TPValue* value = MeanTest::Double(kChannel, kT0, 1.0);
    EXPECT_FALSE(none.AddValue(value));
    TPValue::Release(value);
    EXPECT_FALSE(none.AddValue(nullptr));
    none.ReleaseIdleObjects();
    none.UnloadAllContainers();
    EXPECT_EQ(none.SearchChannelPreValues(9, 0x71, kT0, kChannel), 9);
  }
  EXPECT_EQ(ValueContainerTest::Counters(), before);
  const size_t tickets = db.TicketCount();
  EXPECT_EQ(Class().ReadValues(3, 0x999), HDB::HDBERR_MEAN_READ_UNKNOWN);
  EXPECT_EQ(Class().SearchPreValues(3, 0x999), HDB::HDBERR_MEAN_SEARCH_UNKNOWN);
  EXPECT_EQ(db.TicketCount(), tickets);
}

// Markers and values of type 253 are taken and kept nowhere.
TEST_F(MeanClassFile, MarkersAreTakenWithoutAContainer) {
  for (const Client::TPValueType type : {Client::TPValueType::Marker, Client::TPValueType::NoMeanNone}) {
    TPValue* value = MeanTest::Double(kChannel, kT0, 1.0);
    value->type = type;
    EXPECT_TRUE(Class().AddValue(value));
    TPValue::Release(value);
  }
  EXPECT_EQ(Class().GetContainerCount(), 0);
  EXPECT_EQ(part->Index(0).GetChannelCount(), 0);
}

// The channel and time of each value the read handed over, in order.
std::vector<std::pair<int64_t, int64_t>> DrainedSlices(FrameTest::PumpedDataBase& db, int64_t groupId) {
  std::vector<std::pair<int64_t, int64_t>> slices;
  for (TPValue* value : ValueContainerTest::Drain(db, groupId)) {
    slices.emplace_back(value->channelId, value->timeNs);
    TPValue::Release(value);
  }
  return slices;
}

// Two channels of two slices each, written flush by flush and unloaded: a read of both queues
// every container and reads them in the order of their frames in the file, the two channels'
// slices alternating; a slice that begins at the read's end is not read; a read that begins
// after the part's end queues nothing.
TEST_F(MeanClassFile, ReadsGoInFileOrderAndStopBeforeTheEnd) {
  const int64_t channels[] = {kChannel, kChannel + 1};
  for (const int64_t day : {0LL, 1LL}) {
    for (const int64_t channel : channels) {
      for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(part->Add(channel, kT0 + day * 24 * kHour + i * kMinute + 7 * kSecond, i, i == 2 ? kScalar | kOffline : kScalar));
      }
    }
    EXPECT_EQ(part->Flush(), 0);
  }
  std::vector<TPChannelMeanValueContainer*> containers;
  for (const int64_t day : {0LL, 1LL}) {
    for (const int64_t channel : channels) {
      containers.push_back(part->Index(0).GetSearchContainer(channel, kT0 + day * 24 * kHour));
    }
  }
  std::sort(containers.begin(), containers.end(),
            [](auto* a, auto* b) { return a->GetFirstFramePosition() < b->GetFirstFramePosition(); });
  // Each container's last values (one per record), in the file's order.
  std::vector<std::pair<int64_t, int64_t>> expected;
  for (TPChannelMeanValueContainer* container : containers) {
    for (const auto& [start, record] : container->GetRecords()) {
      expected.emplace_back(container->GetChannelId(), start + kMinute - 1);
    }
  }
  ASSERT_EQ(expected.size(), 12u);
  ASSERT_NE(expected[0].first, expected[3].first) << "the file holds the channels' first slices first";
  Class().UnloadAllContainers();
  for (TPChannelMeanValueContainer* container : containers) ASSERT_TRUE(container->IsNotLoaded());

  ValueContainerTest::AddReadGroup(db, 0x51, {channels[0], channels[1]}, {.begin = kT0, .end = kT0 + 2 * 24 * kHour});
  const int read = Class().ReadValues(0, 0x51);
  ASSERT_GT(read, 0);
  EXPECT_EQ(RunTicket(db, read), 0);
  EXPECT_EQ(DrainedSlices(db, 0x51), expected);

  // Up to the begin of the second day's slices: those are not read.
  ValueContainerTest::AddReadGroup(db, 0x52, {channels[0], channels[1]}, {.begin = kT0, .end = kT0 + 24 * kHour});
  EXPECT_EQ(RunTicket(db, Class().ReadValues(0, 0x52)), 0);
  std::vector<std::pair<int64_t, int64_t>> firstDay = DrainedSlices(db, 0x52);
  std::sort(firstDay.begin(), firstDay.end());
  std::vector<std::pair<int64_t, int64_t>> expectedFirstDay;
  for (const auto& slice : expected) {
    if (slice.second < kT0 + 24 * kHour) expectedFirstDay.push_back(slice);
  }
  std::sort(expectedFirstDay.begin(), expectedFirstDay.end());
  EXPECT_EQ(firstDay, expectedFirstDay);

  // A class whose part ends before the read begins.
  TPMeanValueClass early(&db, part->header.get(), part->stream.get(), part->stream.get(), MeanPart::kBegin,
                         kT0 - 1, kMinuteCode);
  EXPECT_EQ(RunTicket(db, early.LoadFromFile(0)), 0);
  const size_t tickets = db.TicketCount();
  EXPECT_EQ(early.ReadValues(0x3333, 0x51), 0x3333);
  EXPECT_EQ(db.TicketCount(), tickets);
}

// With the diagnostic lines on, a read over a channel without a container and one over a
// container without records in the read's range each log their line at Debug, class System,
// flags 0x14 (the log file only).
TEST_F(MeanClassFile, ReadsThatFindNothingLogTheirDiagnosticLines) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(part->Add(kChannel, kT0 + i * kMinute + 7 * kSecond, i));
  EXPECT_EQ(part->Flush(), 0);
  const struct {
    int64_t channel;
    int64_t group;
    const char* line;
  } cases[] = {{kChannel + 7, 0x71, "No MeanContainer found, Group: 0000000000000071, "},
               {kChannel, 0x72, "No MeanValues found, Group: 0000000000000072, "}};
  const uint32_t debugFlags = HDB::HDBDebugFlags.exchange(HDB::kDebugLines);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ValueContainerTest::AddReadGroup(db, c.group, {c.channel}, {.begin = kT0 + 10 * kMinute, .end = kT0 + 20 * kMinute});
    TestSupport::ScopedRecordingLog log;
    EXPECT_EQ(RunTicket(db, Class().ReadValues(0, c.group)), 0);
    EXPECT_TRUE(DrainedSlices(db, c.group).empty());
    size_t found = 0;
    for (const TestSupport::LogEntry& entry : log.Take()) {
      if (entry.text.rfind(c.line, 0) != 0) continue;
      ++found;
      EXPECT_EQ(entry.priority, LOG_DEBUG);
      EXPECT_EQ(entry.logClass, LOG_CLASS_SYSTEM);
      EXPECT_EQ(entry.flags, 0x14u);
    }
    EXPECT_EQ(found, 1u);
  }
  HDB::HDBDebugFlags = debugFlags;
}

// A search wanting 3 values before a read position behind 10 records moves the position to the
// earliest of the 3 latest records, aligned to the read's code; a channel that wants none is not
// searched.
TEST_F(MeanClassFile, SearchMovesTheReadPositionToTheEarliestFound) {
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(part->Add(kChannel, kT0 + i * kMinute + 30 * kSecond, i));
    ASSERT_TRUE(part->Add(kChannel + 1, kT0 + i * kMinute + 30 * kSecond, i));
  }
  EXPECT_EQ(part->Flush(), 0);
  constexpr int64_t kGroup = 0x61;
  ValueContainerTest::AddReadGroup(db, kGroup, {kChannel, kChannel + 1},
                                   {.begin = kT0 + 10 * kMinute, .end = kT0 + 20 * kMinute, .intervalCode = kMinuteCode, .before = 3});
  {
    HDB::TPLockHold hold(db.GetDataBaseLock());
    HDB::TPHDBReadChannelGroup* group = db.GetReadGroupRef(kGroup);
    group->ReadChannelInfo[kChannel + 1].RemainingCount = 0;
    Client::TPChannelGroup::Release(group);
  }
  const uint32_t searched = db.MeanStatistics[kOneFileBlock].Index.SearchExists.load();
  EXPECT_EQ(RunTicket(db, Class().SearchPreValues(0, kGroup)), 0);
  EXPECT_EQ(ValueContainerTest::ReadPosition(db, kGroup, kChannel), std::make_pair(kT0 + 7 * kMinute, 0));
  EXPECT_EQ(ValueContainerTest::ReadPosition(db, kGroup, kChannel + 1), std::make_pair(kT0 + 10 * kMinute, 0));
  EXPECT_EQ(db.MeanStatistics[kOneFileBlock].Index.SearchExists.load(), searched + 1);
}

}  // namespace
