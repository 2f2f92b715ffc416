#pragma once
// Operating-system threads: starting and joining, thread IDs, names, processors and
// sleeping. Everything above this layer makes its threads through TPOsThread.
#include <pthread.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

using TPThreadHandle = pthread_t;

// One operating-system thread running one function. Only its owner calls Start, Join
// and Detach; the handle stays valid until the thread is joined.
class TPOsThread {
 public:
  // Starts `body` on a new thread; false, with the system's reason in `error`, when the
  // system makes none. A started thread must be joined or detached before destruction.
  bool Start(std::function<void()> body, std::string& error);
  void Join();
  void Detach();
  bool Joinable() const { return thread_.joinable(); }
  TPThreadHandle Handle() { return thread_.native_handle(); }

 private:
  std::thread thread_;
};

// The seam through which tests make thread starts fail: before each start the function gives
// the error the start fails with (an errno value), or 0 to start the thread. Null: every start
// is made. Set while no other thread starts one.
void SetThreadStartFault(std::function<int()> fault);

// The handle of the calling thread.
TPThreadHandle CurrentThreadHandle();

// The kernel's ID of the calling thread (gettid), as logs and the thread registry show it.
uint32_t CurrentThreadId();

// The ID of the process's first thread, the one that runs main (it equals the process ID).
uint32_t MainThreadId();

// Sets the name the system shows for `thread` (tools and debuggers); the system keeps the
// first 15 bytes. A thread that has ended keeps its old name.
void SetOsThreadName(TPThreadHandle thread, const std::string& name);

// Number of processors the process may run on; at least 1.
unsigned ProcessorCount();

// Gives the rest of the time slice to another ready thread.
void YieldProcessor();
// One round of a spinning wait: the processor's pause hint.
void PauseProcessor();

void SleepMilliseconds(unsigned milliseconds);
void SleepUntil(std::chrono::steady_clock::time_point until);
