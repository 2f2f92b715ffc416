#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Common/Runtime/TPCriticalSection.h"
#include "HDB/Engine/THDBGlobals.h"
#include "Platform/FileSystem.h"
#include "support/EngineTestSupport.h"
#include "support/TempDir.h"

namespace {

using namespace EngineTest;

constexpr int kDataBases = 4;
constexpr int kTickets = 20000;
constexpr int kFollowUpRecords = kTickets / 10;  // room for the follow-ups that steps make
constexpr int kRecords = kTickets + kFollowUpRecords;
constexpr int kBlock = 64;
constexpr size_t kLiveLimit = 2000;  // the producer waits while this many tickets live
constexpr int kLookBack = 64;        // a ticket waits for tickets at most this far back
constexpr int kFailEvery = 97;       // such done steps answer kFailure
constexpr int kFollowUpEvery = 50;   // such steps answer with a follow-up of their own

constexpr int kFailure = -104;
constexpr int kNotRun = 1;  // no step answers or is given this

// What the test knows of one ticket. Written by the producer before the ticket is made, read
// by the steps; the engine's lock orders the two.
struct Record {
  int waits[2] = {-1, -1};     // record indexes of the tickets waited for
  bool live[2] = {};           // the ticket waited for still existed when this one was made
  bool load = false;           // its IO step reads the block (ahead of its waits)
  std::atomic<int> ioRuns{0};
  std::atomic<int> doneRuns{0};
  std::atomic<bool> finished{false};  // its done step ran
  std::atomic<int> ioGiven{kNotRun};    // the result its IO step was given
  std::atomic<int> doneGiven{kNotRun};  // the result its done step was given
  std::atomic<int> followUp{-1};        // the record of the follow-up its done step made
};

std::array<char, kBlock> Pattern(int block) {
  std::array<char, kBlock> bytes;
  for (int i = 0; i < kBlock; ++i) bytes[i] = static_cast<char>((block * 131 + i) & 0xFF);
  return bytes;
}

// The file work of one database: blocks of a file written and read by IO steps, checked by
// decoding steps, finished by done steps; every step checks the order that its waits promise.
class Store {
 public:
  Store(TestDataBase& db, const std::string& path) : db_(db), records_(kRecords), buffers_(kRecords) {
    handle_ = Platform::OpenFile(path, {.read = true, .write = true, .create = true});
    for (int block = 0; block < kRecords; ++block) {
      const auto bytes = Pattern(block);
      Platform::WriteFileAt(handle_, int64_t{block} * kBlock, bytes.data(), kBlock);
    }
  }
  ~Store() { Platform::CloseFile(handle_); }

  // Makes ticket `index` waiting for up to two earlier ones; the kind follows the index.
  void Queue(int index, std::mt19937& random) {
    Record& record = records_[index];
    const int kind = index % 4;
    record.load = kind == 1;
    int waitIds[2] = {0, 0};
    for (int w = 0; w < (kind == 1 ? 1 : 2) && index > 0; ++w) {
      const int earlier = index - 1 - static_cast<int>(random() % std::min(index, kLookBack));
      record.waits[w] = earlier;
      waitIds[w] = ids_[earlier];
    }
    const int64_t argument = index;
    int id = 0;
    // Under the command lock, so that no ticket waited for is pruned between the look and the
    // making: a wait on a ticket gone is dropped and hands no result over.
    db_.UnderCommandLock([&] {
      for (int w = 0; w < 2; ++w) record.live[w] = waitIds[w] != 0 && db_.Ticket(waitIds[w]).has_value();
      switch (kind) {
        case 0:  // write, then finish on the database thread
          id = db_.CreateCommand(waitIds[0], waitIds[1], HDB::CommandStep<&Store::Done>(this), &argument,
                                 HDB::CommandStep<&Store::Write>(this));
          break;
        case 1:  // read ahead, decode on the unpack thread
          id = db_.CreateCommand(waitIds[0], 0, HDB::CommandStep<&Store::Decode>(this), &argument,
                                 HDB::CommandStep<&Store::Read>(this), true, true);
          break;
        case 2:  // finish only
          id = db_.CreateCommand(waitIds[0], waitIds[1], HDB::CommandStep<&Store::Done>(this), &argument);
          break;
        default:  // write, then finish on the unpack thread
          id = db_.CreateCommand(waitIds[0], waitIds[1], HDB::CommandStep<&Store::Decode>(this), &argument,
                                 HDB::CommandStep<&Store::Write>(this), false, true);
          break;
      }
    });
    if (id <= 0) Fail("CreateCommand answered " + std::to_string(id));
    ids_.push_back(id);
  }

