/*
 * Implements waits that cover a thread's messages, events and timers together, on the steady clock
 * or one moved by hand. Each change that can end a wait is made under the mailbox's lock and
 * announced through NotifyLocked; Wait then checks everything again from the start. The manual
 * clock wakes its mailboxes after a move and compares counters to learn whether their threads have
 * caught up. A process-wide directory at the end finds a mailbox by thread ID.
 */
#include "Platform/Mailbox.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <thread>
#include <unordered_map>

#include "Platform/OsThread.h"

void TPTimerSchedule::Arm(TPSteadyTime now, std::chrono::nanoseconds dueIn,
                          std::chrono::nanoseconds repeat) {
  armed = true;
  due = now + dueIn;
  period = repeat;
}

// The division counts the whole periods missed and the 1 steps past `now`. With due 10, period 5
// and now 22 it adds 5 * (12 / 5 + 1) = 15, so the timer is next due at 25. A one-shot timer
// returns early and stays signalled.
void TPTimerSchedule::Consume(TPSteadyTime now) {
  if (period.count() <= 0 || due > now) return;
  due += period * ((now - due) / period + 1);
}

TPEvent::TPEvent(std::shared_ptr<TPMailbox> mailbox, bool autoReset)
    : TPWaitable(std::move(mailbox)), autoReset_(autoReset) {}

void TPEvent::Set() {
  std::lock_guard guard(mailbox_->lock_);
  set_ = true;
  mailbox_->NotifyLocked();
}

void TPEvent::Reset() {
  std::lock_guard guard(mailbox_->lock_);
  set_ = false;
}

bool TPEvent::IsSet() const {
  std::lock_guard guard(mailbox_->lock_);
  return set_;
}

// Runs inside Wait under the same lock as the signal test, so one Set of an automatic-reset event
// satisfies one wait at most.
void TPEvent::ConsumeLocked(TPSteadyTime) {
  if (autoReset_) set_ = false;
}

TPWaitableTimer::TPWaitableTimer(std::shared_ptr<TPMailbox> mailbox) : TPWaitable(std::move(mailbox)) {}

void TPWaitableTimer::Arm(std::chrono::nanoseconds dueIn, std::chrono::nanoseconds period) {
  std::lock_guard guard(mailbox_->lock_);
  uint64_t moves = 0;
  schedule_.Arm(mailbox_->ReadClock(moves), dueIn, period);
  // A wait already blocked chose its wake time from the old schedule and must work it out again.
  // Cancel needs no such call: at worst the wait wakes at the old due time, finds nothing and
  // blocks again.
  mailbox_->NotifyLocked();
}

void TPWaitableTimer::Cancel() {
  std::lock_guard guard(mailbox_->lock_);
  schedule_.Cancel();
}

TPSteadyTime TPWaitableTimer::DueLocked() const {
  // The maximum drops out of the minimum that Wait takes, so a disarmed timer sets no wake time.
  return schedule_.armed ? schedule_.due : TPSteadyTime::max();
}

std::shared_ptr<TPMailbox> TPMailbox::Create(std::shared_ptr<TPManualClock> clock) {
  std::shared_ptr<TPMailbox> mailbox(new TPMailbox(clock));
  // Attaching needs the finished shared_ptr, so it cannot happen in the constructor. The clock
  // keeps a weak pointer only, as the mailbox already owns a share of the clock.
  if (clock) clock->Attach(mailbox);
  return mailbox;
}

TPSteadyTime TPMailbox::Now() const {
  uint64_t moves = 0;
  return ReadClock(moves);
}

TPSteadyTime TPMailbox::ReadClock(uint64_t& moves) const {
  if (clock_) return clock_->Read(moves);
  moves = 0;
  return std::chrono::steady_clock::now();
}

void TPMailbox::NotifyLocked() {
  // Lets IsIdle tell a wait that has seen this change from one that was notified but has not run
  // yet.
  ++changes_;
  changed_.notify_all();
}

void TPMailbox::BlockLocked(std::unique_lock<std::mutex>& guard, TPSteadyTime wakeAt, uint64_t moves) {
  if (!clock_) {
    changed_.wait_until(guard, wakeAt);
    return;
  }
  // Under a manual clock `wakeAt` is not used, since real time must not end the wait. The counters
  // record what the caller saw before it sleeps.
  blocked_ = true;
  blockedChanges_ = changes_;
  blockedMoves_ = moves;
  changed_.wait(guard);
  blocked_ = false;
}

