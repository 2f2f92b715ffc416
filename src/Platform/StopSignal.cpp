#include "Platform/StopSignal.h"

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <csignal>

namespace Platform {

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM};

std::atomic<int> stopSignal{0};  // the first stop signal, 0 before one came
std::atomic<uint64_t> ignoredHere{0};  // bit n - 1: signal n, SignalIgnoredHere
static_assert(std::atomic<int>::is_always_lock_free, "the handler may only touch lock-free atomics");

void OnStopSignal(int signal) {
  int none = 0;
  if (!stopSignal.compare_exchange_strong(none, signal)) _exit(kStoppedExitCode);
}

void IgnoreFromDefault(int signal) {
  struct sigaction inherited {};
  if (sigaction(signal, nullptr, &inherited) != 0) return;
  if (inherited.sa_handler == SIG_IGN) return;  // a parent's choice, children keep it too
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  if (sigaction(signal, &ignore, nullptr) == 0 && inherited.sa_handler == SIG_DFL) {
    ignoredHere.fetch_or(uint64_t{1} << (signal - 1));
  }
}

}  // namespace

void InstallStopSignalHandlers() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (const int signal : kStopSignals) sigaddset(&action.sa_mask, signal);
  for (const int signal : kStopSignals) {
    struct sigaction inherited {};
    if (sigaction(signal, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN) continue;
    sigaction(signal, &action, nullptr);
  }
}

void IgnoreFileSizeSignal() { IgnoreFromDefault(SIGXFSZ); }

void IgnoreBrokenPipeSignal() { IgnoreFromDefault(SIGPIPE); }

bool SignalIgnoredHere(int signal) {
  return signal > 0 && signal <= 64 && (ignoredHere.load() >> (signal - 1)) & 1;
}

bool StopRequested() { return stopSignal.load() != 0; }

const char* StopSignalName() {
  switch (stopSignal.load()) {
    case 0: return "";
    case SIGINT: return "SIGINT";
    default: return "SIGTERM";
  }
}

}  // namespace Platform
