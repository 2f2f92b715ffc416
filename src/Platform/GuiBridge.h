#pragma once
// The bridge between the core and the GUI shell: pumping the main thread's window messages,
// message boxes, the log window's view and work handed to the GUI thread. The shell installs
// its bridge at start-up and removes it at exit. Without one, pumping does nothing, waiting
// for input waits for a thread message to the main thread, no one answers a message box and
// there is no log view. Pumping and waiting: the main thread only; the rest: any thread.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "Platform/Mailbox.h"

// A window of the GUI shell, opaque to the core; null for none.
using TPWindowHandle = void*;

// The read-only text view of the log window. Made by the bridge and owned by the log;
// deleting it removes the window the bridge made for it. Only the GUI thread calls it.
class TPLogView {
 public:
  virtual ~TPLogView() = default;
  // Changes between these two are shown at once, at the end.
  virtual void BeginUpdate() = 0;
  virtual void EndUpdate() = 0;
  virtual size_t LineCount() const = 0;
  virtual void Clear() = 0;
  // Removes the last `count` lines (the bottom of the view).
  virtual void DeleteLastLines(size_t count) = 0;
  virtual void AppendLine(const std::string& line) = 0;
  virtual void InsertFirstLine(const std::string& line) = 0;
};

enum class TPMessageIcon { None, Error, Warning, Information, Question };

// One message box: topmost, owned by a window of this program.
struct TPMessageBox {
  std::string caption;
  std::string text;
  TPMessageIcon icon = TPMessageIcon::None;
  bool yesNo = false;      // Yes and No buttons instead of OK
  bool defaultNo = false;  // with yesNo: No is the default button
};

// Unanswered: no person can answer (no GUI, or no display).
enum class TPMessageAnswer { Unanswered, Ok, Yes, No };

class TPGuiBridge {
 public:
  virtual ~TPGuiBridge() = default;
  // Handles every pending window message.
  virtual void ProcessMessages() = 0;
  // Returns when new input arrives for the main thread (a window message or a thread
  // message to its mailbox), at the latest at `until`.
  virtual void WaitForInput(TPSteadyTime until) = 0;

  // Shows the box on the GUI thread, modal, and returns the answer once the user gave it;
  // the caller waits meanwhile. Unanswered at once when no one can answer (no display).
  virtual TPMessageAnswer ShowMessageBox(const TPMessageBox&) { return TPMessageAnswer::Unanswered; }

  // Makes the log window's view: in a hidden window of its own, or placed in `parent` (in a
  // window of its own there when `embed` is set). Null when there is no GUI.
  virtual std::unique_ptr<TPLogView> CreateLogView(TPWindowHandle /*parent*/, bool /*embed*/) {
    return nullptr;
  }

  // Queues `work` to run on the GUI thread, in the order queued, and returns at once; false
  // (nothing queued) when there is no GUI thread.
  virtual bool PostToGuiThread(std::function<void()> /*work*/) { return false; }
};

// Installs `bridge` (null: back to none); the caller keeps it alive while it is installed.
void SetGuiBridge(TPGuiBridge* bridge);
TPGuiBridge& GetGuiBridge();
