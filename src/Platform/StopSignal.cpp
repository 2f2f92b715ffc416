/*
 * Turns the first SIGINT or SIGTERM into a flag that the run polls, and the second into an
 * immediate exit with a line made beforehand. The handler and the rest of the program share only
 * atomics and the two prepared lines, which linesReady guards. The file also ignores SIGXFSZ and
 * SIGPIPE and remembers which of them it changed itself.
 */
#include "Platform/StopSignal.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <csignal>
#include <cstring>

namespace Platform {

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM};

std::atomic<int> stopSignal{0};  // the first stop signal, 0 before one came
std::atomic<uint64_t> ignoredHere{0};  // bit n - 1: signal n, SignalIgnoredHere
static_assert(std::atomic<int>::is_always_lock_free, "the handler may only touch lock-free atomics");

// The second signal's lines: [0] SIGINT, [1] SIGTERM. Written only while `linesReady` is false.
struct SPPreparedLine {
  char bytes[512];
  size_t length = 0;
};
SPPreparedLine preparedLines[2];
std::atomic<bool> linesReady{false};

// write may take only part of the bytes, so the loop sends the rest; an interrupted call is
// repeated and another error gives up.
void WriteWhole(int handle, const char* bytes, size_t length) {
  while (length > 0) {
    const ssize_t written = write(handle, bytes, length);
    if (written > 0) {
      bytes += written;
      length -= static_cast<size_t>(written);
    } else if (written < 0 && errno != EINTR) {
      return;
    }
  }
}

void OnStopSignal(int signal) {
  int none = 0;
  // The exchange succeeds only while the flag is 0, so exactly one signal is recorded as the
  // first, even when two threads are hit at once.
  if (stopSignal.compare_exchange_strong(none, signal)) return;
  if (linesReady.load(std::memory_order_acquire)) {
    const SPPreparedLine& line = preparedLines[signal == SIGINT ? 0 : 1];
    WriteWhole(STDERR_FILENO, line.bytes, line.length);
  }
  // _exit runs no atexit handlers or static destructors, which are not allowed in a signal
  // handler.
  _exit(kStoppedExitCode);
}

void Prepare(SPPreparedLine& line, const std::string& text) {
  // One byte is kept for the line feed: a text of 600 bytes is cut to 511 and makes a line of 512.
  line.length = std::min(text.size(), sizeof line.bytes - 1);
  std::memcpy(line.bytes, text.data(), line.length);
  line.bytes[line.length++] = '\n';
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
  // Each stop signal is blocked while the other's handler runs, so the handler is not interrupted
  // by itself on one thread.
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

void SetImmediateStopLines(const std::string& interrupt, const std::string& terminate) {
  linesReady.store(false, std::memory_order_release);
  Prepare(preparedLines[0], interrupt);
  Prepare(preparedLines[1], terminate);
  linesReady.store(true, std::memory_order_release);
}

const char* StopSignalName() {
  switch (stopSignal.load()) {
    case 0: return "";
    case SIGINT: return "SIGINT";
    default: return "SIGTERM";
  }
}

}  // namespace Platform
