#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "Common/Runtime/WaitProcessingMessages.h"
#include "Platform/GuiBridge.h"
#include "support/ThreadTestSupport.h"

namespace {

using namespace ThreadTest;

// A GUI stand-in: input is delivered from any thread; pumping takes it.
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
    changed_.wait_until(guard, until, [this] { return input_; });
  }
  void Deliver() {
    std::lock_guard guard(lock_);
    input_ = true;
    changed_.notify_all();
  }
  std::atomic<int> pumps{0};

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool input_ = false;  // guarded by lock_
};

// Posts TM_ABORT_WAIT to `threadId` every 20 ms until told to stop.
class AbortPoster {
 public:
  explicit AbortPoster(uint32_t threadId)
      : thread_([this, threadId] {
          while (!stop_) {
            std::this_thread::sleep_for(Ms(20));
            PostThreadMessage(threadId, {TM_ABORT_WAIT, 0, 0});
          }
        }) {}
  ~AbortPoster() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(WaitProcessingMessagesThreads, ZeroOnTheMainThreadPumpsOnceAndReturns) {
  TestBridge bridge;
  ASSERT_EQ(PostThreadMessage(MainThreadId(), {TM_FLUSH_MEMCACHE, 0, 0}), 0);
  ASSERT_EQ(PostThreadMessage(MainThreadId(), {0x2000, 0, 0}), 0);
  WaitProcessingMessages(0);
  EXPECT_EQ(bridge.pumps.load(), 1);
  EXPECT_FALSE(MainThreadMailbox()->HasMessage()) << "the main thread's messages were handled";
}

TEST(WaitProcessingMessagesThreads, TheMainThreadWaitsItsTimeAndPumpsEachNewInput) {
  TestBridge bridge;
  std::thread gui([&] {
    for (int i = 0; i < 3; ++i) {
      std::this_thread::sleep_for(Ms(40));
      bridge.Deliver();
    }
  });
  const auto start = Clock::now();
  WaitProcessingMessages(300);
  const double elapsed = MsSince(start);
  gui.join();
  EXPECT_GE(elapsed, 299.0);
  EXPECT_GE(bridge.pumps.load(), 3) << "input woke the wait and was pumped";
}

TEST(WaitProcessingMessagesThreads, AnAbortEndsTheMainThreadsWaitEarly) {
  const auto start = Clock::now();
  {
    AbortPoster poster(MainThreadId());
    WaitProcessingMessages(20000);
  }
  EXPECT_LT(MsSince(start), 10000.0);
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
  std::atomic<bool> waiting{false};
  std::atomic<int> commandsDuringWait{0};
  std::atomic<double> waited{-1};
  Hooks hooks;
  hooks.executeOnWakeUp = [&] {
    const auto start = Clock::now();
    waiting = true;
    WaitProcessingMessages(20000);
    waiting = false;
    waited = MsSince(start);
    return false;
  };
  hooks.executeCommand = [&] {
    commandsDuringWait += waiting.load();
    return false;
  };
  TPThreadPtr<HookedMsgThread> thread(new HookedMsgThread(hooks));
  ASSERT_TRUE(thread->Resume());
  thread->WakeUp();
  ASSERT_TRUE(WaitUntil([&] { return waiting.load(); }));
  thread->NextCommand();
  ASSERT_TRUE(WaitUntil([&] { return commandsDuringWait == 1; }));
  {
    AbortPoster poster(thread->ThreadID());
    ASSERT_TRUE(WaitUntil([&] { return waited >= 0; }));
  }
  EXPECT_LT(waited.load(), 10000.0);
}

}  // namespace
