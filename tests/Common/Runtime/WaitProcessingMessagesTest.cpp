#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "Common/Runtime/WaitProcessingMessages.h"
#include "Platform/GuiBridge.h"
#include "support/ThreadTestSupport.h"

namespace {

using namespace ThreadTest;

// A GUI stand-in: input is delivered from any thread; pumping takes it. It counts the waits
// for input, so that another thread can act while the main thread waits.
class TestBridge : public TPGuiBridge {
 public:
  TestBridge() { SetGuiBridge(this); }
  ~TestBridge() override { SetGuiBridge(nullptr); }
  void ProcessMessages() override {
    std::lock_guard guard(lock_);
    ++pumps;
    input_ = false;
  }
  void WaitForInput(TPSteadyTime until) override {
    std::unique_lock guard(lock_);
    ++waits_;
    changed_.notify_all();
    changed_.wait_until(guard, until, [this] { return input_; });
  }
  void Deliver() {
    std::lock_guard guard(lock_);
    input_ = true;
    changed_.notify_all();
  }
  // Waits until the main thread has begun its `count`-th wait for input, at most 20 s.
  bool WaitForWaits(int count) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, Ms(20000), [&] { return waits_ >= count; });
  }
  int Waits() {
    std::lock_guard guard(lock_);
    return waits_;
  }
  // Once the main thread waits for the `count`-th time: ends its wait with TM_ABORT_WAIT.
  void AbortWait(int count) {
    if (!WaitForWaits(count)) return;
    PostThreadMessage(MainThreadId(), {TM_ABORT_WAIT, 0, 0});
    Deliver();
  }
  std::atomic<int> pumps{0};

 private:
  std::mutex lock_;
  std::condition_variable changed_;  // input delivered or a wait begun
  bool input_ = false;               // guarded by lock_
  int waits_ = 0;                    // guarded by lock_
};

TEST(WaitProcessingMessagesThreads, ZeroOnTheMainThreadPumpsOnceAndReturns) {
  TestBridge bridge;
  ASSERT_EQ(PostThreadMessage(MainThreadId(), {TM_FLUSH_MEMCACHE, 0, 0}), 0);
  ASSERT_EQ(PostThreadMessage(MainThreadId(), {0x2000, 0, 0}), 0);
  WaitProcessingMessages(0);
  EXPECT_EQ(bridge.pumps.load(), 1);
  EXPECT_FALSE(MainThreadMailbox()->HasMessage()) << "the main thread's messages were handled";
}

TEST(WaitProcessingMessagesThreads, TheMainThreadPumpsEachNewInputWhileItWaits) {
  TestBridge bridge;
  std::thread gui([&] {
    for (int wait = 1; wait <= 3; ++wait) {
      if (!bridge.WaitForWaits(wait)) return;
      bridge.Deliver();
    }
    bridge.AbortWait(4);
  });
  WaitProcessingMessages(60000);
  gui.join();
  EXPECT_EQ(bridge.pumps.load(), 4) << "a pump first, then one for each input that woke the wait";
  EXPECT_EQ(bridge.Waits(), 4);
}

TEST(WaitProcessingMessagesThreads, AnAbortEndsTheMainThreadsWaitEarly) {
  TestBridge bridge;
  std::thread gui([&] { bridge.AbortWait(1); });
  WaitProcessingMessages(20000);
  gui.join();
  EXPECT_EQ(bridge.Waits(), 1) << "the abort ended the wait after its first step";
  EXPECT_FALSE(MainThreadMailbox()->HasMessage(TM_ABORT_WAIT)) << "the wait took the abort";
}

TEST(WaitProcessingMessagesThreads, AnAbortTakenByTheProcessingDoesNotEndTheWait) {
  ASSERT_EQ(PostThreadMessage(MainThreadId(), {TM_ABORT_WAIT, 0, 0}), 0);
  const auto start = Clock::now();
  WaitProcessingMessages(150);
  EXPECT_GE(MsSince(start), 149.0);
}

