#pragma once
// A log that keeps every entry, for tests that check what was logged. Any thread.
#include <mutex>
#include <string>
#include <vector>

#include "Common/TPLog.h"

namespace TestSupport {

struct LogEntry {
  int priority;
  int logClass;
  long errorCode;
  uint32_t flags;
  std::string text;
};

class RecordingLog : public TPLog {
 public:
  void Log(int priority, int logClass, long errorCode, uint32_t flags, const std::string& text) override {
    const std::lock_guard<std::mutex> hold(lock_);
    entries_.push_back({priority, logClass, errorCode, flags, text});
  }

  // The entries logged so far, removed from the log.
  std::vector<LogEntry> Take() {
    const std::lock_guard<std::mutex> hold(lock_);
    std::vector<LogEntry> taken;
    taken.swap(entries_);
    return taken;
  }

 private:
  std::mutex lock_;
  std::vector<LogEntry> entries_;  // guarded by lock_
};

}  // namespace TestSupport
