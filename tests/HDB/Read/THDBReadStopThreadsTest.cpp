// Ending reads by range, with the database thread running: a reader's stop while producers
// wait, a stop before the read's first part step ran, a new read refused until the stopped one
// has ended, a close and a group delete in the middle of a read, and reads ended by their
// maximum value count. Every read ends (a hang ends the program after 120 s), leaves no ticket
// of its group and says why it ended.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <stdexcept>
#include <string>
#include <vector>

#include "HDB/Parts/THDBDataFile.h"
#include "Platform/FileFaultPlan.h"
#include "support/ReadRangeTestSupport.h"
#include "support/TempDir.h"

namespace {

using Client::TPValue;
using Client::TPValueKind;
using Client::TPValueState;
using ReadRangeTest::SPRequest;
using ReadRangeTest::TPChannelValues;

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kFirstChannel = 0x3300000000000001;
constexpr int kChannelCount = 3;
constexpr int kValuesPerChannel = 2000;
const int64_t kBegin = TPUTCTime::FromParts(2020, 7, 29, 0, 0, 0, 0, 0, 0, true).count;
const int64_t kEnd = kBegin + kValuesPerChannel * kSecond;

std::vector<int64_t> Channels() {
  std::vector<int64_t> channels;
  for (int i = 0; i < kChannelCount; ++i) channels.push_back(kFirstChannel + i);
  return channels;
}

// Holds the database thread inside a step of its own until released: queued and entered by
// the constructor, or queued later by Queue from any thread, even from a step on the database
// thread. The step carries no group, so it runs before every read step that is or becomes due.
class ThreadHold {
 public:
  ThreadHold() = default;
  explicit ThreadHold(HDB::TPHistoricalDataBase& db) {
    Queue(db);
    WaitEntered();
  }
  ~ThreadHold() { Release(); }
  void Queue(HDB::TPHistoricalDataBase& db) {
    static constexpr int64_t kNoArgument = 0;
    const bool queued = db.CreateCommand(0, 0, HDB::CommandStep<&EngineTest::ThreadWork::Step>(&step_), &kNoArgument) > 0;
    EXPECT_TRUE(queued);
    queued_ = queued;
  }
  void WaitEntered() { EngineTest::ExitIfHung([&] { return entered_.try_wait(); }, "the held step did not start"); }
  void Release() {
    if (released_ || !queued_.load()) return;
    released_ = true;
    release_.count_down();
    EngineTest::ExitIfHung([&] { return step_.done.load(); }, "the held step did not end");
  }

