#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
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

}  // namespace
