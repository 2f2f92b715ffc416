#include "Platform/OutOfMemory.h"

#include <unistd.h>

#include <cstring>
#include <mutex>

#include "Platform/FatalSignal.h"

namespace Platform {

namespace {

// Guards the line; MemoryRanOut holds it until the process has ended, so a second thread whose
// memory ran out waits there for the end.
std::mutex lineLock;
char line[kOutOfMemoryLineCapacity + 1];  // guarded by lineLock; the line and its line feed
size_t lineSize = 0;                      // guarded by lineLock; 0: unarmed
}  // namespace

void SetOutOfMemoryLine(const std::string& text) {
  const size_t size = text.size() < kOutOfMemoryLineCapacity ? text.size() : kOutOfMemoryLineCapacity;
  const std::lock_guard hold(lineLock);
  std::memcpy(line, text.data(), size);
  line[size] = '\n';
  lineSize = size == 0 ? 0 : size + 1;
}

std::string OutOfMemoryLine() {
  const std::lock_guard hold(lineLock);
  return lineSize == 0 ? std::string() : std::string(line, lineSize - 1);
}

void MemoryRanOut() {
  lineLock.lock();
  if (lineSize == 0) {
    lineLock.unlock();
    return;
  }
  PlatformWriteReport(line, lineSize);
  _exit(kOutOfMemoryExitCode);
}

}  // namespace Platform
