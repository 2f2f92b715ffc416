#pragma once
// Helpers of the engine tests: a database whose ticket engine a test can drive by hand and
// look into, and step objects that journal their calls.
//
// Driven by hand, the database's thread is never started: the test thread plays the database
// thread (RunUntilIdle), and with MakeIdleWorkers the worker objects exist without running, so
// that the test also plays the workers through the hand-off operations.
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Common/IDFactory.h"
#include "Common/TPCriticalSection.h"
#include "Common/TPMemoryBlockManager.h"
#include "Common/TPStringTranslator.h"
#include "HDB/THDBDataBase.h"
#include "HDB/THDBGlobals.h"

namespace EngineTest {

using HDB::SPCommandTicket;
using HDB::TPCommandClosure;

inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Makes the process-wide objects a database uses on first use (the cache lock,
// the ID generator, the catalogue, the pool registry), so that lock counts
// before and after databases compare.
inline void MakeProcessWideObjects() {
  HDB::HDBCacheLock();
  Common::GetBlockMemManager(64);
  NewID();
  GlobalTranslator();
}

class TestDataBase : public HDB::TPHistoricalDataBase {
 public:
  using TPHistoricalDataBase::TPHistoricalDataBase;
  ~TestDataBase() override { EndAndWait(); }

  using TPHistoricalDataBase::ExecuteOnWakeUp;
  using TPHistoricalDataBase::HandleThreadMessage;
  using TPHistoricalDataBase::TimerEvent;

  // Runs the due done steps (and the pruning) until a run finds nothing to do.
  void RunUntilIdle() {
    while (ExecuteOnWakeUp()) {
    }
  }

  // Worker objects whose threads never start: tickets are filed for them, the test takes them.
  void MakeIdleWorkers() {
    HDB::TPLockHold hold(CommandLock);
    IOThread.reset(new HDB::TPDataBaseIOThread(this));
    UnpackThread.reset(new HDB::TPDataBaseUnpackThread(this));
  }

  // A copy of a live ticket.
  std::optional<SPCommandTicket> Ticket(int id) {
    HDB::TPLockHold hold(CommandLock);
    const SPCommandTicket* ticket = FindTicket(id);
    if (!ticket) return std::nullopt;
    return *ticket;
  }

  // The names of the tables that hold the ticket besides Commands, joined by blanks.
  std::string TablesOf(int id) {
    HDB::TPLockHold hold(CommandLock);
    std::string names;
    const std::pair<const char*, const CommandTicketMap*> tables[] = {
        {"Completed", &Completed}, {"Ready", &Ready}, {"Read", &Read},
        {"IO", &IO},               {"AsyncIO", &AsyncIO}, {"Unpack", &Unpack}};
    for (const auto& [name, table] : tables) {
      if (table->count(id) == 0) continue;
      if (!names.empty()) names += ' ';
      names += name;
    }
    return names;
  }

  // Sizes of Commands and the six tables, and of the two object indexes.
  size_t TicketCount() {
    HDB::TPLockHold hold(CommandLock);
    return Commands.size();
  }
  bool AllTablesEmpty() {
    HDB::TPLockHold hold(CommandLock);
    return Commands.empty() && Completed.empty() && Ready.empty() && Read.empty() && IO.empty() &&
           AsyncIO.empty() && Unpack.empty() && ObjectTicketIndex.empty() && TicketObjectIndex.empty();
  }
  size_t IndexEntries(const void* object) {
    HDB::TPLockHold hold(CommandLock);
    return ObjectTicketIndex.count(object);
  }

  int32_t InfiniteWaits() {
    HDB::TPLockHold hold(CommandLock);
    return InfiniteWaitCount;
  }
  int32_t AsyncCountNow() {
    HDB::TPLockHold hold(CommandLock);
    return AsyncCount;
  }
  std::pair<int32_t, int32_t> CheckAndReleaseCounts() {
    HDB::TPLockHold hold(CommandLock);
    return {CheckCount, ReleaseCount};
  }

  // Raw changes for the repair tests: waits that no operation of the engine would make.
  void SetWaits(int id, int wait1, int wait2, bool registerWithWaited) {
    HDB::TPLockHold hold(CommandLock);
    SPCommandTicket* ticket = FindTicket(id);
    ticket->Wait1 = wait1;
    ticket->Wait2 = wait2;
    for (const int wait : {wait1, wait2}) {
      SPCommandTicket* waited = registerWithWaited ? FindTicket(wait) : nullptr;
      if (!waited) continue;
      if (waited->WaitCount < HDB::kListedWaiters) waited->Waiters[waited->WaitCount] = id;
      ++waited->WaitCount;
    }
  }
  void SetNextTicketId(int id) {
    HDB::TPLockHold hold(CommandLock);
    NextTicketId = id;
  }
  void SeedReadPick(uint32_t seed) { ReadPickRandom.seed(seed); }
  void SetDataBaseId(int64_t id) { DataBaseId = id; }
  int OrderedLoadPosition() {
    HDB::TPLockHold hold(CommandLock);
    return OrderedLoadIndex;
  }
  void SetOrderedLoadPosition(int position) {
    HDB::TPLockHold hold(CommandLock);
    OrderedLoadIndex = position;
  }

  std::string FirstLockName() const { return DataBaseLock.GetName(); }
  int32_t FileVersionNow() const { return FileVersion; }
  int32_t BeginSearchPartsNow() const { return BeginSearchParts; }
  uint8_t MeanPrecisionNow() const { return MeanPrecision; }
  uint8_t MeanFilePrecisionNow() const { return MeanFilePrecision; }
  uint8_t SourcePrecisionNow() const { return SourcePrecision; }
  bool HasWorkers() {
    HDB::TPLockHold hold(CommandLock);
    return IOThread || UnpackThread;
  }
  bool IsRegistered(HDB::TPCachedDataObject* object) {
    HDB::TPLockHold hold(HDB::HDBCacheLock());
    return CachedObjectMap.count(object) != 0;
  }

  // Read groups that exist, for FindReadGroup.
  void AddReadGroup(int64_t id) {
    std::lock_guard hold(readGroupsLock_);
    readGroups_.insert(id);
  }

 protected:
  bool FindReadGroup(int64_t groupId) override {
    std::lock_guard hold(readGroupsLock_);
    return readGroups_.count(groupId) != 0;
  }

 private:
  std::mutex readGroupsLock_;
  std::set<int64_t> readGroups_;
};

// What the steps of a test did, in order: "name:previousResult" each. Any thread.
class Journal {
 public:
  void Add(const std::string& entry) {
    std::lock_guard hold(lock_);
    if (!text_.empty()) text_ += ' ';
    text_ += entry;
  }
  std::string Text() const {
    std::lock_guard hold(lock_);
    return text_;
  }
  void Clear() {
    std::lock_guard hold(lock_);
    text_.clear();
  }

 private:
  mutable std::mutex lock_;
  std::string text_;
};

// Answer of a step that passes the result it was given on.
inline constexpr int kPassOn = 1 << 30;

// A step object: each of its steps journals its name and the result it was given and
// answers `answer` (kPassOn: that result).
class JournalStep {
 public:
  JournalStep(Journal& journal, std::string name, int answer = kPassOn)
      : journal_(journal), name_(std::move(name)), answer_(answer) {}

  void SetAnswer(int answer) { answer_ = answer; }

  int Step(int previous, SPCommandTicket*, int64_t) {
    journal_.Add(name_ + ":" + std::to_string(previous));
    const int answer = answer_.load();
    return answer == kPassOn ? previous : answer;
  }

  TPCommandClosure Closure() { return HDB::CommandStep<&JournalStep::Step>(this); }

 private:
  Journal& journal_;
  const std::string name_;
  std::atomic<int> answer_;
};

}  // namespace EngineTest
