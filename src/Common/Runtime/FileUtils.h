#pragma once
// Small services around files and processes that several subsystems share:
// file permissions, starting an external program, valid file names and the
// start-up routines of the file units. Stateless; any thread, except the
// start-up routines, which run on the main thread before other threads start.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Platform/FileSystem.h"

// The open mode of file streams that creates (or empties) the file for
// reading and writing, keeping others out.
inline constexpr uint16_t FileStreamCreateMode = 0xFFFF;

// How a file stream's open mode opens the file. Other than
// `FileStreamCreateMode`, bits 0-1 choose the access (0 read, 1 write, 2 both)
// and bits 4-7 the sharing (0 and 1 none, 2 others may read, 3 others may
// write, 4 both; above 4 the open fails). Sharing becomes a lock: a writer
// that lets others at most read, and a reader that shares nothing, lock the
// file exclusively; a reader that lets others read locks it shared; sharing
// that lets others write takes no lock.
Platform::TPFileOpen FileStreamOpenMode(uint16_t mode);

// Gives the file (or folder) the program's standard permissions: read and
// write for the owner (and search for a folder), read for everyone else, never
// more than the umask allows. Failures are ignored.
void SetDefaultFileSecurity(const std::string& fileName);

// Starts the program at the absolute path `program` with `arguments`, each one
// argument as it is (no quoting, no shell), in `workingFolder` (empty: the
// current folder). Answers the process ID, 0 on failure, which is logged. The
// child is reaped when it ends; nobody needs to wait for it.
pid_t StartProgram(const std::string& program, const std::vector<std::string>& arguments,
                   const std::string& workingFolder = {});

// For a file the program reads or writes for itself at `path`, which it opens only as a regular
// file, never waiting on what stands in its place (`role`: "log file", "registry file", ...):
// when a FIFO, socket or device stands at its name (links followed), the run goes on without
// the file, and true. The first time for a path it says so in one Warning on stderr: "The log
// file '...' is not used: it is a FIFO, not a regular file. The run goes on without it." In
// English, as the program's first steps (before the user's language is known) find these
// files. Any thread.
bool OwnFileNotRegular(const std::string& role, const std::string& path);

// The text trimmed of leading and trailing blanks and control characters, with
// each of \ / : * ? " < > | replaced by "_".
std::string MakeValidFileName(const std::string& text);

// The I/O priority hint of an open file (0 very low, 1 low, else normal). Linux
// has no per-file hint, so this does nothing, as on systems without the hint.
void SetFileIoPriorityHint(int fileHandle, int level);

// Emptying the system's file cache is not offered to programs here: false.
bool FlushSystemFileCache();

// Start-up: clears the folder texts (transactions are not looked up: there are
// none, see TPTransactedFileStream.h).
void LoadFileUtilsApis();

// Start-up, after `LoadFileUtilsApis`: reads the program folders.
void LoadFileInfoApis();