 private:
  std::latch entered_{1};
  std::latch release_{1};
  std::atomic<bool> queued_{false};
  bool released_ = false;
  EngineTest::ThreadWork step_{[this] {
    entered_.count_down();
    release_.wait();
  }};
};

// The database with views of its tickets.
class ReadDataBase : public StoringTest::StoringDataBase {
 public:
  using StoringDataBase::StoringDataBase;
  using StoringDataBase::TakeThreadMessage;
  // The unfinished tickets that carry the group ID.
  size_t GroupTickets(int64_t groupId) {
    HDB::TPLockHold hold(CommandLock);
    size_t count = 0;
    for (const auto& [id, ticket] : Commands) count += ticket->Argument == groupId && !ticket->DoneCalled;
    return count;
  }
  // The step names of the group's unfinished tickets in the order they were made.
  std::vector<std::string> GroupSteps(int64_t groupId) {
    HDB::TPLockHold hold(CommandLock);
    std::vector<std::string> steps;
    for (const auto& [id, ticket] : Commands) {
      if (ticket->Argument != groupId || ticket->DoneCalled) continue;
      const std::string name = HDB::GetCommandFunctionName(ticket->DoneFunc);
      steps.push_back(name.substr(0, name.find(' ')));
    }
    return steps;
  }
  // Once set, the next stop that ends a read queues the hold (from the thread that stopped).
  std::atomic<ThreadHold*> holdAfterStop{nullptr};
  bool StopData(int64_t groupId, bool abortCommands) override {
    const bool stopped = StoringDataBase::StopData(groupId, abortCommands);
    if (ThreadHold* hold = stopped ? holdAfterStop.exchange(nullptr) : nullptr) hold->Queue(*this);
    return stopped;
  }
  // The single part's pending read steps, read on the database thread.
  int PartPendingReads() {
    int pending = -1;
    OnThread([&] { pending = SingleDataFile() ? SingleDataFile()->GetPendingReads() : -1; });
    return pending;
  }
};

using RunningReadDataBase = EngineTest::Running<ReadDataBase>;

// A part read that throws, making its DoStartData fail, after queuing the hold (once set).
struct SPFailingStart {
  HDB::TPHistoricalDataBase* db;
  ThreadHold* hold;
};
std::atomic<SPFailingStart*> failingStart{nullptr};

int ThrowingPartRead(HDB::TPDataFile&, int64_t) {
  SPFailingStart* failing = failingStart.exchange(nullptr);
  if (!failing) return 0;
  failing->hold->Queue(*failing->db);
  throw std::runtime_error("a part read that fails");
}

// Sets the part reads' seam for its scope.
class ScopedReadValuesSeam {
 public:
  explicit ScopedReadValuesSeam(HDB::TPDataFile::TPReadValuesSeam seam) { HDB::TPDataFile::ReadValuesSeam = seam; }
  ~ScopedReadValuesSeam() { HDB::TPDataFile::ReadValuesSeam = nullptr; }
};

class ReadStopThreads : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TestSupport::TempDir;
    std::vector<TPValue*> values;
    for (int i = 0; i < kValuesPerChannel; ++i) {
      for (const int64_t channel : Channels()) {
        values.push_back(TPValue::NewDouble(channel, ValueFrameTest::At(kBegin + i * kSecond),
                                            TPValueState::ScalarPayload, TPValueKind::Sample, i * 0.5));
      }
    }
    written_ = ReadRangeTest::WriteDataBase(Path(), {"SingleFile", false, false}, values, Channels());
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string Path() { return dir_->Path("stops"); }

  void SetUp() override { ASSERT_TRUE(ReadRangeTest::OpenReadOnly(running_.db, Path(), false)); }

  // A group of every channel whose read of the whole range starts and fills its buffer of
  // `fullCount` values until the producers wait.
  int64_t StartWaitingRead(int32_t fullCount = 100) {
    const int64_t groupId = ReadRangeTest::MakeReadGroup(db(), Channels(), fullCount);
    EXPECT_TRUE(db().StartData(groupId, ValueFrameTest::At(kBegin), ValueFrameTest::At(kEnd), 1, 0x8, 1, 0, 0));
    EngineTest::ExitIfHung([&] { return db().CheckReadBufferFull(groupId); }, "the buffer did not fill");
    return groupId;
  }

  // The group's read has ended: finished, no ticket of the group left, the part's pending
  // steps back at 0.
  void ExpectEnded(int64_t groupId, TPChannelValues& values) {
    ReadRangeTest::DrainUntilFinished(db(), groupId, values);
    EngineTest::ExitIfHung([&] { return db().GroupTickets(groupId) == 0; }, "tickets of the group stayed");
    EXPECT_EQ(db().PartPendingReads(), 0);
  }

  // The values are, channel by channel, a beginning of the written ones.
  static void ExpectPrefix(const TPChannelValues& values) { EXPECT_EQ(ReadRangeTest::PrefixFault(values, written_), ""); }

  // A read of the whole range is complete.
  void ExpectCompleteRead() {
    const ReadRangeTest::SPReadOutcome outcome =
        ReadRangeTest::Read(db(), Channels(), {.begin = kBegin, .end = kEnd + kSecond, .types = 0x8});
    ASSERT_TRUE(outcome.started);
    EXPECT_EQ(outcome.result, 0);
    EXPECT_EQ(outcome.values, written_);
  }

  ReadDataBase& db() { return running_.db; }

  static TestSupport::TempDir* dir_;
  static TPChannelValues written_;
  RunningReadDataBase running_;
};

TestSupport::TempDir* ReadStopThreads::dir_ = nullptr;
TPChannelValues ReadStopThreads::written_;

