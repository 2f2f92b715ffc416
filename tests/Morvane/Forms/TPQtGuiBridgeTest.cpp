// The GUI bridge on Qt: thread messages while Qt's loop idles or waits, boxes of the GUI thread
// and of other threads, work queued to the GUI thread, the log view, and what slots throw.
#include "Morvane/Forms/TPQtGuiBridge.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QMessageBox>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "Common/Runtime/MessageBoxes.h"
#include "Common/Runtime/TPMemoLog.h"
#include "Common/Runtime/TPThread.h"
#include "Morvane/Forms/TPQtApplication.h"
#include "Morvane/Forms/TPQtLogView.h"
#include "Platform/OsThread.h"
#include "support/RecordingLog.h"

namespace Morvane::Forms {
namespace {

constexpr uint32_t kTestMessage = 0x7001;  // a number nobody handles: draining drops it
constexpr int kPollLimit = 12000;          // polls of 10 ms: the watchdog of a loop that should end

// A bridge that keeps the last log view it made, for the test to look into.
class ViewKeepingBridge : public TPQtGuiBridge {
 public:
  std::unique_ptr<TPLogView> CreateLogView(TPWindowHandle parent, bool embed) override {
    auto view = TPQtGuiBridge::CreateLogView(parent, embed);
    lastView = dynamic_cast<TPQtLogView*>(view.get());
    return view;
  }
  TPQtLogView* lastView = nullptr;
};

class QtGuiBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CurrentThreadId(), MainThreadId()) << "the GUI thread is the main thread";
    application_ = std::make_unique<TPQtApplication>(argc_, argv_);
    bridge_ = std::make_unique<ViewKeepingBridge>();
    TPThreadMessage stale;
    while (MainThreadMailbox()->TakeMessage(stale)) {
    }
  }
  void TearDown() override {
    bridge_.reset();
    application_.reset();
  }

  // Pumps until `done`, at most kPollLimit times 10 ms; false when it never came.
  static bool PumpUntil(const std::function<bool()>& done) {
    for (int i = 0; i < kPollLimit; ++i) {
      if (done()) return true;
      QCoreApplication::processEvents(QEventLoop::AllEvents);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  }

  // Closes the next modal box that shows, noting its text.
  void CloseNextBox(std::string& text) {
    auto* poll = new QTimer(application_.get());
    QObject::connect(poll, &QTimer::timeout, [poll, &text] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box) return;
      text = box->text().toStdString();
      box->done(QMessageBox::Ok);
      poll->deleteLater();
    });
    poll->start(5);
  }

  int argc_ = 1;
  char name_[8] = "test";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<TPQtApplication> application_;
  std::unique_ptr<ViewKeepingBridge> bridge_;
};

TEST_F(QtGuiBridgeTest, AThreadMessageIsHandledWhileExecIdles) {
  std::thread poster;
  std::atomic<bool> posted{false};
  bool drained = false;
  int polls = 0;
  QTimer::singleShot(0, [&] {
    poster = std::thread([&] {
      ASSERT_EQ(PostThreadMessage(MainThreadId(), {kTestMessage, 0, 0}), 0);
      posted = true;
    });
  });
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    drained = posted && !MainThreadMailbox()->HasMessage();
    if (drained || ++polls >= kPollLimit) QCoreApplication::quit();
  });
  poll.start(10);
  QCoreApplication::exec();
  poster.join();
  EXPECT_TRUE(drained) << "the post woke Qt's loop, which emptied the main thread's mailbox";
}

