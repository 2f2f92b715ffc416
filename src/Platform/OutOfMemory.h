#pragma once
// What the process does when its memory runs out. Unarmed (at start, and in tests that do not
// arm it), nothing: the caller goes on with its failure result. The program arms it with the
// line that says what it is doing; then the first MemoryRanOut, on any thread, writes that line
// to stderr and to the fault report descriptor (the log file) and ends the process with
// kOutOfMemoryExitCode, before a caller can go on without the memory it asked for. Writing the
// line and ending take no memory.
#include <cstddef>
#include <string>

namespace Platform {

inline constexpr int kOutOfMemoryExitCode = 1;
inline constexpr size_t kOutOfMemoryLineCapacity = 2048;

// Arms the end with `line` (cut to kOutOfMemoryLineCapacity bytes); an empty line disarms it.
// Any thread.
void SetOutOfMemoryLine(const std::string& line);
// The line set last; empty while unarmed.
std::string OutOfMemoryLine();

// Memory could not be had. Armed: the line, then the end of the process; unarmed: returns.
// Any thread.
void MemoryRanOut();

}  // namespace Platform
