// Channel lists and configurations read back from databases written through the write path:
// the requests' refusals, the channels of the data part of a time (opened on demand), the
// configuration valid at a time, one value per channel in the group's order (a user channel
// with a Warning line for a channel the part does not know), one answer per pending request,
// and configurations forced into a running read.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Config/TPChannel.h"
#include "HDB/Engine/THDBGlobals.h"
#include "HDB/Read/THDBReadChannelConfig.h"
#include "support/FileDirTestSupport.h"
#include "support/ReadGroupTestSupport.h"
#include "support/RecordingLog.h"
#include "support/ChannelConfigTestSupport.h"
#include "support/StoringTestSupport.h"
#include "support/TempDir.h"
#include "support/ValueFrameTestSupport.h"

namespace {

using Client::TPValue;
using Client::TPValueKind;
using Client::TPValueState;
using ValueFrameTest::At;
using namespace ChannelConfigTest;

// The database under test with a view of its pending requests.
template <class Base>
class ConfigDataBase : public Base {
 public:
  using Base::Base;
  std::optional<HDB::SPConfigSearchTimeList> Pending(int64_t groupId) {
    HDB::TPLockHold hold(this->DataBaseLock);
    const auto found = this->ConfigSearchTimeMap.find(groupId);
    if (found == this->ConfigSearchTimeMap.end()) return std::nullopt;
    return found->second;
  }
  // A pending channel-list request of the group, as GetChannelList leaves it.
  void PutRequest(int64_t groupId, int64_t requestId) {
    HDB::TPLockHold hold(this->DataBaseLock);
    this->ConfigSearchTimeMap[groupId] = {kT1, requestId};
  }
  // Runs the due done steps of the database thread only: no IO or unpack step.
  void RunDoneStepsOnly() {
    while (this->ExecuteOnWakeUp()) {
    }
  }
};

using PumpedDataBase = ConfigDataBase<StoringTest::PumpedStoringDataBase>;
using RunningDataBase = EngineTest::Running<ConfigDataBase<StoringTest::StoringDataBase>>;

// The single file: A configured at T1 and T2, B at T1, C with values only.
void WriteSingleFile(const std::string& path) {
  WriteSession(path, false,
               {{kA, kB, kC}, {{kA, kT1, 100.0}, {kB, kT1, 50.0}, {kA, kT2, 200.0}}, kT1, 4});
}

template <class DataBase>
bool OpenReadOnly(DataBase& db, const std::string& path, bool multiPart) {
  if (!db.Open(path, true, false, multiPart, false)) return false;
  return EngineTest::WaitUntil([&] { return db.State.load() == HDB::dsOpen; });
}

bool OpenPumped(PumpedDataBase& db, const std::string& path, bool multiPart) {
  if (!db.Open(path, true, false, multiPart, false)) return false;
  db.RunAll();
  return db.State.load() == HDB::dsOpen;
}

std::vector<int64_t> GroupChannels(HDB::TPHistoricalDataBase& db, int64_t groupId) {
  HDB::TPHDBReadChannelGroup* group = db.GetReadGroupRef(groupId);
  std::vector<int64_t> channels;
  for (unsigned n = 0; group && group->GetChannelID(n) != 0; ++n) channels.push_back(group->GetChannelID(n));
  Client::TPChannelGroup::Release(group);
  return channels;
}

std::vector<int64_t> Sorted(std::vector<int64_t> channels) {
  std::sort(channels.begin(), channels.end());
  return channels;
}

void AddChannels(HDB::TPHistoricalDataBase& db, int64_t groupId, const std::vector<int64_t>& channels) {
  HDB::TPHDBReadChannelGroup* group = db.GetReadGroupRef(groupId);
  ASSERT_NE(group, nullptr);
  group->Lock();
  for (const int64_t channel : channels) group->AddChannel(channel);
  group->Unlock();
  Client::TPChannelGroup::Release(group);
}

// A configuration value as the reader sees it.
struct SPDelivered {
  int64_t channel = 0;
  int64_t time = 0;
  int type = 0;
  uint64_t state = 0;
  std::string name;
  double rangeMax = 0.0;
};

SPDelivered Describe(const TPValue& value) {
  SPDelivered delivered{value.channelId, value.timeNs, static_cast<int>(value.type), value.state, {}, 0.0};
  if (const auto* channel = dynamic_cast<const Client::TPChannel*>(value.GetChannelConfig())) {
    delivered.name = channel->GetName();
    delivered.rangeMax = channel->RangeMax;
  }
  return delivered;
}

std::vector<SPDelivered> Drain(HDB::TPHistoricalDataBase& db, int64_t groupId) {
  Common::TPValueList values;
  db.ReadValueBuffer(groupId, values);
  std::vector<SPDelivered> delivered;
  for (TPValue* value : values) {
    delivered.push_back(Describe(*value));
    TPValue::Release(value);
  }
  return delivered;
}

// The configuration readers' loop: one ReadNextValue per channel, a null answer retried after
// 10 ms, at most 5,001 times per value; stops at the first value that does not come.
std::vector<SPDelivered> ReadConfigs(HDB::TPHistoricalDataBase& db, int64_t groupId, size_t channels) {
  std::vector<SPDelivered> delivered;
  for (size_t n = 0; n < channels; ++n) {
    TPValue* value = nullptr;
    for (int sleeps = 0; !(value = db.ReadNextValue(groupId, false)) && sleeps < 5001; ++sleeps) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!value) break;
    delivered.push_back(Describe(*value));
    TPValue::Release(value);
  }
  return delivered;
}

