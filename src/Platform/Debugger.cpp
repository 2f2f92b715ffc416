#include "Platform/Debugger.h"

#include <fstream>
#include <string>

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

}  // namespace Platform