TEST_F(QtGuiBridgeTest, WaitForInputEndsOnAThreadMessageAndLeavesItQueued) {
  bridge_->WaitForInput(std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
  EXPECT_FALSE(MainThreadMailbox()->HasMessage()) << "no input: the deadline ended the wait";
  std::thread poster([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    PostThreadMessage(MainThreadId(), {kTestMessage, 0, 0});
  });
  // Far beyond the test's time limit: only the post can end this wait.
  bridge_->WaitForInput(std::chrono::steady_clock::now() + std::chrono::hours(1));
  poster.join();
  TPThreadMessage message;
  ASSERT_TRUE(MainThreadMailbox()->TakeMessage(message)) << "the waiting caller takes the message itself";
  EXPECT_EQ(message.message, kTestMessage);
}

TEST_F(QtGuiBridgeTest, AnotherThreadsBoxReturnsAtOnceAndShowsLater) {
  TestSupport::ScopedRecordingLog log;
  TPMessageAnswer answer = TPMessageAnswer::Unanswered;
  bool confirmed = true;
  // The GUI thread joins without pumping, as it waits for a database thread.
  std::thread worker([&] {
    TPMessageBox box;
    box.caption = "Error";
    box.text = "disk full";
    box.icon = TPMessageIcon::Error;
    answer = ShowOrReportMessageBox(box, true);
    confirmed = AskConfirmation("Overwrite?", true);
  });
  worker.join();
  EXPECT_EQ(answer, TPMessageAnswer::Ok);
  EXPECT_FALSE(confirmed) << "the question took its default, No";
  EXPECT_EQ(log.CountContaining("\"Overwrite?\": took the default answer No"), 1u);
  std::string shown;
  CloseNextBox(shown);
  ASSERT_TRUE(PumpUntil([&] { return !shown.empty(); }));
  EXPECT_EQ(shown, "disk full");
}

// A thread of the program's own kind, as a database's, that shows an information box, an
// error box and asks a question, then says it is done.
class BoxingThread : public TPThread {
 public:
  std::atomic<bool> done{false};
  std::vector<TPMessageAnswer> answers;
  bool confirmed = true;

 protected:
  void Execute() override {
    for (const auto& [text, icon] : {std::pair{"stored 3 files", TPMessageIcon::Information},
                                     std::pair{"file damaged", TPMessageIcon::Error}}) {
      TPMessageBox box;
      box.caption = "Database";
      box.text = text;
      box.icon = icon;
      answers.push_back(ShowOrReportMessageBox(box, true));
    }
    confirmed = AskConfirmation("Repair?", true);
    done = true;
  }
};

// The GUI thread waits for the thread's end without pumping (as for a database thread); a
// box that waited for the GUI thread would never let it end: the watchdog is a count of polls.
TEST_F(QtGuiBridgeTest, ADatabaseThreadsBoxesWhileTheGuiThreadWaitsWithoutPumping) {
  TestSupport::ScopedRecordingLog log;
  TPThreadPtr<BoxingThread> thread(new BoxingThread);
  ASSERT_TRUE(thread->Resume());
  for (int i = 0; i < kPollLimit && !thread->done.load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!thread->done.load()) {
    (void)thread.release();  // blocked for good: left behind so that the case can fail
    FAIL() << "watchdog: the thread's boxes waited for the GUI thread";
  }
  thread->WaitFor();
  EXPECT_EQ(thread->answers, (std::vector<TPMessageAnswer>{TPMessageAnswer::Ok, TPMessageAnswer::Ok}));
  EXPECT_FALSE(thread->confirmed) << "the question took its default, No";
  EXPECT_EQ(log.CountContaining("\"Repair?\": took the default answer No"), 1u);
  // Every box that shows is closed.
  std::vector<std::string> shown;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      shown.push_back(box->text().toStdString());
      box->done(QMessageBox::Ok);
    }
  });
  poll.start(5);
  ASSERT_TRUE(PumpUntil([&] { return shown.size() >= 2; }));
  // The second box opens inside the first one's loop, so it is on top and closed first.
  EXPECT_EQ(shown, (std::vector<std::string>{"file damaged", "stored 3 files"})) << "both shown later";
}

TEST_F(QtGuiBridgeTest, TheGuiThreadsBoxIsModalOnTopAndAnswered) {
  std::string shown;
  bool modal = false;
  bool onTop = false;
  auto* poll = new QTimer(application_.get());
  QObject::connect(poll, &QTimer::timeout, [&, poll] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) return;
    shown = box->text().toStdString();
    modal = box->windowModality() == Qt::ApplicationModal;
    onTop = box->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
    box->button(QMessageBox::Yes)->click();
    poll->deleteLater();
  });
  poll->start(5);
  EXPECT_TRUE(AskConfirmation("Go on?", true));
  EXPECT_EQ(shown, "Go on?");
  EXPECT_TRUE(modal);
  EXPECT_TRUE(onTop);
}