void TPMailbox::WakeForMove() {
  // The lock is needed although nothing is written: a wait holds it from reading the clock until
  // it sleeps, so this notification cannot fall between the two and be lost.
  std::lock_guard guard(lock_);
  changed_.notify_all();
}

bool TPMailbox::IsIdle(uint64_t moves) const {
  std::lock_guard guard(lock_);
  return blocked_ && blockedChanges_ == changes_ && blockedMoves_ == moves;
}

std::shared_ptr<TPEvent> TPMailbox::CreateEvent(bool autoReset) {
  return std::make_shared<TPEvent>(shared_from_this(), autoReset);
}

std::shared_ptr<TPWaitableTimer> TPMailbox::CreateTimer() {
  return std::make_shared<TPWaitableTimer>(shared_from_this());
}

int TPMailbox::Post(const TPThreadMessage& message) {
  std::function<void()> hook;
  {
    std::lock_guard guard(lock_);
    if (closed_) return ESRCH;
    if (queue_.size() >= kMaxQueuedMessages) return EAGAIN;
    queue_.push_back(message);
    NotifyLocked();
    // Copied under the lock and called after it is released, so the hook may use this mailbox
    // without deadlock. A hook replaced meanwhile can still run once more.
    hook = postHook_;
  }
  if (hook) hook();
  return 0;
}

void TPMailbox::SetPostHook(std::function<void()> hook) {
  std::lock_guard guard(lock_);
  postHook_ = std::move(hook);
}

bool TPMailbox::HasMessage() const {
  std::lock_guard guard(lock_);
  return !queue_.empty();
}

bool TPMailbox::HasMessage(uint32_t message) const {
  std::lock_guard guard(lock_);
  return std::any_of(queue_.begin(), queue_.end(),
                     [message](const TPThreadMessage& m) { return m.message == message; });
}

bool TPMailbox::TakeMessage(TPThreadMessage& out) {
  std::lock_guard guard(lock_);
  if (queue_.empty()) return false;
  out = queue_.front();
  queue_.pop_front();
  return true;
}

bool TPMailbox::TakeMessage(uint32_t message, TPThreadMessage& out) {
  std::lock_guard guard(lock_);
  const auto found = std::find_if(queue_.begin(), queue_.end(),
                                  [message](const TPThreadMessage& m) { return m.message == message; });
  if (found == queue_.end()) return false;
  out = *found;
  queue_.erase(found);
  return true;
}

bool TPMailbox::WaitMessage(TPThreadMessage& out) {
  std::unique_lock guard(lock_);
  changed_.wait(guard, [this] { return closed_ || !queue_.empty(); });
  // An empty queue here means the mailbox was closed, because Close clears the queue.
  if (queue_.empty()) return false;
  out = queue_.front();
  queue_.pop_front();
  return true;
}

void TPMailbox::Close() {
  std::lock_guard guard(lock_);
  closed_ = true;
  queue_.clear();
  NotifyLocked();
}

// Signalled handles go before input, and input before the time-out, so an `until` in the past
// makes this a test that never blocks. A queued message is reported but left in the queue for
// TakeMessage.
int TPMailbox::Wait(std::span<TPWaitable* const> handles, bool input, TPSteadyTime until) {
  std::unique_lock guard(lock_);
  for (;;) {
    uint64_t moves = 0;
    const TPSteadyTime now = ReadClock(moves);
    TPSteadyTime wakeAt = until;
    for (size_t i = 0; i < handles.size(); ++i) {
      TPWaitable* handle = handles[i];
      // The lock held here guards only this mailbox's handles; another mailbox's handle would be
      // read unguarded and could not wake this wait.
      assert(handle->mailbox_.get() == this);
      if (handle->IsSignalledLocked(now)) {
        handle->ConsumeLocked(now);
        return static_cast<int>(i);
      }
      wakeAt = std::min(wakeAt, handle->DueLocked());
    }
    if (input && !queue_.empty()) return kWaitInput;
    if (now >= until) return kWaitTimeout;
    BlockLocked(guard, wakeAt, moves);
  }
}