std::string IdName(int64_t channel) {
  char name[40];
  std::snprintf(name, sizeof name, "ChannelID:0x%16.16llX", static_cast<unsigned long long>(channel));
  return name;
}

size_t WarningsNaming(const std::vector<TestSupport::LogEntry>& entries, int64_t channel) {
  size_t count = 0;
  for (const TestSupport::LogEntry& entry : entries) {
    count += entry.priority == LOG_WARNING && entry.text.find(IdName(channel)) != std::string::npos;
  }
  return count;
}

class ReadChannelConfig : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    HDB::HDBWriteStartup();
    single_ = new TestSupport::TempDir;
    multi_ = new TestSupport::TempDir;
    WriteSingleFile(single_->Path("single"));
    WriteThreeParts(multi_->Path("parts"));
  }
  static void TearDownTestSuite() {
    delete single_;
    delete multi_;
  }
  void SetUp() override { ASSERT_FALSE(HasFatalFailure()); }

  static std::string SinglePath() { return single_->Path("single"); }
  static std::string PartsPath() { return multi_->Path("parts"); }

  static TestSupport::TempDir* single_;
  static TestSupport::TempDir* multi_;
};

TestSupport::TempDir* ReadChannelConfig::single_ = nullptr;
TestSupport::TempDir* ReadChannelConfig::multi_ = nullptr;

// A closed database answers 1, one in fatal error 41, an open one 3 for an ID that is no group;
// none of them queues anything. StartChannelConfig refuses all but an open read group without
// flag 0x4.
TEST_F(ReadChannelConfig, RequestsRefusedByStateAndGroup) {
  struct SPStateRow {
    HDB::TPDataBaseState state;
    int code;
  };
  for (const SPStateRow row : {SPStateRow{HDB::dsClosed, 1}, SPStateRow{HDB::dsOpening, 1},
                               SPStateRow{HDB::dsClosing, 1}, SPStateRow{HDB::dsFatalError, 41}}) {
    SCOPED_TRACE(static_cast<int>(row.state));
    PumpedDataBase db;
    const int64_t groupId = db.CreateReadGroup(4);
    db.State = row.state;
    int64_t requestId = 0;
    EXPECT_EQ(db.GetChannelList(groupId, At(kT1), &requestId), row.code);
    EXPECT_FALSE(db.StartChannelConfig(groupId, At(kT1)));
    EXPECT_EQ(requestId, 0);
    EXPECT_FALSE(db.Pending(groupId).has_value());
    db.State = HDB::dsClosed;
  }
  PumpedDataBase db;
  ASSERT_TRUE(OpenPumped(db, SinglePath(), false));
  int64_t requestId = 0;
  EXPECT_EQ(db.GetChannelList(0x777, At(kT1), &requestId), 3);
  EXPECT_FALSE(db.Pending(0x777).has_value());
  EXPECT_FALSE(db.StartChannelConfig(0x777, At(kT1)));
  const int64_t refused = db.CreateReadGroup(4);
  HDB::TPHDBReadChannelGroup* group = db.GetReadGroupRef(refused);
  group->Lock();
  group->Flags |= 0x4;
  group->UnlockQuiet();
  Client::TPChannelGroup::Release(group);
  EXPECT_FALSE(db.StartChannelConfig(refused, At(kT1)));
  EXPECT_FALSE(db.Pending(refused).has_value());
  db.Close();
  db.RunAll();
}

