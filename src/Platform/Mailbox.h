#pragma once
// Thread mailboxes: the message queue of one thread together with the events and timers
// that thread waits on. One lock and one condition variable guard all of them, so that a
// single wait covers messages, events and timers. Posting, setting events and cancelling
// timers: any thread. Waiting: the owning thread (a test with an end in the past: any).
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

using TPSteadyTime = std::chrono::steady_clock::time_point;

// One thread message: its number and two parameters.
struct TPThreadMessage {
  uint32_t message = 0;
  uintptr_t wParam = 0;
  intptr_t lParam = 0;
};

// When a waitable timer falls due, apart from any clock (times are passed in). A one-shot
// timer stays signalled from its due time until it is armed again or cancelled; a periodic
// one resets when a wait takes its signal.
struct TPTimerSchedule {
  bool armed = false;
  TPSteadyTime due{};
  std::chrono::nanoseconds period{0};  // 0: one-shot

  void Arm(TPSteadyTime now, std::chrono::nanoseconds dueIn, std::chrono::nanoseconds repeat);
  void Cancel() { armed = false; }
  bool IsSignalled(TPSteadyTime now) const { return armed && now >= due; }
  // A wait took the signal. A periodic timer is next due at the first period boundary after
  // `now`: periods that passed meanwhile merge into the signal taken, none is caught up.
  void Consume(TPSteadyTime now);
};

class TPMailbox;

// A clock for mailboxes that moves only when told to, so that tests tick timers by hand. A
// mailbox made with it reads it for its timers and time-outs, and its waits end only on a
// change (an event, a message, a timer armed) or a move of the clock. The test learns from
// WaitUntilIdle when every thread has dealt with a move. Any thread.
class TPManualClock {
 public:
  explicit TPManualClock(TPSteadyTime start = std::chrono::steady_clock::now()) : now_(start) {}
  TPManualClock(const TPManualClock&) = delete;
  TPManualClock& operator=(const TPManualClock&) = delete;

  TPSteadyTime Now() const;
  // Moves the time on and wakes the waits of its mailboxes.
  void Advance(std::chrono::nanoseconds step);
  // Waits until each live mailbox made with the clock has its thread blocked in a wait that
  // has seen the current time and every change of the mailbox (nothing is left to do until
  // the next move or change), or until `limit` of real time has passed; whether they are.
  bool WaitUntilIdle(std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  friend class TPMailbox;
  void Attach(const std::shared_ptr<TPMailbox>& mailbox);
  // The time and how often it was moved.
  TPSteadyTime Read(uint64_t& moves) const;
  // Whether every live mailbox is blocked having seen the current time and its changes.
  bool IsIdle() const;

  mutable std::mutex lock_;
  TPSteadyTime now_;                                 // guarded by lock_
  uint64_t moves_ = 0;                               // guarded by lock_
  std::vector<std::weak_ptr<TPMailbox>> mailboxes_;  // guarded by lock_
};

// An event or a timer belonging to one mailbox; its state is guarded by the mailbox's lock.
// Holders keep the mailbox alive, so a handle stays safe to use after its owner ends.
class TPWaitable {
 public:
  virtual ~TPWaitable() = default;
  TPWaitable(const TPWaitable&) = delete;
  TPWaitable& operator=(const TPWaitable&) = delete;

 protected:
  explicit TPWaitable(std::shared_ptr<TPMailbox> mailbox) : mailbox_(std::move(mailbox)) {}

  const std::shared_ptr<TPMailbox> mailbox_;

 private:
  friend class TPMailbox;
  virtual bool IsSignalledLocked(TPSteadyTime now) const = 0;
  virtual void ConsumeLocked(TPSteadyTime now) = 0;
  // When it becomes signalled by itself (a timer's due time); never for an event.
  virtual TPSteadyTime DueLocked() const { return TPSteadyTime::max(); }
};

// An event: manual reset (stays set until Reset) or automatic reset (the wait that it
// satisfies resets it). Created not set.
class TPEvent final : public TPWaitable {
 public:
  TPEvent(std::shared_ptr<TPMailbox> mailbox, bool autoReset);
  void Set();
  void Reset();
  bool IsSet() const;

 private:
  bool IsSignalledLocked(TPSteadyTime) const override { return set_; }
  void ConsumeLocked(TPSteadyTime) override;

  const bool autoReset_;
  bool set_ = false;  // guarded by the mailbox's lock
};

// A waitable timer on its mailbox's clock. Created disarmed.
class TPWaitableTimer final : public TPWaitable {
 public:
  explicit TPWaitableTimer(std::shared_ptr<TPMailbox> mailbox);
  // Due `dueIn` from now; with a period above 0 it repeats and resets automatically.
  void Arm(std::chrono::nanoseconds dueIn, std::chrono::nanoseconds period);
  void Cancel();

