#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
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
    EXPECT_FALSE(timer.IsSignalled(t0 + milliseconds(199)));
    EXPECT_TRUE(timer.IsSignalled(t0 + milliseconds(200)));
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
  EXPECT_EQ(rest, (std::vector<uint32_t>{1, 1, 2}));
  EXPECT_FALSE(mailbox->HasMessage());
}

TEST(Mailbox, RefusesPostsWhenFullOrClosed) {
  auto mailbox = TPMailbox::Create();
  for (size_t i = 0; i < TPMailbox::kMaxQueuedMessages; ++i) ASSERT_EQ(mailbox->Post({1, i, 0}), 0);
  EXPECT_EQ(mailbox->Post({1, 0, 0}), EAGAIN);
  mailbox->Close();
  EXPECT_FALSE(mailbox->HasMessage()) << "closing drops what is queued";
  EXPECT_EQ(mailbox->Post({1, 0, 0}), ESRCH);
  TPThreadMessage message;
  EXPECT_FALSE(mailbox->WaitMessage(message));
}

TEST(Mailbox, WaitGivesTheLowestSignalledHandleAndTakesAutomaticResets) {
  auto mailbox = TPMailbox::Create();
  auto manual = mailbox->CreateEvent(false);
  auto automatic = mailbox->CreateEvent(true);
  auto timer = mailbox->CreateTimer();
  TPWaitable* handles[] = {timer.get(), manual.get(), automatic.get()};
  const TPSteadyTime past{};

  EXPECT_EQ(mailbox->Wait(handles, true, past), TPMailbox::kWaitTimeout);
  automatic->Set();
  manual->Set();
  EXPECT_EQ(mailbox->Wait(handles, true, past), 1);
  EXPECT_EQ(mailbox->Wait(handles, true, past), 1) << "a manual-reset event stays set";
  manual->Reset();
  EXPECT_EQ(mailbox->Wait(handles, true, past), 2);
  EXPECT_FALSE(automatic->IsSet()) << "the wait took the automatic reset";
  mailbox->Post({7, 0, 0});
  EXPECT_EQ(mailbox->Wait(handles, true, past), TPMailbox::kWaitInput);
  EXPECT_EQ(mailbox->Wait(handles, false, past), TPMailbox::kWaitTimeout) << "messages only when asked for";

  timer->Arm(milliseconds(20), milliseconds(0));
  EXPECT_EQ(mailbox->Wait(handles, false, Clock::now() + milliseconds(20000)), 0) << "the wait ends when due";
  EXPECT_EQ(mailbox->Wait(handles, false, past), 0) << "a one-shot timer stays signalled";
  timer->Cancel();
  EXPECT_EQ(mailbox->Wait(handles, false, past), TPMailbox::kWaitTimeout);
}

TEST(Mailbox, PostsByThreadId) {
  auto mailbox = TPMailbox::Create();
  const uint32_t id = 0x7FFFFFF0;
  EXPECT_EQ(PostThreadMessage(id, {1, 0, 0}), ESRCH);
  RegisterThreadMailbox(id, mailbox);
  EXPECT_EQ(PostThreadMessage(id, {1, 2, 3}), 0);
  UnregisterThreadMailbox(id);
  EXPECT_EQ(PostThreadMessage(id, {1, 0, 0}), ESRCH);
  TPThreadMessage message;
  ASSERT_TRUE(mailbox->TakeMessage(message));
  EXPECT_EQ(message.lParam, 3);

  ASSERT_EQ(PostThreadMessage(MainThreadId(), {9, 0, 0}), 0);
  EXPECT_TRUE(MainThreadMailbox()->TakeMessage(9, message)) << "the main thread always has its mailbox";
}

TEST(MailboxThreads, SettingAnEventOrPostingWakesAWaiter) {
  auto mailbox = TPMailbox::Create();
  auto event = mailbox->CreateEvent(false);
  TPWaitable* handles[] = {event.get()};
  for (bool byMessage : {false, true}) {
    SCOPED_TRACE(byMessage ? "message" : "event");
    event->Reset();
    std::thread other([&] {
      std::this_thread::sleep_for(milliseconds(20));
      if (byMessage) {
        mailbox->Post({1, 0, 0});
      } else {
        event->Set();
      }
    });
    const auto start = Clock::now();
    const int result = mailbox->Wait(handles, true, start + milliseconds(20000));
    other.join();
    EXPECT_EQ(result, byMessage ? TPMailbox::kWaitInput : 0);
    EXPECT_LT(Clock::now() - start, milliseconds(10000));
  }
}

}  // namespace