  std::string Failure() {
    std::lock_guard hold(failureLock_);
    return failure_;
  }
  int Finished() const { return finished_.load(); }

  // After the database has ended: the results the steps that ran were given, against those
  // their waits promise. A ticket's result is what its step answered: an error, or a
  // follow-up's result, or the result it was given passed on; a waiter is given the first
  // error among the tickets it waited for, else 0. The first mismatch, or "".
  std::string CheckResults(int& checked, int& errorsGiven) const {
    std::vector<bool> failed(kRecords, false);  // the ticket's result is an error
    auto given = [&](int index) {
      const Record& record = records_[index];
      bool error = false;
      for (int w = 0; w < 2; ++w) error = error || (record.live[w] && failed[record.waits[w]]);
      return error ? kFailure : 0;
    };
    // Follow-ups wait for nothing; every other ticket waits only for earlier ones.
    for (int index = kTickets; index < kRecords; ++index) failed[index] = FailsItself(index);
    for (int index = 0; index < kTickets; ++index) {
      const int followUp = records_[index].followUp.load();
      const bool finishedByDone = index % 4 == 0 || index % 4 == 2;  // the others decode
      failed[index] = (finishedByDone && FailsItself(index)) || (followUp >= 0 ? failed[followUp] : given(index) != 0);
    }
    for (int index = 0; index < kRecords; ++index) {
      const Record& record = records_[index];
      const int expected = index < kTickets ? given(index) : 0;
      const int io = record.ioGiven.load();
      const int done = record.load ? kNotRun : record.doneGiven.load();
      for (const int actual : {io, done}) {
        if (actual == kNotRun) continue;
        ++checked;
        errorsGiven += actual == kFailure;
        if (actual != expected) {
          return "ticket " + std::to_string(index) + " was given " + std::to_string(actual) + " instead of " +
                 std::to_string(expected);
        }
      }
    }
    return "";
  }

 private:
  int Write(int previous, SPCommandTicket*, int64_t index) {
    Record& record = records_[index];
    CheckStart(record, record.ioRuns, index);
    record.ioGiven = previous;
    const auto bytes = Pattern(static_cast<int>(index));
    if (Platform::WriteFileAt(handle_, index * kBlock, bytes.data(), kBlock) != kBlock) Fail("write failed");
    return previous;
  }
  // Runs ahead of its waits: the block it reads never changes.
  int Read(int previous, SPCommandTicket*, int64_t index) {
    if (++records_[index].ioRuns != 1) Fail("IO step ran twice");
    if (Platform::ReadFileAt(handle_, index * kBlock, buffers_[index].data(), kBlock) != kBlock) Fail("read failed");
    return previous;
  }
  int Decode(int previous, SPCommandTicket*, int64_t index) {
    Record& record = records_[index];
    if (record.load) {
      if (++record.doneRuns != 1) Fail("decoding ran twice");
      if (record.ioRuns.load() != 1) Fail("decoding before reading");
      if (buffers_[index] != Pattern(static_cast<int>(index))) Fail("decoded wrong bytes");
    } else {
      CheckStart(record, record.doneRuns, index);
      record.doneGiven = previous;
    }
    return Finish(record, previous, index);
  }
  int Done(int previous, SPCommandTicket*, int64_t index) {
    Record& record = records_[index];
    CheckStart(record, record.doneRuns, index);
    record.doneGiven = previous;
    if (FailsItself(static_cast<int>(index))) {
      Finish(record, previous, index);
      return kFailure;
    }
    return Finish(record, previous, index);
  }

  // Done steps of these tickets answer an error.
  static bool FailsItself(int index) { return index % kFailEvery == 0; }

  // A follow-up of the step of `index`, or what the step passes on.
  int Finish(Record& record, int previous, int64_t index) {
    record.finished = true;
    ++finished_;
    if (index % kFollowUpEvery != 0 || index >= kTickets) return previous;
    const int follower = kTickets + nextFollower_++;
    if (follower >= kRecords) return previous;
    record.followUp = follower;
    const int64_t argument = follower;
    return db_.CreateCommand(0, 0, HDB::CommandStep<&Store::Done>(this), &argument);
  }

