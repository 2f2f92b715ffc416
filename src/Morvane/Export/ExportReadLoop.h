#pragma once
// The exports' reading of one read group over a range in adaptive windows: each window is
// asked for while the previous one is handed over; a window that overflows is read again at a
// quarter of its length (at least 1,000 ns), a sparse one grows. GUI thread, within one export;
// the database fills the group's buffer from its own threads.
#include <cstdint>
#include <functional>
#include <vector>

#include "Common/Time/UTCTime.h"

namespace Common {
class TPValueBuffer;
}
namespace HDB {
class TPWriteDataBase;
}

namespace Morvane {

// The read calls of the open database the loop uses; tests put a fake behind it.
class TPExportReadSource {
 public:
  virtual ~TPExportReadSource() = default;
  virtual bool SetReadBufferFullCount(int64_t groupId, int32_t count) = 0;
  // Replaces the channels of the read group (under the group's lock).
  virtual bool SetGroupChannels(int64_t groupId, const std::vector<int64_t>& channelIds) = 0;
  virtual bool StartData(int64_t groupId, const TPUTCTime& begin, const TPUTCTime& end, uint64_t typeMask,
                         bool valuesBefore, int32_t maxValueCount) = 0;
  virtual bool IsReadFinished(int64_t groupId) = 0;
  virtual bool CheckReadBufferFull(int64_t groupId) = 0;
  virtual void StopData(int64_t groupId) = 0;
  virtual void ReadValueBuffer(int64_t groupId, Common::TPValueBuffer& destination) = 0;
  // The outcome of the last ended read: negative when it failed, 3 when the database closed
  // it, 1 when a reader stopped it, 2 when it passed its count, 0 otherwise.
  virtual int32_t GetReadResult(int64_t groupId) = 0;
};

// The read calls over an open database: samples (kind mask 1) with mean-value code 1.
class TPHdbExportReadSource : public TPExportReadSource {
 public:
  explicit TPHdbExportReadSource(HDB::TPWriteDataBase& database) : database_(database) {}
  bool SetReadBufferFullCount(int64_t groupId, int32_t count) override;
  bool SetGroupChannels(int64_t groupId, const std::vector<int64_t>& channelIds) override;
  bool StartData(int64_t groupId, const TPUTCTime& begin, const TPUTCTime& end, uint64_t typeMask, bool valuesBefore,
                 int32_t maxValueCount) override;
  bool IsReadFinished(int64_t groupId) override;
  bool CheckReadBufferFull(int64_t groupId) override;
  void StopData(int64_t groupId) override;
  void ReadValueBuffer(int64_t groupId, Common::TPValueBuffer& destination) override;
  int32_t GetReadResult(int64_t groupId) override;

 private:
  HDB::TPWriteDataBase& database_;
};

enum class TPReadLoopEnd {
  Done,
  TimedOut,         // a read neither finished nor filled the buffer in time
  Refused,          // StartData said no
  ReadFailed,       // a negative read result, or a stop that was not the loop's own
  OverflowAtMinimum,// a window of 1,000 ns still overflowed
  HandOverFailed,   // the hand-over said stop
};

struct SPReadLoopPlan {
  int64_t groupId = 0;
  TPUTCTime begin, end;
  uint64_t typeMask = 0;
  int32_t fullCount = 393'216;
  // Waits of the polling (the GUI keeps working) and the clock of the time-out; injectable.
  std::function<void(uint16_t)> wait;
  std::function<int64_t()> nowNs;
  int64_t timeoutNs = 60'000'000'000;
};

// `handOver(readBuffer, windowEnd)` gets each window read without overflow (the buffer holds
// its values; windowEnd is the last time they cover) and says whether to go on;
// `progress(windowStart)` comes before it. The read buffer must have its limits set. A read
// still running when the loop ends is stopped and awaited.
TPReadLoopEnd RunExportReadLoop(TPExportReadSource& source, const SPReadLoopPlan& plan,
                                Common::TPValueBuffer& readBuffer,
                                const std::function<bool(Common::TPValueBuffer&, const TPUTCTime&)>& handOver,
                                const std::function<void(const TPUTCTime&)>& progress);

}  // namespace Morvane