// The single file lists every channel with a configuration or with values, whatever the time;
// a write group takes the list like a read group, but gets no configurations.
TEST_F(ReadChannelConfig, SingleFileListsEveryChannelForReadAndWriteGroups) {
  TestSupport::ScopedRecordingLog log;
  PumpedDataBase db;
  ASSERT_TRUE(OpenPumped(db, SinglePath(), false));
  const int64_t readGroup = db.CreateReadGroup(4);
  const int64_t writeGroup = db.CreateWriteGroup(0, 3, 0);
  ASSERT_NE(writeGroup, 0);
  for (const int64_t time : {kDay0 - 10 * kDayNs, kT1, kT2 + kDayNs}) {
    SCOPED_TRACE(time);
    for (const int64_t groupId : {readGroup, writeGroup}) {
      int64_t requestId = 0;
      ASSERT_EQ(db.GetChannelList(groupId, At(time), &requestId), -1);
      ASSERT_NE(requestId, 0);
      const std::optional<HDB::SPConfigSearchTimeList> pending = db.Pending(groupId);
      ASSERT_TRUE(pending.has_value());
      EXPECT_EQ(pending->Time, time);
      EXPECT_EQ(pending->RequestId, requestId);
      db.RunAll();
      EXPECT_EQ(db.Report(requestId), 0);
      EXPECT_FALSE(db.Pending(groupId).has_value());
    }
    EXPECT_EQ(Sorted(GroupChannels(db, readGroup)), (std::vector<int64_t>{kA, kB, kC}));
    HDB::TPHDBWriteChannelGroup* write = db.GetWriteGroupRef(writeGroup);
    EXPECT_EQ(write->GetChannelCount(), 3);
    EXPECT_TRUE(write->CheckChannel(kC));
    Client::TPChannelGroup::Release(write);
  }
  EXPECT_GE(log.Take().size(), 1u) << "the channel without configuration is logged";
  EXPECT_FALSE(db.StartChannelConfig(writeGroup, At(kT1)));
  EXPECT_FALSE(db.Pending(writeGroup).has_value());
  db.Close();
  db.RunAll();
}

// The configuration delivered is the one valid at the request time: T1's before T1 and up to
// T2, T2's from T2 on; every channel yields one value in the group's order, C (values only) the
// part's user channel, a channel the part does not know a user channel and one Warning line.
TEST_F(ReadChannelConfig, ConfigurationValidAtTheRequestTime) {
  PumpedDataBase db;
  ASSERT_TRUE(OpenPumped(db, SinglePath(), false));
  const int64_t groupId = db.CreateReadGroup(4);
  AddChannels(db, groupId, {kA, kB, kC, kUnknown});
  const std::vector<int64_t> order = GroupChannels(db, groupId);
  struct SPTimeRow {
    int64_t time;
    double aRange;
    int64_t aChange;
  };
  for (const SPTimeRow row : {SPTimeRow{kT1 - kHourNs, 100.0, kT1}, SPTimeRow{kT1, 100.0, kT1},
                              SPTimeRow{kT2 - 1, 100.0, kT1}, SPTimeRow{kT2, 200.0, kT2},
                              SPTimeRow{kT2 + kDayNs, 200.0, kT2}}) {
    SCOPED_TRACE(row.time - kT1);
    TestSupport::ScopedRecordingLog log;
    ASSERT_TRUE(db.StartChannelConfig(groupId, At(row.time)));
    db.RunAll();
    const std::vector<SPDelivered> delivered = Drain(db, groupId);
    ASSERT_EQ(delivered.size(), order.size());
    for (size_t n = 0; n < order.size(); ++n) {
      const SPDelivered& value = delivered[n];
      EXPECT_EQ(value.channel, order[n]) << n;
      EXPECT_EQ(value.type, 8);
      EXPECT_EQ(value.state, 0x7u);
      if (value.channel == kA) {
        EXPECT_EQ(value.rangeMax, row.aRange);
        EXPECT_EQ(value.time, row.aChange);
      } else if (value.channel == kB) {
        EXPECT_EQ(value.rangeMax, 50.0);
        EXPECT_EQ(value.time, kT1);
      } else {
        EXPECT_EQ(value.name, IdName(value.channel));
      }
    }
    const std::vector<TestSupport::LogEntry> entries = log.Take();
    EXPECT_EQ(WarningsNaming(entries, kUnknown), 1u);
    EXPECT_EQ(WarningsNaming(entries, kC), 0u) << "the part knows C by its values";
    EXPECT_FALSE(db.CheckReadBufferFull(groupId));
  }
  db.Close();
  db.RunAll();
}