  // A step that keeps to its waits starts once: after every ticket it waits for finished.
  void CheckStart(const Record& record, std::atomic<int>& runs, int64_t index) {
    if (++runs != 1) Fail("step ran twice: " + std::to_string(index));
    for (const int wait : record.waits) {
      if (wait >= 0 && !records_[wait].finished.load()) Fail("step ran before its wait: " + std::to_string(index));
    }
  }

  void Fail(const std::string& text) {
    std::lock_guard hold(failureLock_);
    if (failure_.empty()) failure_ = text;
  }

  TestDataBase& db_;
  int handle_ = -1;
  std::vector<Record> records_;
  std::vector<std::array<char, kBlock>> buffers_;
  std::vector<int> ids_;                // producer only
  std::atomic<int> nextFollower_{0};    // database and unpack threads
  std::atomic<int> finished_{0};
  std::mutex failureLock_;
  std::string failure_;  // guarded by failureLock_
};

TEST(EngineStressThreads, FourDataBasesStoppedInMidFlightLeaveNothingBehind) {
  const int64_t objectMemory = HDB::HDBObjectMemory.load();
  const int64_t dataBases = HDB::HDBDataBaseCount.load();
  EngineTest::MakeProcessWideObjects();
  const size_t locks = CriticalSectionCount();
  TestSupport::TempDir dir;
  std::vector<std::unique_ptr<TestDataBase>> dbs;
  std::vector<std::unique_ptr<Store>> stores;
  for (int i = 0; i < kDataBases; ++i) {
    dbs.push_back(std::make_unique<TestDataBase>(i + 1));
    stores.push_back(std::make_unique<Store>(*dbs.back(), dir.Path("db" + std::to_string(i))));
    dbs.back()->Resume();
  }
  for (auto& db : dbs) ASSERT_TRUE(WaitUntil([&] { return db->Initialized.load(); }));

  std::vector<std::thread> producers;
  std::vector<size_t> liveAtStop(kDataBases);
  for (int i = 0; i < kDataBases; ++i) {
    producers.emplace_back([&, i] {
      std::mt19937 random(static_cast<uint32_t>(i + 1));
      for (int index = 0; index < kTickets; ++index) {
        while (dbs[i]->TicketCount() >= kLiveLimit) std::this_thread::yield();
        stores[i]->Queue(index, random);
      }
      // Tickets that cannot run before the stop: a closed gate and its waiter.
      const int64_t none = 0;
      const int gate = dbs[i]->CreateCommand(HDB::HDB_INFINITE_WAIT, 0, {}, &none);
      dbs[i]->CreateCommand(gate, 0, {}, &none);
      liveAtStop[i] = dbs[i]->TicketCount();
      dbs[i]->Stop();
    });
  }
  for (std::thread& producer : producers) producer.join();
  for (int i = 0; i < kDataBases; ++i) {
    TestDataBase& db = *dbs[i];
    ASSERT_TRUE(WaitUntil([&] { return !db.Initialized.load(); }));
    db.WaitFor();
    EXPECT_FALSE(db.HasWorkers());
    EXPECT_TRUE(db.AllTablesEmpty());
    EXPECT_EQ(db.InfiniteWaits(), 0);
    EXPECT_EQ(stores[i]->Failure(), "") << "database " << i;
    EXPECT_GE(liveAtStop[i], 2u) << "database " << i;
    EXPECT_GT(stores[i]->Finished(), 0) << "database " << i;
    int checked = 0;
    int errorsGiven = 0;
    EXPECT_EQ(stores[i]->CheckResults(checked, errorsGiven), "") << "database " << i;
    EXPECT_GT(checked, 0) << "database " << i;
    EXPECT_GT(errorsGiven, 0) << "database " << i;  // errors travelled to waiters
  }
  dbs.clear();
  stores.clear();
  EXPECT_EQ(HDB::HDBObjectMemory.load(), objectMemory);
  EXPECT_EQ(HDB::HDBDataBaseCount.load(), dataBases);
  EXPECT_EQ(CriticalSectionCount(), locks);
}

}  // namespace