 private:
  bool IsSignalledLocked(TPSteadyTime now) const override { return schedule_.IsSignalled(now); }
  void ConsumeLocked(TPSteadyTime now) override { schedule_.Consume(now); }
  TPSteadyTime DueLocked() const override;

  TPTimerSchedule schedule_;  // guarded by the mailbox's lock
};

// The message queue of one thread (first in, first out, at most kMaxQueuedMessages) and the
// lock its events and timers share. Always held by shared_ptr (Create). Its times are those
// of the steady clock, or of the manual clock it was made with. Lock order: a mailbox's lock
// before its manual clock's.
class TPMailbox : public std::enable_shared_from_this<TPMailbox> {
 public:
  static constexpr size_t kMaxQueuedMessages = 10000;
  // Results of Wait besides the index of the handle that satisfied it.
  static constexpr int kWaitInput = -1;
  static constexpr int kWaitTimeout = -2;

  // `clock` null: the steady clock.
  static std::shared_ptr<TPMailbox> Create(std::shared_ptr<TPManualClock> clock = nullptr);
  // The current time of the mailbox's clock.
  TPSteadyTime Now() const;
  std::shared_ptr<TPEvent> CreateEvent(bool autoReset);
  std::shared_ptr<TPWaitableTimer> CreateTimer();

  // Queues a message: 0, or EAGAIN when the queue is full, ESRCH when the mailbox is closed.
  int Post(const TPThreadMessage& message);
  // Called on the posting thread after each queued message, outside the lock (a GUI loop that
  // waits on something else than this mailbox wakes up through it); empty: none.
  void SetPostHook(std::function<void()> hook);
  bool HasMessage() const;
  bool HasMessage(uint32_t message) const;
  // Takes the oldest message, or the oldest with that number, without waiting.
  bool TakeMessage(TPThreadMessage& out);
  bool TakeMessage(uint32_t message, TPThreadMessage& out);
  // Takes the oldest message, waiting for one; false once the mailbox is closed.
  bool WaitMessage(TPThreadMessage& out);
  // Refuses further posts and drops what is queued (its thread has ended).
  void Close();

  // Waits until one of `handles` (all of this mailbox) is signalled, giving the lowest such
  // index and taking the signal of an automatic-reset one; with `input`, until a message is
  // queued (kWaitInput); at the latest until `until` (kWaitTimeout).
  int Wait(std::span<TPWaitable* const> handles, bool input, TPSteadyTime until);

 private:
  friend class TPEvent;
  friend class TPWaitableTimer;
  friend class TPManualClock;
  explicit TPMailbox(std::shared_ptr<TPManualClock> clock) : clock_(std::move(clock)) {}

  // The clock's time; with a manual clock also how often it was moved.
  TPSteadyTime ReadClock(uint64_t& moves) const;
  // Wakes the waits after a change; the caller holds lock_.
  void NotifyLocked();
  // Blocks the calling wait until a change or a move of the manual clock; with the steady
  // clock until a change or `wakeAt`.
  void BlockLocked(std::unique_lock<std::mutex>& guard, TPSteadyTime wakeAt, uint64_t moves);
  // For the manual clock: wakes the waits after a move, and whether a wait is blocked having
  // seen `moves` moves and every change.
  void WakeForMove();
  bool IsIdle(uint64_t moves) const;

  const std::shared_ptr<TPManualClock> clock_;
  mutable std::mutex lock_;
  std::condition_variable changed_;    // a message, an event or a timer changed
  std::deque<TPThreadMessage> queue_;  // guarded by lock_
  bool closed_ = false;                // guarded by lock_
  std::function<void()> postHook_;     // guarded by lock_
  // Manual clock only, guarded by lock_: the changes so far, and what a blocked wait saw.
  uint64_t changes_ = 0;
  bool blocked_ = false;
  uint64_t blockedChanges_ = 0;
  uint64_t blockedMoves_ = 0;
};

// Mailboxes by thread ID, so that a thread known only by its ID can be posted to. The main
// thread's mailbox is always there; other threads enter theirs while their loop runs.
void RegisterThreadMailbox(uint32_t threadId, std::shared_ptr<TPMailbox> mailbox);
void UnregisterThreadMailbox(uint32_t threadId);
// Posts to the thread with that ID: 0, ESRCH when it has no mailbox, or Post's result.
int PostThreadMessage(uint32_t threadId, const TPThreadMessage& message);
const std::shared_ptr<TPMailbox>& MainThreadMailbox();