TEST(WaitProcessingMessagesThreads, APlainThreadJustWaits) {
  double elapsed = 0;
  std::thread plain([&] {
    const auto start = Clock::now();
    WaitProcessingMessages(100);
    elapsed = MsSince(start);
  });
  plain.join();
  EXPECT_GE(elapsed, 99.0);
}

TEST(WaitProcessingMessagesThreads, AMessageThreadServesItsMessagesUntilAborted) {
  const auto clock = std::make_shared<TPManualClock>();
  std::atomic<bool> waiting{false};
  std::atomic<int> commandsDuringWait{0};
  std::atomic<int64_t> waitedMs{-1};
  HookedMsgThread* self = nullptr;
  Hooks hooks;
  hooks.executeOnWakeUp = [&] {
    const TPSteadyTime start = self->Now();
    waiting = true;
    WaitProcessingMessages(20000);
    waiting = false;
    waitedMs = std::chrono::duration_cast<Ms>(self->Now() - start).count();
    return false;
  };
  hooks.executeCommand = [&] {
    commandsDuringWait += waiting.load();
    return false;
  };
  TPThreadPtr<HookedMsgThread> thread(new HookedMsgThread(hooks, clock));
  self = thread.get();
  ASSERT_TRUE(thread->Resume());
  ASSERT_TRUE(clock->WaitUntilIdle());
  thread->WakeUp();
  ASSERT_TRUE(clock->WaitUntilIdle());
  EXPECT_TRUE(waiting.load());
  thread->NextCommand();
  ASSERT_TRUE(clock->WaitUntilIdle());
  EXPECT_EQ(commandsDuringWait.load(), 1);
  clock->Advance(Ms(5000));
  ASSERT_TRUE(clock->WaitUntilIdle());
  EXPECT_TRUE(waiting.load()) << "still waiting after 5 of its 20 seconds";
  thread->Post(TM_ABORT_WAIT);
  ASSERT_TRUE(clock->WaitUntilIdle());
  EXPECT_FALSE(waiting.load());
  EXPECT_EQ(waitedMs.load(), 5000) << "the abort ended the wait, not its time";
}

// How a wait for a condition ends on a message thread whose clock is manual (its steps never
// run out by themselves): the thread that makes the condition hold sets the wake event, and the
// wait ends without its clock moving, inside the loop and after it (in Finalization, where it
// processes nothing); a wake without the condition goes on waiting; its time and, inside the
// loop, an abort end it as they end every wait, with the condition unmet.
// The length of the waits of the condition cases.
constexpr int64_t kWaitCaseMs = 20000;

enum class TPUntilAction { None, WakeWithCondition, WakeOnly, TimeRunsOut, Abort };

struct UntilCase {
  const char* name;
  bool afterLoop;     // the wait runs in Finalization
  bool holdsAtStart;  // the condition holds before the first step
  TPUntilAction action;
  bool ends;  // the wait has returned after the action
  bool result;
  int64_t waitedMs;
};

// Runs its work when it goes.
struct SPAtExit {
  std::function<void()> work;
  ~SPAtExit() { work(); }
};

class WaitProcessingMessagesUntilThreads : public ::testing::TestWithParam<UntilCase> {};

