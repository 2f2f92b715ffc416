#pragma once
// A database whose own threads run for the scope of a benchmark, steps that run work on its
// thread or tell that a ticket finished, and the read groups the read benchmarks read into.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "Common/Time/UTCTime.h"
#include "HDB/Engine/THDBDataBase.h"
#include "HDB/Engine/THDBGlobals.h"
#include "HDB/Read/THDBReadChannelGroup.h"

namespace BenchSupport {

// Work run by a step on the database thread; done once the ticket the work answers is done.
class Step {
 public:
  Step(HDB::TPHistoricalDataBase& db, std::function<int()> work) : db_(db), work_(std::move(work)) {}
  // Runs the work and, in the same step, enters the wait for its ticket: a ticket's ID is only
  // good on the database thread while the step that got it runs (a finished ticket hands its
  // waiters over to its follow-up and leaves, and its ID may be given out again).
  int Start(int, HDB::SPCommandTicket*, int64_t) {
    static constexpr int64_t kNoArgument = 0;
    const int ticket = work_();
    if (ticket <= 0 || db_.CreateCommand(ticket, 0, HDB::CommandStep<&Step::Finish>(this), &kNoArgument) <= 0) {
      Finish(0, nullptr, 0);
    }
    return 0;
  }
  int Finish(int, HDB::SPCommandTicket*, int64_t) {
    const std::lock_guard<std::mutex> hold(lock_);
    done_ = true;
    ended_.notify_all();
    return 0;
  }
  void Wait() {
    std::unique_lock<std::mutex> hold(lock_);
    ended_.wait(hold, [this] { return done_; });
  }

 private:
  HDB::TPHistoricalDataBase& db_;
  std::function<int()> work_;
  std::mutex lock_;
  std::condition_variable ended_;
  bool done_ = false;
};

// A database whose thread runs for the scope.
class RunningDataBase {
 public:
  RunningDataBase() {
    HDB::HDBDataBaseStartup();
    db.Resume();
    while (!db.Initialized.load()) std::this_thread::yield();
  }
  ~RunningDataBase() {
    db.Stop();
    db.WaitFor();
  }
  // Runs `work` on the database thread and waits until it is done and so is the ticket it
  // answers (0: none). Never hand a ticket ID from one call to the next: it may be gone.
  void RunAndWait(const std::function<int()>& work) {
    static constexpr int64_t kNoArgument = 0;
    Step step(db, work);
    db.CreateCommand(0, 0, HDB::CommandStep<&Step::Start>(&step), &kNoArgument);
    step.Wait();
  }
  // Runs `work` on the database thread and waits until it is done.
  void Run(const std::function<void()>& work) {
    RunAndWait([&] {
      work();
      return 0;
    });
  }
  // Runs `work` on the database thread and waits until it is done; the ticket it answers is
  // waited for by WaitForKept.
  void RunAndKeep(const std::function<int()>& work) {
    Run([&] {
      static constexpr int64_t kNoArgument = 0;
      const int ticket = work();
      if (ticket <= 0) return;
      const std::lock_guard<std::mutex> hold(keptLock_);
      if (db.CreateCommand(ticket, 0, HDB::CommandStep<&RunningDataBase::KeptDone>(this), &kNoArgument) > 0) ++kept_;
    });
  }
  // Waits until every ticket kept so far is done.
  void WaitForKept() {
    std::unique_lock<std::mutex> hold(keptLock_);
    keptDone_.wait(hold, [this] { return kept_ == 0; });
  }

  HDB::TPHistoricalDataBase db;

 private:
  int KeptDone(int, HDB::SPCommandTicket*, int64_t) {
    const std::lock_guard<std::mutex> hold(keptLock_);
    --kept_;
    keptDone_.notify_all();
    return 0;
  }

  std::mutex keptLock_;
  std::condition_variable keptDone_;
  int kept_ = 0;
};

// The read positions of channels 1 to `channels` of read group `id`: at `begin`, no earlier
// values wanted.
inline void ResetReadPositions(HDB::TPHistoricalDataBase& db, int64_t id, int channels, int64_t begin) {
  HDB::TPLockHold hold(db.GetDataBaseLock());
  HDB::TPHDBReadChannelGroup* group = db.GetReadGroupRef(id);
  if (!group) return;
  for (int64_t channel = 1; channel <= channels; ++channel) group->ReadChannelInfo[channel] = {begin, 0};
  Client::TPChannelGroup::Release(group);
}

// Read group `id` of channels 1 to `channels` with the request written as a read's start
// writes it (read positions at the begin) and its buffer armed with the full count.
inline void StartReadGroup(HDB::TPHistoricalDataBase& db, int64_t id, int channels, const Client::SPDataRequest& request,
                           int32_t fullCount) {
  db.CreateReadGroup(HDB::TPHDBReadChannelGroup::kPreset, id);
  HDB::TPHDBReadChannelGroup* group = db.GetReadGroupRef(id);
  if (!group) std::abort();
  group->Lock();
  for (int64_t channel = 1; channel <= channels; ++channel) group->AddChannel(channel);
  group->Request = request;
  group->UnlockQuiet();
  Client::TPChannelGroup::Release(group);
  ResetReadPositions(db, id, channels, request.BeginTime.count);
  db.StartReadBuffer(id);
  db.SetReadBufferFullCount(id, fullCount);
}

// Read group `id` of channels 1 to `channels`, reading from `begin` to `end` with the kind mask
// and interval code given, its buffer without a limit.
inline void AddReadGroup(HDB::TPHistoricalDataBase& db, int64_t id, int channels, const TPUTCTime& begin,
                         const TPUTCTime& end, int64_t kindMask = 1, uint8_t intervalCode = 1) {
  Client::SPDataRequest request;
  request.BeginTime = begin;
  request.EndTime = end;
  request.KindMask = kindMask;
  request.IntervalCode = intervalCode;
  request.Active = 1;
  StartReadGroup(db, id, channels, request, 1 << 30);
}

}  // namespace BenchSupport
