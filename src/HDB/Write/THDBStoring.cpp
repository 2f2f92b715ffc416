// Storing: the drain passes that move queued values and channel configurations into the single
// data file or the data parts, parking work whose part still opens, and the wait of a foreign
// thread for a drain.
#include <algorithm>
#include <array>
#include <chrono>
#include <cinttypes>
#include <limits>
#include <vector>

#include "Common/Memory/Prefetch.h"
#include "Common/Runtime/TPException.h"
#include "Common/Runtime/TPLog.h"
#include "Config/TPChannel.h"
#include "HDB/Engine/THDBGlobals.h"
#include "HDB/Write/THDBWriteDataBase.h"
#include "Platform/Fpu.h"
#include "Platform/MonotonicClock.h"
#include "Platform/OsThread.h"

namespace HDB {

using Client::TPChannel;
using Client::TPValue;

namespace {

constexpr size_t kLossSlots = kLossReasonCount;

// How many queued values ahead of the stored one a pass fetches.
constexpr size_t kPrefetchAhead = 4;

// Names of the pass's release reasons in its Error line.
const char* ReasonName(TPLossReason reason) {
  switch (reason) {
    case TPLossReason::NoFileObject:
      return "no file object";
    case TPLossReason::NoPart:
      return "no part";
    case TPLossReason::PartNotOpened:
      return "part not opened";
    case TPLossReason::PartRefused:
      return "part refused";
    case TPLossReason::PartOpening:
      return "part still opening while storing is not allowed";
    case TPLossReason::FatalPath:
      return "fatal file error";
    default:
      return "other";
  }
}

}  // namespace

// What one pass found: the time range of the values a part took or parked, the open tickets
// it parked for and what it released.
struct TPWriteDataBase::SPPass {
  TPDataFile* single = nullptr;
  TPFileDirFile* directory = nullptr;
  int64_t first = TPUTCTime::MaxTime().count;
  int64_t last = TPUTCTime::MinTime().count;
  int32_t stored = 0;
  std::vector<int> waits;
  std::array<uint64_t, kLossSlots> lost{};
  int64_t lostFirst = std::numeric_limits<int64_t>::max();
  int64_t lostLast = std::numeric_limits<int64_t>::min();

