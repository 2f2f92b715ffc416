#pragma once
// A log that keeps every entry, for tests that check what was logged. Any thread.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "Common/Runtime/TPLog.h"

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

  // The texts logged so far.
  std::vector<std::string> Texts() const {
    const std::lock_guard<std::mutex> hold(lock_);
    std::vector<std::string> texts;
    for (const LogEntry& entry : entries_) texts.push_back(entry.text);
    return texts;
  }

  // How many entries had a text containing `part`.
  size_t CountContaining(const std::string& part) const {
    const std::lock_guard<std::mutex> hold(lock_);
    size_t count = 0;
    for (const LogEntry& entry : entries_) count += entry.text.find(part) != std::string::npos;
    return count;
  }

  // How many entries had exactly this text.
  size_t Count(const std::string& text) const {
    const std::lock_guard<std::mutex> hold(lock_);
    size_t count = 0;
    for (const LogEntry& entry : entries_) count += entry.text == text;
    return count;
  }

 private:
  mutable std::mutex lock_;
  std::vector<LogEntry> entries_;  // guarded by lock_
};

// A recording log installed as GlobalLog for its lifetime.
class ScopedRecordingLog : public RecordingLog {
 public:
  ScopedRecordingLog() { GlobalLog.store(this); }
  ~ScopedRecordingLog() override { GlobalLog.store(nullptr); }
};

}  // namespace TestSupport
