#pragma once
// The exports' reading of one read group over a range in adaptive windows, one loop for the
// text, TDM and WAVE exports: each window is asked for while the previous one is handed over;
// a window that overflows is read again at a quarter of its length, a sparse one grows. Every
// wait is bounded by the time-out. A stop of the run ends it before the next window is handed
// over, and while it waits for one. GUI thread, within one export; the database fills the
// group's buffer from its own threads.
#include <cstdint>
#include <functional>

#include "Common/Time/UTCTime.h"
#include "Morvane/Export/TPExportDatabase.h"

namespace Common {
class TPValueBuffer;
}

namespace Morvane {

enum class TPReadLoopEnd {
  Done,
  TimedOut,          // a read neither finished nor filled the buffer in time, or did not end after a stop
  Refused,           // StartData said no
  ReadFailed,        // a negative read result, or a stop that was not an overflow's
  OverflowAtMinimum, // a window of the shortest overflow length still overflowed
  HandOverFailed,    // the hand-over said stop
  Stopped,           // the run is to stop (SPExportTimings::Stopped)
};

struct SPReadLoopPlan {
  int64_t groupId = 0;
  TPUTCTime begin, end;
  uint8_t timeBaseCode = 1;
  uint64_t typeMask = 0;
  uint64_t kindMask = 1;  // samples
  int32_t maxValueCount = 393'215;  // passed with every read
  // A window's target: values or bytes, whichever is reached first.
  double windowValues = 131'072;
  double windowBytes = 5'242'880;
  // Waits, clock, time-out and shortest windows.
  SPExportTimings timings;
};

struct SPReadLoopOutcome {
  TPReadLoopEnd end = TPReadLoopEnd::Done;
  int32_t readResult = 0;   // the failed read's result
  TPUTCTime windowStart;    // the window the loop ended at
  int64_t windowLength = 0;
};

// `handOver(readBuffer, windowEnd)` gets each window read without overflow (the buffer holds
// its values; windowEnd is the last time they cover) and says whether to go on (a hand-over
// that stops early because the run is to stop ends the loop as Stopped);
// `progress(nextWindowStart)` comes before it. The read buffer must have its limits set; a
// value it refuses at its byte limit counts as an overflow of the window. A read still running
// when the loop ends is stopped and awaited. The calling thread's cell caches are off meanwhile.
SPReadLoopOutcome RunExportReadLoop(TPExportDatabase& database, const SPReadLoopPlan& plan,
                                    Common::TPValueBuffer& readBuffer,
                                    const std::function<bool(Common::TPValueBuffer&, const TPUTCTime&)>& handOver,
                                    const std::function<void(const TPUTCTime&)>& progress);

}  // namespace Morvane
