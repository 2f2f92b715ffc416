#pragma once
// Helpers of the writer programs that the crash tests start and kill: work run on a running
// database's thread until the ticket it answers has ended, and report lines through a pipe.
// No test framework here: the programs include it.
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "HDB/Engine/THDBDataBase.h"

namespace CrashWriter {

inline constexpr int64_t kNoArgument = 0;

// Work on the database thread that waits for the ticket it answers; the result that ticket
// handed on (the answer itself when it is no ticket).
class Step {
 public:
  Step(HDB::TPHistoricalDataBase& db, std::function<int()> work) : db_(db), work_(std::move(work)) {}
  int Start(int, HDB::SPCommandTicket*, int64_t) {
    const int ticket = work_();
    result_ = ticket;
    if (ticket <= 0 || db_.CreateCommand(ticket, 0, HDB::CommandStep<&Step::Finish>(this), &kNoArgument) <= 0) {
      done_ = true;
    }
    return 0;
  }
  int Finish(int result, HDB::SPCommandTicket*, int64_t) {
    result_ = result;
    done_ = true;
    return 0;
  }
  int Run() {
    db_.CreateCommand(0, 0, HDB::CommandStep<&Step::Start>(this), &kNoArgument);
    while (!done_.load()) std::this_thread::yield();
    return result_.load();
  }

 private:
  HDB::TPHistoricalDataBase& db_;
  std::function<int()> work_;
  std::atomic<int> result_{0};
  std::atomic<bool> done_{false};
};

inline int RunAndWait(HDB::TPHistoricalDataBase& db, std::function<int()> work) {
  return Step(db, std::move(work)).Run();
}

// Writes one line "<what> <count>" to the descriptor; ends the program when it cannot.
inline void Report(int descriptor, char what, int64_t count) {
  const std::string line = std::string(1, what) + " " + std::to_string(count) + "\n";
  if (write(descriptor, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::_Exit(4);
}

}  // namespace CrashWriter