TEST_F(QtGuiBridgeTest, WorkRunsOnTheGuiThreadInOrder) {
  std::vector<int> ran;
  std::thread poster([&] {
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(bridge_->PostToGuiThread([&ran, i] {
        EXPECT_EQ(CurrentThreadId(), MainThreadId());
        ran.push_back(i);
      }));
    }
  });
  poster.join();
  EXPECT_TRUE(ran.empty()) << "queued, not run by the posting thread";
  ASSERT_TRUE(PumpUntil([&] { return ran.size() == 3; }));
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
}

TEST_F(QtGuiBridgeTest, TheLogViewIsAHiddenMessagesWindowOfAtMostAThousandLines) {
  {
    TPMemoLog log(0, "", false, nullptr, false, 0);
    ASSERT_NE(bridge_->lastView, nullptr);
    TPQtLogView& view = *bridge_->lastView;
    EXPECT_EQ(view.Window()->windowTitle().toStdString(), "Messages");
    for (int i = 0; i < 1500; ++i) log.Log(LOG_INFO, LOG_CLASS_SYSTEM, 0, 0, "line " + std::to_string(i));
    ASSERT_TRUE(PumpUntil([&] { return view.Text().rfind("line 1499", std::string::npos) != std::string::npos; }));
    EXPECT_LE(view.LineCount(), 1000u);
    EXPECT_LE(view.LineCount(), TPMemoLogThread::kMaxViewLines);
    EXPECT_GE(view.LineCount(), TPMemoLogThread::kTrimmedViewLines);
    EXPECT_FALSE(view.Window()->isVisible());
  }
}

struct ViewStep {
  const char* why;
  std::function<void(TPQtLogView&)> step;
  const char* text;
  size_t lines;
};

TEST_F(QtGuiBridgeTest, TheLogViewKeepsItsLines) {
  TPQtLogView view(nullptr);
  const ViewStep steps[] = {
      {"empty", [](TPQtLogView&) {}, "", 0},
      {"an empty line is a line", [](TPQtLogView& v) { v.AppendLine(""); }, "", 1},
      {"appended below", [](TPQtLogView& v) { v.AppendLine("b"); }, "\nb", 2},
      {"inserted on top", [](TPQtLogView& v) { v.InsertFirstLine("a"); }, "a\n\nb", 3},
      {"the last two deleted", [](TPQtLogView& v) { v.DeleteLastLines(2); }, "a", 1},
      {"nothing deleted", [](TPQtLogView& v) { v.DeleteLastLines(0); }, "a", 1},
      {"inserted into an empty view after clearing", [](TPQtLogView& v) { v.Clear(); v.InsertFirstLine("c"); },
       "c", 1},
      {"more deleted than there are", [](TPQtLogView& v) { v.DeleteLastLines(5); }, "", 0},
      {"appended into an empty view", [](TPQtLogView& v) { v.AppendLine("d"); }, "d", 1},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.why);
    s.step(view);
    EXPECT_EQ(view.Text(), s.text);
    EXPECT_EQ(view.LineCount(), s.lines);
  }
}

TEST_F(QtGuiBridgeTest, WhatASlotThrowsIsReportedAndHandled) {
  TestSupport::ScopedRecordingLog log;
  std::vector<std::string> handled;
  application_->SetFaultHandler([&](const std::string& what) { handled.push_back(what); });
  bool after = false;
  QTimer::singleShot(0, [] { throw std::runtime_error("slot failed"); });
  QTimer::singleShot(0, [&] { after = true; });
  ASSERT_TRUE(PumpUntil([&] { return after; })) << "the loop goes on after the fault";
  EXPECT_EQ(handled, (std::vector<std::string>{"slot failed"}));
  EXPECT_EQ(log.CountContaining("slot failed"), 1u);
}

}  // namespace
}  // namespace Morvane::Forms
