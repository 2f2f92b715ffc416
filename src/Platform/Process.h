#pragma once
// Starting other programs. Any thread.
#include <sys/types.h>

#include <string>
#include <vector>

namespace Platform {

// Starts the program at the absolute path `program` with `arguments` as its
// argv[1...] (argv[0] is the path), directly, never through a shell. It runs
// in `workingFolder` (empty: this process's folder), gets this process's
// environment and only its standard input, output and error. A detached
// thread reaps the child when it ends, so callers never wait for it.
// Answers the child's process ID, or 0 with the reason in `error` (an errno
// value).
pid_t StartProcess(const std::string& program, const std::vector<std::string>& arguments,
                   const std::string& workingFolder, int& error);

}  // namespace Platform
