#pragma once
// Helpers of the tests of reading by range: a database written through the write path (write
// group, storage started, values handed over, storage stopped, flushed, closed), reopened
// read-only, and reads through a read group drained as a reader does until the read has ended.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "HDB/Engine/THDBGlobals.h"
#include "HDB/Parts/THDBFileDirFile.h"
#include "HDB/Read/THDBReadChannelGroup.h"
#include "support/EngineTestSupport.h"
#include "support/StoringTestSupport.h"
#include "support/ValueFrameTestSupport.h"

namespace ReadRangeTest {

using Client::TPValue;
using StoringTest::ReadValue;

// The values of a read (or the expected ones), by channel, in the order they came.
using TPChannelValues = std::map<int64_t, std::vector<ReadValue>>;

// State bits of a closing value, and bits that say how a payload is held.
constexpr uint64_t kClosingState = 0x40000010;
constexpr uint64_t kHoldingBits = Client::TPValueState::HeapPayload | Client::TPValueState::ScalarPayload;
constexpr int64_t kClosingStepNs = 1'000'000;

// How a database is made.
struct SPDataBaseKind {
  const char* name;
  bool multiPart;
  bool longMeans;
};

// Writes `values` (each handed over in the given order) through one write group at mean
// precision 5 and closes the database; the values as they read back (the closing values of the
// scalar channels added), by channel in time order. The channels of `configured` get a
// configuration at the time before the first value.
inline TPChannelValues WriteDataBase(const std::string& path, const SPDataBaseKind& kind,
                                     const std::vector<TPValue*>& values, const std::vector<int64_t>& channels,
                                     const std::vector<int64_t>& configured = {}) {
  HDB::HDBWriteStartup();
  TPChannelValues expected;
  StoringTest::RunningDataBase running;
  StoringTest::StoringDataBase& db = running.db;
  db.SetMeanValuePrecision(5);
  db.SetStoreMeanMinMaxValues(true);
  db.SetStoreLongtimeMeanValues(kind.longMeans);
  EXPECT_TRUE(StoringTest::OpenAndWait(db, path, kind.multiPart));
  const int64_t groupId = StoringTest::MakeGroup(db, channels);
  int64_t first = values.empty() ? 0 : values.front()->timeNs;
  for (const TPValue* value : values) first = std::min(first, value->timeNs);
  for (const int64_t channel : configured) {
    Client::TPChannel* config = StoringTest::Config(channel, -1e15, 1e15);
    config->ChangeTime = ValueFrameTest::At(first - 1'000'000'000);
    EXPECT_TRUE(db.AddChannelConfig(config, groupId, config->ChangeTime));
  }
  EXPECT_TRUE(db.StartStorage(groupId, ValueFrameTest::At(first - 1'000'000'000), TPUTCTime::MaxTime(), false));
  for (TPValue* value : values) {
    ReadValue read = StoringTest::Describe(*value);
    read.state &= ~kHoldingBits;
    expected[value->channelId].push_back(read);
    EXPECT_TRUE(StoringTest::HandOver(db, value, groupId));
  }
  for (auto& [channel, list] : expected) {
    std::stable_sort(list.begin(), list.end(), [](const ReadValue& a, const ReadValue& b) { return a.time < b.time; });
    // Values held on the heap (texts) never enter the latest-value list: only the scalar
    // channels (Bool, Int64, Float, Double, Time) get a closing value.
    const int type = list.back().type;
    if (type < 1 || type > 5) continue;
    ReadValue closing = list.back();
    closing.time += kClosingStepNs;
    closing.state |= kClosingState;
    list.push_back(closing);
  }
  int64_t stopFlush = 0;
  EXPECT_TRUE(db.StopStorage(groupId, &stopFlush));
  if (stopFlush != 0) { EXPECT_TRUE(db.WaitReport(stopFlush)); }
  EXPECT_EQ(StoringTest::FlushAndWait(db), 0);
  EXPECT_TRUE(StoringTest::CloseAndWait(db));
  return expected;
}

// Hands markers to the parts of their times on the database thread, as a writer of a part
// does (the write path refuses markers), then flushes and closes. In a multi-part database the
// marker is handed over in a step behind the open of its part.
inline void AddMarkers(const std::string& path, const std::vector<TPValue*>& markers, bool multiPart = false) {
  StoringTest::RunningDataBase running;
  StoringTest::StoringDataBase& db = running.db;
  ASSERT_TRUE(StoringTest::OpenAndWait(db, path, multiPart));
  // Database thread.
  const auto partOf = [&](int64_t time) {
    HDB::TPDataFile* part = multiPart ? nullptr : db.SingleDataFile();
    if (multiPart) db.DirectoryFile()->GetWritePart(&time, &part);
    return part;
  };
  for (TPValue* marker : markers) {
    int opening = 0;
    EXPECT_TRUE(EngineTest::RunOnDataBaseThread(db, [&] {
      if (HDB::TPDataFile* part = partOf(marker->timeNs)) opening = part->GetOpenTicket();
    }));
    EngineTest::ThreadWork add{[&] {
      HDB::TPDataFile* part = partOf(marker->timeNs);
      if (part && part->AddValue(marker)) return;
      ADD_FAILURE() << "a marker was refused at " << marker->timeNs;
      TPValue::Release(marker);
    }};
    static constexpr int64_t kNoArgument = 0;
    ASSERT_GT(db.CreateCommand(opening, 0, HDB::CommandStep<&EngineTest::ThreadWork::Step>(&add), &kNoArgument), 0);
    EXPECT_TRUE(EngineTest::WaitUntil([&] { return add.done.load(); }));
  }
  EXPECT_EQ(StoringTest::FlushAndWait(db), 0);
  EXPECT_TRUE(StoringTest::CloseAndWait(db));
}

// The values read, by pass (0: all channels, n: the n-th channel alone) and channel.
struct SPPasses {
  std::vector<TPChannelValues> values;

  explicit SPPasses(size_t channels) : values(channels + 1) {}
  void Take(int pass, Client::TPValue* value) {
    StoringTest::ReadValue read = StoringTest::Describe(*value);
    read.state &= ~ReadRangeTest::kHoldingBits;
    values[static_cast<size_t>(pass + 1)][value->channelId].push_back(read);
    Client::TPValue::Release(value);
  }
};

// Opens the database read-only and waits; true when open.
inline bool OpenReadOnly(StoringTest::StoringDataBase& db, const std::string& path, bool multiPart) {
  return db.Open(path, true, false, multiPart, false) && EngineTest::OpenEnded(db) == HDB::dsOpen;
}

// A read group with the channels; its ID.
inline int64_t MakeReadGroup(HDB::TPHistoricalDataBase& db, const std::vector<int64_t>& channels, int32_t fullCount) {
  const int64_t groupId = db.CreateReadGroup(HDB::TPHDBReadChannelGroup::kPreset);
  HDB::TPHDBReadChannelGroup* group = db.GetReadGroupRef(groupId);
  group->Lock();
  for (const int64_t channel : channels) group->AddChannel(channel);
  group->Unlock();
  Client::TPChannelGroup::Release(group);
  db.SetReadBufferFullCount(groupId, fullCount);
  return groupId;
}

// One request of a read.
struct SPRequest {
  int64_t begin = 0;
  int64_t end = 0;
  uint8_t code = 1;
  uint64_t types = 0xC0F | 0x20 | 0x8000;
  uint64_t kinds = 1;
  int32_t preValues = 0;
  int32_t maxValues = 0;
};

struct SPReadOutcome {
  bool started = false;
  TPChannelValues values;
  int32_t result = 0;
};

// Moves what the buffer holds into `values`.
inline void DrainInto(HDB::TPHistoricalDataBase& db, int64_t groupId, TPChannelValues& values) {
  Common::TPValueList drained;
  db.ReadValueBuffer(groupId, drained);
  for (TPValue* value : drained) {
    ReadValue read = StoringTest::Describe(*value);
    read.state &= ~kHoldingBits;
    // Interval values: the number in full and the kind.
    if (value->kind != Client::TPValueKind::Sample) {
      char number[40];
      std::snprintf(number, sizeof number, "%.17g", value->GetDouble());
      read.payload = std::string(number) + " kind " + std::to_string(static_cast<int>(value->kind));
    }
    values[value->channelId].push_back(read);
    TPValue::Release(value);
  }
}

// The number of values of all channels.
inline size_t CountOf(const TPChannelValues& values) {
  size_t count = 0;
  for (const auto& [channel, list] : values) count += list.size();
  return count;
}

// Where the values are not, channel by channel, a beginning of the written ones: the first value
// that differs, with its time after the channel's first written value; "" where all are.
inline std::string PrefixFault(const TPChannelValues& values, const TPChannelValues& written) {
  for (const auto& [channel, list] : values) {
    const auto all = written.find(channel);
    if (all == written.end() || all->second.empty()) return "channel " + std::to_string(channel) + " was never written";
    const std::vector<ReadValue>& whole = all->second;
    size_t at = 0;
    while (at < list.size() && at < whole.size() && list[at] == whole[at]) ++at;
    if (at == list.size()) continue;
    const auto describe = [origin = whole.front().time](const ReadValue& value) {
      return std::to_string(value.time - origin) + " ns, type " + std::to_string(value.type) + ", state " +
             std::to_string(value.state) + " '" + value.payload + "'";
    };
    return "channel " + std::to_string(channel) + ": value " + std::to_string(at) + " of " + std::to_string(list.size()) +
           " (written " + std::to_string(whole.size()) + ") at " + describe(list[at]) +
           (at < whole.size() ? "; written there " + describe(whole[at]) : "; written last " + describe(whole.back()));
  }
  return "";
}

// Drains the group's read as a reader does until it has ended (the program ends after 120 s);
// `firstValues`, when given, is called with the group's ID once the first values came, and no
// drain follows before it returns.
inline void DrainUntilFinished(HDB::TPHistoricalDataBase& db, int64_t groupId, TPChannelValues& values,
                               const std::function<void(int64_t groupId)>& firstValues = {}) {
  bool told = !firstValues;
  EngineTest::ExitIfHung(
      [&] {
        const bool finished = db.IsReadFinished(groupId);
        DrainInto(db, groupId, values);
        if (!told && !values.empty()) {
          told = true;
          firstValues(groupId);
        }
        return finished;
      },
      "a read by range did not finish");
  DrainInto(db, groupId, values);
}

// Holds a read whose first values came (from the first-values call of DrainUntilFinished): no
// drain follows until the database has closed. Undrained, the read fills the buffer and waits
// for room, and cannot end then but by a stop. Once it waits (or has ended), `waiting` is called,
// so that the close may come. True when the read waited, false when it had ended first.
inline bool HoldUntilClosed(HDB::TPHistoricalDataBase& db, int64_t groupId, const std::function<void()>& waiting) {
  EngineTest::ExitIfHung([&] { return db.CheckReadBufferFull(groupId) || db.IsReadFinished(groupId); },
                         "a held read neither waited for room nor ended");
  const bool waited = !db.IsReadFinished(groupId);
  waiting();
  EngineTest::ExitIfHung([&] { return db.State.load() == HDB::dsClosed; }, "a close under a held read");
  return waited;
}

// One read through a fresh group of the channels; `firstValues` as for DrainUntilFinished.
inline SPReadOutcome Read(HDB::TPHistoricalDataBase& db, const std::vector<int64_t>& channels, const SPRequest& request,
                          int32_t fullCount = 26'214, const std::function<void(int64_t groupId)>& firstValues = {}) {
  SPReadOutcome outcome;
  const int64_t groupId = MakeReadGroup(db, channels, fullCount);
  outcome.started = db.StartData(groupId, ValueFrameTest::At(request.begin), ValueFrameTest::At(request.end),
                                 request.code, request.types, request.kinds, request.preValues, request.maxValues);
  if (outcome.started) DrainUntilFinished(db, groupId, outcome.values, firstValues);
  outcome.result = db.GetReadResult(groupId);
  db.DeleteReadGroup(groupId);
  return outcome;
}

}  // namespace ReadRangeTest
