#pragma once
// The bridge between the core and the GUI shell for pumping the main thread's window
// messages. The shell installs its bridge at start-up and removes it at exit; without one,
// pumping does nothing and waiting for input waits for a thread message to the main thread.
// Called on the main thread only.
#include "Platform/Mailbox.h"

class TPGuiBridge {
 public:
  virtual ~TPGuiBridge() = default;
  // Handles every pending window message.
  virtual void ProcessMessages() = 0;
  // Returns when new input arrives for the main thread (a window message or a thread
  // message to its mailbox), at the latest at `until`.
  virtual void WaitForInput(TPSteadyTime until) = 0;
};

// Installs `bridge` (null: back to none); the caller keeps it alive while it is installed.
void SetGuiBridge(TPGuiBridge* bridge);
TPGuiBridge& GetGuiBridge();
