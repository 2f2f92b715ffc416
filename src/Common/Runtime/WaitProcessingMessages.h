#pragma once
// Waits that keep the calling thread doing its own duties. The main thread goes on pumping
// its thread and window messages, a message thread serves its messages (a timer message
// thread also its timer, work event and user events, at least every 10 ms), and any other
// thread just waits (a message thread whose loop has ended on its wake event, by its clock).
// A TM_ABORT_WAIT posted to the waiting thread ends the wait early.
#include <cstdint>
#include <functional>

// Waits `milliseconds` (0: processes once and yields the processor). Never throws.
void WaitProcessingMessages(uint16_t milliseconds) noexcept;

// Waits as WaitProcessingMessages(milliseconds) does, but only until `done` holds, which it
// tests before each step; whether it held at the end. The thread that makes `done` hold sets
// the waiter's wake event (TPMsgThread::SetWakeEvent), which ends a message thread's step at
// once, also after its loop has ended. Other threads test `done` between their steps. Never
// throws; a `done` that throws counts as not holding.
bool WaitProcessingMessagesUntil(uint16_t milliseconds, const std::function<bool()>& done) noexcept;

// The main thread: handles the thread messages queued for it, then the GUI's window
// messages (through the GUI bridge).
void ProcessMainThreadMessages();

// The main thread: handles the thread messages queued for it (the first half of the above;
// a GUI loop calls it when a message wakes it).
void HandleMainThreadMessages();
