// How reads end under a close and under a group made again: a read the close ends says so,
// also when another group goes while the close stops the reads; a read of a group made under a
// deleted group's ID gets nothing of the deleted group's read (its abort, its answers).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "support/ReadRangeTestSupport.h"
#include "support/TempDir.h"

namespace {

using Client::TPValue;
using Client::TPValueKind;
using Client::TPValueState;
using ReadRangeTest::CountOf;
using ReadRangeTest::TPChannelValues;

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kFirstChannel = 0x3900000000000001;
constexpr int kChannelCount = 3;
constexpr int kValuesPerChannel = 2000;
const int64_t kBegin = TPUTCTime::FromParts(2020, 7, 29, 0, 0, 0, 0, 0, 0, true).count;
const int64_t kEnd = kBegin + kValuesPerChannel * kSecond;

std::vector<int64_t> Channels() {
  std::vector<int64_t> channels;
  for (int i = 0; i < kChannelCount; ++i) channels.push_back(kFirstChannel + i);
  return channels;
}

// Deletes the group named in `deleteAfterAbort` once its read's steps were aborted: a group
// that goes while the close walks the groups to stop their reads.
class DeletingDataBase : public StoringTest::StoringDataBase {
 public:
  using StoringDataBase::StoringDataBase;
  std::atomic<int64_t> deleteAfterAbort{0};
  void StopDataAbortCommands(int64_t groupId) override {
    StoringDataBase::StopDataAbortCommands(groupId);
    int64_t wanted = groupId;
    if (deleteAfterAbort.compare_exchange_strong(wanted, 0)) DeleteReadGroup(groupId);
  }
};

bool HasContainerRead(StoringTest::StoringDataBase& db, int64_t groupId) {
  for (const auto& [id, ticket] : db.TicketCopies()) {
    HDB::TPCommandStepTag tag{};
    if (ticket.Argument == groupId && HDB::FindCommandStepTag(ticket.DoneFunc, tag) &&
        tag == HDB::TPCommandStepTag::ChannelValueContainer_DoReadValues) {
      return true;
    }
  }
  return false;
}

class ReadCloseThreads : public testing::Test {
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
    written_ = ReadRangeTest::WriteDataBase(dir_->Path("close"), {"SingleFile", false, false}, values, Channels());
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(ReadRangeTest::OpenReadOnly(running_.db, dir_->Path("close"), false)); }

  // Each channel's values are its first written ones.
  static void ExpectPrefix(const TPChannelValues& values) { EXPECT_EQ(ReadRangeTest::PrefixFault(values, written_), ""); }

  // Makes the group `groupId` of the channels with a buffer of `fullCount` values.
  void MakeGroup(int64_t groupId, int32_t fullCount) {
    DeletingDataBase& db = running_.db;
    ASSERT_EQ(db.CreateReadGroup(HDB::TPHDBReadChannelGroup::kPreset, groupId), groupId);
    HDB::TPHDBReadChannelGroup* group = db.GetReadGroupRef(groupId);
    ASSERT_NE(group, nullptr);
    group->Lock();
    for (const int64_t channel : Channels()) group->AddChannel(channel);
    group->Unlock();
    Client::TPChannelGroup::Release(group);
    ASSERT_TRUE(db.SetReadBufferFullCount(groupId, fullCount));
  }

  static TestSupport::TempDir* dir_;
  static TPChannelValues written_;
  EngineTest::Running<DeletingDataBase> running_;
};

TestSupport::TempDir* ReadCloseThreads::dir_ = nullptr;
TPChannelValues ReadCloseThreads::written_;

// Two whole reads, held before their containers' reads; the close stops the first group's read
// and that group goes at once. The second read is still stopped by the close and says so, with
// the beginning of its values.
TEST_F(ReadCloseThreads, AReadTheCloseEndsSaysSoWhileAnotherGroupGoes) {
  DeletingDataBase& db = running_.db;
  const int64_t a = ReadRangeTest::MakeReadGroup(db, Channels(), 100);
  const int64_t b = ReadRangeTest::MakeReadGroup(db, Channels(), 100);
  // The group the close meets first goes; the other one's read is held.
  const int64_t deleted = db.GetReadGroupID(0);
  const int64_t held = db.GetReadGroupID(1);
  ASSERT_TRUE((deleted == a && held == b) || (deleted == b && held == a));
  {
    EngineTest::ThreadGate io(db, EngineTest::ThreadGate::Worker::IO);
    ASSERT_TRUE(db.StartData(deleted, ValueFrameTest::At(kBegin), ValueFrameTest::At(kEnd), 1, 0x8, 1, 0, 0));
    ASSERT_TRUE(db.StartData(held, ValueFrameTest::At(kBegin), ValueFrameTest::At(kEnd), 1, 0x8, 1, 0, 0));
    ASSERT_TRUE(EngineTest::WaitUntil([&] { return HasContainerRead(db, held); }));
    // The close's stops run once both reads' steps are queued.
    EngineTest::ThreadGate thread(db);
    db.deleteAfterAbort = deleted;
    ASSERT_TRUE(db.Close());
    io.Open();
  }
  EngineTest::ExitIfHung([&] { return db.State.load() == HDB::dsClosed; }, "the close");
  TPChannelValues values;
  ReadRangeTest::DrainUntilFinished(db, held, values);
  EXPECT_EQ(db.GetReadResult(held), HDB::HDB_READ_STOPPED_BY_CLOSE) << CountOf(values) << " values read";
  EXPECT_LT(CountOf(values), CountOf(written_));
  ExpectPrefix(values);
  EXPECT_EQ(db.GetReadGroupRef(deleted), nullptr);
}

// A group deleted while its read waits for buffer room, made again at once under its ID and read
// whole: the new read gets every value once, in order, and ends 0; the deleted read's abort and
// its steps' answers stay with it.
TEST_F(ReadCloseThreads, AGroupMadeAgainUnderADeletedIdReadsWhole) {
  DeletingDataBase& db = running_.db;
  constexpr int64_t kId = 0x5100000000000001;
  constexpr int kTries = 10;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    SCOPED_TRACE("try " + std::to_string(attempt));
    MakeGroup(kId, 100);
    ASSERT_TRUE(db.StartData(kId, ValueFrameTest::At(kBegin), ValueFrameTest::At(kEnd), 1, 0x8, 1, 0, 0));
    EngineTest::ExitIfHung([&] { return db.CheckReadBufferFull(kId); }, "the buffer did not fill");
    ASSERT_TRUE(db.DeleteReadGroup(kId));
    MakeGroup(kId, 26'214);
    ASSERT_TRUE(db.StartData(kId, ValueFrameTest::At(kBegin), ValueFrameTest::At(kEnd + kSecond), 1, 0x8, 1, 0, 0));
    TPChannelValues values;
    ReadRangeTest::DrainUntilFinished(db, kId, values);
    EXPECT_EQ(db.GetReadResult(kId), 0);
    EXPECT_EQ(CountOf(values), CountOf(written_));
    EXPECT_TRUE(values == written_) << "the read held other values than those written";
    ASSERT_TRUE(db.DeleteReadGroup(kId));
    if (HasFailure()) return;
  }
}

}  // namespace