// The reader stops while the producers wait: true once, then false; the read ends with the
// reader's stop code and a prefix of the values; the next read is complete.
TEST_F(ReadStopThreads, ReaderStopWhileProducersWait) {
  const int64_t groupId = StartWaitingRead();
  EXPECT_TRUE(db().StopData(groupId, false));
  EXPECT_FALSE(db().StopData(groupId, false));
  TPChannelValues values;
  ExpectEnded(groupId, values);
  ExpectPrefix(values);
  EXPECT_EQ(db().GetReadResult(groupId), HDB::HDB_READ_STOPPED_BY_READER);
  EXPECT_TRUE(db().DeleteReadGroup(groupId));
  ExpectCompleteRead();
}

// A stop while the read's steps are still queued behind a held database thread: no value is
// read, and a new read of the group is refused until the stopped one has ended.
TEST_F(ReadStopThreads, StopBeforeTheFirstPartStepRan) {
  const int64_t groupId = ReadRangeTest::MakeReadGroup(db(), Channels(), 100);
  ThreadHold hold(db());
  ASSERT_TRUE(db().StartData(groupId, ValueFrameTest::At(kBegin), ValueFrameTest::At(kEnd), 1, 0x8, 1, 0, 0));
  EXPECT_TRUE(db().StopData(groupId, false));
  EXPECT_FALSE(db().StartData(groupId, ValueFrameTest::At(kBegin), ValueFrameTest::At(kEnd), 1, 0x8, 1, 0, 0));
  EXPECT_FALSE(db().IsReadFinished(groupId));
  hold.Release();
  TPChannelValues values;
  ExpectEnded(groupId, values);
  EXPECT_TRUE(values.empty());
  EXPECT_EQ(db().BlockSizes(groupId).size(), 0u);
  EXPECT_EQ(db().GetReadResult(groupId), HDB::HDB_READ_STOPPED_BY_READER);
  // Ended: the group reads again.
  ASSERT_TRUE(db().StartData(groupId, ValueFrameTest::At(kBegin), ValueFrameTest::At(kEnd), 1, 0x8, 1, 0, 0));
  ReadRangeTest::DrainUntilFinished(db(), groupId, values);
  EXPECT_EQ(values, written_);
  EXPECT_EQ(db().GetReadResult(groupId), 0);
  db().DeleteReadGroup(groupId);
}

// The stop's message to the database thread is held back (taken by a step on that thread): the
// stopped read does not count as ended, and the group reads nothing new, until the database
// thread has carried out the abort, which would take the steps of a read started before it.
TEST_F(ReadStopThreads, ADelayedAbortKeepsTheReadUnfinishedUntilItIsCarriedOut) {
  const int64_t groupId = StartWaitingRead();
  std::latch entered{1};
  std::latch stopped{1};
  std::atomic<bool> taken{false};
  TPThreadMessage message;
  EngineTest::ThreadWork take{[&] {
    entered.count_down();
    stopped.wait();
    taken = db().TakeThreadMessage(HDB::HDB_MSG_ABORT_READ, message);
  }};
  static constexpr int64_t kNoArgument = 0;
  ASSERT_GT(db().CreateCommand(0, 0, HDB::CommandStep<&EngineTest::ThreadWork::Step>(&take), &kNoArgument), 0);
  entered.wait();
  EXPECT_TRUE(db().StopData(groupId, false));
  stopped.count_down();
  EngineTest::ExitIfHung([&] { return take.done.load(); }, "the step taking the message did not end");
  ASSERT_TRUE(taken.load());
  // Whatever the database thread ends meanwhile, the read is owed its abort.
  EngineTest::ExitIfHung([&] { return db().GroupTickets(groupId) <= 1; }, "the stopped read's steps stayed");
  EXPECT_FALSE(db().IsReadFinished(groupId));
  EXPECT_FALSE(db().StartData(groupId, ValueFrameTest::At(kBegin), ValueFrameTest::At(kEnd), 1, 0x8, 1, 0, 0));
  // The message handed on: the database thread carries the abort out.
  ASSERT_EQ(PostThreadMessage(db().ThreadID(), message), 0);
  TPChannelValues values;
  ExpectEnded(groupId, values);
  ExpectPrefix(values);
  EXPECT_EQ(db().GetReadResult(groupId), HDB::HDB_READ_STOPPED_BY_READER);
  db().DeleteReadGroup(groupId);
  ExpectCompleteRead();
}

