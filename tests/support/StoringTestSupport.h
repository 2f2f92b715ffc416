#pragma once
// Helpers of the storing tests: a database with its write path whose thread runs for the scope,
// its flush reports, one write group with channels and configurations, values handed over
// through the GetFull loop, and every value of the closed files read back through the parts'
// read path.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Config/TPChannel.h"
#include "HDB/Write/THDBWriteDataBase.h"
#include "support/DataFileTestSupport.h"
#include "support/EngineTestSupport.h"
#include "support/ValueListSupport.h"

namespace StoringTest {

using Client::TPValue;
using Client::TPValueType;

// The database under test, with its flush reports and views of its queues.
class StoringDataBase : public HDB::TPWriteDataBase {
 public:
  explicit StoringDataBase(int64_t id = 1) : TPWriteDataBase(id) {
    SetEventCallback([this](int64_t* id, int64_t* result, void*, int32_t) {
      const std::lock_guard<std::mutex> hold(reportLock_);
      reports_[*id] = *result;
    });
  }

  using TPWriteDataBase::AddQueueBytes;
  using TPWriteDataBase::DoAddChannelConfigs;
  using TPWriteDataBase::DoAddValues;

  // Queues a value as the hand-over does, without its tests.
  void Queue(TPValue* value) {
    HDB::TPLockHold hold(DataBaseLock);
    QueueValueLocked(value);
  }
  // The report of a flush, -1 until it came.
  int64_t Report(int64_t flushId) {
    const std::lock_guard<std::mutex> hold(reportLock_);
    const auto found = reports_.find(flushId);
    return found == reports_.end() ? -1 : found->second;
  }
  bool WaitReport(int64_t flushId) {
    return EngineTest::WaitUntil([&] { return Report(flushId) >= 0; }, std::chrono::seconds(60));
  }
  // The queued values' times in queue order.
  std::vector<int64_t> QueuedTimes() {
    HDB::TPLockHold hold(DataBaseLock);
    std::vector<int64_t> times;
    for (const TPValue* value : AddValueList) times.push_back(value->timeNs);
    return times;
  }
  size_t QueuedConfigs() {
    HDB::TPLockHold hold(DataBaseLock);
    return ChannelConfigList.size();
  }
  // The kept values of a channel's list, newest first, as times.
  std::vector<int64_t> LastValueTimes(int64_t channel, bool combine = false) {
    HDB::TPLockHold hold(DataBaseLock);
    std::vector<int64_t> times;
    TPLastValueListMap& map = combine ? CombineValueListMap : LastValueListMap;
    const auto found = map.find(channel);
    if (found == map.end()) return times;
    EXPECT_EQ(static_cast<size_t>(found->second.Count), found->second.Values.size());
    for (const TPValue* value : found->second.Values) times.push_back(value->timeNs);
    return times;
  }
  void UpdateLast(TPValue* value) {
    HDB::TPLockHold hold(DataBaseLock);
    UpdateLastValueList(value);
  }
  void UpdateCombine(TPValue* value) {
    HDB::TPLockHold hold(DataBaseLock);
    UpdateCombineValueList(value);
  }
  // A copy of every live ticket, by ID.
  std::map<int, HDB::SPCommandTicket> TicketCopies() {
    HDB::TPLockHold hold(CommandLock);
    std::map<int, HDB::SPCommandTicket> copies;
    for (const auto& [id, ticket] : Commands) copies.emplace(id, *ticket);
    return copies;
  }
  // Runs `work` on the database thread and waits for it.
  void OnThread(const std::function<void()>& work) {
    EngineTest::ThreadWork step{work};
    static constexpr int64_t kNoArgument = 0;
    CreateCommand(0, 0, HDB::CommandStep<&EngineTest::ThreadWork::Step>(&step), &kNoArgument);
    EXPECT_TRUE(EngineTest::WaitUntil([&] { return step.done.load(); }));
  }

 private:
  std::mutex reportLock_;
  std::map<int64_t, int64_t> reports_;
};

using RunningDataBase = EngineTest::Running<StoringDataBase>;

// The database with its thread never started: the test plays the database thread and the
// workers, so that parts stay opening until it runs their tickets.
class PumpedStoringDataBase : public StoringDataBase {
 public:
  PumpedStoringDataBase() {
    HDB::TPLockHold hold(CommandLock);
    IOThread.reset(new HDB::TPDataBaseIOThread(this));
    UnpackThread.reset(new HDB::TPDataBaseUnpackThread(this));
    Initialized = true;
  }
  ~PumpedStoringDataBase() override {
    Initialized = false;
    EndAndWait();
  }

