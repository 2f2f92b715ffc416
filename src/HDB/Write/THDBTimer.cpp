// The timer's housekeeping after the clock of a counted tick: triggers, new-data signals, the
// flush and unload schedules, statistics, the info update, the check of previous values, the
// reports of long calculations and flushes, the limit check, the roll-over to a new data part
// and the daily flush of a single-file database. Each step runs on the ticks whose number
// modulo its period equals its phase.
#include <algorithm>
#include <cstdint>

#include "Common/Runtime/TPCriticalSection.h"
#include "Common/Runtime/TPException.h"
#include "HDB/Engine/THDBGlobals.h"
#include "HDB/Write/THDBWriteDataBase.h"

namespace HDB {

namespace {

constexpr char kTimerFunction[] = "TPHistoricalDataBase::TimerEvent";
constexpr int64_t kDayNs = 86'400'000'000'000;
constexpr int64_t kFlushReport = -2;

// A period and the phase at which its step runs.
struct SPPhase {
  uint32_t Period;
  uint32_t Phase;
  bool Due(uint32_t tick) const { return tick % Period == Phase; }
};

constexpr SPPhase kTriggers{10, 3};
constexpr SPPhase kNewData{10, 2};
constexpr SPPhase kFlushScheduleCalm{25, 21};
constexpr SPPhase kFlushSchedulePressed{10, 1};
constexpr SPPhase kStatistics{300, 179};
constexpr SPPhase kInfoMultiPart{300, 18};
constexpr SPPhase kInfoSingleFile{50, 8};
constexpr SPPhase kPreviousValues{5, 4};
constexpr SPPhase kCalculations{25, 5};
constexpr SPPhase kFlushProgress{25, 10};
constexpr SPPhase kLimitsShortParts{300, 299};
constexpr SPPhase kLimitsLongParts{3000, 2999};
constexpr SPPhase kRollOver{50, 49};
constexpr SPPhase kDailyFlush{432'000, 431'999};
// Ticks per second of the 200 ms timer.
constexpr uint64_t kTicksPerSecond = 5;

// Storage flag of a group whose limits rule the database.
constexpr int64_t kLimitFlag = 0x04;

}  // namespace

bool TPWriteDataBase::CachePressure() {
  // Object memory above the cache leaves nothing for values: any value memory presses then.
  const double left = std::max<double>(0.0, static_cast<double>(HDBCacheSize.load(std::memory_order_relaxed)) -
                                                static_cast<double>(Clamped(HDBObjectMemory)));
  // The value share is taken in the share's own precision (0.6f).
  const double valueShare = 1.0f - HDBMeanCacheShare;
  return static_cast<double>(Clamped(HDBValueMemory)) > valueShare * left;
}

void TPWriteDataBase::TimerSteps(uint32_t tick) {
  TPHistoricalDataBase::TimerSteps(tick);
  if (kTriggers.Due(tick)) GuardCall(kTimerFunction, [this] { CheckAllTriggers(); });
  if (kNewData.Due(tick)) GuardCall(kTimerFunction, [this] { SignalNewData(); });
  GuardCall(kTimerFunction, [&] {
    if ((CachePressure() ? kFlushSchedulePressed : kFlushScheduleCalm).Due(tick)) FlushSchedule();
  });
  GuardCall(kTimerFunction, [&] {
    const uint64_t period = kTicksPerSecond * HDBUnloadIdleTime.load(std::memory_order_relaxed);
    if (period != 0 && tick % period == 0) UnloadIdleObjects();
  });
  if (kStatistics.Due(tick) && DevelopmentBuild) GuardCall(kTimerFunction, [this] { TimerDumpStatistics(); });
  const bool multiPart = MultiPart.load();
  if (GroupsChanged.load() || (multiPart ? kInfoMultiPart : kInfoSingleFile).Due(tick)) {
    GuardCall(kTimerFunction, [this] { UpdateInfoStep(); });
  }
  GuardCall(kTimerFunction, [&] {
    if (CheckPreviousValuesPending.load() && kPreviousValues.Due(tick)) CheckPreviousValuesStep();
    if (kCalculations.Due(tick)) GuardCall(kTimerFunction, [this] { ReportCalculationTimeouts(); });
    if (kFlushProgress.Due(tick) && FlushTicketId.load() != 0) ReportFlushProgress();
    if (multiPart) {
      const bool shortParts = FileTimeRange.load() < kDayNs;
      if (LimitCheckRequested.load() || (shortParts ? kLimitsShortParts : kLimitsLongParts).Due(tick)) LimitCheck();
      if (kRollOver.Due(tick)) RollOverCheck();
    } else if (kDailyFlush.Due(tick)) {
      DailyFlush();
    }
  });
}

void TPWriteDataBase::SignalNewData() { SignalStaleReadBuffers(LastTimerTime.load(std::memory_order_relaxed)); }


void TPWriteDataBase::UpdateInfoStep() {
  // Taken before the refresh: a change made meanwhile is served by the next tick.
  const bool changed = GroupsChanged.exchange(false);
  if (UpdateHDBInfo(State.load() == dsOpen) || changed) ChangeAllWriteGroups();
}

void TPWriteDataBase::CheckPreviousValuesStep() {
  CheckPreviousValuesPending = false;
  CheckPreviousValues();
}

void TPWriteDataBase::ReportFlushProgress() {
  int64_t flushId = 0;
  GuardCall(kTimerFunction, [&] {
    TPLockHold hold(CommandLock);
    if (const SPCommandTicket* ticket = FindTicket(FlushTicketId.load())) flushId = ticket->Argument;
  });
  if (flushId != 0) CallEvent(flushId, kFlushReport);
}

void TPWriteDataBase::LimitCheck() {
  int32_t days = 0;
  int64_t size = 0;
  int64_t free = 0;
  const bool onePartFiles = OnePartFiles.load();
  if (!onePartFiles) {
    GuardCall(kTimerFunction, [&] {
      TPLockHold hold(DataBaseLock);
      bool found = false;
      for (const auto& [id, group] : WriteGroupMap) {
        const int64_t flags = group->Flags;
        const bool limitGroup = (flags & kLimitFlag) != 0;
        if (!limitGroup && (flags & TPHDBWriteChannelGroup::FlagStorageStarted) == 0) continue;
        const int32_t groupDays = static_cast<int32_t>(group->Limit1);
        if (limitGroup && !found) {
          found = true;
          days = groupDays;
          size = group->Limit2;
          free = group->Limit3;
        } else if (limitGroup || !found) {
          days = std::max(days, groupDays);
          size = std::max(size, group->Limit2);
          free = std::max(free, group->Limit3);
        }
      }
    });
  }
  if (onePartFiles || days != 0 || size != 0 || free != 0) CheckDataBaseLimit(days, size, free);
  LimitCheckRequested = false;
}

void TPWriteDataBase::CheckDataBaseLimit(int32_t days, int64_t maxTotalSize, int64_t minFreeSpace) {
  if (TPFileDirFile* directory = DirectoryFile()) directory->CheckDataBaseLimit(days, maxTotalSize, minFreeSpace);
}

void TPWriteDataBase::RollOverCheck() {
  if (!DirectoryFile() || LastTimerTime.load() <= ObligationStorageTime.load()) return;
  ObligationStorageTime = TPUTCTime::MaxTime().count;
  DoAddValues(true);
  ObligationStorage();
  int64_t flushId = 0;
  Flush(&flushId);
}

void TPWriteDataBase::DailyFlush() {
  int64_t flushId = 0;
  Flush(&flushId);
}

}  // namespace HDB
