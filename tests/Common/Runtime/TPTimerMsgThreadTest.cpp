/*
 * Checks when a timer thread calls its TimerEvent, and that messages, wake-ups and nested waits go
 * on around it. Most tests use a manual clock in a fixed rhythm: move it, wait until the thread is
 * idle, then compare. The hooks run on the timer thread while the test thread reads their results,
 * so the counters are atomic or locked. A one-shot timer counts its interval from the end of the
 * last call, a periodic one keeps to fixed boundaries.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "Common/Runtime/WaitProcessingMessages.h"
#include "support/ThreadTestSupport.h"

namespace {

using namespace ThreadTest;

using std::chrono::milliseconds;

// A manual clock for a timer thread and the start times of its TimerEvent calls, in
// milliseconds since the clock's start. The tests move the clock by hand and wait until the
// thread has done what fell due, so the times are exact however loaded the machine is.
class ManualTicks {
 public:
  // Must stay above start_, whose initializer reads this clock: members are initialized in the
  // order of their declaration. The timer thread shares ownership of it.
  const std::shared_ptr<TPManualClock> clock = std::make_shared<TPManualClock>();

  // Called on the timer thread while the test thread may be reading the list, hence the lock.
  void Add() {
    std::lock_guard guard(lock_);
    starts_.push_back(std::chrono::duration_cast<milliseconds>(clock->Now() - start_).count());
  }
  size_t Count() const {
    std::lock_guard guard(lock_);
    return starts_.size();
  }
  // Returns a copy, so the caller can compare it without holding the lock.
  std::vector<int64_t> Starts() const {
    std::lock_guard guard(lock_);
    return starts_;
  }
  // Moves the clock on and waits until the thread is idle again; the calls so far.
  size_t AdvanceBy(int64_t ms) {
    clock->Advance(milliseconds(ms));
    // Without this wait the count could be read before the thread has run what just fell due. It
    // is an EXPECT because a fatal assertion cannot be used in a function that returns a value.
    EXPECT_TRUE(clock->WaitUntilIdle()) << "the thread settles";
    return Count();
  }

 private:
  const TPSteadyTime start_ = clock->Now();
  mutable std::mutex lock_;
  std::vector<int64_t> starts_;  // guarded by lock_
};

TPThreadPtr<HookedTimerThread> Start(HookedTimerThread* thread) {
  // Ownership is taken before the start, so the thread is ended and deleted on every way out.
  TPThreadPtr<HookedTimerThread> owned(thread);
  owned->Resume();
  return owned;
}

// The thread started on `clock`, idle in its loop with its timer armed.
TPThreadPtr<HookedTimerThread> StartIdle(const Hooks& hooks, uint32_t interval, bool periodic,
                                         const std::shared_ptr<TPManualClock>& clock) {
  TPThreadPtr<HookedTimerThread> thread = Start(new HookedTimerThread(hooks, interval, periodic, clock));
  // The timer must be armed before a test moves the clock. An earlier move would shift the first
  // due time by an amount that depends on the scheduler.
  EXPECT_TRUE(clock->WaitUntilIdle()) << "the thread reaches its loop";
  return thread;
}

TEST(TPTimerMsgThreadThreads, OneShotTicksCountFromTheEndOfTheLastOne) {
  ManualTicks ticks;
  Hooks hooks;
  hooks.timerEvent = [&] {
    ticks.Add();
    // The handler moves the clock itself, which makes it take exactly 50 ms. The first call starts
    // at 200 and ends at 250, so the next is due at 450 and not at 400.
    ticks.clock->Advance(milliseconds(50));  // a TimerEvent of 50 ms
  };
  auto thread = StartIdle(hooks, 200, false, ticks.clock);
  for (size_t calls = 0; calls < 3; ++calls) {
    // One millisecond short of the due time, then the last one: in the second round the clock goes
    // from 250 to 449 and then to 450.
    EXPECT_EQ(ticks.AdvanceBy(199), calls) << "not due yet";
    EXPECT_EQ(ticks.AdvanceBy(1), calls + 1);
  }
  thread.reset();
  EXPECT_EQ(ticks.Starts(), (std::vector<int64_t>{200, 450, 700})) << "200 ms after a TimerEvent of 50 ms";
}

TEST(TPTimerMsgThreadThreads, PeriodicKeepsItsPaceWithASlowHandlerAndNeverBursts) {
  ManualTicks ticks;
  std::atomic<int> calls{0};
  Hooks hooks;
  hooks.timerEvent = [&] {
    ticks.Add();
    // The calls at 200, 700 and 1,200 take 500 ms each and end past the next boundary, so another
    // follows at once. The fourth starts at 1,700 and is quick, so the one after it waits for the
    // boundary at 1,800.
    if (++calls <= 3) ticks.clock->Advance(milliseconds(500));  // slow at first, then quick
  };
  auto thread = StartIdle(hooks, 200, true, ticks.clock);
  EXPECT_EQ(ticks.AdvanceBy(199), 0u);
  // Each slow call is followed at once by the next; the periods it covered merge into that one.
  EXPECT_EQ(ticks.AdvanceBy(1), 4u);
  EXPECT_EQ(ticks.AdvanceBy(99), 4u) << "missed periods are not caught up in a burst";
  EXPECT_EQ(ticks.AdvanceBy(1), 5u) << "quick calls return to the 200 ms boundaries";
  EXPECT_EQ(ticks.AdvanceBy(199), 5u);
  EXPECT_EQ(ticks.AdvanceBy(1), 6u);
  thread.reset();
  EXPECT_EQ(ticks.Starts(), (std::vector<int64_t>{200, 700, 1200, 1700, 1800, 2000}));
}

// A handler that waits blocks the thread's own loop, so the wait itself has to serve the timer.
// The same wait runs once from the callback of a wait event and once from ExecuteOnWakeUp.
TEST(TPTimerMsgThreadThreads, WaitsInWakeUpAndCallbacksKeepTheTimerServed) {
  for (bool inCallback : {false, true}) {
    SCOPED_TRACE(inCallback ? "user callback" : "ExecuteOnWakeUp");
    const auto clock = std::make_shared<TPManualClock>();
    std::atomic<int> ticks{0};
    // Stays at -1 until the wait has returned, which is how the stepping loop below knows when to
    // stop.
    std::atomic<int> ticksDuringWait{-1};
    std::function<void()> waitAndCount = [&] {
      const int before = ticks;
      WaitProcessingMessages(600);
      ticksDuringWait = ticks - before;
    };
    std::shared_ptr<TPEvent> event;
    HookedTimerThread* self = nullptr;
    Hooks hooks;
    // Runs on the timer thread and uses self, so self has to be set before Resume.
    hooks.initialization = [&] { event = self->AddWaitEvent(CallbackOf(&waitAndCount)); };
    hooks.executeOnWakeUp = [&] {
      waitAndCount();
      return false;
    };
    hooks.timerEvent = [&] { ++ticks; };
    // Declared after the locals that the hooks capture by reference, so it is destroyed first and
    // no hook can run on locals that are gone.
    TPThreadPtr<HookedTimerThread> thread(new HookedTimerThread(hooks, 50, false, clock));
    self = thread.get();
    ASSERT_TRUE(thread->Resume());
    ASSERT_TRUE(clock->WaitUntilIdle());
    if (inCallback) {
      event->Set();
    } else {
      thread->WakeUp();
    }
    ASSERT_TRUE(clock->WaitUntilIdle()) << "waiting inside the handler";
    // Sixty steps of 10 ms cover the wait; the limit of 100 ends a run in which it never returns.
    // Small steps matter because the one-shot timer re-arms after each call, so a single jump of
    // 600 ms could not produce eleven separate ticks.
    for (int step = 0; step < 100 && ticksDuringWait < 0; ++step) {
      clock->Advance(milliseconds(10));
      ASSERT_TRUE(clock->WaitUntilIdle());
    }
    EXPECT_EQ(ticksDuringWait.load(), 11) << "a 50 ms timer served at 50, 100, ..., 550 ms of a 600 ms wait";
  }
}

TEST(TPTimerMsgThreadThreads, AWaitingTimerEventIsNotReenteredButWakeUpsRun) {
  const auto clock = std::make_shared<TPManualClock>();
  std::atomic<int> depth{0};
  std::atomic<int> deepest{0};
  std::atomic<int> calls{0};
  std::atomic<int> wakeUpsInsideTimerEvent{0};
  std::atomic<bool> done{false};
  HookedTimerThread* self = nullptr;
  Hooks hooks;
  hooks.timerEvent = [&] {
    // Counts the TimerEvent calls in progress. A call made from inside the waiting one would raise
    // it to 2, and deepest would keep that value.
    const int now = ++depth;
    deepest = std::max(deepest.load(), now);
    if (++calls == 1) {
      // Sent before the wait begins, so the wait has to process it while depth is still 1.
      self->WakeUp();
      WaitProcessingMessages(300);  // six intervals, the timer due all along
      done = true;
    }
    --depth;
  };
  hooks.executeOnWakeUp = [&] {
    // Adds 1 when the wake-up runs inside a TimerEvent and 0 otherwise.
    wakeUpsInsideTimerEvent += depth.load() > 0;
    return false;
  };
  TPThreadPtr<HookedTimerThread> thread(new HookedTimerThread(hooks, 50, false, clock));
  self = thread.get();
  ASSERT_TRUE(thread->Resume());
  ASSERT_TRUE(clock->WaitUntilIdle());
  // The first call starts at 50 ms and waits until 350, so the second is due at 400. The loop
  // stops there, before a third call could spoil the count.
  for (int step = 0; step < 100 && !(done && calls >= 2); ++step) {
    clock->Advance(milliseconds(10));
    ASSERT_TRUE(clock->WaitUntilIdle());
  }
  thread.reset();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(calls.load(), 2) << "the next call one interval after the waiting one";
  EXPECT_EQ(deepest.load(), 1);
  EXPECT_EQ(wakeUpsInsideTimerEvent.load(), 1);
}

// The clock stands still throughout, so a call can come from the trigger alone and not from the
// interval of 60 seconds.
TEST(TPTimerMsgThreadThreads, TriggerRunsAOneShotTimerAtOnceOnly) {
  struct Case {
    const char* why;
    uint32_t interval;
    bool periodic;
    int calls;
  };
  const Case cases[] = {
      {"one-shot", 60000, false, 1},
      {"periodic", 60000, true, 0},
      {"no timer", 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const auto clock = std::make_shared<TPManualClock>();
    std::atomic<int> calls{0};
    Hooks hooks;
    hooks.timerEvent = [&] { ++calls; };
    auto thread = StartIdle(hooks, c.interval, c.periodic, clock);
    EXPECT_EQ(thread->GetInterval(), c.interval);
    thread->TriggerTimer();
    ASSERT_TRUE(clock->WaitUntilIdle());
    EXPECT_EQ(calls.load(), c.calls);
  }
}

TEST(TPTimerMsgThreadThreads, AfterATriggerTheNextTickComesOneIntervalLater) {
  ManualTicks ticks;
  Hooks hooks;
  hooks.timerEvent = [&] { ticks.Add(); };
  auto thread = StartIdle(hooks, 400, false, ticks.clock);
  EXPECT_EQ(ticks.AdvanceBy(400), 1u);
  EXPECT_EQ(ticks.AdvanceBy(100), 1u);
  // Triggered at 500 ms, halfway between other due times. The next tick must come at 900; had the
  // old schedule been kept, it would come at 800.
  thread->TriggerTimer();
  ASSERT_TRUE(ticks.clock->WaitUntilIdle());
  EXPECT_EQ(ticks.Count(), 2u) << "the trigger ran it at once";
  EXPECT_EQ(ticks.AdvanceBy(399), 2u);
  EXPECT_EQ(ticks.AdvanceBy(1), 3u);
  thread.reset();
  EXPECT_EQ(ticks.Starts(), (std::vector<int64_t>{400, 500, 900}));
}

TEST(TPTimerMsgThreadThreads, SetIntervalAgainKeepsTheScheduleAndZeroRemovesTheTimer) {
  ManualTicks ticks;
  std::atomic<uint32_t> newInterval{0};
  std::atomic<int> commands{0};
  std::atomic<int> wakeUps{0};
  HookedTimerThread* self = nullptr;
  Hooks hooks;
  hooks.timerEvent = [&] { ticks.Add(); };
  // The interval is changed on the timer thread, by way of a command. The counter rises after
  // SetInterval, so a counted command has already taken effect.
  hooks.executeCommand = [&] {
    self->SetInterval(newInterval);
    ++commands;
    return false;
  };
  hooks.executeOnWakeUp = [&] {
    ++wakeUps;
    return false;
  };
  TPThreadPtr<HookedTimerThread> thread(new HookedTimerThread(hooks, 2000, false, ticks.clock));
  self = thread.get();
  ASSERT_TRUE(thread->Resume());
  ASSERT_TRUE(ticks.clock->WaitUntilIdle());
  EXPECT_EQ(ticks.AdvanceBy(1000), 0u);
  // The same value as before, sent when half the interval has passed, so that a re-armed timer
  // would show up as a late tick.
  newInterval = 2000;
  thread->NextCommand();
  ASSERT_TRUE(ticks.clock->WaitUntilIdle());
  EXPECT_EQ(commands.load(), 1);
  // Kept: the tick comes at 2,000 ms; re-armed it would come at 3,000 ms.
  EXPECT_EQ(ticks.AdvanceBy(1000), 1u) << "the same interval again did not re-arm the timer";

  newInterval = 0;
  thread->NextCommand();
  ASSERT_TRUE(ticks.clock->WaitUntilIdle());
  EXPECT_EQ(commands.load(), 2);
  EXPECT_EQ(thread->GetInterval(), 0u);
  EXPECT_FALSE(thread->IsTimerDue());
  // One wake-up and one more command show that the loop still serves both without a timer. The
  // command sets the interval to 0 again, which must change nothing.
  thread->WakeUp();
  thread->NextCommand();
  ASSERT_TRUE(ticks.clock->WaitUntilIdle());
  EXPECT_EQ(commands.load(), 3) << "messages go on";
  EXPECT_EQ(wakeUps.load(), 1) << "events go on";
  EXPECT_EQ(ticks.AdvanceBy(5000), 1u) << "no timer any more";
  thread.reset();
  EXPECT_EQ(ticks.Starts(), (std::vector<int64_t>{2000}));
}

// Runs without a manual clock, so it waits for at least four calls and does not check their times.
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
  // The thread is ended before the comparison. Otherwise another call could come between reading
  // the log and reading calls.
  thread.reset();
  EXPECT_EQ(log.Count("Func: TPTimerMsgThread::MessageLoop"), calls.load());
}

// Unlike the plain message loop, the timer loop outlives an exception of ExecuteOnWakeUp.
TEST(TPTimerMsgThreadThreads, AThrowingWakeUpIsReportedAndTheLoopGoesOn) {
  RecordingLog log;
  std::atomic<int> wakeUps{0};
  std::atomic<int> commands{0};
  Hooks hooks;
  // The return type is spelled out because the body just throws. It would otherwise be deduced as
  // void, which does not fit a hook that returns bool.
  hooks.executeOnWakeUp = [&]() -> bool {
    ++wakeUps;
    throw std::runtime_error("wake-up failed");
  };
  hooks.executeCommand = [&] {
    ++commands;
    return false;
  };
  // An interval of 0 means no timer, so the reports counted below come from the wake-ups alone.
  auto thread = Start(new HookedTimerThread(hooks, 0));
  thread->WakeUp();
  // Waiting for the first report keeps the two wake-ups apart, so that each gets its own call and
  // its own report.
  ASSERT_TRUE(WaitUntil([&] { return log.Count("Func: TPTimerMsgThread::MessageLoop") == 1; }));
  thread->WakeUp();
  ASSERT_TRUE(WaitUntil([&] { return log.Count("Func: TPTimerMsgThread::MessageLoop") == 2; }));
  thread->NextCommand();
  EXPECT_TRUE(WaitUntil([&] { return commands == 1; })) << "the loop goes on";
  EXPECT_FALSE(thread->LoopDone());
  EXPECT_EQ(wakeUps.load(), 2);
}

// The timer falls due while its thread is held inside ExecuteOnWakeUp. IsTimerDue is asked from
// the test thread and has to answer from the clock, with no help from the loop.
TEST(TPTimerMsgThreadThreads, ADueTimerIsSeenFromOtherThreads) {
  const auto clock = std::make_shared<TPManualClock>();
  std::atomic<bool> busy{false};
  Hooks hooks;
  hooks.executeOnWakeUp = [&] {
    busy = true;
    while (busy) std::this_thread::sleep_for(Ms(1));  // the loop cannot serve the timer
    return false;
  };
  auto thread = StartIdle(hooks, 50, false, clock);
  thread->WakeUp();
  ASSERT_TRUE(WaitUntil([&] { return busy.load(); }));
  // There is no wait for idle here, because the thread is kept busy on purpose. The due time is 50
  // ms, so 49 is still too early.
  clock->Advance(milliseconds(49));
  EXPECT_FALSE(thread->IsTimerDue());
  clock->Advance(milliseconds(1));
  EXPECT_TRUE(thread->IsTimerDue());
  // Asking does not use up the due state; it lasts until the loop serves the timer.
  EXPECT_TRUE(thread->IsTimerDue()) << "a one-shot timer stays due";
  // Lets the handler return. Without this the thread's destruction at the end of the scope would
  // wait for it forever.
  busy = false;
}

}  // namespace
