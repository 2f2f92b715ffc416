#pragma once
// The stop signals. SIGINT and SIGTERM ask the run to stop at its next safe point: the first
// one only records the request (the handler takes no lock and runs on whichever thread the
// signal reaches); the run polls StopRequested, ends its work and removes what it was writing.
// A second one ends the process at once with kStoppedExitCode. A stop signal the process was
// started with ignored (a background job of a shell) stays ignored.

namespace Platform {

inline constexpr int kStoppedExitCode = 1;

// Installs the handlers; once at start-up, before other threads exist.
void InstallStopSignalHandlers();

// Whether a stop signal came; any thread.
bool StopRequested();

// The name of the first stop signal that came ("SIGINT", "SIGTERM"); empty when none came.
const char* StopSignalName();

// Ignores SIGXFSZ, so that a write beyond the file-size limit (RLIMIT_FSIZE, `ulimit -f`)
// fails with EFBIG and is reported as a failed write instead of ending the process. Once at
// start-up, before other threads exist. Processes the program starts get the default action
// back (StartProcess) when it was the default here.
void IgnoreFileSizeSignal();
// Whether IgnoreFileSizeSignal changed SIGXFSZ from its default action.
bool FileSizeSignalIgnoredHere();

}  // namespace Platform