TEST_P(WaitProcessingMessagesUntilThreads, EndsAsItsCase) {
  const UntilCase& row = GetParam();
  const auto clock = std::make_shared<TPManualClock>();
  std::atomic<bool> condition{row.holdsAtStart};
  std::atomic<bool> waiting{false};
  std::atomic<bool> returned{false};
  std::atomic<bool> result{false};
  std::atomic<int64_t> waitedMs{-1};
  HookedMsgThread* self = nullptr;
  const auto wait = [&] {
    const TPSteadyTime start = self->Now();
    waiting = true;
    result = WaitProcessingMessagesUntil(static_cast<uint16_t>(kWaitCaseMs), [&] { return condition.load(); });
    waitedMs = std::chrono::duration_cast<Ms>(self->Now() - start).count();
    returned = true;
  };
  Hooks hooks;
  hooks.handleMessage = [&](TPThreadMessage& message, bool&) {
    if (message.message == TM_QUIT) self->SetStopFlag();
  };
  if (row.afterLoop) {
    hooks.finalization = wait;
  } else {
    hooks.executeOnWakeUp = [&] {
      wait();
      return false;
    };
  }
  TPThreadPtr<HookedMsgThread> thread(new HookedMsgThread(hooks, clock));
  self = thread.get();
  // However the case ends, its wait ends before the thread is ended: the condition, the wake
  // and its time.
  const SPAtExit finish{[&] {
    condition = true;
    self->SetWakeEvent();
    clock->Advance(Ms(kWaitCaseMs));
  }};
  ASSERT_TRUE(thread->Resume());
  ASSERT_TRUE(clock->WaitUntilIdle());
  if (row.afterLoop) {
    thread->Stop();
  } else {
    thread->WakeUp();
  }
  ASSERT_TRUE(WaitUntil([&] { return waiting.load(); }));
  if (!row.holdsAtStart) {
    ASSERT_TRUE(clock->WaitUntilIdle());
    EXPECT_FALSE(returned.load()) << "the wait waits";
  }
  switch (row.action) {
    case TPUntilAction::None:
      break;
    case TPUntilAction::WakeWithCondition:
      condition = true;
      thread->SetWakeEvent();
      break;
    case TPUntilAction::WakeOnly:
      thread->SetWakeEvent();
      break;
    case TPUntilAction::TimeRunsOut:
      clock->Advance(Ms(kWaitCaseMs));
      break;
    case TPUntilAction::Abort:
      thread->Post(TM_ABORT_WAIT);
      break;
  }
  if (row.ends) {
    ASSERT_TRUE(WaitUntil([&] { return returned.load(); }));
    EXPECT_EQ(result.load(), row.result);
    EXPECT_EQ(waitedMs.load(), row.waitedMs);
  } else {
    ASSERT_TRUE(clock->WaitUntilIdle());
    EXPECT_FALSE(returned.load()) << "the wait goes on";
    condition = true;
    thread->SetWakeEvent();
    ASSERT_TRUE(WaitUntil([&] { return returned.load(); }));
    EXPECT_TRUE(result.load());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WaitProcessingMessagesUntilThreads,
    ::testing::Values(
        UntilCase{"InTheLoopTheConditionWithTheWakeEndsIt", false, false, TPUntilAction::WakeWithCondition, true,
                  true, 0},
        UntilCase{"InTheLoopAWakeAloneDoesNotEndIt", false, false, TPUntilAction::WakeOnly, false, false, 0},
        UntilCase{"InTheLoopItsTimeEndsIt", false, false, TPUntilAction::TimeRunsOut, true, false, kWaitCaseMs},
        UntilCase{"InTheLoopAnAbortEndsIt", false, false, TPUntilAction::Abort, true, false, 0},
        UntilCase{"AConditionThatHoldsAtTheStartTakesNoStep", false, true, TPUntilAction::None, true, true, 0},
        UntilCase{"AfterTheLoopTheConditionWithTheWakeEndsIt", true, false, TPUntilAction::WakeWithCondition, true,
                  true, 0},
        UntilCase{"AfterTheLoopAWakeAloneDoesNotEndIt", true, false, TPUntilAction::WakeOnly, false, false, 0},
        UntilCase{"AfterTheLoopItsTimeEndsIt", true, false, TPUntilAction::TimeRunsOut, true, false, kWaitCaseMs}),
    [](const ::testing::TestParamInfo<UntilCase>& info) { return std::string(info.param.name); });

}  // namespace
