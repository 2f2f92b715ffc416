#pragma once
// Helpers of the writer programs that the crash tests start and kill: work run on a running
// database's thread until the ticket it answers has ended, and report lines through a pipe.
// No test framework here: the programs include it.
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "HDB/Engine/THDBDataBase.h"
#include "Common/Bytes/SwapAndConvert.h"
#include "HDB/File/THDBFileFrame.h"
#include "Platform/FileSystem.h"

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

// Writes one line "<what> <count>" to the descriptor (and marks it in the file seam's record);
// ends the program when it cannot.
inline void Report(int descriptor, char what, int64_t count) {
  const std::string line = std::string(1, what) + " " + std::to_string(count) + "\n";
  // The same line as a marker in the file seam's record, when it keeps one.
  Platform::MarkFileFaults(line.substr(0, line.size() - 1));
  if (write(descriptor, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::_Exit(4);
}

// The places of the mean frames (type 6) of `channel` numbered `number` in a file's bytes: frame
// headers on the 16-byte grid with the frame marker and a matching header CRC. A frame that
// moved and whose old place is not yet released lies at two places.
inline std::vector<int64_t> MeanFramePlaces(const std::string& bytes, int64_t channel, int16_t number) {
  std::vector<int64_t> places;
  for (size_t position = 0; position + HDB::kFrameHeaderSize <= bytes.size(); position += 16) {
    HDB::SPFrameHeader header;
    std::memcpy(&header, bytes.data() + position, sizeof header);
    if (header.FrameMarker != HDB::kFrameMarker || header.FrameType != HDB::ftMeanValue) continue;
    int64_t owner = 0;
    std::memcpy(&owner, header.TypeSpecific + 8, sizeof owner);
    if (owner != channel || header.FrameNumber != number) continue;
    HDB::SPFrameHeader unchecked = header;
    unchecked.HeaderCrc = 0;
    if (header.HeaderCrc != 0 && header.HeaderCrc != Crc32Update(&unchecked, HDB::kFrameHeaderSize, kCrc32Start)) {
      continue;
    }
    places.push_back(static_cast<int64_t>(position));
  }
  return places;
}

}  // namespace CrashWriter
