/*
 * Checks timer schedules, the message queue of a thread, and the wait that combines messages with
 * events and timers. The schedule tests pass in every time as an offset from one start, so they
 * need no sleeping. The mailbox tests first post, take and wait on a single thread, with a
 * deadline in the past so that a wait only polls. The last tests block a second thread in Wait on
 * a manual clock and wake it by an event, a message or a clock step. There the order matters: the
 * waiter must be idle before the clock moves or the event is set.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "Platform/Mailbox.h"
#include "Platform/OsThread.h"

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

const TPSteadyTime t0 = Clock::now();

TEST(TimerSchedule, FallsDueAndResetsByKind) {
  struct Case {
    const char* why;
    milliseconds period;
    milliseconds consumedAt;  // when a wait takes the signal
    bool signalledAfter;      // at consumedAt, after the take
    milliseconds nextDue;     // due time after the take
  };
  const Case cases[] = {
      {"one-shot stays signalled until armed again", milliseconds(0), milliseconds(250), true, milliseconds(200)},
      {"periodic: next boundary after the take", milliseconds(200), milliseconds(250), false, milliseconds(400)},
      {"periodic: missed periods merge, none caught up", milliseconds(200), milliseconds(750), false,
       milliseconds(800)},
      {"periodic taken exactly on a boundary", milliseconds(200), milliseconds(400), false, milliseconds(600)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    TPTimerSchedule timer;
    timer.Arm(t0, milliseconds(200), c.period);
    // The due time itself counts as signalled: 199 ms is too early, 200 ms is enough.
    EXPECT_FALSE(timer.IsSignalled(t0 + milliseconds(199)));
    EXPECT_TRUE(timer.IsSignalled(t0 + milliseconds(200)));
    // A take moves a periodic timer to the first boundary after it. With the first due time at 200
    // and a period of 200, a take at 750 skips 400 and 600 and gives 800; one at exactly 400 gives
    // 600. With period 0 the due time stays at 200, so the timer remains signalled.
    timer.Consume(t0 + c.consumedAt);
    EXPECT_EQ(timer.IsSignalled(t0 + c.consumedAt), c.signalledAfter);
    EXPECT_EQ(timer.due, t0 + c.nextDue);
  }
}

TEST(TimerSchedule, CancelAndRearm) {
  TPTimerSchedule timer;
  EXPECT_FALSE(timer.IsSignalled(t0)) << "created disarmed";
  timer.Arm(t0, milliseconds(10), milliseconds(0));
  timer.Cancel();
  EXPECT_FALSE(timer.IsSignalled(t0 + milliseconds(50)));
  // Due at 50 + 10 = 60 ms. Counted from the first start it would have been due at 10, and the
  // check at 55 would fail.
  timer.Arm(t0 + milliseconds(50), milliseconds(10), milliseconds(0));
  EXPECT_FALSE(timer.IsSignalled(t0 + milliseconds(55))) << "re-arming counts from the new start";
  EXPECT_TRUE(timer.IsSignalled(t0 + milliseconds(60)));
}

TEST(Mailbox, SelectiveTakeLeavesTheOthersInOrder) {
  auto mailbox = TPMailbox::Create();
  for (uint32_t number : {1u, 2u, 1u, 3u, 2u}) {
    ASSERT_EQ(mailbox->Post({number, number * 10, 0}), 0);
  }
  EXPECT_TRUE(mailbox->HasMessage(3));
  EXPECT_FALSE(mailbox->HasMessage(4));
  TPThreadMessage message;
  ASSERT_TRUE(mailbox->TakeMessage(2, message));
  EXPECT_EQ(message.wParam, 20u);
  ASSERT_TRUE(mailbox->TakeMessage(3, message));
  EXPECT_FALSE(mailbox->HasMessage(3));
  EXPECT_FALSE(mailbox->TakeMessage(4, message));
  std::vector<uint32_t> rest;
  while (mailbox->TakeMessage(message)) rest.push_back(message.message);
  // The queue was 1, 2, 1, 3, 2. The order left shows that the earlier 2 was taken; without the
  // later one it would read 1, 2, 1.
  EXPECT_EQ(rest, (std::vector<uint32_t>{1, 1, 2}));
  EXPECT_FALSE(mailbox->HasMessage());
}

TEST(Mailbox, RefusesPostsWhenFullOrClosed) {
  auto mailbox = TPMailbox::Create();
  for (size_t i = 0; i < TPMailbox::kMaxQueuedMessages; ++i) ASSERT_EQ(mailbox->Post({1, i, 0}), 0);
  // A full queue answers EAGAIN and a closed one ESRCH, the code that PostThreadMessage also gives
  // for an id without a mailbox.
  EXPECT_EQ(mailbox->Post({1, 0, 0}), EAGAIN);
  mailbox->Close();
  EXPECT_FALSE(mailbox->HasMessage()) << "closing drops what is queued";
  EXPECT_EQ(mailbox->Post({1, 0, 0}), ESRCH);
  TPThreadMessage message;
  // On a closed mailbox WaitMessage must return false rather than block, since no post can succeed
  // any more.
  EXPECT_FALSE(mailbox->WaitMessage(message));
}

TEST(Mailbox, ThePostHookRunsAfterEachQueuedMessageOnly) {
  auto mailbox = TPMailbox::Create();
  std::vector<bool> queuedWhenCalled;
  mailbox->SetPostHook([&] { queuedWhenCalled.push_back(mailbox->HasMessage()); });
  ASSERT_EQ(mailbox->Post({1, 0, 0}), 0);
  ASSERT_EQ(mailbox->Post({2, 0, 0}), 0);
  EXPECT_EQ(queuedWhenCalled, (std::vector<bool>{true, true})) << "called once the message is queued, lock free";
  mailbox->SetPostHook({});
  ASSERT_EQ(mailbox->Post({3, 0, 0}), 0);
  // Installed before Close, so that a call for the refused post would add a third entry.
  mailbox->SetPostHook([&] { queuedWhenCalled.push_back(false); });
  mailbox->Close();
  EXPECT_EQ(mailbox->Post({4, 0, 0}), ESRCH);
  EXPECT_EQ(queuedWhenCalled.size(), 2u) << "no call without a hook or for a refused post";
}

TEST(Mailbox, WaitGivesTheLowestSignalledHandleAndTakesAutomaticResets) {
  auto mailbox = TPMailbox::Create();
  auto manual = mailbox->CreateEvent(false);
  auto automatic = mailbox->CreateEvent(true);
  auto timer = mailbox->CreateTimer();
  // Wait returns the index in this array: 0 for the timer, 1 for the manual event, 2 for the
  // automatic one.
  TPWaitable* handles[] = {timer.get(), manual.get(), automatic.get()};
  // The zero of the steady clock lies behind the present, so a wait with this deadline looks once
  // and returns.
  const TPSteadyTime past{};

  EXPECT_EQ(mailbox->Wait(handles, true, past), TPMailbox::kWaitTimeout);
  automatic->Set();
  manual->Set();
  // Both events are set and the lower index wins. The automatic event must not be used up by a
  // wait that reports another handle; the result 2 below depends on it.
  EXPECT_EQ(mailbox->Wait(handles, true, past), 1);
  EXPECT_EQ(mailbox->Wait(handles, true, past), 1) << "a manual-reset event stays set";
  manual->Reset();
  EXPECT_EQ(mailbox->Wait(handles, true, past), 2);
  EXPECT_FALSE(automatic->IsSet()) << "the wait took the automatic reset";
  mailbox->Post({7, 0, 0});
  EXPECT_EQ(mailbox->Wait(handles, true, past), TPMailbox::kWaitInput);
  EXPECT_EQ(mailbox->Wait(handles, false, past), TPMailbox::kWaitTimeout) << "messages only when asked for";

  timer->Arm(milliseconds(20), milliseconds(0));
  // The 20 s deadline is only a backstop; the wait should end after about 20 ms, when the timer
  // falls due.
  EXPECT_EQ(mailbox->Wait(handles, false, Clock::now() + milliseconds(20000)), 0) << "the wait ends when due";
  EXPECT_EQ(mailbox->Wait(handles, false, past), 0) << "a one-shot timer stays signalled";
  timer->Cancel();
  EXPECT_EQ(mailbox->Wait(handles, false, past), TPMailbox::kWaitTimeout);
}

TEST(Mailbox, PostsByThreadId) {
  auto mailbox = TPMailbox::Create();
  // Far above the largest thread id Linux hands out, so it cannot clash with a running thread.
  const uint32_t id = 0x7FFFFFF0;
  EXPECT_EQ(PostThreadMessage(id, {1, 0, 0}), ESRCH);
  RegisterThreadMailbox(id, mailbox);
  EXPECT_EQ(PostThreadMessage(id, {1, 2, 3}), 0);
  UnregisterThreadMailbox(id);
  EXPECT_EQ(PostThreadMessage(id, {1, 0, 0}), ESRCH);
  TPThreadMessage message;
  // Unregistering only ends delivery by id; the message posted before it is still in the queue.
  ASSERT_TRUE(mailbox->TakeMessage(message));
  EXPECT_EQ(message.lParam, 3);

  ASSERT_EQ(PostThreadMessage(MainThreadId(), {9, 0, 0}), 0);
  EXPECT_TRUE(MainThreadMailbox()->TakeMessage(9, message)) << "the main thread always has its mailbox";
}

// A wait on another thread of a mailbox with a manual clock; the far time-out ends it only
// when the clock is moved there.
class ManualWaiter {
 public:
  // Stands for a wait that has not ended, so it must differ from every value Wait can return.
  static constexpr int kWaiting = -99;

  // The thread keeps its own copies of the mailbox pointer and the handle list, but the handles
  // are raw pointers: the caller must keep the events and timers alive until the wait has been
  // joined.
  ManualWaiter(std::shared_ptr<TPManualClock> clock, std::shared_ptr<TPMailbox> mailbox,
               std::vector<TPWaitable*> handles, milliseconds limit)
      : clock_(std::move(clock)), until_(clock_->Now() + limit), thread_([this, mailbox, handles] {
          result = mailbox->Wait(handles, true, until_);
        }) {}
  // Joins even when an ASSERT leaves the test early, because destroying a joinable std::thread
  // ends the program.
  ~ManualWaiter() { Join(); }

  // The wait's result once it has ended; a wait still going after 20 s of real time is ended
  // by moving the clock to its time-out.
  int Join() {
    for (int i = 0; i < 20000 && result == kWaiting; ++i) std::this_thread::sleep_for(milliseconds(1));
    if (result == kWaiting) clock_->Advance(until_ - clock_->Now());
    // Join may run twice, once from the test and again from the destructor; the second call finds
    // nothing left to join.
    if (thread_.joinable()) thread_.join();
    return result;
  }

  std::atomic<int> result{kWaiting};

 private:
  const std::shared_ptr<TPManualClock> clock_;
  const TPSteadyTime until_;
  // Must stay the last member. Members are initialised in order of declaration, and the thread
  // uses result and until_ as soon as it starts.
  std::thread thread_;
};

// A wait blocks until an event is set or a message is posted; the manual clock tells when
// the waiter is blocked, so the wake-up really comes from the other thread.
TEST(MailboxThreads, SettingAnEventOrPostingWakesAWaiter) {
  for (bool byMessage : {false, true}) {
    SCOPED_TRACE(byMessage ? "message" : "event");
    auto clock = std::make_shared<TPManualClock>();
    auto mailbox = TPMailbox::Create(clock);
    auto event = mailbox->CreateEvent(false);
    ManualWaiter waiter(clock, mailbox, {event.get()}, milliseconds(20000));
    ASSERT_TRUE(clock->WaitUntilIdle());
    EXPECT_EQ(waiter.result.load(), ManualWaiter::kWaiting);
    if (byMessage) {
      mailbox->Post({1, 0, 0});
    } else {
      event->Set();
    }
    EXPECT_EQ(waiter.Join(), byMessage ? TPMailbox::kWaitInput : 0);
  }
}

// A mailbox on a manual clock: its timers and time-outs follow the clock.
TEST(MailboxThreads, AManualClockDrivesTimersAndTimeOuts) {
  auto clock = std::make_shared<TPManualClock>();
  auto mailbox = TPMailbox::Create(clock);
  auto timer = mailbox->CreateTimer();
  EXPECT_EQ(mailbox->Now(), clock->Now());
  timer->Arm(milliseconds(100), milliseconds(0));
  {
    ManualWaiter waiter(clock, mailbox, {timer.get()}, milliseconds(1000));
    ASSERT_TRUE(clock->WaitUntilIdle());
    // At 99 ms the timer is 1 ms short of due and the waiter goes back to blocking. The next step
    // reaches 100, with the wait's own limit still 900 ms away.
    clock->Advance(milliseconds(99));
    ASSERT_TRUE(clock->WaitUntilIdle()) << "not due yet: the wait goes on";
    EXPECT_EQ(waiter.result.load(), ManualWaiter::kWaiting);
    clock->Advance(milliseconds(1));
    EXPECT_EQ(waiter.Join(), 0) << "due after 100 ms of the clock";
  }
  timer->Cancel();
  // The limit counts from the clock's present 100 ms, so this wait times out at 150. With the
  // timer cancelled, nothing else can end it.
  ManualWaiter waiter(clock, mailbox, {timer.get()}, milliseconds(50));
  ASSERT_TRUE(clock->WaitUntilIdle());
  clock->Advance(milliseconds(49));
  ASSERT_TRUE(clock->WaitUntilIdle());
  EXPECT_EQ(waiter.result.load(), ManualWaiter::kWaiting);
  clock->Advance(milliseconds(1));
  EXPECT_EQ(waiter.Join(), TPMailbox::kWaitTimeout);
}

}  // namespace
