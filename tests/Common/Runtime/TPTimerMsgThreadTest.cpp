#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "Common/Runtime/WaitProcessingMessages.h"
#include "support/ThreadTestSupport.h"

namespace {

using namespace ThreadTest;

// Start times of TimerEvent calls, in milliseconds since the object was made.
class Ticks {
 public:
  void Add() {
    std::lock_guard guard(lock_);
    starts_.push_back(MsSince(start_));
  }
  size_t Count() const {
    std::lock_guard guard(lock_);
    return starts_.size();
  }
  std::vector<double> Starts() const {
    std::lock_guard guard(lock_);
    return starts_;
  }
  std::vector<double> Gaps() const {
    std::lock_guard guard(lock_);
    std::vector<double> gaps;
    for (size_t i = 1; i < starts_.size(); ++i) gaps.push_back(starts_[i] - starts_[i - 1]);
    return gaps;
  }

 private:
  const Clock::time_point start_ = Clock::now();
  mutable std::mutex lock_;
  std::vector<double> starts_;
};

TPThreadPtr<HookedTimerThread> Start(HookedTimerThread* thread) {
  TPThreadPtr<HookedTimerThread> owned(thread);
  owned->Resume();
  return owned;
}

TEST(TPTimerMsgThreadThreads, OneShotTicksCountFromTheEndOfTheLastOne) {
  Ticks ticks;
  Hooks hooks;
  hooks.timerEvent = [&] {
    ticks.Add();
    std::this_thread::sleep_for(Ms(50));
  };
  auto thread = Start(new HookedTimerThread(hooks, 200));
  ASSERT_TRUE(WaitUntil([&] { return ticks.Count() >= 4; }));
  thread.reset();
  for (double gap : ticks.Gaps()) {
    EXPECT_GE(gap, 249.0) << "200 ms after a TimerEvent of 50 ms";
    EXPECT_LT(gap, 250.0 + 500.0);
  }
}

TEST(TPTimerMsgThreadThreads, PeriodicKeepsItsPaceWithASlowHandlerAndNeverBursts) {
  Ticks ticks;
  std::atomic<int> calls{0};
  Hooks hooks;
  hooks.timerEvent = [&] {
    ticks.Add();
    if (++calls <= 3) std::this_thread::sleep_for(Ms(500));  // slow at first, then quick
  };
  auto thread = Start(new HookedTimerThread(hooks, 200, true));
  ASSERT_TRUE(WaitUntil([&] { return ticks.Count() >= 8; }));
  thread.reset();
  const std::vector<double> gaps = ticks.Gaps();
  for (size_t i = 0; i < gaps.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(gaps[i], 50.0) << "missed periods are not caught up in a burst";
    if (i < 3) {
      EXPECT_GE(gaps[i], 499.0);
      EXPECT_LT(gaps[i], 1400.0) << "a slow TimerEvent is followed at once, not periods later";
    }
  }
  const std::vector<double> starts = ticks.Starts();
  // Generous for loaded machines, yet below the 2,000 ms the slow pace would take.
  EXPECT_LT(starts[7] - starts[3], 4 * 200.0 + 700.0) << "quick calls return to the 200 ms pace";
}

TEST(TPTimerMsgThreadThreads, WaitsInWakeUpAndCallbacksKeepTheTimerServed) {
  for (bool inCallback : {false, true}) {
    SCOPED_TRACE(inCallback ? "user callback" : "ExecuteOnWakeUp");
    std::atomic<int> ticks{0};
    std::atomic<int> ticksDuringWait{-1};
    std::function<void()> waitAndCount = [&] {
      const int before = ticks;
      WaitProcessingMessages(600);
      ticksDuringWait = ticks - before;
    };
    std::shared_ptr<TPEvent> event;
    std::atomic<bool> ready{false};
    HookedTimerThread* self = nullptr;
    Hooks hooks;
    hooks.initialization = [&] {
      event = self->AddWaitEvent(CallbackOf(&waitAndCount));
      ready = true;
    };
    hooks.executeOnWakeUp = [&] {
      waitAndCount();
      return false;
    };
    hooks.timerEvent = [&] { ++ticks; };
    TPThreadPtr<HookedTimerThread> thread(new HookedTimerThread(hooks, 50));
    self = thread.get();
    ASSERT_TRUE(thread->Resume());
    ASSERT_TRUE(WaitUntil([&] { return ready.load(); }));
    if (inCallback) {
      event->Set();
    } else {
      thread->WakeUp();
    }
    ASSERT_TRUE(WaitUntil([&] { return ticksDuringWait >= 0; }));
    EXPECT_GE(ticksDuringWait.load(), 3) << "a 50 ms timer during a 600 ms wait";
  }
}

TEST(TPTimerMsgThreadThreads, AWaitingTimerEventIsNotReenteredButWakeUpsRun) {
  std::atomic<int> depth{0};
  std::atomic<int> deepest{0};
  std::atomic<int> calls{0};
  std::atomic<int> wakeUpsInsideTimerEvent{0};
  std::atomic<bool> done{false};
  HookedTimerThread* self = nullptr;
  Hooks hooks;
  hooks.timerEvent = [&] {
    const int now = ++depth;
    deepest = std::max(deepest.load(), now);
    if (++calls == 1) {
      self->WakeUp();
      WaitProcessingMessages(300);  // six intervals
      done = true;
    }
    --depth;
  };
  hooks.executeOnWakeUp = [&] {
    wakeUpsInsideTimerEvent += depth.load() > 0;
    return false;
  };
  TPThreadPtr<HookedTimerThread> thread(new HookedTimerThread(hooks, 50));
  self = thread.get();
  ASSERT_TRUE(thread->Resume());
  ASSERT_TRUE(WaitUntil([&] { return done.load() && calls >= 2; }));
  thread.reset();
  EXPECT_EQ(deepest.load(), 1);
  EXPECT_EQ(wakeUpsInsideTimerEvent.load(), 1);
}

TEST(TPTimerMsgThreadThreads, TriggerRunsAOneShotTimerAtOnceOnly) {
  struct Case {
    const char* why;
    uint32_t interval;
    bool periodic;
    bool runs;
  };
  const Case cases[] = {
      {"one-shot", 60000, false, true},
      {"periodic", 60000, true, false},
      {"no timer", 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::atomic<int> calls{0};
    Hooks hooks;
    hooks.timerEvent = [&] { ++calls; };
    auto thread = Start(new HookedTimerThread(hooks, c.interval, c.periodic));
    ASSERT_TRUE(WaitUntil([&] { return thread->GetInterval() == c.interval; }));
    thread->TriggerTimer();
    if (c.runs) {
      EXPECT_TRUE(WaitUntil([&] { return calls == 1; }));
    } else {
      std::this_thread::sleep_for(Ms(200));
      EXPECT_EQ(calls.load(), 0);
    }
  }
}

TEST(TPTimerMsgThreadThreads, AfterATriggerTheNextTickComesOneIntervalLater) {
  Ticks ticks;
  Hooks hooks;
  hooks.timerEvent = [&] { ticks.Add(); };
  auto thread = Start(new HookedTimerThread(hooks, 400));
  ASSERT_TRUE(WaitUntil([&] { return ticks.Count() == 1; }));
  thread->TriggerTimer();
  ASSERT_TRUE(WaitUntil([&] { return ticks.Count() == 3; }));
  thread.reset();
  const std::vector<double> gaps = ticks.Gaps();
  EXPECT_LT(gaps[0], 350.0) << "the trigger ran it early";
  EXPECT_GE(gaps[1], 399.0);
}

TEST(TPTimerMsgThreadThreads, SetIntervalAgainKeepsTheScheduleAndZeroRemovesTheTimer) {
  Ticks ticks;
  std::atomic<uint32_t> newInterval{0};
  std::atomic<int> commands{0};
  std::atomic<int> wakeUps{0};
  HookedTimerThread* self = nullptr;
  Hooks hooks;
  hooks.timerEvent = [&] { ticks.Add(); };
  hooks.executeCommand = [&] {
    self->SetInterval(newInterval);
    ++commands;
    return false;
  };
  hooks.executeOnWakeUp = [&] {
    ++wakeUps;
    return false;
  };
  TPThreadPtr<HookedTimerThread> thread(new HookedTimerThread(hooks, 2000));
  self = thread.get();
  const auto start = Clock::now();
  ASSERT_TRUE(thread->Resume());
  std::this_thread::sleep_for(Ms(1000));
  newInterval = 2000;
  thread->NextCommand();
  ASSERT_TRUE(WaitUntil([&] { return ticks.Count() == 1; }));
  // Kept: the tick comes at 2,000 ms; re-armed it would come at 3,000 ms.
  EXPECT_LT(MsSince(start), 2700.0) << "the same interval again did not re-arm the timer";

  newInterval = 0;
  thread->NextCommand();
  ASSERT_TRUE(WaitUntil([&] { return commands == 2; }));
  EXPECT_EQ(thread->GetInterval(), 0u);
  EXPECT_FALSE(thread->IsTimerDue());
  thread->WakeUp();
  thread->NextCommand();
  EXPECT_TRUE(WaitUntil([&] { return commands == 3 && wakeUps == 1; })) << "messages and events go on";
  std::this_thread::sleep_for(Ms(2200));
  EXPECT_EQ(ticks.Count(), 1u) << "no timer any more";
}

TEST(TPTimerMsgThreadThreads, AThrowingTimerEventIsReportedEachTimeAndKeepsFiring) {
  RecordingLog log;
  std::atomic<int> calls{0};
  Hooks hooks;
  hooks.timerEvent = [&] {
    ++calls;
    throw std::runtime_error("tick failed");
  };
  auto thread = Start(new HookedTimerThread(hooks, 20));
  ASSERT_TRUE(WaitUntil([&] { return calls >= 4; }));
  thread.reset();
  EXPECT_EQ(log.Count("Func: TPTimerMsgThread::MessageLoop"), calls.load());
}

TEST(TPTimerMsgThreadThreads, ADueTimerIsSeenFromOtherThreads) {
  std::atomic<bool> busy{false};
  Hooks hooks;
  hooks.executeOnWakeUp = [&] {
    busy = true;
    while (busy) std::this_thread::sleep_for(Ms(1));  // the loop cannot serve the timer
    return false;
  };
  auto thread = Start(new HookedTimerThread(hooks, 50));
  ASSERT_TRUE(WaitUntil([&] { return thread->GetInterval() == 50; }));
  thread->WakeUp();
  ASSERT_TRUE(WaitUntil([&] { return busy.load(); }));
  EXPECT_TRUE(WaitUntil([&] { return thread->IsTimerDue(); }));
  EXPECT_TRUE(thread->IsTimerDue()) << "a one-shot timer stays due";
  busy = false;
}

}  // namespace