// A stop's message handled only after the stopped read ended and the group started another:
// the new read keeps its steps and is complete.
TEST_F(ReadStopThreads, AStaleAbortMessageLeavesTheNextReadAlone) {
  const int64_t groupId = ReadRangeTest::MakeReadGroup(db(), Channels(), 100);
  ASSERT_TRUE(db().StartData(groupId, ValueFrameTest::At(kBegin), ValueFrameTest::At(kEnd + kSecond), 1, 0x8, 1, 0, 0));
  TPChannelValues first;
  ReadRangeTest::DrainUntilFinished(db(), groupId, first);
  uint64_t ended = 0;
  {
    HDB::TPHDBReadChannelGroup* group = db().GetReadGroupRef(groupId);
    ASSERT_NE(group, nullptr);
    HDB::TPLockHold data(db().GetDataBaseLock());
    ended = group->ReadSerial;
    data.Unlock();
    Client::TPChannelGroup::Release(group);
  }
  ThreadHold hold(db());
  ASSERT_TRUE(db().StartData(groupId, ValueFrameTest::At(kBegin), ValueFrameTest::At(kEnd + kSecond), 1, 0x8, 1, 0, 0));
  ASSERT_EQ(db().Post(HDB::HDB_MSG_ABORT_READ, static_cast<uintptr_t>(groupId), static_cast<intptr_t>(ended)), 0);
  hold.Release();
  TPChannelValues values;
  ExpectEnded(groupId, values);
  EXPECT_EQ(values, written_);
  EXPECT_EQ(db().GetReadResult(groupId), 0);
  EXPECT_TRUE(db().DeleteReadGroup(groupId));
}