// Two requests before the first step ran deliver one set (configurations) or one report
// (channel lists: the second request's time and ID).
TEST_F(ReadChannelConfig, TwoRequestsBeforeTheStepDeliverOneAnswer) {
  PumpedDataBase db;
  ASSERT_TRUE(OpenPumped(db, PartsPath(), true));
  const int64_t groupId = db.CreateReadGroup(4);
  int64_t first = 0;
  int64_t second = 0;
  ASSERT_EQ(db.GetChannelList(groupId, At(kDay0 + kHourNs), &first), -1);
  ASSERT_EQ(db.GetChannelList(groupId, At(kDay0 + kDayNs + kHourNs), &second), -1);
  ASSERT_NE(first, second);
  db.RunAll();
  EXPECT_EQ(db.Report(first), -1) << "the first request was overwritten";
  EXPECT_EQ(db.Report(second), 0);
  EXPECT_EQ(Sorted(GroupChannels(db, groupId)), (std::vector<int64_t>{kA, kB, kC}));

  ASSERT_TRUE(db.StartChannelConfig(groupId, At(kDay0 + kHourNs)));
  ASSERT_TRUE(db.StartChannelConfig(groupId, At(kDay0 + kDayNs + 2 * kHourNs)));
  db.RunAll();
  const std::vector<SPDelivered> delivered = Drain(db, groupId);
  ASSERT_EQ(delivered.size(), 3u);
  for (const SPDelivered& value : delivered) {
    if (value.channel == kA) {
      EXPECT_EQ(value.rangeMax, 11.0) << "the second request's time";
    }
  }
  db.Close();
  db.RunAll();
}

// A step that ends a request without an answer reports it with -510, so that no caller waits
// for ever: the group taken away under a pending request, a database without its data file. A
// step that finds no request has nothing to report.
TEST_F(ReadChannelConfig, AStepEndingARequestUnansweredReportsItsFailure) {
  PumpedDataBase db;
  constexpr int64_t kGoneGroup = 0x777;
  constexpr int64_t kGoneRequest = 0x4711;
  db.PutRequest(kGoneGroup, kGoneRequest);
  EXPECT_EQ(db.DoGetChannelList(0, nullptr, kGoneGroup), HDB::HDBERR_CHANNEL_LIST);
  EXPECT_EQ(db.Report(kGoneRequest), HDB::HDBERR_CHANNEL_LIST);
  EXPECT_FALSE(db.Pending(kGoneGroup).has_value());

  // Open as far as the request goes, but without a data file.
  const int64_t groupId = db.CreateReadGroup(4);
  db.State = HDB::dsOpen;
  int64_t requestId = 0;
  ASSERT_EQ(db.GetChannelList(groupId, At(kT1), &requestId), -1);
  db.RunAll();
  EXPECT_EQ(db.Report(requestId), HDB::HDBERR_CHANNEL_LIST);
  EXPECT_FALSE(db.Pending(groupId).has_value());
  EXPECT_EQ(db.DoGetChannelList(0, nullptr, groupId), HDB::HDBERR_CHANNEL_LIST) << "no request left";
  db.State = HDB::dsClosed;
}