  // Only values a part took or parked: a released value is in no file, and the database's time
  // range, which only ever widens, is where its reads and conversions begin and end.
  void Take(int64_t time) {
    first = std::min(first, time);
    last = std::max(last, time);
  }
  void Park(int ticket) {
    if (ticket > 0 && std::find(waits.begin(), waits.end(), ticket) == waits.end()) waits.push_back(ticket);
  }
  void Lose(TPLossReason reason, int64_t time) {
    ++lost[static_cast<size_t>(reason)];
    lostFirst = std::min(lostFirst, time);
    lostLast = std::max(lostLast, time);
  }
  bool LostAny() const {
    return std::any_of(lost.begin(), lost.end(), [](uint64_t count) { return count > 0; });
  }
};

namespace {

// One ticket that completes when all of `tickets` have (the first error wins); 0 for none.
int JoinTickets(TPHistoricalDataBase& database, const std::vector<int>& tickets) {
  int joined = 0;
  for (const int ticket : tickets) {
    if (joined == 0) {
      joined = ticket;
      continue;
    }
    const int both = database.CreateCommand(joined, ticket, {}, nullptr);
    if (both > 0) joined = both;
  }
  return joined;
}

}  // namespace

// ---- Values ----

int TPWriteDataBase::DoAddValues(bool all) {
  SPPass pass;
  ResetFpu();
  TPLockHold hold(DataBaseLock);
  AddingValues = true;
  // The queue's bytes of the values taken; they leave AddQueueBytes once, after the loop
  // (producers see the database full while the pass runs anyway).
  int64_t taken = 0;
  GuardCall("TPHistoricalDataBase::DoAddValues", [&] {
    LastAddValuesTime = TPUTCTime::Now(false);
    const int64_t deadline = Platform::MonotonicNowNs() + kPassLengthNs;
    if (MultiPart) {
      pass.directory = DirectoryFile();
    } else {
      pass.single = SingleDataFile();
    }
    while (!AddValueList.empty() && State.load() != dsFatalError) {
      TPValue* value = AddValueList.front();
      AddValueList.pop_front();
      // The next values' cells, written by the producer on its own core: fetched ahead for the
      // pass's reads.
      if (AddValueList.size() > kPrefetchAhead) Common::Prefetch<Common::TPFetch::Read>(AddValueList[kPrefetchAhead]);
      taken += value->GetPayloadSize() + kQueuedValueBytes;
      StoreValue(value, pass);
      // The coarse clock lags by about a tick (1 - 4 ms): a pass may run that much longer.
      if (!all && Platform::MonotonicCoarseNowNs() > deadline) {
        if (AddEvent) AddEvent->Set();
        break;
      }
    }
  });
  AddQueueBytes.fetch_sub(taken);
  GuardCall("TPHistoricalDataBase::DoAddValues", [&] {
    // After a fatal error nothing will store parked values: they are released, not moved back.
    const bool fatal = State.load() == dsFatalError;
    while (!WaitingValueList.empty()) {
      TPValue* value = WaitingValueList.back();
      WaitingValueList.pop_back();
      if (!fatal) {
        AddValueList.push_front(value);
        continue;
      }
      AddQueueBytes.fetch_sub(value->GetPayloadSize() + kQueuedValueBytes);
      pass.Lose(TPLossReason::FatalPath, value->timeNs);
      TPValue::Release(value);
    }
    if (fatal) pass.waits.clear();
    if (AddValueList.empty() && AddQueueBytes.load() != 0) AddQueueBytes = 0;
    if (pass.directory) {
      pass.directory->UpdateFirstTime(pass.first);
      pass.directory->UpdateLastTime(pass.last);
      pass.directory->AddValueCount(pass.stored);
      StoredValueTotal.fetch_add(pass.stored);
    }
    ReportPassLosses(pass, "values", TPLostValueKind::RawValues);
  });
  // Noted under "DataBase": a generation read under it moves only for a pass that starts later.
  if (AddQueueBytes.load() == 0) NoteQueueDrained();
  hold.Unlock();
  AddingValues = false;
  if (PassEndWaiters.load() > 0) {
    // Taken so that a waiter between its look at AddingValues and its wait is not missed.
    { std::lock_guard wake(PassEndLock); }
    PassEnded.notify_all();
  }
  PublishValueMemoryDeltas();
  return JoinTickets(*this, pass.waits);
}

void TPWriteDataBase::StoreValue(TPValue* value, SPPass& pass) {
  const int64_t time = value->timeNs;
  TPDataFile* part = nullptr;
  if (MultiPart && pass.directory) pass.directory->GetWritePart(&time, &part);
  // A value parked behind its part's open comes back at the head of the queue, and the
  // latest-value list takes it then: the values parked behind it must not push out the values
  // before the part's first mean interval.
  if (!part || part->IsReady() || !part->IsOpened() || !StoringAllowed.load()) UpdateLastValueList(value);
  TPLossReason reason = TPLossReason::NoFileObject;
  if (!MultiPart) {
    if (pass.single) {
      if (pass.single->AddValue(value)) return;
      reason = TPLossReason::PartRefused;
    }
  } else if (pass.directory) {
    if (!part) {
      reason = TPLossReason::NoPart;
    } else if (!part->IsOpened()) {
      reason = TPLossReason::PartNotOpened;
    } else if (part->IsReady()) {
      if (part->AddValue(value)) {
        ++pass.stored;
        pass.Take(time);
        return;
      }
      reason = TPLossReason::PartRefused;
    } else if (StoringAllowed.load()) {
      pass.Park(part->GetOpenTicket());
      WaitingValueList.push_back(value);
      AddQueueBytes.fetch_add(value->GetPayloadSize() + kQueuedValueBytes);
      pass.Take(time);
      return;
    } else {
      reason = TPLossReason::PartOpening;
    }
  }
  pass.Lose(reason, time);
  TPValue::Release(value);
}

void TPWriteDataBase::ReportPassLosses(const SPPass& pass, const char* what, TPLostValueKind kind) {
  if (!pass.LostAny()) return;
  std::string counts;
  uint64_t total = 0;
  for (size_t slot = 0; slot < kLossSlots; ++slot) {
    const uint64_t count = pass.lost[slot];
    if (count == 0) continue;
    total += count;
    if (!counts.empty()) counts += ", ";
    counts += std::to_string(count) + " " + ReasonName(static_cast<TPLossReason>(slot));
  }
  const std::string text = "A drain of " + GetDataBasePath() + " released " + std::to_string(total) + " " + what +
                           " unstored (" + counts + ")";
  LogString(LOG_ERROR, LOG_CLASS_SYSTEM, text, 0);
  for (size_t slot = 0; slot < kLossSlots; ++slot) {
    FailureRecord.RecordLoss(kind, static_cast<TPLossReason>(slot), pass.lost[slot], 0, pass.lostFirst, pass.lostLast,
                             text);
  }
}

TPUTCTime TPWriteDataBase::GetLastAddValuesTime() {
  TPLockHold hold(DataBaseLock);
  return LastAddValuesTime;
}

// ---- The wait for a drain ----

void TPWriteDataBase::NoteQueueDrained() {
  {
    const std::lock_guard<std::mutex> hold(DrainLock);
    ++DrainedGeneration;
  }
  QueueDrained.notify_all();
}

uint64_t TPWriteDataBase::GetDrainedGeneration() {
  const std::lock_guard<std::mutex> hold(DrainLock);
  return DrainedGeneration;
}

void TPWriteDataBase::WaitForDataBaseThread(uint64_t seen) {
  if (CurrentThreadId() == ThreadID()) return;
  std::unique_lock<std::mutex> hold(DrainLock);
  // Waits by the monotonic clock: a step of the wall clock neither lengthens nor cuts it.
  const bool drained = QueueDrained.wait_for(hold, std::chrono::milliseconds(kDrainWaitMs),
                                             [&] { return DrainedGeneration != seen; });
  if (!drained) DrainWaitTimeouts.fetch_add(1);
}

// ---- Channel configurations ----

bool TPWriteDataBase::AddChannelConfig(TPChannel* copy, int64_t groupId, const TPUTCTime& time) {
  if (!copy) return false;
  bool queued = false;
  if (State.load() == dsOpen && StoringAllowed.load() && time.IsValid()) {
    TPLockHold hold(DataBaseLock);
    GuardCall("TPHistoricalDataBase::AddChannelConfig", [&] {
      // The state again, under the lock that the close takes to release the queue.
      if (State.load() != dsOpen || !StoringAllowed.load()) return;
      const SPChannelList entry{time.count, copy};
      if (groupId == kCarryOverGroup) {
        TPFileDirFile* directory = MultiPart ? DirectoryFile() : nullptr;
        int64_t at = time.count;
        if (directory && directory->DataPartExists(&at)) {
          QueueConfigLocked(entry);
          queued = true;
        }
        return;
      }
      const int64_t id = ResolveGroupLocked(groupId);
      if (id == 0) return;
      TPHDBWriteChannelGroup* group = GetWriteGroupRef(id);
      if (!group) return;
      if (group->CheckChannel(copy->GetID())) {
        group->SetChannelValueRange(copy->GetID(), copy->RangeMin, copy->RangeMax);
        QueueConfigLocked(entry);
        queued = true;
      }
      Client::TPChannelGroup::Release(group);
    });
  }
  if (!queued) {
    // A copy the database carries into the next part was never handed over.
    if (groupId != kCarryOverGroup) {
      ReportRefusedAfterFatal(TPLostValueKind::ChannelConfigs, 1, copy->GetID(), time.count, time.count);
    }
    copy->ReleaseReference();
  }
  return queued;
}

void TPWriteDataBase::QueueConfigLocked(const SPChannelList& entry) {
  ChannelConfigList.push_back(entry);
  FailureRecord.NoteQueued(TPLostValueKind::ChannelConfigs, 1);
}

int TPWriteDataBase::DoAddChannelConfigs() {
  SPPass pass;
  TPLockHold hold(DataBaseLock);
  GuardCall("TPHistoricalDataBase::DoAddChannelConfigs", [&] {
    if (ChannelConfigList.empty()) return;
    std::deque<SPChannelList> parked;
    while (!ChannelConfigList.empty()) {
      SPChannelList entry = ChannelConfigList.front();
      ChannelConfigList.pop_front();
      if (entry.Time == 0) entry.Time = LastTimerTime.load();
      TPLossReason reason = TPLossReason::NoFileObject;
      if (!MultiPart) {
        TPDataFile* single = SingleDataFile();
        if (single) {
          if (single->AddChannelConfig(entry.Config)) continue;
          reason = TPLossReason::PartRefused;
        }
      } else if (TPFileDirFile* directory = DirectoryFile()) {
        TPDataFile* part = nullptr;
        directory->GetWritePart(&entry.Time, &part);
        if (!part) {
          reason = TPLossReason::NoPart;
        } else if (!part->IsOpened()) {
          reason = TPLossReason::PartNotOpened;
        } else if (part->IsReady()) {
          if (part->AddChannelConfig(entry.Config)) continue;
          reason = TPLossReason::PartRefused;
        } else if (StoringAllowed.load() && State.load() != dsFatalError) {
          pass.Park(part->GetOpenTicket());
          parked.push_back(entry);
          continue;
        } else {
          reason = TPLossReason::PartOpening;
        }
      }
      pass.Lose(reason, entry.Time);
      entry.Config->ReleaseReference();
    }
    ChannelConfigList = std::move(parked);
    ReportPassLosses(pass, "channel configurations", TPLostValueKind::ChannelConfigs);
  });
  return JoinTickets(*this, pass.waits);
}

size_t TPWriteDataBase::ReleaseQueuedConfigs(TPLossReason reason) {
  TPLockHold hold(DataBaseLock);
  const size_t count = ChannelConfigList.size();
  if (count == 0) return 0;
  int64_t first = std::numeric_limits<int64_t>::max();
  int64_t last = std::numeric_limits<int64_t>::min();
  for (const SPChannelList& entry : ChannelConfigList) {
    first = std::min(first, entry.Time);
    last = std::max(last, entry.Time);
    entry.Config->ReleaseReference();
  }
  ChannelConfigList.clear();
  ReportLostValues(0, first, last, static_cast<uint32_t>(count), "channel configurations were still queued",
                   TPLostValueKind::ChannelConfigs, reason);
  return count;
}

}  // namespace HDB
