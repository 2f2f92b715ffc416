#pragma once
// Helpers of the thread tests: a log that records from any thread, polling with a generous
// limit, and message threads whose hooks the tests fill in.
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Common/Runtime/TPLog.h"
#include "Common/Runtime/TPMsgThread.h"
#include "Common/Runtime/TPTimerMsgThread.h"

namespace ThreadTest {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

inline double MsSince(Clock::time_point start, Clock::time_point end = Clock::now()) {
  return std::chrono::duration<double, std::milli>(end - start).count();
}

// Polls `condition` until it holds or `limit` has passed; whether it held.
inline bool WaitUntil(const std::function<bool()>& condition, Ms limit = Ms(20000)) {
  const auto end = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(Ms(1));
  }
  return true;
}

// Polls until the thread with kernel ID `tid` of this process sleeps in the kernel (blocked
// on a lock, a condition or a sleep) or has ended, at most `limit`; whether it did. For a
// thread that can block only in the call a test looks at, this tells that the call waits.
inline bool WaitUntilAsleep(uint32_t tid, Ms limit = Ms(20000)) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
  return WaitUntil(
      [&] {
        std::ifstream in(path);
        std::string stat;
        if (!std::getline(in, stat)) return true;  // ended
        // The state follows the name, which is in parentheses and may hold blanks.
        const size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 2 >= stat.size()) return false;
        return stat[close + 2] == 'S' || stat[close + 2] == 'D';
      },
      limit);
}

// Installs itself as the global log for its lifetime and keeps every text.
class RecordingLog : public TPLog {
 public:
  RecordingLog() { GlobalLog.store(this); }
  ~RecordingLog() override { GlobalLog.store(nullptr); }
  void Log(int, int, long, uint32_t, const std::string& text) override {
    std::lock_guard guard(lock_);
    texts_.push_back(text);
  }
  // How many texts contain `part`.
  int Count(const std::string& part) const {
    std::lock_guard guard(lock_);
    int count = 0;
    for (const std::string& text : texts_) count += text.find(part) != std::string::npos;
    return count;
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::string> texts_;
};

// The hooks of a test thread; unset ones keep the base behaviour. They run on the thread.
struct Hooks {
  std::function<void()> initialization;
  std::function<void()> finalization;
  std::function<void(TPThreadMessage&, bool&)> handleMessage;
  std::function<bool()> executeCommand;
  std::function<bool()> executeOnWakeUp;
  std::function<void()> timerEvent;
};

// `clock`: the thread's manual clock; null for the steady clock.
template <class Base>
class Hooked : public Base {
 public:
  explicit Hooked(Hooks hooks, std::shared_ptr<TPManualClock> clock = nullptr)
      : Base(std::move(clock)), hooks_(std::move(hooks)) {}
  ~Hooked() override { this->EndAndWait(); }

  using Base::HasThreadMessage;
  using Base::SetStopFlag;
  using Base::TakeThreadMessage;

 protected:
  void Initialization() override { Call(hooks_.initialization); }
  void Finalization() override { Call(hooks_.finalization); }
  void HandleThreadMessage(TPThreadMessage& message, bool& handled) override {
    if (hooks_.handleMessage) hooks_.handleMessage(message, handled);
  }
  bool ExecuteCommand() override { return hooks_.executeCommand ? hooks_.executeCommand() : false; }
  bool ExecuteOnWakeUp() override { return hooks_.executeOnWakeUp ? hooks_.executeOnWakeUp() : false; }

  static void Call(const std::function<void()>& hook) {
    if (hook) hook();
  }

  Hooks hooks_;
};

using HookedMsgThread = Hooked<TPMsgThread>;

// A timer message thread that sets its interval first thing in Initialization.
class HookedTimerThread : public Hooked<TPTimerMsgThread> {
 public:
  explicit HookedTimerThread(Hooks hooks, uint32_t interval = 0, bool periodic = false,
                             std::shared_ptr<TPManualClock> clock = nullptr)
      : Hooked(std::move(hooks), std::move(clock)), interval_(interval) {
    SetPeriodic(periodic);
  }

 protected:
  void Initialization() override {
    SetInterval(interval_);
    Hooked::Initialization();
  }
  void TimerEvent() override { Call(hooks_.timerEvent); }

 private:
  const uint32_t interval_;
};

// A user-event callback that runs `function`, which must outlive the registration.
inline TPWaitCallback CallbackOf(std::function<void()>* function) {
  return {[](void* f) { (*static_cast<std::function<void()>*>(f))(); }, function};
}

}  // namespace ThreadTest
