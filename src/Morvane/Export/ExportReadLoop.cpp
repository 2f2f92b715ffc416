#include "Morvane/Export/ExportReadLoop.h"

#include <algorithm>
#include <cstdint>

#include "Common/Memory/TPStackMemCache.h"
#include "Common/ValueStreams/TPValueBuffer.h"
#include "HDB/Engine/THDBReadChannelInfo.h"

namespace Morvane {

namespace {

constexpr int64_t kFirstWindowNs = 60'000'000'000;

// `from` + `length` - 1, at most `limit`.
int64_t WindowEnd(int64_t from, int64_t length, int64_t limit) {
  int64_t end = 0;
  if (__builtin_add_overflow(from, length - 1, &end)) return limit;
  return std::min(end, limit);
}

class TPReadLoop {
 public:
  TPReadLoop(TPExportDatabase& database, const SPReadLoopPlan& plan) : database_(database), plan_(plan) {}

  // Polls `done` until it holds; false when the time-out passed first, or when the run is to
  // stop and `stoppable`.
  template <typename Done>
  bool WaitUntil(Done done, bool stoppable) {
    const SPExportTimings& timings = plan_.timings;
    const int64_t deadline = timings.Clock() + timings.readTimeoutNs;
    while (!done()) {
      if (timings.Clock() >= deadline || (stoppable && timings.Stopped())) return false;
      timings.Wait(timings.pollMilliseconds);
    }
    return true;
  }
  bool AwaitRead() {
    return WaitUntil(
        [this] { return database_.IsReadFinished(plan_.groupId) || database_.CheckReadBufferFull(plan_.groupId); },
        true);
  }
  // The read's end is awaited also when the run is to stop: its buffer is not to be torn down
  // under it.
  bool StopAndAwait() {
    database_.StopData(plan_.groupId);
    return WaitUntil([this] { return database_.IsReadFinished(plan_.groupId); }, false);
  }

 private:
  TPExportDatabase& database_;
  const SPReadLoopPlan& plan_;
};

}  // namespace

SPReadLoopOutcome RunExportReadLoop(TPExportDatabase& database, const SPReadLoopPlan& plan,
                                    Common::TPValueBuffer& readBuffer,
                                    const std::function<bool(Common::TPValueBuffer&, const TPUTCTime&)>& handOver,
                                    const std::function<void(const TPUTCTime&)>& progress) {
  // Caches on: the export's own cells (means, list nodes) come and go without the pool's lock,
  // and the values it frees go back in whole batches.
  const Common::TPThreadMemCacheState cachesOn(true);
  TPReadLoop loop(database, plan);
  const SPExportTimings& timings = plan.timings;
  const int64_t end = plan.end.count;
  SPReadLoopOutcome outcome;
  int64_t length = kFirstWindowNs;
  int64_t windowStart = plan.begin.count;
  int64_t windowEnd = WindowEnd(windowStart, kFirstWindowNs + 1, end);
  bool nothingRead = true;  // no window read without overflow yet: ask for the values before
  bool running = false;
  const auto at = [&](int64_t ns) {
    TPUTCTime time = plan.begin;
    time.count = ns;
    return time;
  };
  const auto finish = [&](TPReadLoopEnd how) {
    outcome.end = how;
    outcome.windowStart = at(windowStart);
    outcome.windowLength = length;
  };
  const auto ask = [&]() {
    running = database.StartData(plan.groupId, at(windowStart), at(windowEnd), plan.timeBaseCode, plan.typeMask,
                                 plan.kindMask, nothingRead ? 1 : 0, plan.maxValueCount);
    if (!running) finish(TPReadLoopEnd::Refused);
    return running;
  };
  readBuffer.Clear();
  // A range without a time (its database holds no value) reads nothing.
  if (plan.begin.IsValid() && plan.end.IsValid() && windowStart <= end) ask();
  while (running) {
    if (!loop.AwaitRead()) {
      finish(timings.Stopped() ? TPReadLoopEnd::Stopped : TPReadLoopEnd::TimedOut);
      break;
    }
    bool full = database.CheckReadBufferFull(plan.groupId);
    if (full && !loop.StopAndAwait()) {
      finish(TPReadLoopEnd::TimedOut);
      break;
    }
    running = false;
    database.ReadValueBuffer(plan.groupId, readBuffer);
    full = full || readBuffer.IsOverflowed();
    const int32_t result = database.GetReadResult(plan.groupId);
    full = full || result == HDB::HDB_READ_STOPPED_BY_COUNT;
    if (result < 0 || (result != 0 && !full)) {
      outcome.readResult = result;
      finish(TPReadLoopEnd::ReadFailed);
      break;
    }
    const int64_t handedEnd = windowEnd;
    bool last = false;
    if (full) {
      readBuffer.Clear();
      if (length <= timings.shortestOverflowWindowNs) {
        finish(TPReadLoopEnd::OverflowAtMinimum);
        break;
      }
      length = std::max(length / 4, timings.shortestOverflowWindowNs);
    } else {
      nothingRead = false;
      const double fill = readBuffer.Count() == 0
                              ? 0.5
                              : std::max(readBuffer.Count() / plan.windowValues,
                                         static_cast<double>(readBuffer.Bytes()) / plan.windowBytes);
      const double grown = static_cast<double>(length) / fill;
      length = grown >= 4.6e18 ? INT64_MAX / 2 : std::max(static_cast<int64_t>(grown), timings.shortestGrownWindowNs);
      last = windowEnd >= end;
      if (windowEnd < INT64_MAX) windowStart = windowEnd + 1;
    }
    if (!last) {
      windowEnd = WindowEnd(windowStart, length, end);
      if (!ask()) break;
    }
    if (full) continue;
    if (timings.Stopped()) {
      finish(TPReadLoopEnd::Stopped);
      break;
    }
    progress(at(windowStart));
    const bool goOn = handOver(readBuffer, at(handedEnd));
    readBuffer.Clear();
    if (!goOn) {
      // A hand-over that gave up because the run is to stop ends the loop as the stop.
      finish(timings.Stopped() ? TPReadLoopEnd::Stopped : TPReadLoopEnd::HandOverFailed);
      break;
    }
  }
  if (running) {
    loop.StopAndAwait();
    database.ReadValueBuffer(plan.groupId, readBuffer);
  }
  readBuffer.Clear();
  return outcome;
}

}  // namespace Morvane
