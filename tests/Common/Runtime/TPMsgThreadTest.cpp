/*
 * Pins down how a message thread's loop orders and serves wake-ups, messages, commands, user
 * events and its own end. Each test fills a Hooks object with lambdas that run on the thread,
 * builds a HookedMsgThread from it, resumes it and polls shared state with WaitUntil. Most tests
 * queue their input before Resume, so that the first pass finds all of it waiting. The lambdas
 * capture locals by reference, so those locals are declared before the thread pointer and outlive
 * the thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "Common/Runtime/WaitProcessingMessages.h"
#include "support/ThreadTestSupport.h"

namespace {

using namespace ThreadTest;

constexpr uint32_t kUserA = 0x2001;
constexpr uint32_t kUserB = 0x2002;

// A journal of what a thread did, written on the thread and read by the test.
class Journal {
 public:
  void Add(char entry) {
    std::lock_guard guard(lock_);
    text_ += entry;
  }
  // Returns a copy, so the caller can measure and compare the text without the lock while the
  // thread goes on adding to it.
  std::string Text() const {
    std::lock_guard guard(lock_);
    return text_;
  }

 private:
  mutable std::mutex lock_;
  std::string text_;
};

// The hook returns true for wake-ups 1 to 4 and false for the fifth, so five W entries come from
// one event. Passes 1 to 3 also find a message and give WM each; passes 4 and 5 have none left and
// give W, eight entries in all.
TEST(TPMsgThreadThreads, OnePassServesOneWakeUpAndOneMessage) {
  Journal journal;
  std::atomic<int> wakeUps{0};
  Hooks hooks;
  hooks.executeOnWakeUp = [&] {
    journal.Add('W');
    return ++wakeUps < 5;  // true: run again in the next pass
  };
  hooks.handleMessage = [&](TPThreadMessage& message, bool& handled) {
    if (message.message != kUserA) return;
    journal.Add('M');
    handled = true;
  };
  TPThreadPtr<HookedMsgThread> thread(new HookedMsgThread(hooks));
  thread->WakeUp();
  thread->WakeUp();  // events coalesce
  for (int i = 0; i < 3; ++i) ASSERT_EQ(thread->Post(kUserA), 0);
  ASSERT_TRUE(thread->Resume());
  ASSERT_TRUE(WaitUntil([&] { return journal.Text().size() == 8; }));
  EXPECT_EQ(journal.Text(), "WMWMWMWW");
}

// A command that returns true is followed by another, so one request runs until the counter
// reaches a multiple of 4. The first request ends at 4. The next two are pending together: one is
// used up at 8 and the other at 12, whichever way they interleave. Had they merged into one, the
// count would stay at 8.
TEST(TPMsgThreadThreads, CommandsDoNotCoalesceAndTrueAsksForOneMore) {
  std::atomic<int> commands{0};
  std::atomic<int> commandMessages{0};
  std::atomic<bool> marker{false};
  Hooks hooks;
  hooks.handleMessage = [&](TPThreadMessage& message, bool&) {
    // Leaves the message unhandled, so that the loop still goes on to ExecuteCommand. The count
    // matches the number of commands because a repeat asked for by returning true also arrives as
    // a TM_COMMAND message.
    commandMessages += message.message == TM_COMMAND;
    marker = marker || message.message == kUserA;
  };
  hooks.executeCommand = [&] { return ++commands % 4 != 0; };  // true three times, then false
  TPThreadPtr<HookedMsgThread> thread(new HookedMsgThread(hooks));
  ASSERT_TRUE(thread->Resume());
  thread->NextCommand();
  ASSERT_TRUE(WaitUntil([&] { return commands == 4; }));
  thread->NextCommand();
  thread->NextCommand();
  ASSERT_TRUE(WaitUntil([&] { return commands == 12; }));
  thread->Post(kUserA);  // behind any command that should not be there
  ASSERT_TRUE(WaitUntil([&] { return marker.load(); }));
  EXPECT_EQ(commands.load(), 12);
  EXPECT_EQ(commandMessages.load(), 12);
}

TEST(TPMsgThreadThreads, SuspendGoesBeforePingAndPingBeforeOlderMessages) {
  std::atomic<int> handled{0};
  std::atomic<bool> replyWasThere{false};
  std::atomic<bool> resumedAgain{false};
  std::atomic<bool> resumedBeforeHandling{false};
  Hooks hooks;
  hooks.handleMessage = [&](TPThreadMessage& message, bool&) {
    if (message.message != kUserA) return;
    replyWasThere = MainThreadMailbox()->HasMessage(TM_PING_REPLY);
    resumedBeforeHandling = resumedAgain.load();
    ++handled;
  };
  TPThreadPtr<HookedMsgThread> thread(new HookedMsgThread(hooks));
  // Posted in the reverse of the order in which they must take effect, and all before Resume, so
  // the first pass has the choice among the three.
  thread->Post(kUserA);
  thread->Post(TM_PING, MainThreadId());
  thread->Post(TM_SUSPEND);
  ASSERT_TRUE(thread->Resume());
  ASSERT_TRUE(WaitUntil([&] { return thread->ThreadID() != 0; }));
  EXPECT_TRUE(WaitUntilAsleep(thread->ThreadID())) << "the thread suspends itself";
  EXPECT_EQ(handled.load(), 0) << "the thread suspended before anything else";
  EXPECT_FALSE(MainThreadMailbox()->HasMessage(TM_PING_REPLY));
  // Set before the first of the new Resume calls, so that a message handled after the suspension
  // sees true, and one handled too early would have recorded false.
  resumedAgain = true;
  ASSERT_TRUE(WaitUntil([&] {
    thread->Resume();  // a Resume before the thread suspends itself is lost
    return handled == 1;
  }));
  EXPECT_TRUE(resumedBeforeHandling.load());
  EXPECT_TRUE(replyWasThere.load()) << "the ping was answered before the older message";
  TPThreadMessage reply;
  ASSERT_TRUE(MainThreadMailbox()->TakeMessage(TM_PING_REPLY, reply));
  EXPECT_EQ(reply.wParam, thread->ThreadID());
  EXPECT_EQ(reply.lParam, 0);
}

TEST(TPMsgThreadThreads, UserEventsKeepTheirCallbacksWhenOneIsRemoved) {
  struct Slot {
    std::atomic<int> calls{0};
    static void Call(void* self) { ++static_cast<Slot*>(self)->calls; }
  };
  // One slot more than the thread accepts, so the last AddWaitEvent in the loop must return null.
  // That null stays in the vector, which keeps the indexes of events and slots equal.
  Slot slots[TPMsgThread::kMaxUserEvents + 1];
  std::vector<std::shared_ptr<TPEvent>> events;
  bool ninthRefused = false;
  bool nullRefused = false;
  bool removedFirst = false;
  bool removedUnknown = true;
  std::atomic<bool> ready{false};
  HookedMsgThread* self = nullptr;
  Hooks hooks;
  hooks.initialization = [&] {
    for (Slot& slot : slots) events.push_back(self->AddWaitEvent({&Slot::Call, &slot}));
    ninthRefused = events.back() == nullptr;
    nullRefused = self->AddWaitEvent({nullptr, &slots[0]}) == nullptr;
    removedFirst = self->RemoveWaitEvent({&Slot::Call, &slots[0]});
    removedUnknown = self->RemoveWaitEvent({&Slot::Call, &slots[0]});
    // Set last: the plain bools and the vector are written on the thread before this atomic store
    // and read by the test after it has seen true, so they need no lock.
    ready = true;
  };
  TPThreadPtr<HookedMsgThread> thread(new HookedMsgThread(hooks));
  // The hooks are built before the thread exists, so they reach it through this pointer. It must
  // be filled before Resume, which lets Initialization run.
  self = thread.get();
  ASSERT_TRUE(thread->Resume());
  ASSERT_TRUE(WaitUntil([&] { return ready.load(); }));
  EXPECT_TRUE(removedFirst);
  EXPECT_TRUE(ninthRefused);
  EXPECT_TRUE(nullRefused);
  EXPECT_FALSE(removedUnknown);

  events[0]->Set();  // removed: nobody listens
  // Set one at a time and out of order, so a callback that lost its event when slot 0 was removed
  // is noticed. If the events had moved up by one without their callbacks, event 2 would call slot
  // 3, which is expected to stay at 0.
  for (int i : {2, 1, 7}) {
    events[i]->Set();
    ASSERT_TRUE(WaitUntil([&] { return slots[i].calls == 1; }));
    EXPECT_FALSE(events[i]->IsSet()) << "the loop resets the event before the callback";
  }
  thread->NextCommand();  // one more pass goes by
  // Once the command has left the queue, the loop has made another turn with the removed event
  // still set, so a call to slot 0 would have had its chance.
  ASSERT_TRUE(WaitUntil([&] { return !thread->HasThreadMessage(TM_COMMAND); }));
  EXPECT_EQ(slots[0].calls.load(), 0);
  EXPECT_EQ(slots[3].calls.load(), 0);
}

// Stop marks the thread as terminated in both cases, but the loop ends only if the handler answers
// TM_QUIT with SetStopFlag. Otherwise it keeps serving commands until the object is destroyed.
TEST(TPMsgThreadThreads, QuitIsTheSubclassesChoice) {
  struct Case {
    const char* why;
    bool endsOnQuit;
  };
  for (const Case c : {Case{"ignores TM_QUIT", false}, Case{"ends on TM_QUIT", true}}) {
    SCOPED_TRACE(c.why);
    std::atomic<int> commands{0};
    std::atomic<bool> finalized{false};
    HookedMsgThread* self = nullptr;
    Hooks hooks;
    hooks.handleMessage = [&](TPThreadMessage& message, bool& handled) {
      if (message.message != TM_QUIT || !c.endsOnQuit) return;
      handled = true;
      self->SetStopFlag();
    };
    hooks.executeCommand = [&] {
      ++commands;
      return false;
    };
    hooks.finalization = [&] { finalized = true; };
    TPThreadPtr<HookedMsgThread> thread(new HookedMsgThread(hooks));
    self = thread.get();
    ASSERT_TRUE(thread->Resume());
    auto listed = [&] {
      bool found = false;
      ForEachRunningMessageThread([&](uint32_t id) { found |= id == thread->ThreadID(); });
      return found;
    };
    // The thread enters the list of running threads on its own time after Resume, so this has to
    // be waited for. Without it the later check that the thread has left the list could pass
    // before it was ever in it.
    ASSERT_TRUE(WaitUntil(listed));
    thread->Stop();
    EXPECT_TRUE(thread->Terminated());
    if (c.endsOnQuit) {
      ASSERT_TRUE(WaitUntil([&] { return finalized.load(); }));
      EXPECT_TRUE(thread->LoopDone());
      EXPECT_TRUE(WaitUntil([&] { return !listed(); }));
      continue;
    }
    thread->NextCommand();
    ASSERT_TRUE(WaitUntil([&] { return commands == 1; })) << "the loop goes on";
    EXPECT_FALSE(thread->LoopDone());
    thread.reset();  // the destroy path ends it
    // Read without waiting, because reset returns after the thread has run its Finalization.
    EXPECT_TRUE(finalized.load());
  }
}

TEST(TPMsgThreadThreads, NextCommandWaitsUntilTheThreadRuns) {
  std::atomic<int> commands{0};
  Hooks hooks;
  hooks.executeCommand = [&] {
    ++commands;
    return false;
  };
  TPThreadPtr<HookedMsgThread> thread(new HookedMsgThread(hooks));
  std::atomic<bool> posted{false};
  std::atomic<uint32_t> callerId{0};
  std::thread caller([&] {
    // Published before the blocking call, since the test needs the id to see that this thread has
    // gone to sleep inside NextCommand.
    callerId = CurrentThreadId();
    thread->NextCommand();
    posted = true;
  });
  EXPECT_TRUE(WaitUntil([&] { return callerId != 0; }));
  EXPECT_TRUE(WaitUntilAsleep(callerId)) << "NextCommand waits";
  EXPECT_FALSE(posted.load()) << "no queue before the thread runs";
  ASSERT_TRUE(thread->Resume());
  caller.join();
  EXPECT_TRUE(WaitUntil([&] { return commands == 1; }));
}

TEST(TPMsgThreadThreads, SelectiveTakeOutLeavesTheRestInOrder) {
  std::vector<uintptr_t> seenByLoop;
  std::vector<uintptr_t> takenOut;
  // Both flags start with the opposite of the expected value, so the test also fails if the hook
  // never runs.
  bool bWaitedBefore = false;
  bool bWaitedAfter = true;
  std::atomic<bool> done{false};
  HookedMsgThread* self = nullptr;
  Hooks hooks;
  hooks.initialization = [&] {
    bWaitedBefore = self->HasThreadMessage(kUserB);
    TPThreadMessage message;
    while (self->TakeThreadMessage(kUserB, message)) takenOut.push_back(message.wParam);
    bWaitedAfter = self->HasThreadMessage(kUserB);
  };
  hooks.handleMessage = [&](TPThreadMessage& message, bool&) {
    if (message.message != kUserA) return;
    seenByLoop.push_back(message.wParam);
    done = message.wParam == 5;
  };
  TPThreadPtr<HookedMsgThread> thread(new HookedMsgThread(hooks));
  self = thread.get();
  const uint32_t order[] = {kUserA, kUserB, kUserA, kUserB, kUserA};
  // Queues A1, B2, A3, B4, A5. Initialization runs ahead of the loop and takes out 2 and 4, which
  // leaves 1, 3 and 5 for the handler.
  for (uintptr_t i = 0; i < 5; ++i) thread->Post(order[i], i + 1);
  ASSERT_TRUE(thread->Resume());
  ASSERT_TRUE(WaitUntil([&] { return done.load(); }));
  // Ends the thread before the vectors and bools are read; they have no lock of their own.
  thread.reset();
  EXPECT_TRUE(bWaitedBefore);
  EXPECT_FALSE(bWaitedAfter);
  EXPECT_EQ(takenOut, (std::vector<uintptr_t>{2, 4}));
  EXPECT_EQ(seenByLoop, (std::vector<uintptr_t>{1, 3, 5}));
}

// Reported where they escape; the loop goes on, except after ExecuteOnWakeUp, which ends it
// as Initialization does (Finalization still runs).
TEST(TPMsgThreadThreads, ExceptionsAreReportedWhereTheyEscape) {
  struct Case {
    const char* hook;
    const char* function;
    bool loopGoesOn;
  };
  const Case cases[] = {
      {"wake-up", "TPMsgThread::Execute", false},
      {"callback", "TPMsgThread::MessageLoop", true},
      {"message", "TPMsgThread::NextMessage", true},
      {"initialization", "TPMsgThread::Execute", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hook);
    const std::string hook = c.hook;
    RecordingLog log;
    std::atomic<int> commands{0};
    std::shared_ptr<TPEvent> event;
    std::atomic<bool> initialized{false};
    std::atomic<bool> finalized{false};
    HookedMsgThread* self = nullptr;
    auto fail = [](bool when) {
      if (when) throw std::runtime_error("hook failed");
    };
    Hooks hooks;
    hooks.initialization = [&] {
      // This callback throws whenever it runs, but the event is set in the callback case alone, so
      // it does not disturb the other three.
      event = self->AddWaitEvent({[](void*) { throw std::runtime_error("hook failed"); }, nullptr});
      // Set before the throw, so that the wait after Resume also succeeds in the initialization
      // case.
      initialized = true;
      fail(hook == "initialization");
    };
    hooks.executeOnWakeUp = [&] {
      fail(hook == "wake-up");
      return false;
    };
    hooks.handleMessage = [&](TPThreadMessage& message, bool&) { fail(hook == "message" && message.message == kUserA); };
    hooks.executeCommand = [&] {
      ++commands;
      return false;
    };
    hooks.finalization = [&] { finalized = true; };
    TPThreadPtr<HookedMsgThread> thread(new HookedMsgThread(hooks));
    self = thread.get();
    ASSERT_TRUE(thread->Resume());
    ASSERT_TRUE(WaitUntil([&] { return initialized.load(); }));
    if (hook == "wake-up") thread->WakeUp();
    if (hook == "callback") event->Set();
    if (hook == "message") thread->Post(kUserA);
    ASSERT_TRUE(WaitUntil([&] { return log.Count(c.function) == 1; }));
    EXPECT_EQ(log.Count("Error: hook failed"), 1);
    if (!c.loopGoesOn) {
      EXPECT_TRUE(WaitUntil([&] { return finalized.load(); })) << "the loop ends, Finalization follows";
      EXPECT_TRUE(thread->LoopDone());
      // Would raise the counter if a loop were still serving the queue. The thread is destroyed
      // before the counter is read, so no late pass can be missed.
      thread->Post(TM_COMMAND);
      thread.reset();
      EXPECT_EQ(commands.load(), 0) << "no pass after the exception";
      continue;
    }
    thread->NextCommand();
    EXPECT_TRUE(WaitUntil([&] { return commands == 1; })) << "the loop goes on";
    EXPECT_FALSE(thread->LoopDone());
  }
}

TEST(TPMsgThreadThreads, AWaitInFinalizationProcessesNoMessages) {
  std::atomic<int> commands{0};
  std::atomic<bool> finalized{false};
  HookedMsgThread* self = nullptr;
  Hooks hooks;
  hooks.handleMessage = [&](TPThreadMessage& message, bool&) {
    if (message.message == TM_QUIT) self->SetStopFlag();
  };
  hooks.executeCommand = [&] {
    ++commands;
    return false;
  };
  hooks.finalization = [&] {
    // Puts a command in the thread's own queue just before the wait, so that a wait that served
    // messages here would run it and raise the counter.
    self->Post(TM_COMMAND);
    WaitProcessingMessages(50);
    finalized = true;
  };
  TPThreadPtr<HookedMsgThread> thread(new HookedMsgThread(hooks));
  self = thread.get();
  ASSERT_TRUE(thread->Resume());
  thread->Stop();
  ASSERT_TRUE(WaitUntil([&] { return finalized.load(); }));
  thread.reset();
  EXPECT_EQ(commands.load(), 0);
}

}  // namespace
