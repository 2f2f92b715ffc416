/*
 * Wraps std::thread and the system's thread calls so that a failed start comes back as false with
 * a text, not as an exception. Start asks the injected fault first and only then makes the thread;
 * Join and Detach do nothing when no thread is attached. Thread IDs are cached per thread, and a
 * fork handler clears the copy a child inherits.
 */
#include "Platform/OsThread.h"

#include <sched.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <system_error>

#include "Platform/FileSystem.h"

namespace {

// The bytes of a thread name the system keeps, without the terminating zero.
constexpr size_t kOsThreadNameLength = 15;

std::function<int()> startFault;

}  // namespace

bool TPOsThread::Start(std::function<void()> body, std::string& error) {
  if (startFault) {
    // A nonzero fault, EAGAIN for example, fails the start with that error's text, and `body`
    // never runs.
    if (const int fault = startFault()) {
      error = Platform::SystemErrorText(fault);
      return false;
    }
  }
  try {
    thread_ = std::thread(std::move(body));
    return true;
  } catch (const std::system_error& e) {
    error = Platform::SystemErrorText(e.code().value());
  } catch (const std::bad_alloc&) {
    error = Platform::SystemErrorText(ENOMEM);
  }
  return false;
}

void SetThreadStartFault(std::function<int()> fault) { startFault = std::move(fault); }

void TPOsThread::Join() {
  if (thread_.joinable()) thread_.join();
}

void TPOsThread::Detach() {
  if (thread_.joinable()) thread_.detach();
}

namespace {

// The calling thread's ID, read once; a forked child reads its own again.
thread_local uint32_t cachedThreadId = 0;

// fork copies the cached ID into the child, whose one thread has a new ID; zeroing it makes the
// next CurrentThreadId ask the kernel again.
[[maybe_unused]] const int forkHandler = pthread_atfork(nullptr, nullptr, [] { cachedThreadId = 0; });

}  // namespace

uint32_t CurrentThreadId() {
  if (cachedThreadId == 0) cachedThreadId = static_cast<uint32_t>(gettid());
  return cachedThreadId;
}

TPThreadHandle CurrentThreadHandle() { return pthread_self(); }

uint32_t MainThreadId() { return static_cast<uint32_t>(getpid()); }

void SetOsThreadName(TPThreadHandle thread, const std::string& name) {
  // pthread_setname_np refuses a longer name outright, so without the cut the thread would keep
  // its old one.
  pthread_setname_np(thread, name.substr(0, kOsThreadNameLength).c_str());
}

unsigned ProcessorCount() {
  cpu_set_t set;
  // The affinity mask comes first: with 2 of 8 online processors allowed the answer is 2, where
  // the online count would say 8.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1;
}

void YieldProcessor() { sched_yield(); }

void PauseProcessor() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

void SleepMilliseconds(unsigned milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void SleepUntil(std::chrono::steady_clock::time_point until) { std::this_thread::sleep_until(until); }
