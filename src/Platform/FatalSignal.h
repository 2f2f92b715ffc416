#pragma once
// Reports of fatal faults. SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT and
// std::terminate, on any thread, write the fatal report (layout in
// FaultReport.cpp) to the published report descriptor and to stderr and end
// the process with exit code 3; a process never continues after such a fault.
// A std::terminate with a std::bad_alloc in flight ends the process as memory
// that ran out (OutOfMemory.h) when that end is armed.
// The handler takes no lock: the first faulting thread reports, a second one
// waits in the handler until the process has ended.
#include <cstddef>

inline constexpr int kFatalExitCode = 3;

// Installs the signal handlers and the terminate handler and gives the calling
// thread its alternate signal stack. withStackBytes adds up to 2048 raw stack
// bytes to the report (development builds). Call once at start-up, before
// other threads exist.
void PlatformInstallFatalSignalHandlers(bool withStackBytes);

// Gives the calling thread an alternate signal stack, so that a stack overflow
// can still be reported, and records the bounds of its stack; both are
// released when the thread ends. Every thread calls it when it starts; a
// second call does nothing. False when no stack could be set up.
bool PlatformInstallAltStack();

// Publishes the descriptor that gets the report besides stderr; -1 for none.
// Any thread, any time; the log keeps one reserved descriptor here.
void PlatformSetFaultReportDescriptor(int fd);

// The published descriptor, -1 for none.
int PlatformFaultReportDescriptor();

// Writes `size` bytes of `text` to the published descriptor (unless it is stderr) and to
// stderr. Async-signal-safe.
void PlatformWriteReport(const char* text, size_t size);
