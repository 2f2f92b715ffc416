/*
 * Runs small threads through their life: naming, start, suspension, an escaping exception and
 * destruction. BodyThread turns a function into a thread's Execute, and TPThreadPtr owns the
 * thread, so resetting it ends the thread and waits for it. The name registry is shared by the
 * whole process, so the tests look up their own thread's ID or compare counts with an earlier
 * value.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>

#include "Common/Runtime/TPThread.h"
#include "support/ThreadTestSupport.h"

namespace {

using namespace ThreadTest;

// Runs `body` as its Execute; ends when told to or when `body` returns.
class BodyThread : public TPThread {
 public:
  // The body gets the thread itself, so that it can call Terminated and Suspend. With no body,
  // Execute polls until the thread is told to end.
  explicit BodyThread(std::function<void(BodyThread&)> body = {}) : body_(std::move(body)) {}
  // The wait has to happen in this destructor. By the time the base destructor runs, body_ and
  // this class's Execute are gone, and a running thread would still be using them.
  ~BodyThread() override { EndAndWait(); }
  std::atomic<bool> running{false};
  using TPThread::Suspend;

 protected:
  void Execute() override {
    running = true;
    if (body_) {
      body_(*this);
    } else {
      while (!Terminated()) std::this_thread::sleep_for(Ms(1));
    }
  }

 private:
  std::function<void(BodyThread&)> body_;
};

TEST(TPThreadThreads, NamesAsTheRegistryGivesThem) {
  EXPECT_EQ(GetThreadName(MainThreadId()), "MainThread");
  EXPECT_EQ(GetCurrentThreadName(), "MainThread");

  TPThreadPtr<BodyThread> thread(new BodyThread);
  EXPECT_EQ(thread->ThreadID(), 0u) << "no ID before the start";
  ASSERT_TRUE(thread->Resume());
  // Kept in a local because the registry is asked for this ID again after the thread object is
  // destroyed.
  const uint32_t id = thread->ThreadID();
  ASSERT_NE(id, 0u);
  EXPECT_EQ(GetThreadName(id), "Unknown") << "registered, never named";

  thread->SetName("StackMemCollector");
  EXPECT_EQ(GetThreadName(id), "StackMemCollector") << "the registry keeps the full name";
  TPThreadHandle handle{};
  ForEachNamedThread([&](TPNamedThreadEntry& t) {
    // The handle is copied out during the walk, since the entry is just lent to the callback. The
    // test on the ID passes over other registered threads.
    if (t.id == id && t.handle) handle = *t.handle;
  });
  // Linux keeps at most 15 characters of a thread name plus the terminating null.
  // "StackMemCollector" has 17, so the system name loses its last two while the registry keeps
  // them.
  char systemName[32] = {};
  ASSERT_EQ(pthread_getname_np(handle, systemName, sizeof systemName), 0);
  EXPECT_STREQ(systemName, "StackMemCollect");

  thread->SetName("");
  EXPECT_EQ(GetThreadName(id), "Unnamed");
  // The tab and the byte 0x90 lie outside printable ASCII, and each becomes one question mark.
  thread->SetName("Tab\there\x90");
  EXPECT_EQ(thread->GetName(), "Tab?here?");
  EXPECT_EQ(GetThreadName(id), "Tab?here?");

  thread.reset();
  EXPECT_EQ(GetThreadName(id), "Unknown") << "destroyed threads leave the registry";
}

TEST(TPThreadThreads, NamedBeforeTheStartAndSeenByTheUsageReport) {
  // Other threads may already be registered, so the test compares against this count instead of a
  // fixed number.
  const size_t namedBefore = NamedThreadCount();
  TPThreadPtr<BodyThread> thread(new BodyThread);
  thread->SetName("MemoLogThread");
  ASSERT_TRUE(thread->Resume());
  EXPECT_EQ(NamedThreadCount(), namedBefore + 1);
  int seen = 0;
  ForEachNamedThread([&](TPNamedThreadEntry& t) {
    if (t.id != thread->ThreadID()) return;
    ++seen;
    EXPECT_EQ(t.name, "MemoLogThread");
    EXPECT_NE(t.handle, nullptr);
    EXPECT_EQ(t.cpuBaseline, 0);
    // The entry is passed by reference, so this write lands in the registry and the second walk
    // finds it.
    t.cpuBaseline = 1234;
  });
  EXPECT_EQ(seen, 1);
  ForEachNamedThread([&](TPNamedThreadEntry& t) {
    if (t.id != thread->ThreadID()) return;
    EXPECT_EQ(t.cpuBaseline, 1234) << "the report keeps its baseline";
  });
  thread.reset();
  EXPECT_EQ(NamedThreadCount(), namedBefore);
}

TEST(TPThreadThreads, AnEscapingExceptionIsReportedAndEndsOnlyTheThread) {
  RecordingLog log;
  TPThreadPtr<BodyThread> thread(new BodyThread([](BodyThread&) { throw std::runtime_error("disk gone"); }));
  ASSERT_TRUE(thread->Resume());
  // The report is written on the other thread. Waiting for its end makes sure the log is complete
  // before it is counted.
  thread->WaitFor();
  EXPECT_EQ(log.Count("Func: TPThread::Execute"), 1);
  EXPECT_EQ(log.Count("Error: disk gone"), 1);
}

TEST(TPThreadThreads, SuspendsItselfUntilResumedOrEnded) {
  std::atomic<int> passes{0};
  auto body = [&](BodyThread& self) {
    while (!self.Terminated()) {
      ++passes;
      self.Suspend();
    }
  };
  TPThreadPtr<BodyThread> thread(new BodyThread(body));
  ASSERT_TRUE(thread->Resume());
  ASSERT_TRUE(WaitUntil([&] { return passes == 1; }));
  thread->Suspend();  // from another thread: nothing happens
  // The pass is counted before the thread suspends itself, so seeing passes == 1 does not mean it
  // is suspended yet. WaitUntil runs this condition repeatedly, which repeats a lost Resume.
  ASSERT_TRUE(WaitUntil([&] {
    // A Resume before the thread suspends itself is lost; one after the second pass
    // would start a third.
    if (passes == 1) thread->Resume();
    return passes == 2;
  }));
  thread.reset();  // ends a suspended thread too
  // Ending the thread wakes it with Terminated already true, so its loop stops without a third
  // pass.
  EXPECT_EQ(passes.load(), 2);
}

TEST(TPThreadThreads, ANeverStartedThreadIsDestroyedWithoutRunning) {
  bool ran = false;
  auto* thread = new BodyThread([&](BodyThread&) { ran = true; });
  // The deleter is called directly on a thread without an ID. It must return although there is no
  // Execute to wait for.
  TPThreadDeleter()(thread);
  EXPECT_FALSE(ran);
}

}  // namespace

namespace {

// A thread that ignores the request to end is waited for, never killed, and the wait is logged.
TEST(TPThreadSlow, AWaitForAThreadThatDoesNotEndIsLogged) {
  RecordingLog log;
  std::atomic<bool> release{false};
  TPThreadPtr<BodyThread> thread(new BodyThread([&](BodyThread&) {
    while (!release) std::this_thread::sleep_for(Ms(1));
  }));
  thread->SetName("Stubborn");
  ASSERT_TRUE(thread->Resume());
  // Has to start before the reset below, which blocks the main thread until release is set. It
  // sets release even when the log line does not appear within 60 seconds, so the test then fails
  // instead of hanging.
  std::thread releaser([&] {
    WaitUntil([&] { return log.Count("Waiting for thread Stubborn") > 0; }, Ms(60000));
    release = true;
  });
  thread.reset();
  releaser.join();
  EXPECT_GE(log.Count("Waiting for thread Stubborn"), 1);
}

}  // namespace
