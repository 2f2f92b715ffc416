#pragma once
// A database whose own threads run for the scope of a benchmark, and steps that run work on
// its thread or tell that a ticket finished.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "HDB/Engine/THDBDataBase.h"

namespace BenchSupport {

// A step that runs work on the database thread, or only tells that its ticket finished.
class Step {
 public:
  explicit Step(std::function<void()> work = {}) : work_(std::move(work)) {}
  int Run(int, HDB::SPCommandTicket*, int64_t) {
    if (work_) work_();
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
  std::function<void()> work_;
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
  // Runs `work` on the database thread, waiting for `wait` first, and waits until it is done.
  void Run(const std::function<void()>& work, int wait = 0) {
    static constexpr int64_t kNoArgument = 0;
    Step step(work);
    db.CreateCommand(wait, 0, HDB::CommandStep<&Step::Run>(&step), &kNoArgument);
    step.Wait();
  }

  // Runs `body` on the database thread and waits for the ticket it answers; the wait is made in
  // the same step, so it cannot come too late for a ticket that ends at once.
  void RunAndWait(const std::function<int()>& body) {
    Step finished;
    Run([&] {
      static constexpr int64_t kNoArgument = 0;
      const int ticket = body();
      db.CreateCommand(ticket > 0 ? ticket : 0, 0, HDB::CommandStep<&Step::Run>(&finished), &kNoArgument);
    });
    finished.Wait();
  }

  HDB::TPHistoricalDataBase db;
};

}  // namespace BenchSupport
