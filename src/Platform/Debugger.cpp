/*
 * Finds a tracer through the kernel's status of this process, writes debugger text to stderr, and
 * traps only while a tracer is attached.
 */
#include "Platform/Debugger.h"

#include <unistd.h>

#include <csignal>
#include <fstream>
#include <string>

#include "Platform/FileSystem.h"

namespace Platform {

bool DebuggerAttached() {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string key = "TracerPid:";
  while (std::getline(status, line)) {
    if (line.compare(0, key.size(), key) != 0) continue;
    return std::stol(line.substr(key.size())) != 0;
  }
  return false;
}

void DebuggerOutput(const std::string& text) {
  const std::string line = text + "\n";
  WriteFile(STDERR_FILENO, line.data(), static_cast<int64_t>(line.size()));
}

bool BreakIntoDebugger() {
  // An unhandled SIGTRAP ends the process by default, so nothing is raised without a tracer.
  if (!DebuggerAttached()) return false;
  std::raise(SIGTRAP);
  return true;
}

}  // namespace Platform
