// A read group deleted while its read is under way: its steps that run afterwards find no group
// and end that read, while a flush and another group's read that wait for one of its steps only
// for their order go on as if it had ended normally.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "HDB/Engine/THDBCommand.h"
#include "support/ReadRangeTestSupport.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"

namespace {

using Client::TPValue;
using Client::TPValueKind;
using Client::TPValueState;
using ReadRangeTest::TPChannelValues;

constexpr int64_t kSecondNs = 1'000'000'000;
constexpr int64_t kChannels[] = {0x3500000000000001, 0x3500000000000002};
constexpr int kValues = 120;  // stored per channel
constexpr int kAdded = 40;    // handed over per channel while the read is under way
constexpr int32_t kFullCount = 1 << 20;
const int64_t kBase = TPUTCTime::FromParts(2021, 3, 4, 10, 0, 0, 0, 0, 0, true).count;

bool Is(const HDB::SPCommandTicket& ticket, HDB::TPCommandStepTag wanted) {
  HDB::TPCommandStepTag tag{};
  return HDB::FindCommandStepTag(ticket.DoneFunc, tag) && tag == wanted;
}

// The group's first container read, which waits for a container's load but for no other read
// of the group, and that load.
struct SPFirstRead {
  int read = 0;
  int load = 0;
};

std::optional<SPFirstRead> FindFirstRead(StoringTest::StoringDataBase& db, int64_t groupId) {
  const std::map<int, HDB::SPCommandTicket> tickets = db.TicketCopies();
  const auto kind = [&](int id, HDB::TPCommandStepTag tag) {
    const auto found = tickets.find(id);
    return found != tickets.end() && Is(found->second, tag);
  };
  for (const auto& [id, ticket] : tickets) {
    if (ticket.Argument != groupId || !Is(ticket, HDB::TPCommandStepTag::ChannelValueContainer_DoReadValues)) continue;
    SPFirstRead first{id, 0};
    bool afterRead = false;
    for (const int wait : {ticket.Wait1, ticket.Wait2}) {
      if (kind(wait, HDB::TPCommandStepTag::ChannelValueContainer_LoadFromFileDone)) first.load = wait;
      afterRead = afterRead || kind(wait, HDB::TPCommandStepTag::ChannelValueContainer_DoReadValues);
    }
    if (first.load != 0 && !afterRead) return first;
  }
  return std::nullopt;
}

bool HasContainerRead(StoringTest::StoringDataBase& db, int64_t groupId) {
  for (const auto& [id, ticket] : db.TicketCopies()) {
    if (ticket.Argument == groupId && Is(ticket, HDB::TPCommandStepTag::ChannelValueContainer_DoReadValues)) return true;
  }
  return false;
}

// Both channels' containers must be loaded, so the second container's load waits for the first
// container's read. Values handed over meanwhile wait in the second container for its load, and
// the flush's save of that container waits for the load too. The group is deleted on the
// database thread right before the first read runs (its load has ended): that read and what
// follows it find the group gone, while the second load, the flush and the other group's read
// go on.
TEST(ReadGroupDeleteThreads, AFlushAndAnotherReadOutliveADeletedGroupsRead) {
  HDB::HDBWriteStartup();
  TestSupport::TempDir dir;
  const std::string path = dir.Path("deleted");
  const std::vector<int64_t> channels(std::begin(kChannels), std::end(kChannels));
  std::vector<TPValue*> values;
  for (int i = 0; i < kValues; ++i) {
    for (const int64_t channel : channels) {
      values.push_back(TPValue::NewDouble(channel, ValueFrameTest::At(kBase + i * kSecondNs),
                                          TPValueState::ScalarPayload, TPValueKind::Sample, i * 0.5));
    }
  }
  const TPChannelValues stored = ReadRangeTest::WriteDataBase(path, {"single", false, false}, values, channels);

  TestSupport::ScopedRecordingLog log;
  StoringTest::RunningDataBase running;
  StoringTest::StoringDataBase& db = running.db;
  ASSERT_TRUE(StoringTest::OpenAndWait(db, path, false));
  const int64_t writer = StoringTest::MakeGroup(db, channels);
  ASSERT_TRUE(db.StartStorage(writer, TPUTCTime::MinTime(), TPUTCTime::MaxTime(), false));
  TPChannelValues expected = stored;
  // Between the stored values of every channel, so that they go to the stored containers.
  std::vector<TPValue*> added;
  for (int i = 0; i < kAdded; ++i) {
    for (const int64_t channel : channels) {
      TPValue* value = TPValue::NewDouble(channel, ValueFrameTest::At(kBase + i * kSecondNs + kSecondNs / 2),
                                          TPValueState::ScalarPayload, TPValueKind::Sample, -i);
      StoringTest::ReadValue read = StoringTest::Describe(*value);
      read.state &= ~ReadRangeTest::kHoldingBits;
      expected[channel].push_back(read);
      added.push_back(value);
    }
  }
  for (auto& [channel, list] : expected) std::sort(list.begin(), list.end());
  const TPUTCTime begin = ValueFrameTest::At(kBase - kSecondNs);
  const TPUTCTime end = ValueFrameTest::At(kBase + (kValues + 10) * kSecondNs);
  const int64_t deleted = ReadRangeTest::MakeReadGroup(db, channels, kFullCount);
  const int64_t kept = ReadRangeTest::MakeReadGroup(db, channels, kFullCount);
  int64_t flushId = 0;
  EngineTest::ThreadWork deleter{[&] { EXPECT_TRUE(db.DeleteReadGroup(deleted)); }};
  {
    // No load runs before every ticket below is queued.
    EngineTest::ThreadGate io(db, EngineTest::ThreadGate::Worker::IO);
    ASSERT_TRUE(db.StartData(deleted, begin, end, 1, 0xC0F, 1, 0, 0));
    std::optional<SPFirstRead> first;
    ASSERT_TRUE(EngineTest::WaitUntil([&] { return (first = FindFirstRead(db, deleted)).has_value(); }));
    for (TPValue* value : added) ASSERT_TRUE(db.AddValue(value, writer));
    ASSERT_TRUE(EngineTest::RunOnDataBaseThread(db, [&] { db.DoAddValues(true); }));
    db.Flush(&flushId);
    ASSERT_NE(flushId, 0);
    ASSERT_TRUE(db.StartData(kept, begin, end, 1, 0xC0F, 1, 0, 0));
    ASSERT_TRUE(EngineTest::WaitUntil([&] { return HasContainerRead(db, kept); }));
    // Ready with the first read once the load ends, and run before it.
    static constexpr int64_t kNoArgument = 0;
    ASSERT_GT(db.CreateCommand(first->load, 0, HDB::CommandStep<&EngineTest::ThreadWork::Step>(&deleter),
                               &kNoArgument),
              0);
  }
  ASSERT_TRUE(EngineTest::WaitUntil([&] { return deleter.done.load(); }));
  EXPECT_TRUE(EngineTest::WaitUntil([&] { return db.Report(flushId) >= 0; }, std::chrono::seconds(10)))
      << "the flush never reported";
  EXPECT_EQ(db.Report(flushId), 0);
  for (const std::string& text : log.Texts()) EXPECT_EQ(text.find("Flush of"), std::string::npos) << text;
  TPChannelValues read;
  ReadRangeTest::DrainUntilFinished(db, kept, read);
  EXPECT_EQ(db.GetReadResult(kept), 0);
  for (const int64_t channel : channels) {
    EXPECT_EQ(read[channel].size(), expected.at(channel).size()) << channel;
    EXPECT_TRUE(read[channel] == expected.at(channel)) << channel;
  }
  EXPECT_TRUE(db.DeleteReadGroup(kept));
  EXPECT_EQ(StoringTest::FlushAndWait(db), 0);
  EXPECT_TRUE(StoringTest::CloseAndWait(db));
}

}  // namespace
