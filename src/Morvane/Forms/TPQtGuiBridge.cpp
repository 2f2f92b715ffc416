// The GUI bridge on Qt.
#include "Morvane/Forms/TPQtGuiBridge.h"

#include <QApplication>
#include <QMessageBox>
#include <QObject>
#include <QThread>
#include <QTimer>
#include <chrono>
#include <mutex>

#include "Common/Runtime/TPException.h"
#include "Common/Runtime/WaitProcessingMessages.h"
#include "Morvane/Forms/TPQtLogView.h"
#include "Morvane/Forms/WindowPlacement.h"

namespace Morvane::Forms {

namespace {

// A box that centres itself once its size is final.
class TPCentredMessageBox : public QMessageBox {
 public:
  using QMessageBox::QMessageBox;

 protected:
  void showEvent(QShowEvent* event) override {
    QMessageBox::showEvent(event);
    CentreOnOwner(*this);
  }
};

}  // namespace

// Wakes the GUI thread's loop after a post to the main thread's mailbox, once per wake-up
// however many posts come, until the bridge goes (any thread).
class TPQtGuiBridge::TPWaker {
 public:
  explicit TPWaker(TPQtGuiBridge* bridge) : bridge_(bridge) {}
  // The exchange returns the old flag: of three posts before the loop runs, the first finds false
  // and queues a call, the other two find true and return.
  void Wake() {
    std::lock_guard guard(lock_);
    if (!bridge_ || pending_.exchange(true)) return;
    TPQtGuiBridge* const bridge = bridge_;
    // The call is queued while the lock is held, so Stop cannot finish while a post is still using
    // the bridge. With context_ as the receiver, Qt drops the call if context_ is deleted first.
    QMetaObject::invokeMethod(bridge->context_.get(), [bridge] { bridge->MailboxPosted(); }, Qt::QueuedConnection);
  }
  // GUI thread: the wake-up arrived; the next post wakes again.
  void Arrived() { pending_.store(false); }
  // Waits for a Wake in progress on another thread; any later Wake finds null and does nothing.
  void Stop() {
    std::lock_guard guard(lock_);
    bridge_ = nullptr;
  }

 private:
  std::mutex lock_;
  TPQtGuiBridge* bridge_;  // guarded by lock_; null once the bridge goes
  std::atomic<bool> pending_{false};
};

TPQtGuiBridge::TPQtGuiBridge() : context_(std::make_unique<QObject>()), waker_(std::make_shared<TPWaker>(this)) {
  SetGuiBridge(this);
  // The hook holds its own share of the waker, not the bridge, so the waker outlives a hook that
  // is still running when the bridge goes.
  MainThreadMailbox()->SetPostHook([waker = waker_] { waker->Wake(); });
}

// The hook is removed first so that no new posts come in, then Stop deals with one already
// running. Only after that do the members go, and context_ takes the queued calls with it.
TPQtGuiBridge::~TPQtGuiBridge() {
  MainThreadMailbox()->SetPostHook({});
  waker_->Stop();
  SetGuiBridge(nullptr);
}

bool TPQtGuiBridge::OnGuiThread() {
  const auto* application = QCoreApplication::instance();
  return application && QThread::currentThread() == application->thread();
}

// On any other thread this does nothing.
void TPQtGuiBridge::ProcessMessages() {
  if (OnGuiThread()) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// On the GUI thread this is one round of Qt's events, so it can return well before `until`; a
// caller that needs more has to call again.
void TPQtGuiBridge::WaitForInput(TPSteadyTime until) {
  if (!OnGuiThread()) {
    MainThreadMailbox()->Wait({}, true, until);
    return;
  }
  // A message left over from an earlier wait has already used up its wake-up, so nothing would end
  // a new wait for it before the deadline.
  if (MainThreadMailbox()->HasMessage()) return;
  // Rounded up: with 0.4 ms left the timer gets 1 ms, where rounding down would give 0 and return
  // before the deadline.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  if (left.count() <= 0) return;
  // WaitForMoreEvents has no time limit of its own; the timer's event is what ends the wait at the
  // deadline.
  QTimer deadline;
  deadline.setSingleShot(true);
  deadline.start(left);
  waiting_ = true;
  QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  waiting_ = false;
}

void TPQtGuiBridge::MailboxPosted() {
  // The flag is cleared before the messages are handled, so a post that arrives meanwhile queues a
  // new wake-up instead of being missed.
  waker_->Arrived();
  // Inside a wait, the message is the input its caller waits for.
  if (!waiting_) HandleMainThreadMessages();
}

TPMessageAnswer TPQtGuiBridge::ShowMessageBox(const TPMessageBox& box) {
  if (OnGuiThread()) return ShowBoxHere(box);
  if (box.yesNo) return TPMessageAnswer::Unanswered;
  // The work holds a copy of the box, as the caller goes on and its own may be gone by then. Ok
  // means only that the box was queued.
  return PostToGuiThread([box] { ShowBoxHere(box); }) ? TPMessageAnswer::Ok : TPMessageAnswer::Unanswered;
}

TPMessageAnswer TPQtGuiBridge::ShowBoxHere(const TPMessageBox& box) {
  // Indexed by the value of box.icon, so the order here has to follow that enumeration.
  static const QMessageBox::Icon kIcons[] = {QMessageBox::NoIcon, QMessageBox::Critical, QMessageBox::Warning,
                                             QMessageBox::Information, QMessageBox::Question};
  TPCentredMessageBox shown(kIcons[static_cast<int>(box.icon)], QString::fromStdString(box.caption),
                            QString::fromStdString(box.text),
                            box.yesNo ? QMessageBox::Yes | QMessageBox::No : QMessageBox::Ok, MainForm());
  shown.setWindowModality(Qt::ApplicationModal);
  shown.setWindowFlag(Qt::WindowStaysOnTopHint);
  if (box.yesNo) shown.setDefaultButton(box.defaultNo ? QMessageBox::No : QMessageBox::Yes);
  switch (shown.exec()) {
    case QMessageBox::Yes: return TPMessageAnswer::Yes;
    case QMessageBox::No: return TPMessageAnswer::No;
    // Any other result of exec() takes the default answer of a question: No with defaultNo,
    // otherwise Yes. A box with only an OK button gives Ok.
    default: return box.yesNo ? (box.defaultNo ? TPMessageAnswer::No : TPMessageAnswer::Yes) : TPMessageAnswer::Ok;
  }
}

std::unique_ptr<TPLogView> TPQtGuiBridge::CreateLogView(TPWindowHandle parent, bool /*embed*/) {
  if (!OnGuiThread()) return nullptr;
  return std::make_unique<TPQtLogView>(parent);
}

// The result tells whether the work was queued, not whether it ran. What the work throws is
// reported in the lambda and so does not reach the application's fault handler.
bool TPQtGuiBridge::PostToGuiThread(std::function<void()> work) {
  return QMetaObject::invokeMethod(
      context_.get(),
      [work = std::move(work)] {
        try {
          work();
        } catch (...) {
          REPORT_CURRENT_EXCEPTION("TPQtGuiBridge::PostToGuiThread");
        }
      },
      Qt::QueuedConnection);
}

}  // namespace Morvane::Forms
