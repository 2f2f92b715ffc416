#include "Morvane/Export/ExportReadLoop.h"

#include <algorithm>
#include <cstdint>

#include "Common/Runtime/WaitProcessingMessages.h"
#include "Common/ValueStreams/TPValueBuffer.h"
#include "HDB/Read/THDBReadChannelGroup.h"
#include "HDB/Write/THDBWriteDataBase.h"

namespace Morvane {

namespace {

constexpr int64_t kFirstWindowNs = 60'000'000'000;
constexpr int64_t kMinimumWindowNs = 1'000;
constexpr int64_t kMinimumGrowthNs = 10;

// The next window's length after a read of `load`: at least 10 ns, and no longer than a
// 64-bit count holds (sparse reads grow it many times over).
int64_t GrownLength(int64_t length, double load) {
  const double grown = static_cast<double>(length) / load;
  if (!(grown < 9.0e18)) return INT64_MAX;
  return std::max(static_cast<int64_t>(grown), kMinimumGrowthNs);
}

// The last instant of the window of `length` from `start`, at most `end`, without overflow.
int64_t WindowEnd(int64_t start, int64_t length, int64_t end) {
  return length - 1 >= end - start ? end : start + length - 1;
}
constexpr double kValuesPerWindow = 131'072;
constexpr double kBytesPerWindow = 5'242'880;
constexpr int32_t kStoppedByClose = 3;

class TPReadLoop {
 public:
  TPReadLoop(TPExportReadSource& source, const SPReadLoopPlan& plan) : source_(source), plan_(plan) {}

  void Wait() {
    if (plan_.wait)
      plan_.wait(1);
    else
      WaitProcessingMessages(1);
  }
  int64_t Now() { return plan_.nowNs ? plan_.nowNs() : TPUTCTime::NowNs(false); }

  // Waits for the read asked for; false when it timed out.
  bool AwaitRead() {
    const int64_t deadline = Now() + plan_.timeoutNs;
    while (!source_.IsReadFinished(plan_.groupId) && !source_.CheckReadBufferFull(plan_.groupId)) {
      if (Now() >= deadline) return false;
      Wait();
    }
    return true;
  }
  // Stops the running read (the loop's own stop) and waits until it has ended.
  void StopAndAwait() {
    source_.StopData(plan_.groupId);
    ownStop_ = true;
    while (!source_.IsReadFinished(plan_.groupId)) Wait();
  }
  bool ReadFailed() {
    const int32_t result = source_.GetReadResult(plan_.groupId);
    return result < 0 || result == kStoppedByClose || (result == 1 && !ownStop_);
  }

  TPExportReadSource& source_;
  const SPReadLoopPlan& plan_;
  bool ownStop_ = false;
};

}  // namespace

bool TPHdbExportReadSource::SetReadBufferFullCount(int64_t groupId, int32_t count) {
  return database_.SetReadBufferFullCount(groupId, count);
}

bool TPHdbExportReadSource::SetGroupChannels(int64_t groupId, const std::vector<int64_t>& channelIds) {
  HDB::TPHDBReadChannelGroup* group = database_.GetReadGroupRef(groupId);
  if (group == nullptr) return false;
  group->Lock();
  group->DelAllChannel();
  for (const int64_t id : channelIds) group->AddChannel(id);
  group->Unlock();
  Client::TPChannelGroup::Release(group);
  return true;
}

bool TPHdbExportReadSource::StartData(int64_t groupId, const TPUTCTime& begin, const TPUTCTime& end,
                                      uint64_t typeMask, bool valuesBefore, int32_t maxValueCount) {
  return database_.StartData(groupId, begin, end, 1, typeMask, 1, valuesBefore ? 1 : 0, maxValueCount);
}

bool TPHdbExportReadSource::IsReadFinished(int64_t groupId) { return database_.IsReadFinished(groupId); }

bool TPHdbExportReadSource::CheckReadBufferFull(int64_t groupId) { return database_.CheckReadBufferFull(groupId); }

void TPHdbExportReadSource::StopData(int64_t groupId) { database_.StopData(groupId, false); }

void TPHdbExportReadSource::ReadValueBuffer(int64_t groupId, Common::TPValueBuffer& destination) {
  database_.ReadValueBuffer(groupId, &destination);
}

int32_t TPHdbExportReadSource::GetReadResult(int64_t groupId) { return database_.GetReadResult(groupId); }

TPReadLoopEnd RunExportReadLoop(TPExportReadSource& source, const SPReadLoopPlan& plan,
                                Common::TPValueBuffer& readBuffer,
                                const std::function<bool(Common::TPValueBuffer&, const TPUTCTime&)>& handOver,
                                const std::function<void(const TPUTCTime&)>& progress) {
  TPReadLoop loop(source, plan);
  const int64_t end = plan.end.count;
  int64_t length = kFirstWindowNs;
  int64_t windowStart = plan.begin.count;
  int64_t windowEnd = std::min(plan.begin.count + kFirstWindowNs, end);
  int64_t readEnd = windowEnd;  // the end of the window whose read is running
  bool firstRead = false;       // the first window has been read without overflow
  bool running = false;
  const auto at = [&](int64_t ns) {
    TPUTCTime time = plan.begin;
    time.count = ns;
    return time;
  };
  const auto ask = [&]() {
    loop.ownStop_ = false;
    running = source.StartData(plan.groupId, at(windowStart), at(windowEnd), plan.typeMask, !firstRead,
                               plan.fullCount - 1);
    readEnd = windowEnd;
    return running;
  };
  readBuffer.Clear();
  if (!ask()) return TPReadLoopEnd::Refused;
  TPReadLoopEnd result = TPReadLoopEnd::Done;
  while (running) {
    if (!loop.AwaitRead()) {
      loop.StopAndAwait();
      result = TPReadLoopEnd::TimedOut;
      break;
    }
    bool overflow = source.CheckReadBufferFull(plan.groupId);
    if (overflow) loop.StopAndAwait();
    running = false;
    if (!overflow && loop.ReadFailed()) {
      result = TPReadLoopEnd::ReadFailed;
      break;
    }
    source.ReadValueBuffer(plan.groupId, readBuffer);
    overflow = overflow || readBuffer.IsOverflowed();  // refused at the buffer's byte limit
    const int64_t handedEnd = readEnd;
    if (overflow) {
      readBuffer.Clear();
      if (length <= kMinimumWindowNs) {
        result = TPReadLoopEnd::OverflowAtMinimum;
        break;
      }
      length = std::max(length / 4, kMinimumWindowNs);
      windowEnd = WindowEnd(windowStart, length, end);
    } else {
      firstRead = true;
      const double load =
          readBuffer.Count() == 0
              ? 0.5
              : std::max(readBuffer.Count() / kValuesPerWindow, static_cast<double>(readBuffer.Bytes()) / kBytesPerWindow);
      length = GrownLength(length, load);
      windowStart = windowEnd + 1;
      windowEnd = WindowEnd(windowStart, length, end);
    }
    if (windowStart <= end && !ask()) result = TPReadLoopEnd::Refused;
    if (overflow) continue;
    progress(at(windowStart));
    const bool goOn = handOver(readBuffer, at(handedEnd));
    readBuffer.Clear();
    if (!goOn) {
      result = TPReadLoopEnd::HandOverFailed;
      break;
    }
    if (result != TPReadLoopEnd::Done) break;
  }
  if (running) loop.StopAndAwait();
  readBuffer.Clear();
  return result;
}

}  // namespace Morvane