// A part that is not open: the step puts the request back and waits for the opening; the answer
// comes only after it, with the request's time and ID. A time before the first part has no
// part: report 10102, channel set unchanged; configurations then come as user channels.
TEST_F(ReadChannelConfig, PartOpenedOnDemandKeepsTheRequest) {
  TestSupport::ScopedRecordingLog log;
  PumpedDataBase db;
  ASSERT_TRUE(OpenPumped(db, PartsPath(), true));
  const int64_t groupId = db.CreateReadGroup(4);
  int64_t requestId = 0;
  const int64_t day0 = kDay0 + kHourNs;
  ASSERT_EQ(db.GetChannelList(groupId, At(day0), &requestId), -1);
  db.RunDoneStepsOnly();
  const std::optional<HDB::SPConfigSearchTimeList> waiting = db.Pending(groupId);
  ASSERT_TRUE(waiting.has_value()) << "the request waits for the part's opening";
  EXPECT_EQ(waiting->Time, day0);
  EXPECT_EQ(waiting->RequestId, requestId);
  EXPECT_EQ(db.Report(requestId), -1);
  EXPECT_EQ(GroupChannels(db, groupId).size(), 0u);
  db.RunAll();
  EXPECT_EQ(db.Report(requestId), 0);
  EXPECT_FALSE(db.Pending(groupId).has_value());
  EXPECT_EQ(Sorted(GroupChannels(db, groupId)), (std::vector<int64_t>{kA, kB}));

  int64_t early = 0;
  ASSERT_EQ(db.GetChannelList(groupId, At(kDay0 - kDayNs), &early), -1);
  db.RunAll();
  EXPECT_EQ(db.Report(early), HDB::HDB_NO_DATA);
  EXPECT_EQ(Sorted(GroupChannels(db, groupId)), (std::vector<int64_t>{kA, kB}));

  log.Take();
  ASSERT_TRUE(db.StartChannelConfig(groupId, At(kDay0 - kDayNs)));
  db.RunAll();
  const std::vector<SPDelivered> delivered = Drain(db, groupId);
  ASSERT_EQ(delivered.size(), 2u);
  const std::vector<TestSupport::LogEntry> entries = log.Take();
  for (const SPDelivered& value : delivered) {
    EXPECT_EQ(value.name, IdName(value.channel));
    EXPECT_EQ(WarningsNaming(entries, value.channel), 1u);
  }
  db.Close();
  db.RunAll();
}

// Whether the data part object that begins at `begin` exists.
bool PartObjectExists(StoringTest::StoringDataBase& db, int64_t begin) {
  const auto& entries = db.DirectoryFile()->DataParts().Entries;
  const auto found = entries.find(begin);
  return found != entries.end() && found->second.Object != nullptr;
}

// Configurations of a group without a running read start the opening of the part one part
// range later, for the read that usually follows; not during a read, nor past the last time.
TEST_F(ReadChannelConfig, ConfigurationsOpenTheNextPartAhead) {
  struct SPAheadRow {
    const char* name;
    int64_t time;
    bool active;
    int64_t nextBegin;
    bool opened;
  };
  for (const SPAheadRow row : {SPAheadRow{"idle", kDay0 + kHourNs, false, kDay0 + kDayNs, true},
                               SPAheadRow{"reading", kDay0 + kHourNs, true, kDay0 + kDayNs, false},
                               SPAheadRow{"last part", kDay0 + 2 * kDayNs + kHourNs, false, kDay0 + 3 * kDayNs,
                                          false}}) {
    SCOPED_TRACE(row.name);
    PumpedDataBase db;
    ASSERT_TRUE(OpenPumped(db, PartsPath(), true));
    ASSERT_FALSE(PartObjectExists(db, kDay0 + kDayNs));
    const int64_t groupId = db.CreateReadGroup(4);
    Client::SPDataRequest request;
    request.Active = row.active ? 1 : 0;
    ASSERT_TRUE(ReadGroupTest::WriteReadRequest(db, groupId, {kA}, request, 0));
    ASSERT_TRUE(db.StartChannelConfig(groupId, At(row.time)));
    db.RunAll();
    EXPECT_EQ(Drain(db, groupId).size(), 1u);
    EXPECT_EQ(PartObjectExists(db, row.nextBegin), row.opened);
    db.Close();
    db.RunAll();
  }
}

