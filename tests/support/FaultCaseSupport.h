#pragma once
// Checks around each in-process fault case: a watchdog for the waits of a case (on expiry the
// database's ticket dump is asked for and the case fails), the process's descriptors and
// threads back at their count from the case's start, and the files of a folder with their bytes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>

#include "HDB/Engine/THDBDataBase.h"
#include "support/CampaignSize.h"
#include "support/EngineTestSupport.h"

namespace FaultCase {

inline constexpr std::chrono::seconds kWatchdog{120};

// The seed of a case: HDB_FAULT_SEED when set, else `fallback`.
inline uint64_t FaultSeed(uint64_t fallback) {
  const char* text = std::getenv("HDB_FAULT_SEED");
  return text ? std::strtoull(text, nullptr, 10) : fallback;
}

// HDB_FAULT_SCALE: how many times the seeds and points of the fault suites are run (for long
// manual runs); 1 when unset or not a whole number of at least 1.
inline int FaultScale() {
  const char* text = std::getenv("HDB_FAULT_SCALE");
  const long scale = text ? std::strtol(text, nullptr, 10) : 1;
  return scale >= 1 && scale <= 1'000'000 ? static_cast<int>(scale) : 1;
}

// The runs of a long campaign: `full` at full size, else `bounded`, times HDB_FAULT_SCALE.
inline int CampaignRuns(int full, int bounded) { return TestSupport::CampaignCount(full, bounded) * FaultScale(); }

// Waits for `done` at most the watchdog's time; on expiry asks the database for its ticket dump
// (the next timer tick writes it), fails the case naming `what` and returns false.
inline bool WatchedWait(HDB::TPHistoricalDataBase& db, const std::function<bool()>& done, const std::string& what) {
  if (EngineTest::WaitUntil(done, kWatchdog)) return true;
  db.RequestCommandDump();
  EngineTest::WaitUntil([] { return false; }, std::chrono::milliseconds(1500));
  ADD_FAILURE() << "watchdog: " << what << " did not end within " << kWatchdog.count() << " s (ticket dump asked for)";
  return false;
}

// The process's open descriptors and threads.
struct SPProcessCounts {
  size_t descriptors = 0;
  size_t threads = 0;
  bool operator==(const SPProcessCounts&) const = default;
};

inline size_t CountEntries(const char* folder) {
  size_t count = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
    ++count;
  }
  return count;
}

inline SPProcessCounts CountProcess() { return {CountEntries("/proc/self/fd"), CountEntries("/proc/self/task")}; }

// Expects the counts back at `baseline`; threads that are still ending get the watchdog's time.
inline void ExpectAtBaseline(const SPProcessCounts& baseline) {
  SPProcessCounts now;
  const bool back = EngineTest::WaitUntil(
      [&] {
        now = CountProcess();
        return now == baseline;
      },
      kWatchdog);
  EXPECT_TRUE(back) << "descriptors " << baseline.descriptors << " -> " << now.descriptors << ", threads "
                    << baseline.threads << " -> " << now.threads;
}

// Every file of the folder with its bytes; a folder in it as "<folder>".
inline std::map<std::string, std::string> FolderBytes(const std::string& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.is_directory()) {
      files[entry.path().filename()] = "<folder>";
      continue;
    }
    std::ifstream in(entry.path(), std::ios::binary);
    files[entry.path().filename()] = std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return files;
}

// Expects the folder's files as `before`: none changed, appeared or went.
inline void ExpectUnchanged(const std::map<std::string, std::string>& before, const std::string& folder) {
  const std::map<std::string, std::string> after = FolderBytes(folder);
  for (const auto& [name, bytes] : after) {
    const auto found = before.find(name);
    if (found == before.end()) {
      ADD_FAILURE() << name << " appeared";
    } else if (found->second != bytes) {
      size_t first = 0;
      while (first < bytes.size() && first < found->second.size() && bytes[first] == found->second[first]) ++first;
      ADD_FAILURE() << name << " changed: " << found->second.size() << " bytes before, " << bytes.size()
                    << " after, first difference at " << first;
    }
  }
  for (const auto& [name, bytes] : before) {
    if (after.count(name) == 0) ADD_FAILURE() << name << " went";
  }
}

}  // namespace FaultCase