// The chain a read queues, looked at while the database thread is held: AddLatestValues only
// for an end younger than the idle time or while values wait to be added, the begin-time search
// only with values wanted before the begin (always for interval codes), then DoStartData and
// ReadDataDone.
TEST_F(ReadStopThreads, TheQueuedChainFollowsTheRequest) {
  struct ChainRow {
    const char* what;
    int64_t end;
    uint8_t code;
    int32_t preValues;
    std::vector<std::string> steps;
    bool valueWaiting = false;
  };
  const int64_t now = TPUTCTime::NowNs(false);
  const std::vector<ChainRow> rows = {
      {"raw, old end, no pre-values", kEnd, 1, 0,
       {"TPHistoricalDataBase::DoStartData", "TPHistoricalDataBase::ReadDataDone"}},
      {"raw, old end, one pre-value", kEnd, 1, 1,
       {"TPHistoricalDataBase::FindBeginTimes", "TPHistoricalDataBase::DoStartData",
        "TPHistoricalDataBase::ReadDataDone"}},
      {"interval, old end, no pre-values", kEnd, 5, 0,
       {"TPHistoricalDataBase::FindBeginTimes", "TPHistoricalDataBase::DoStartData",
        "TPHistoricalDataBase::ReadDataDone"}},
      {"raw, end within the idle time", now + 3600 * kSecond, 1, 0,
       {"TPHistoricalDataBase::AddLatestValues", "TPHistoricalDataBase::DoStartData",
        "TPHistoricalDataBase::ReadDataDone"}},
      {"raw, end at the MaxTime preset", TPUTCTime::MaxTime().count, 1, 0,
       {"TPHistoricalDataBase::DoStartData", "TPHistoricalDataBase::ReadDataDone"}},
      {"raw, old end, a value waiting to be added", kEnd, 1, 0,
       {"TPHistoricalDataBase::AddLatestValues", "TPHistoricalDataBase::DoStartData",
        "TPHistoricalDataBase::ReadDataDone"},
       true},
  };
  for (const ChainRow& row : rows) {
    SCOPED_TRACE(row.what);
    const int64_t groupId = ReadRangeTest::MakeReadGroup(db(), Channels(), 26'214);
    TPUTCTime end = row.end == TPUTCTime::MaxTime().count ? TPUTCTime::MaxTime() : ValueFrameTest::At(row.end);
    {
      ThreadHold hold(db());
      if (row.valueWaiting) {
        db().Queue(TPValue::NewDouble(kFirstChannel, ValueFrameTest::At(kEnd + kSecond), TPValueState::ScalarPayload,
                                      TPValueKind::Sample, 1.5));
      }
      ASSERT_TRUE(db().StartData(groupId, ValueFrameTest::At(kBegin), end, row.code, 0x8, 0x1E, row.preValues, 0));
      EXPECT_EQ(db().GroupSteps(groupId), row.steps);
    }
    TPChannelValues values;
    ExpectEnded(groupId, values);
    EXPECT_EQ(db().GetReadResult(groupId), 0);
    db().DeleteReadGroup(groupId);
  }
}

// A second read of a group whose read runs is refused and changes nothing.
TEST_F(ReadStopThreads, SecondStartWhileReadingIsRefused) {
  const int64_t groupId = StartWaitingRead();
  EXPECT_FALSE(db().StartData(groupId, ValueFrameTest::At(kBegin + kSecond), ValueFrameTest::At(kEnd), 1, 0x8, 1, 0, 0));
  TPChannelValues values;
  ReadRangeTest::DrainUntilFinished(db(), groupId, values);
  EXPECT_EQ(values, written_);
  EXPECT_EQ(db().GetReadResult(groupId), 0);
  db().DeleteReadGroup(groupId);
}

// Deleting the group while its producers wait: the waiting steps go on and end, no ticket of
// the group stays, and the part's pending steps come back to 0; the group lives on while the
// test holds it, and the test's release is the last.
TEST_F(ReadStopThreads, DeleteReadGroupWhileProducersWait) {
  const int64_t groupId = StartWaitingRead();
  HDB::TPHDBReadChannelGroup* group = db().GetReadGroupRef(groupId);
  ASSERT_NE(group, nullptr);
  EXPECT_TRUE(db().DeleteReadGroup(groupId));
  EngineTest::ExitIfHung([&] { return db().GroupTickets(groupId) == 0; }, "tickets of a deleted group stayed");
  EXPECT_EQ(db().PartPendingReads(), 0);
  EXPECT_TRUE(db().IsReadFinished(groupId));
  EXPECT_EQ(db().GetReadGroupRef(groupId), nullptr);
  EngineTest::ExitIfHung([&] { return group->RefCount.load() == 1; }, "a holder of the deleted group stayed");
  EXPECT_EQ(group->GetRequest().Active, 0);
  Client::TPChannelGroup::Release(group);
  ExpectCompleteRead();
}

// A close from another thread in the middle of a read: the read ends with the close's stop
// code, the close completes, and a read after reopening is complete.
TEST_F(ReadStopThreads, CloseInTheMiddleOfARead) {
  const int64_t groupId = StartWaitingRead();
  ASSERT_TRUE(StoringTest::CloseAndWait(db()));
  TPChannelValues values;
  ReadRangeTest::DrainUntilFinished(db(), groupId, values);
  ExpectPrefix(values);
  EXPECT_EQ(db().GetReadResult(groupId), HDB::HDB_READ_STOPPED_BY_CLOSE);
  EXPECT_EQ(db().GroupTickets(groupId), 0u);
  db().DeleteReadGroup(groupId);
  ASSERT_TRUE(ReadRangeTest::OpenReadOnly(db(), Path(), false));
  ExpectCompleteRead();
}

// The maximum value count ends the read after the step that passed it: 1 through StopData, 10
// through the abort of the read's steps and then its ReadDataDone.
TEST_F(ReadStopThreads, MaxValueCountEndsTheRead) {
  for (const int32_t maxValues : {1, 10}) {
    SCOPED_TRACE(maxValues);
    const int64_t groupId = ReadRangeTest::MakeReadGroup(db(), Channels(), 26'214);
    ASSERT_TRUE(
        db().StartData(groupId, ValueFrameTest::At(kBegin), ValueFrameTest::At(kEnd), 1, 0x8, 1, 0, maxValues));
    TPChannelValues values;
    ExpectEnded(groupId, values);
    size_t count = 0;
    for (const auto& [channel, list] : values) count += list.size();
    EXPECT_GT(count, static_cast<size_t>(maxValues));
    EXPECT_LT(count, written_.begin()->second.size() * kChannelCount);
    ExpectPrefix(values);
    EXPECT_TRUE(db().CheckReadBufferFull(groupId));
    EXPECT_EQ(db().GetReadResult(groupId), HDB::HDB_READ_STOPPED_BY_COUNT);
    db().DeleteReadGroup(groupId);
  }
  ExpectCompleteRead();
}

// A read stopped on the database thread while its ReadDataDone is still queued (that thread held
// by a step queued at the stop): not finished, and a new read of the group is refused; once that
// step has run, the read ends with the stop's outcome and the group reads again.
TEST_F(ReadStopThreads, StartDataRefusedUntilTheStoppedReadsLastStepRan) {
  struct StopRow {
    const char* what;
    int32_t maxValues;
    bool failingStart;
    int32_t result;
  };
  const StopRow rows[] = {
      {"a maximum count of 1", 1, false, HDB::HDB_READ_STOPPED_BY_COUNT},
      {"a failing DoStartData", 0, true, HDB::TPHistoricalDataBase::kReadStartFailed},
  };
  for (const StopRow& row : rows) {
    SCOPED_TRACE(row.what);
    const int64_t groupId = ReadRangeTest::MakeReadGroup(db(), Channels(), 26'214);
    ThreadHold hold;
    SPFailingStart failing{&db(), &hold};
    {
      ScopedReadValuesSeam seam(row.failingStart ? ThrowingPartRead : nullptr);
      if (row.failingStart) {
        failingStart = &failing;
      } else {
        db().holdAfterStop = &hold;
      }
      ASSERT_TRUE(db().StartData(groupId, ValueFrameTest::At(kBegin), ValueFrameTest::At(kEnd), 1, 0x8, 1, 0,
                                 row.maxValues));
      hold.WaitEntered();
    }
    const std::vector<std::string> steps = db().GroupSteps(groupId);
    EXPECT_NE(std::find(steps.begin(), steps.end(), "TPHistoricalDataBase::ReadDataDone"), steps.end());
    EXPECT_FALSE(db().IsReadFinished(groupId));
    EXPECT_FALSE(db().StartData(groupId, ValueFrameTest::At(kBegin), ValueFrameTest::At(kEnd), 1, 0x8, 1, 0, 0));
    EXPECT_FALSE(db().IsReadFinished(groupId));
    hold.Release();
    TPChannelValues values;
    ExpectEnded(groupId, values);
    ExpectPrefix(values);
    EXPECT_EQ(db().GetReadResult(groupId), row.result);
    if (row.maxValues != 0) {
      EXPECT_TRUE(db().CheckReadBufferFull(groupId));
    }
    // Ended: the group reads again.
    values.clear();
    ASSERT_TRUE(
        db().StartData(groupId, ValueFrameTest::At(kBegin), ValueFrameTest::At(kEnd + kSecond), 1, 0x8, 1, 0, 0));
    ReadRangeTest::DrainUntilFinished(db(), groupId, values);
    EXPECT_EQ(values, written_);
    EXPECT_EQ(db().GetReadResult(groupId), 0);
    db().DeleteReadGroup(groupId);
  }
}

// A read whose part read fails with EIO in the middle: a fatal file error; the read still ends,
// finished, with a negative result and a beginning of the values, and leaves no ticket of its
// group.
TEST_F(ReadStopThreads, EioInTheMiddleOfAReadFailsIt) {
  Platform::TPFileFaultPlan plan;
  std::string problem;
  ASSERT_TRUE(plan.Parse("read:.hds:at=2,fail=EIO", problem)) << problem;
  const int64_t groupId = ReadRangeTest::MakeReadGroup(db(), Channels(), 100);
  TPChannelValues values;
  Platform::SetFileFaults(&plan);
  ASSERT_TRUE(db().StartData(groupId, ValueFrameTest::At(kBegin), ValueFrameTest::At(kEnd), 1, 0x8, 1, 0, 0));
  ReadRangeTest::DrainUntilFinished(db(), groupId, values);
  EngineTest::ExitIfHung([&] { return db().GroupTickets(groupId) == 0; }, "tickets of the group stayed");
  Platform::SetFileFaults(nullptr);
  EXPECT_EQ(plan.Fired(0), 1);
  EXPECT_LT(db().GetReadResult(groupId), 0);
  ExpectPrefix(values);
  EXPECT_NE(values, written_);
  db().DeleteReadGroup(groupId);
}

}  // namespace