// Configurations asked for while the group's read runs are forced into its buffer between the
// read's values, although the read's type mask admits only doubles.
TEST_F(ReadChannelConfig, ConfigurationsForcedIntoARunningRead) {
  PumpedDataBase db;
  ASSERT_TRUE(OpenPumped(db, SinglePath(), false));
  const int64_t groupId = db.CreateReadGroup(4);
  Client::SPDataRequest request;
  request.BeginTime = At(kT1);
  request.EndTime = At(kT2);
  request.Active = 1;
  request.TypeMask = 0x8;  // doubles only
  ASSERT_TRUE(ReadGroupTest::WriteReadRequest(db, groupId, {kA, kB}, request, 0));
  const auto readValue = [&](int64_t time) {
    db.AddReadValue(groupId,
                    TPValue::NewDouble(kA, At(time), TPValueState::ScalarPayload, TPValueKind::Sample, 1.0), false);
  };
  readValue(kT1);
  readValue(kT1 + kSecondNs);
  ASSERT_TRUE(db.StartChannelConfig(groupId, At(kT1)));
  db.RunAll();
  readValue(kT1 + 2 * kSecondNs);
  const std::vector<SPDelivered> delivered = Drain(db, groupId);
  std::vector<int> types;
  for (const SPDelivered& value : delivered) types.push_back(value.type);
  EXPECT_EQ(types, (std::vector<int>{4, 4, 8, 8, 4}));
  db.Close();
  db.RunAll();
}

// The same fixture for the tests with threads of their own.
class ReadChannelConfigThreads : public ReadChannelConfig {};

// Configurations asked for while a read started by StartData waits for buffer room: each
// channel's comes once, in the group's order, into the same buffer, and the read still
// delivers every value of its range and ends with 0.
TEST_F(ReadChannelConfigThreads, ConfigurationsForcedIntoARead) {
  RunningDataBase running;
  auto& db = running.db;
  ASSERT_TRUE(OpenReadOnly(db, SinglePath(), false));
  const int64_t groupId = db.CreateReadGroup(4);
  AddChannels(db, groupId, {kA, kB});
  ASSERT_TRUE(db.SetReadBufferFullCount(groupId, 2));
  ASSERT_TRUE(db.StartData(groupId, At(kT1), At(kT2), 1, 0x8, 1, 0, 0));
  EngineTest::ExitIfHung([&] { return db.CheckReadBufferFull(groupId); }, "the buffer did not fill");
  ASSERT_TRUE(db.StartChannelConfig(groupId, At(kT1)));
  EngineTest::ExitIfHung([&] { return !db.Pending(groupId).has_value(); }, "the configurations did not come");
  // The step that took the request has handed them over once a later step ran.
  ASSERT_TRUE(EngineTest::RunOnDataBaseThread(db, [] {}));
  EXPECT_FALSE(db.IsReadFinished(groupId));
  std::vector<SPDelivered> delivered;
  EngineTest::ExitIfHung(
      [&] {
        const bool finished = db.IsReadFinished(groupId);
        for (const SPDelivered& value : Drain(db, groupId)) delivered.push_back(value);
        return finished;
      },
      "the read did not finish");
  EXPECT_EQ(db.GetReadResult(groupId), 0);
  std::vector<std::pair<int64_t, int64_t>> samples;
  std::vector<int64_t> configured;
  for (const SPDelivered& value : delivered) {
    if (value.type == 8) {
      configured.push_back(value.channel);
    } else {
      EXPECT_EQ(value.type, 4);
      samples.emplace_back(value.channel, value.time);
    }
  }
  EXPECT_EQ(configured, GroupChannels(db, groupId));
  std::vector<std::pair<int64_t, int64_t>> expected;
  for (const int64_t channel : {kA, kB}) {
    for (int64_t time = kT1; time <= kT2; time += kHourNs / 2) expected.emplace_back(channel, time);
  }
  std::sort(samples.begin(), samples.end());
  EXPECT_EQ(samples, expected);
  db.DeleteReadGroup(groupId);
}

