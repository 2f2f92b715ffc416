#pragma once
// The stop signals. SIGINT and SIGTERM ask the run to stop at its next safe point: the first
// one only records the request (the handler takes no lock and runs on whichever thread the
// signal reaches); the run polls StopRequested, ends its work and removes what it was writing.
// A second one ends the process at once with kStoppedExitCode, after writing its prepared line
// to stderr. A stop signal the process was started with ignored (a background job of a shell)
// stays ignored.
#include <string>

namespace Platform {

inline constexpr int kStoppedExitCode = 1;

// Installs the handlers; once at start-up, before other threads exist.
void InstallStopSignalHandlers();

// Whether a stop signal came; any thread.
bool StopRequested();

// The name of the first stop signal that came ("SIGINT", "SIGTERM"); empty when none came.
const char* StopSignalName();

// The lines a second SIGINT or SIGTERM writes to stderr before it ends the process, made
// beforehand (the handler only writes bytes); each is cut to 511 bytes. Before the first call,
// and while a call copies them, a second signal ends the process without a line. One thread.
void SetImmediateStopLines(const std::string& interrupt, const std::string& terminate);

// Ignores SIGXFSZ, so that a write beyond the file-size limit (RLIMIT_FSIZE, `ulimit -f`)
// fails with EFBIG and is reported as a failed write instead of ending the process.
void IgnoreFileSizeSignal();
// Ignores SIGPIPE, so that a write into a pipe or socket whose reader has gone (`| head -1`)
// fails with EPIPE instead of ending the process in the middle of its work.
void IgnoreBrokenPipeSignal();
// Whether one of the two above changed `signal` from its default action. Processes the program
// starts get the default action of such a signal back (StartProcess). Both: once at start-up,
// before other threads exist; a signal the process was started with ignored stays ignored.
bool SignalIgnoredHere(int signal);

}  // namespace Platform