TPSteadyTime TPManualClock::Now() const {
  uint64_t moves = 0;
  return Read(moves);
}

TPSteadyTime TPManualClock::Read(uint64_t& moves) const {
  std::lock_guard guard(lock_);
  moves = moves_;
  return now_;
}

void TPManualClock::Advance(std::chrono::nanoseconds step) {
  std::vector<std::weak_ptr<TPMailbox>> mailboxes;
  {
    std::lock_guard guard(lock_);
    now_ += step;
    ++moves_;
    mailboxes = mailboxes_;
  }
  // Without the clock's lock: a mailbox takes its own lock first.
  for (const std::weak_ptr<TPMailbox>& weak : mailboxes) {
    if (const std::shared_ptr<TPMailbox> mailbox = weak.lock()) mailbox->WakeForMove();
  }
}

bool TPManualClock::WaitUntilIdle(std::chrono::milliseconds limit) const {
  // Polls in real time, as the manual clock stands still while the test waits here.
  constexpr std::chrono::microseconds kPoll{200};
  const TPSteadyTime end = std::chrono::steady_clock::now() + limit;
  while (!IsIdle()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(kPoll);
  }
  return true;
}

bool TPManualClock::IsIdle() const {
  uint64_t moves = 0;
  std::vector<std::weak_ptr<TPMailbox>> mailboxes;
  {
    // The list is copied so that the mailboxes are asked without the clock's lock, which keeps the
    // lock order.
    std::lock_guard guard(lock_);
    moves = moves_;
    mailboxes = mailboxes_;
  }
  for (const std::weak_ptr<TPMailbox>& weak : mailboxes) {
    const std::shared_ptr<TPMailbox> mailbox = weak.lock();
    if (mailbox && !mailbox->IsIdle(moves)) return false;
  }
  // A move meanwhile (by a thread of the clock) leaves the answer open.
  std::lock_guard guard(lock_);
  return moves_ == moves;
}

void TPManualClock::Attach(const std::shared_ptr<TPMailbox>& mailbox) {
  std::lock_guard guard(lock_);
  // Drops mailboxes that have gone, so the list does not grow with each one ever made.
  std::erase_if(mailboxes_, [](const std::weak_ptr<TPMailbox>& weak) { return weak.expired(); });
  mailboxes_.push_back(mailbox);
}

namespace {

// The mailboxes of the threads that can be posted to by ID, the main thread's always.
struct MailboxDirectory {
  std::mutex lock;
  std::unordered_map<uint32_t, std::shared_ptr<TPMailbox>> byThread;  // guarded by lock
  std::shared_ptr<TPMailbox> mainThread = TPMailbox::Create();
};

MailboxDirectory& Directory() {
  // Made at first use and never deleted, so threads still running during program exit can go on
  // using it.
  static MailboxDirectory* const directory = new MailboxDirectory;
  return *directory;
}

}  // namespace

void RegisterThreadMailbox(uint32_t threadId, std::shared_ptr<TPMailbox> mailbox) {
  MailboxDirectory& directory = Directory();
  std::lock_guard guard(directory.lock);
  // Replaces an earlier entry, so a reused thread ID reaches the newer mailbox.
  directory.byThread[threadId] = std::move(mailbox);
}

void UnregisterThreadMailbox(uint32_t threadId) {
  MailboxDirectory& directory = Directory();
  std::lock_guard guard(directory.lock);
  directory.byThread.erase(threadId);
}

int PostThreadMessage(uint32_t threadId, const TPThreadMessage& message) {
  MailboxDirectory& directory = Directory();
  std::shared_ptr<TPMailbox> mailbox;
  if (threadId == MainThreadId()) {
    // Read without the lock because this pointer is set on construction and not changed
    // afterwards.
    mailbox = directory.mainThread;
  } else {
    std::lock_guard guard(directory.lock);
    const auto found = directory.byThread.find(threadId);
    if (found == directory.byThread.end()) return ESRCH;
    // The copied pointer keeps the mailbox alive if its thread unregisters now, and lets Post and
    // its hook run outside the directory's lock.
    mailbox = found->second;
  }
  return mailbox->Post(message);
}

const std::shared_ptr<TPMailbox>& MainThreadMailbox() { return Directory().mainThread; }