// The conversion driver's read mode on a running three-part database: the read group gets the
// last part's channels, the wait ending on the report; a reader following the reader loop gets
// one configuration per channel in the group's order, the unknown channel's user channel with
// one Warning line, none dropped.
TEST_F(ReadChannelConfigThreads, ReadModeOnThreeParts) {
  TestSupport::ScopedRecordingLog log;
  RunningDataBase running;
  auto& db = running.db;
  ASSERT_TRUE(OpenReadOnly(db, PartsPath(), true));
  const int64_t groupId = db.CreateReadGroup(4);
  int64_t requestId = 0;
  ASSERT_EQ(db.GetChannelList(groupId, db.GetLastTime(), &requestId), -1);
  ASSERT_TRUE(db.WaitReport(requestId));
  EXPECT_EQ(db.Report(requestId), 0);
  EXPECT_EQ(Sorted(GroupChannels(db, groupId)), (std::vector<int64_t>{kA, kD}));

  AddChannels(db, groupId, {kUnknown});
  const std::vector<int64_t> order = GroupChannels(db, groupId);
  log.Take();
  ASSERT_TRUE(db.StartChannelConfig(groupId, db.GetLastTime()));
  const std::vector<SPDelivered> delivered = ReadConfigs(db, groupId, order.size());
  ASSERT_EQ(delivered.size(), order.size());
  EXPECT_EQ(db.ReadNextValue(groupId, false), nullptr);
  for (size_t n = 0; n < order.size(); ++n) {
    EXPECT_EQ(delivered[n].channel, order[n]);
    if (order[n] == kUnknown) {
      EXPECT_EQ(delivered[n].name, IdName(kUnknown));
    } else {
      EXPECT_EQ(delivered[n].rangeMax, order[n] == kA ? 12.0 : 40.0) << n;
    }
  }
  const std::vector<TestSupport::LogEntry> entries = log.Take();
  EXPECT_EQ(WarningsNaming(entries, kUnknown), 1u);
  EXPECT_EQ(WarningsNaming(entries, kA) + WarningsNaming(entries, kD), 0u);
  ASSERT_TRUE(StoringTest::CloseAndWait(db));
}

// Readers on their own threads ask for the lists and configurations of all three days at once,
// each through its own group: every request is answered with its own day's channels and
// configurations, whichever request opens a part.
TEST_F(ReadChannelConfigThreads, ConcurrentReadersGetTheirOwnDays) {
  struct SPDay {
    int64_t time;
    std::vector<int64_t> channels;
    double aRange;
  };
  const std::vector<SPDay> days{{kDay0 + 2 * kHourNs, {kA, kB}, 10.0},
                                {kDay0 + kDayNs + 2 * kHourNs, {kA, kB, kC}, 11.0},
                                {kDay0 + 2 * kDayNs + 2 * kHourNs, {kA, kD}, 12.0}};
  constexpr int kReaders = 3;
  constexpr int kRounds = 4;
  RunningDataBase running;
  auto& db = running.db;
  ASSERT_TRUE(OpenReadOnly(db, PartsPath(), true));
  std::latch start(kReaders);
  std::vector<std::string> failures(kReaders);
  std::vector<std::thread> readers;
  for (int reader = 0; reader < kReaders; ++reader) {
    readers.emplace_back([&, reader] {
      const int64_t groupId = db.CreateReadGroup(4);
      std::string& failure = failures[reader];
      start.arrive_and_wait();
      for (int round = 0; round < kRounds && failure.empty(); ++round) {
        const SPDay& day = days[(reader + round) % days.size()];
        int64_t requestId = 0;
        if (db.GetChannelList(groupId, At(day.time), &requestId) != -1 || !db.WaitReport(requestId) ||
            db.Report(requestId) != 0) {
          failure = "no channel list in round " + std::to_string(round);
        } else if (Sorted(GroupChannels(db, groupId)) != day.channels) {
          failure = "wrong channels in round " + std::to_string(round);
        } else if (!db.StartChannelConfig(groupId, At(day.time))) {
          failure = "configurations refused in round " + std::to_string(round);
        } else {
          const std::vector<SPDelivered> delivered = ReadConfigs(db, groupId, day.channels.size());
          const std::vector<int64_t> order = GroupChannels(db, groupId);
          for (size_t n = 0; n < delivered.size() && failure.empty(); ++n) {
            if (delivered[n].channel != order[n]) failure = "out of order in round " + std::to_string(round);
            if (delivered[n].channel == kA && delivered[n].rangeMax != day.aRange) {
              failure = "wrong day's configuration in round " + std::to_string(round);
            }
          }
          if (delivered.size() != order.size()) failure = "values missing in round " + std::to_string(round);
        }
      }
      db.DeleteReadGroup(groupId);
    });
  }
  for (std::thread& reader : readers) reader.join();
  for (int reader = 0; reader < kReaders; ++reader) EXPECT_EQ(failures[reader], "") << "reader " << reader;
  ASSERT_TRUE(StoringTest::CloseAndWait(db));
}

}  // namespace
