#pragma once
// The GUI bridge on Qt, installed for its lifetime; made and deleted on the GUI thread while
// the application object exists. Pumping is Qt's processEvents; waiting for input waits for a
// Qt event or a message to the main thread's mailbox, whose posts wake Qt's loop; the mailbox
// is drained whenever a post wakes the loop outside such a wait (so also while exec() idles).
// Boxes are QMessageBox, modal and on top, on the GUI thread, owned by the main form and centred
// on it (on the screen while there is none). No thread ever waits for the GUI thread (which may
// wait for database threads without pumping): another thread's error or information box is
// queued and its caller goes on; its question is left unanswered, so it takes its default
// answer, logged. Window handles are QWidget pointers.
#include <atomic>
#include <functional>
#include <memory>

#include "Platform/GuiBridge.h"

class QObject;

namespace Morvane::Forms {

class TPQtGuiBridge : public TPGuiBridge {
 public:
  TPQtGuiBridge();
  ~TPQtGuiBridge() override;
  TPQtGuiBridge(const TPQtGuiBridge&) = delete;
  TPQtGuiBridge& operator=(const TPQtGuiBridge&) = delete;

  void ProcessMessages() override;
  void WaitForInput(TPSteadyTime until) override;
  TPMessageAnswer ShowMessageBox(const TPMessageBox& box) override;
  std::unique_ptr<TPLogView> CreateLogView(TPWindowHandle parent, bool embed) override;
  bool PostToGuiThread(std::function<void()> work) override;

  // Whether the calling thread is the GUI thread.
  static bool OnGuiThread();

 private:
  class TPWaker;

  // GUI thread: a post to the mailbox woke the loop.
  void MailboxPosted();
  static TPMessageAnswer ShowBoxHere(const TPMessageBox& box);

  std::unique_ptr<QObject> context_;  // receives the queued work; its deletion drops what is left
  std::shared_ptr<TPWaker> waker_;    // shared with the mailbox's post hook
  bool waiting_ = false;              // GUI thread only: inside WaitForInput
};

}  // namespace Morvane::Forms