  // Runs every due step of the database thread and the workers until none is left.
  void RunAll() {
    for (bool looked = false;;) {
      HDB::SPCommandTicket step;
      if (GetNextIOCommand(step)) {
        SetIOCommandComplete(HDB::RunCommandStep(step.IOFunc, step, "%s", HDB::HDBERR_IO_STEP_FAILED, nullptr));
        looked = false;
      } else if (GetNextUnpackCommand(step)) {
        SetUnpackCommandComplete(
            HDB::RunCommandStep(step.DoneFunc, step, "%s", HDB::HDBERR_UNPACK_STEP_FAILED, nullptr));
        looked = false;
      } else if (ExecuteOnWakeUp()) {
        looked = false;
      } else if (std::exchange(looked, true)) {
        return;
      }
    }
  }
  // Opens read-write and runs the open: true when open.
  bool OpenNow(const std::string& path, bool multi) {
    if (!Open(path, false, true, multi, false)) return false;
    RunAll();
    return State.load() == HDB::dsOpen;
  }
};

// Opens read-write (made when missing) and waits: true when open.
inline bool OpenAndWait(StoringDataBase& db, const std::string& path, bool multi) {
  return db.Open(path, false, true, multi, false) && EngineTest::OpenEnded(db) == HDB::dsOpen;
}

inline bool CloseAndWait(StoringDataBase& db) {
  db.Close();
  return EngineTest::WaitUntil([&] { return db.State.load() == HDB::dsClosed; }, std::chrono::seconds(60));
}

// Flushes and waits for the report; the report (-1: none came).
inline int64_t FlushAndWait(StoringDataBase& db) {
  int64_t id = 0;
  db.Flush(&id);
  if (id == 0 || !db.WaitReport(id)) return -1;
  return db.Report(id);
}

// A write group with the channels; its ID.
inline int64_t MakeGroup(StoringDataBase& db, const std::vector<int64_t>& channels) {
  const int64_t groupId = db.CreateWriteGroup(0, 3, 0);
  HDB::TPHDBWriteChannelGroup* group = db.GetWriteGroupRef(groupId);
  group->Lock();
  for (const int64_t channel : channels) group->AddChannel(channel);
  group->Unlock();
  Client::TPChannelGroup::Release(group);
  return groupId;
}

// A fresh configuration of the channel with its range.
inline Client::TPChannel* Config(int64_t channel, double low = 0.0, double high = 100.0) {
  auto* config = new Client::TPChannel(channel, 0);
  config->RangeMin = low;
  config->RangeMax = high;
  return config;
}

// Hands the value over as a producer does: waits while the database is full.
inline bool HandOver(StoringDataBase& db, TPValue* value, int64_t groupId) {
  while (db.GetFull()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return db.AddValue(value, groupId);
}

// Flushes a pumped database and runs the flush: its report (-1: none).
inline int64_t FlushNow(PumpedStoringDataBase& db) {
  int64_t id = 0;
  db.Flush(&id);
  db.RunAll();
  return db.Report(id);
}

// One value as read back: channel, time, type, state and its payload as text.
struct ReadValue {
  int64_t channel = 0;
  int64_t time = 0;
  int type = 0;
  uint64_t state = 0;
  std::string payload;

  bool operator<(const ReadValue& other) const {
    return std::tie(channel, time, type) < std::tie(other.channel, other.time, other.type);
  }
  bool operator==(const ReadValue& other) const {
    return channel == other.channel && time == other.time && type == other.type && state == other.state &&
           payload == other.payload;
  }
};

inline ReadValue Describe(const TPValue& value) {
  ReadValue read{value.channelId, value.timeNs, static_cast<int>(value.type), value.state, {}};
  if (value.type == TPValueType::BlockTime) {
    read.payload = "block " + std::to_string(value.GetBlockSampleCount());
  } else {
    read.payload = value.GetText();
  }
  return read;
}

inline std::ostream& operator<<(std::ostream& out, const ReadValue& value) {
  return out << value.channel << "@" << value.time << " type " << value.type << " state " << std::hex << value.state
             << std::dec << " " << value.payload;
}

// Hands every value of the channels in the part files (paths without extension) of the folder
// whose index extension is `extension`, read through the parts' read path, to `visit`, part by
// part in name order.
inline void ReadBackEach(const std::string& folder, const std::string& extension, bool multiPart,
                         const std::vector<int64_t>& channels, const std::function<void(const TPValue&)>& visit) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() == extension) names.push_back((entry.path().parent_path() / entry.path().stem()).string());
  }
  std::sort(names.begin(), names.end());
  constexpr int64_t kGroup = 0x6001;
  for (const std::string& name : names) {
    DataFileTest::PartDataBase db({.multiPart = multiPart});
    std::unique_ptr<HDB::TPDataFile> part = DataFileTest::NewPart(db, name);
    EXPECT_EQ(DataFileTest::Open(db, *part).result, 0) << name;
    ValueContainerTest::AddReadGroup(db, kGroup, channels,
                                     {.begin = TPUTCTime::MinTime().count,
                                      .end = TPUTCTime::MaxTime().count,
                                      .fullCount = 10'000'000});
    EXPECT_EQ(DataFileTest::RunChain(db, [&] { return part->ReadValues(0, kGroup); }).result, 0) << name;
    for (TPValue* value : ValueContainerTest::Drain(db, kGroup)) {
      visit(*value);
      TPValue::Release(value);
    }
    part.reset();
  }
}

// The same, described and sorted.
inline std::vector<ReadValue> ReadBack(const std::string& folder, const std::string& extension, bool multiPart,
                                       const std::vector<int64_t>& channels) {
  std::vector<ReadValue> values;
  ReadBackEach(folder, extension, multiPart, channels, [&](const TPValue& value) { values.push_back(Describe(value)); });
  std::sort(values.begin(), values.end());
  return values;
}

}  // namespace StoringTest
