#pragma once
// Helpers of the engine tests: a database whose ticket engine a test can drive by hand and
// look into, a database whose thread runs for a scope, step objects that journal their calls
// and a cached store whose answers a test sets.
//
// Driven by hand, the database's thread is never started: the test thread plays the database
// thread (RunUntilIdle), and with MakeIdleWorkers the worker objects exist without running, so
// that the test also plays the workers through the hand-off operations.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Common/Memory/TPMemoryBlockManager.h"
#include "Common/Runtime/IDFactory.h"
#include "Common/Runtime/TPCriticalSection.h"
#include "Common/Runtime/TPStringTranslator.h"
#include "HDB/Engine/THDBDataBase.h"
#include "HDB/Engine/THDBGlobals.h"
#include "Platform/OsThread.h"

namespace EngineTest {

using HDB::SPCommandTicket;
using HDB::TPCommandClosure;

// Looks at `condition` until it holds, 1 ms apart, at most once per millisecond of `limit`: a
// bound by count, so that a machine that stalls the threads awaited stalls the looks too.
inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
  for (int64_t looks = 0; !condition(); ++looks) {
    if (looks >= limit.count()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A guard against a hang that would hold the test run for ever: when `done` does not come
// true within a generous limit, the test fails and the program ends at once (threads stuck in
// a deadlock cannot be joined or destroyed).
inline void ExitIfHung(const std::function<bool()>& done, const std::string& what,
                       std::chrono::seconds limit = std::chrono::seconds(120)) {
  if (WaitUntil(done, limit)) return;
  ADD_FAILURE() << "hung: " << what;
  std::fprintf(stderr, "hung: %s; ending the test program\n", what.c_str());
  std::fflush(nullptr);
  std::_Exit(EXIT_FAILURE);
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
  using TPHistoricalDataBase::ProcessAddValues;
  using TPHistoricalDataBase::SetBackupFolder;
  using TPHistoricalDataBase::SetDataBasePath;
  using TPHistoricalDataBase::TimerEvent;

  void SetMultiPart(bool multiPart) { MultiPart = multiPart; }
  // The flag Finalization raises, and its sweep of the read groups.
  void SetShuttingDown(bool shuttingDown) { ShuttingDown = shuttingDown; }
  using TPHistoricalDataBase::DeleteAllReadGroups;
  // Null before Initialization.
  TPEvent* AddEventOf() const { return AddEvent.get(); }
  HDB::TPDataBaseIOThread* IOWorker() {
    HDB::TPLockHold hold(CommandLock);
    return IOThread.get();
  }
  HDB::TPDataBaseUnpackThread* UnpackWorker() {
    HDB::TPLockHold hold(CommandLock);
    return UnpackThread.get();
  }
  // Takes the unload requests queued for the thread: the objects, oldest first.
  std::vector<HDB::TPCachedDataObject*> TakeUnloadRequests() {
    std::vector<HDB::TPCachedDataObject*> objects;
    TPThreadMessage message;
    while (TakeThreadMessage(HDB::HDB_MSG_UNLOAD_OBJECT, message)) {
      objects.push_back(reinterpret_cast<HDB::TPCachedDataObject*>(message.wParam));
    }
    return objects;
  }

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

  // Runs `work` holding the command lock: no ticket is made, finished or pruned meanwhile
  // except by `work` itself.
  template <class Work>
  void UnderCommandLock(Work&& work) {
    HDB::TPLockHold hold(CommandLock);
    work();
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

  // The IDs of the live tickets.
  std::vector<int> TicketIds() {
    HDB::TPLockHold hold(CommandLock);
    std::vector<int> ids;
    for (const auto& entry : Commands) ids.push_back(entry.first);
    return ids;
  }

  // Whether the ticket waits for `gate`, directly or through the tickets it waits for.
  bool WaitsFor(int id, int gate) {
    HDB::TPLockHold hold(CommandLock);
    std::vector<int> open{id};
    std::set<int> seen;
    while (!open.empty()) {
      const int next = open.back();
      open.pop_back();
      if (!seen.insert(next).second) continue;
      const SPCommandTicket* ticket = FindTicket(next);
      if (!ticket) continue;
      for (const int wait : {ticket->Wait1, ticket->Wait2}) {
        if (wait == gate) return true;
        if (wait > 0) open.push_back(wait);
      }
    }
    return false;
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

  // Whether another thread holds the suspension lock (a suspender between SuspendCommands
  // and ResumeCommands); the calling thread's own hold does not count.
  bool SuspendLockHeldElsewhere() {
    if (!SuspendLock.TryLock()) return true;
    SuspendLock.Unlock();
    return false;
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

  // Enters a write group; the map takes over the caller's reference.
  void AddWriteGroup(Client::TPChannelGroup* group) {
    HDB::TPLockHold hold(DataBaseLock);
    if (WriteGroupMap.emplace(group->ID, group).second) ++WriteGroupCount;
  }

  // IDs that count as read groups besides the database's own, for FindReadGroup.
  using TPHistoricalDataBase::AddReadGroup;
  void AddReadGroup(int64_t id) {
    std::lock_guard hold(readGroupsLock_);
    readGroups_.insert(id);
  }
  bool FindReadGroup(int64_t groupId) override {
    {
      std::lock_guard hold(readGroupsLock_);
      if (readGroups_.count(groupId) != 0) return true;
    }
    return TPHistoricalDataBase::FindReadGroup(groupId);
  }

 private:
  std::mutex readGroupsLock_;
  std::set<int64_t> readGroups_;
};

// A database whose thread runs for the scope.
template <class DataBase = TestDataBase>
class Running {
 public:
  explicit Running(int64_t id = 1) : db(id) {
    db.Resume();
    EXPECT_TRUE(WaitUntil([&] { return db.Initialized.load(); }));
  }
  ~Running() {
    db.Stop();
    EXPECT_TRUE(WaitUntil([&] { return !db.Initialized.load(); }));
    db.WaitFor();
  }

  DataBase db;
};

// Work done by a done step on a database's thread.
struct ThreadWork {
  std::function<void()> work;
  std::atomic<bool> done{false};

  int Step(int, SPCommandTicket*, int64_t) {
    work();
    done = true;
    return 0;
  }
};

// Runs `work` on the running database's thread and waits until it is done.
inline bool RunOnDataBaseThread(HDB::TPHistoricalDataBase& db, std::function<void()> work) {
  static constexpr int64_t kNoArgument = 0;
  ThreadWork step{std::move(work)};
  if (db.CreateCommand(0, 0, HDB::CommandStep<&ThreadWork::Step>(&step), &kNoArgument) <= 0) return false;
  return WaitUntil([&] { return step.done.load(); });
}

// Waits until the open that Open queued has ended; the state it left. The state comes first:
// open, or closed or fatal once no open ticket is left (DoOpen's failures pass through closed
// before the open's last step runs). That last step goes on after it sets the state (the
// resumed storage, the write groups), so the wait ends with a step on the database's thread,
// which runs one step at a time: once that step has run, the open's last step has returned.
template <class DataBase>
HDB::TPDataBaseState OpenEnded(DataBase& db) {
  const bool settled = WaitUntil([&] {
    const HDB::TPDataBaseState state = db.State.load();
    return state == HDB::dsOpen || ((state == HDB::dsClosed || state == HDB::dsFatalError) && db.GetOpenTicketId() == 0);
  });
  EXPECT_TRUE(settled && RunOnDataBaseThread(db, [] {})) << "the open did not end";
  return db.State.load();
}

// A done step that notes the result its ticket was handed.
struct TicketWatch {
  std::atomic<bool> done{false};
  std::atomic<int> result{0};

  int Step(int previous, SPCommandTicket*, int64_t) {
    result = previous;
    done = true;
    return 0;
  }
};

// Makes `watch` wait for `ticket`; call it on the database's thread in the step that got the
// ticket (a ticket that ends hands its waiters on and leaves, so a later wait would come too
// late). A negative ticket is noted at once.
inline void WatchTicket(HDB::TPHistoricalDataBase& db, int ticket, TicketWatch& watch) {
  static constexpr int64_t kNoArgument = 0;
  if (ticket < 0) {
    watch.result = ticket;
    watch.done = true;
    return;
  }
  db.CreateCommand(ticket, 0, HDB::CommandStep<&TicketWatch::Step>(&watch), &kNoArgument);
}

// Runs `body` on the database's thread and makes `watch` wait there for the ticket it answers.
inline void WatchOnDataBaseThread(HDB::TPHistoricalDataBase& db, const std::function<int()>& body,
                                  TicketWatch& watch) {
  EXPECT_TRUE(RunOnDataBaseThread(db, [&] { WatchTicket(db, body(), watch); }));
}

// Runs `body` on the database's thread and waits for the ticket it answers; the result that
// ticket handed on.
inline int RunAndWait(HDB::TPHistoricalDataBase& db, const std::function<int()>& body) {
  TicketWatch watch;
  WatchOnDataBaseThread(db, body, watch);
  EXPECT_TRUE(WaitUntil([&] { return watch.done.load(); }));
  return watch.result.load();
}

// Keeps a running database's thread inside a done step (or its IO worker inside an IO step)
// until Open.
class ThreadGate {
 public:
  enum class Worker { DataBase, IO };

  explicit ThreadGate(HDB::TPHistoricalDataBase& db, Worker worker = Worker::DataBase) {
    static constexpr int64_t kNoArgument = 0;
    const HDB::TPCommandClosure step = HDB::CommandStep<&ThreadGate::Step>(this);
    if (worker == Worker::IO) {
      db.CreateCommand(0, 0, {}, &kNoArgument, step);
    } else {
      db.CreateCommand(0, 0, step, &kNoArgument);
    }
    EXPECT_TRUE(WaitUntil([&] { return entered_.load(); }));
  }
  ~ThreadGate() {
    Open();
    WaitUntil([&] { return left_.load(); });
  }
  void Open() { open_ = true; }

 private:
  int Step(int, SPCommandTicket*, int64_t) {
    entered_ = true;
    WaitUntil([&] { return open_.load(); });
    left_ = true;
    return 0;
  }

  std::atomic<bool> entered_{false};
  std::atomic<bool> open_{false};
  std::atomic<bool> left_{false};
};

// The cache's process-wide values, restored at the end of the scope.
class SavedCacheValues {
 public:
  SavedCacheValues()
      : cacheSize_(HDB::HDBCacheSize.load()),
        value_(HDB::HDBValueMemory.load()),
        mean_(HDB::HDBMeanMemory.load()),
        added_(HDB::HDBCacheAddedBytes.load()),
        checks_(HDB::HDBCacheCheckCount.load()) {}
  ~SavedCacheValues() {
    HDB::HDBCacheSize = cacheSize_;
    HDB::HDBValueMemory = value_;
    HDB::HDBMeanMemory = mean_;
    HDB::HDBCacheAddedBytes = added_;
    HDB::HDBCacheCheckCount = checks_;
  }
  SavedCacheValues(const SavedCacheValues&) = delete;
  SavedCacheValues& operator=(const SavedCacheValues&) = delete;

 private:
  const uint32_t cacheSize_;
  const int64_t value_;
  const int64_t mean_;
  const uint32_t added_;
  const int32_t checks_;
};

// A cached store whose answers the test sets; they are atomic, so that a cache pass on
// another thread may ask. Unload gives the store's size back to its side's counter. Save
// notes the ticket it was to wait for and answers a fresh ticket waiting for it. Its
// destructor leaves the database unless told to leave that to the base's destructor.
class FakeStore : public HDB::TPCachedDataObject {
 public:
  FakeStore(HDB::TPHistoricalDataBase* db, std::string name, HDB::TPCacheSide side, int64_t size,
            int64_t lastAccess)
      : TPCachedDataObject(db, side),
        name(std::move(name)),
        size(size),
        lastAccess(lastAccess),
        firstChange(lastAccess),
        lastChange(lastAccess) {
    Register();
  }
  ~FakeStore() {
    if (leavesDataBase) LeaveDataBase();
  }

  int64_t GetLastAccessTime() override { return lastAccess; }
  int64_t GetLastChangeTime() override { return lastChange; }
  int64_t GetFirstChangeTime() override { return firstChange; }
  bool IsNotLoaded() override { return !loaded; }
  bool IsModified() override { return modified; }
  bool IsSavePending() override { return savePending; }
  bool HasPendingReads() override { return pendingReads; }
  bool IsGrowing() override { return growing; }
  bool IsBusy() override {
    const int question = ++busyQuestions;
    return busy || (busyFromQuestion > 0 && question >= busyFromQuestion);
  }
  int GetMemorySize() override { return static_cast<int>(size.load()); }
  int64_t GetFileOrderKey() override { return fileOrderKey; }
  bool Unload() override {
    if (onUnload) onUnload();
    ++unloads;
    unloadThread = CurrentThreadId();
    if (!loaded.exchange(false)) return false;
    Counter().fetch_sub(size);
    return true;
  }
  int Save(int waitTicket) override {
    savedAfter.push_back(waitTicket);
    if (onSave) onSave();
    const int ticket = DataBase()->CreateCommand(waitTicket, 0, {}, nullptr);
    saveTickets.push_back(ticket);
    return ticket;
  }

  // Counts the store's size in its side's counter.
  void Load(int64_t accessTime) {
    lastAccess = accessTime;
    if (!loaded.exchange(true)) Counter().fetch_add(size);
  }
  std::atomic<int64_t>& Counter() {
    return CacheSide() == HDB::TPCacheSide::Value ? HDB::HDBValueMemory : HDB::HDBMeanMemory;
  }

  const std::string name;
  std::atomic<int64_t> size;
  std::atomic<int64_t> lastAccess;
  std::atomic<int64_t> firstChange;
  std::atomic<int64_t> lastChange;
  std::atomic<bool> growing{false};
  std::atomic<int64_t> fileOrderKey{0};
  std::atomic<bool> loaded{true};
  std::atomic<bool> modified{false};
  std::atomic<bool> savePending{false};
  std::atomic<bool> busy{false};
  std::atomic<bool> pendingReads{false};
  std::atomic<int> busyFromQuestion{0};  // above 0: busy from this question of IsBusy on
  std::atomic<int> busyQuestions{0};
  std::atomic<int> unloads{0};
  std::atomic<uint32_t> unloadThread{0};
  std::function<void()> onUnload;  // set before any pass can see the store
  std::function<void()> onSave;
  // Database thread: the tickets each save was to wait for, and the tickets it answered.
  std::vector<int> savedAfter;
  std::vector<int> saveTickets;
  bool leavesDataBase = true;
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
  // Its own answer is that of a read step that found its group gone.
  void SetGroupGone() { groupGone_ = true; }

  int Step(int previous, SPCommandTicket* ticket, int64_t) {
    journal_.Add(name_ + ":" + std::to_string(previous));
    const int answer = answer_.load();
    if (answer == kPassOn) return previous;
    return groupGone_ ? HDB::ReadGroupGoneAnswer(ticket, answer) : answer;
  }

  TPCommandClosure Closure() { return HDB::CommandStep<&JournalStep::Step>(this); }

 private:
  Journal& journal_;
  const std::string name_;
  std::atomic<int> answer_;
  bool groupGone_ = false;
};

}  // namespace EngineTest
