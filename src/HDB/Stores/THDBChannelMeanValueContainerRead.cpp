// Reading and searching a mean container: the records in a read group's range go to the
// group's read buffer as mean, minimum, maximum and last value at each interval's last
// nanosecond (with back-pressure when the buffer is full); a search for records before the
// range moves the channel's start back, going on in the channel's earlier container while it
// wants more. Both steps copy the group under the shared lock "DataBase", walk the records
// without it and write the channel's read state back holding it exclusively.
#include <algorithm>
#include <climits>
#include <iterator>
#include <shared_mutex>

#include "Common/Runtime/TPException.h"
#include "Common/Runtime/TPLog.h"
#include "Common/Time/UTCTimeText.h"
#include "Common/ValueStreams/TPGroupSettings.h"
#include "Common/ValueStreams/TPMeanValueBuffer.h"
#include "HDB/Engine/THDBDataBase.h"
#include "HDB/Engine/THDBGlobals.h"
#include "HDB/Stores/THDBChannelMeanValueContainer.h"
#include "HDB/Stores/THDBReadPosition.h"

namespace HDB {

using Client::TPValue;
using Client::TPKindOptions;
using Common::TPMeanValue;

namespace {

// Source types by the type-mask bits that accept them (bit k - 1 stands for type k).
constexpr int64_t kNumberTypes = 0x23C0F;
constexpr int64_t kTimeTypes = 0x10;
constexpr int64_t kComplexTypes = 0x14000;
constexpr uint32_t kAllKinds = 31;
constexpr uint32_t kOutputFlagMask = 0xFF;

// Stays at INT64_MIN instead of going below it, since signed overflow is undefined. The search
// passes begin_ through it to ask for the time just before this container.
int64_t MinusOne(int64_t time) { return time == INT64_MIN ? time : time - 1; }

}  // namespace

// What a step keeps of the channel's read state for its walk. nextTime is where the walk begins;
// remaining is how many records a search may still take, and DoReadValues makes no use of it.
struct TPChannelMeanValueContainer::SPReadSnapshot {
  Client::SPDataRequest request;
  int64_t flags = 0;
  int64_t nextTime = 0;
  int32_t remaining = 0;
};

// One common bit between the mask and the record's family is enough, not the bit of the exact
// type: a mask of 0x1 also takes a record of type 14. Types outside the three families are refused
// whatever the mask says.
bool TPChannelMeanValueContainer::IsMeanValueAccepted(int64_t typeMask, const TPMeanValue& record) {
  const int type = record.sourceType;
  if ((type >= 1 && type <= 4) || (type >= 11 && type <= 14) || type == 19) return (typeMask & kNumberTypes) != 0;
  if (type == 5) return (typeMask & kTimeTypes) != 0;
  if (type == 15 || type == 18) return (typeMask & kComplexTypes) != 0;
  return false;
}

int TPChannelMeanValueContainer::QueueReadStep(int waitTicket, int64_t groupId, TPCommandClosure step) {
  // Counted before the load and the step are queued, so HasPendingReads already holds while they
  // wait. The count is taken back by StartReadStep, by ReadStepAborted, or below when nothing
  // could be queued.
  pendingReads_.fetch_add(1, std::memory_order_relaxed);
  int load = 0;
  if (!HasContents()) {
    load = LoadFromFile(waitTicket);
    if (load < 0) {
      pendingReads_.fetch_sub(1, std::memory_order_relaxed);
      // A load that cannot be started is not passed on as an error: the caller gets its own wait
      // back, so its chain goes on without this container's records.
      return waitTicket;
    }
  }
  const int id = DataBase()->CreateCommand(waitTicket, load, step, &groupId);
  if (id <= 0) pendingReads_.fetch_sub(1, std::memory_order_relaxed);
  return id;
}

int TPChannelMeanValueContainer::ReadValues(int waitTicket, int64_t groupId) {
  return QueueReadStep(waitTicket, groupId, CommandStep<&TPChannelMeanValueContainer::DoReadValues>(this));
}

int TPChannelMeanValueContainer::SearchPreValues(int waitTicket, int64_t groupId) {
  return QueueReadStep(waitTicket, groupId, CommandStep<&TPChannelMeanValueContainer::DoSearchPreValues>(this));
}

// Shared start of both steps. True means the snapshot is filled and the walk may run; on false the
// step must return `answer`, which is an error, the ID of the requeued step, the answer for a
// vanished group, or 0 for a request that is not active.
bool TPChannelMeanValueContainer::StartReadStep(int result, SPCommandTicket* ticket, int64_t groupId, bool search,
                                   SPReadSnapshot& snapshot,
                                                int& answer) {
  // Taken back before the first return, so each path out of here is balanced. A requeued step is
  // counted anew below.
  pendingReads_.fetch_sub(1, std::memory_order_relaxed);
  answer = result;
  if (result < 0) return false;
  TPHistoricalDataBase* const database = DataBase();
  if (!HasContents()) {
    // Unloaded since the step was queued: it runs again after an ordered load.
    const int load = LoadFromFile(HDB_ORDERED_LOAD_ID);
    if (load < 0) {
      answer = load;
      return false;
    }
    const TPCommandClosure step = search ? CommandStep<&TPChannelMeanValueContainer::DoSearchPreValues>(this)
                                         : CommandStep<&TPChannelMeanValueContainer::DoReadValues>(this);
    pendingReads_.fetch_add(1, std::memory_order_relaxed);
    answer = database->CreateCommand(load, 0, step, &groupId);
    if (answer <= 0) pendingReads_.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  SPReadChannelSnapshot copy;
  const bool found = database->TakeReadChannelSnapshot(
      groupId, channelId_, copy,
      search ? "TPChannelMeanValueContainer::DoSearchPreValues" : "TPChannelMeanValueContainer::DoReadValues");
  snapshot.request = copy.Request;
  snapshot.flags = copy.Flags;
  snapshot.nextTime = copy.Position.NextTime;
  snapshot.remaining = copy.Position.RemainingCount;
  if (!found) {
    answer = ReadGroupGoneAnswer(ticket, search ? HDBERR_MEAN_SEARCH_GROUP_GONE : HDBERR_MEAN_READ_GROUP_GONE);
    return false;
  }
  answer = 0;
  return snapshot.request.Active != 0;
}

// Sends up to four values per record, in the order mean, minimum, maximum, last. The first three
// depend on the kind mask; the last value is sent for each record in range.
int TPChannelMeanValueContainer::DoReadValues(int result, SPCommandTicket* ticket, int64_t groupId) {
  SPReadSnapshot snapshot;
  int answer = 0;
  if (!StartReadStep(result, ticket, groupId, false, snapshot, answer)) return answer;
  TPHistoricalDataBase* const database = DataBase();
  const uint32_t output = static_cast<uint32_t>(snapshot.request.KindMask) & kOutputFlagMask;
  // Thinning applies only when the group asks for it, the requested interval is the container's
  // own and last values are wanted. Then a single-value record gives just its last value, and an
  // extreme equal to the last value is left out: minimum 2, maximum 7, last 7 gives mean, 2 and 7
  // once.
  const bool reduced = (snapshot.flags & static_cast<int64_t>(Client::SPGroupSettings::OptionThinMeans)) != 0 &&
                       snapshot.request.IntervalCode == code_ && (output & TPKindOptions::LastValues) != 0;
  const int64_t to = snapshot.request.EndTime.count;
  const long double factor = 1.0L / static_cast<long double>(interval_);
  TPValue* block[kReadBlock] = {};
  int filled = 0;
  size_t emitted = 0;
  const auto handOver = [&] {
    if (filled == 0) return;
    database->AddReadValueBlock(groupId, block, filled);
    filled = 0;
  };
  GuardCall("TPChannelMeanValueContainer::DoReadValues", [&] {
    // The record whose interval holds the next time, else the first one after it.
    auto position = records_.upper_bound(snapshot.nextTime);
    if (position != records_.begin()) {
      const auto before = std::prev(position);
      // With interval 10 and records at 0, 10 and 30, a next time of 15 steps back to 10, because
      // 10 + 10 > 15. A next time of 25 stays at 30, because the interval from 10 ended before it.
      // The sum is 128 bits wide so that a start near the end of the time range cannot overflow.
      if (static_cast<__int128>(before->first) + interval_ > snapshot.nextTime) position = before;
    }
    for (; position != records_.end(); ++position) {
      const int64_t start = position->first;
      const __int128 last = static_cast<__int128>(start) + interval_ - 1;
      // An interval must end within the request: start 20 and interval 10 end at 29, so an end
      // time of 28 leaves the record out. Later records end later still, which is why the walk
      // stops here.
      if (last > to) break;
      const TPMeanValue& record = *position->second;
      TPUTCTime stamp;
      stamp.count = static_cast<int64_t>(last);
      stamp.ValidateWithZoneOf(record.LastTime());
      const bool single = reduced && (record.state & TPMeanValue::SingleValue) != 0;
      const auto emit = [&](auto fill) {
        TPValue* value = TPValue::NewNone(channelId_, stamp, 0, Client::TPValueKind::Sample);
        if (!value) return;
        if (!fill(*value)) {
          TPValue::Release(value);
          return;
        }
        // Slots 0 to 60 are the ones used: the block is handed over as soon as it holds 61 values,
        // so the index stays below kReadBlock.
        block[filled++] = value;
        ++emitted;
        if (filled >= kReadBlockHandOver) handOver();
      };
      if ((output & TPKindOptions::Means) && !single) {
        emit([&](TPValue& v) { return record.GetMean(v, stamp, kAllKinds, factor, start); });
      }
      if ((output & TPKindOptions::Minima) && !single && !(reduced && record.minimum == record.lastValue)) {
        emit([&](TPValue& v) { return record.GetMin(v, stamp); });
      }
      if ((output & TPKindOptions::Maxima) && !single && !(reduced && record.maximum == record.lastValue)) {
        emit([&](TPValue& v) { return record.GetMax(v, stamp); });
      }
      emit([&](TPValue& v) { return record.GetLast(v, stamp); });
    }
    handOver();
  });
  // After a complete walk `filled` is 0 and nothing happens here. Values remain only when the walk
  // was cut short before their hand-over, and their references are dropped.
  for (int i = 0; i < filled; ++i) TPValue::Release(block[i]);
  lastReadTime_.store(Clock(), std::memory_order_relaxed);
  if (emitted == 0 && (HDBDebugFlags.load(std::memory_order_relaxed) & kDebugLines) != 0) {
    LogPrintf(LOG_DEBUG, LOG_CLASS_SYSTEM, 0, LOG_FLAG_NOVIEW | LOG_FLAG_DEBUG,
              "No MeanValues found, Group: %16.16llX, From: %s, To: %s",
              static_cast<unsigned long long>(groupId), NsToLocalString(snapshot.request.BeginTime.count).c_str(),
              NsToLocalString(to).c_str());
  }
  // The step's own count was taken back in StartReadStep, so HasPendingReads speaks of other steps
  // only. The records stay while one of those still waits.
  if (database->UnloadAfterUse && !HasPendingReads() && !IsBusy()) UnloadFromMemory(false);
  const int wait = database->IsReadBufferFull(groupId);
  if (wait == 0) return 0;
  database->CallNewGroupDataCallback(groupId);
  // A command without a step of its own that waits for the full buffer. Its ID is the step's
  // answer, which holds up whatever waits for this read.
  return database->CreateCommand(wait, 0, {}, &groupId);
}


// Each accepted record uses up one of `remaining` and moves `time` back to the start of its
// requested interval. With records at 0, 10, 20 and 30, a requested interval of 20, time 40 and
// two wanted, record 30 moves the time to 20, record 20 is passed over as already covered, and
// record 10 moves it to 0.
int TPChannelMeanValueContainer::DoSearchPreValues(int result, SPCommandTicket* ticket, int64_t groupId) {
  SPReadSnapshot snapshot;
  int answer = 0;
  if (!StartReadStep(result, ticket, groupId, true, snapshot, answer)) return answer;
  int64_t time = snapshot.nextTime;
  int32_t remaining = snapshot.remaining;
  size_t found = 0;
  size_t skipped = 0;
  GuardCall("TPChannelMeanValueContainer::DoSearchPreValues", [&] {
    // Backwards from the last record that starts at or before the next time.
    auto position = records_.upper_bound(time);
    while (remaining > 0 && position != records_.begin()) {
      --position;
      if (position->first >= time) continue;
      if (!IsMeanValueAccepted(snapshot.request.TypeMask, *position->second)) {
        ++skipped;
        continue;
      }
      --remaining;
      ++found;
      time = Common::IntervalStartInZone(position->first, snapshot.request.IntervalCode,
                                         snapshot.request.BeginTime.ZoneOffsetNs());
    }
  });
  lastReadTime_.store(Clock(), std::memory_order_relaxed);
  // Written before the earlier container is asked, because the next search step takes its start
  // and its remaining count from the group's state.
  WriteReadPosition(DataBase(), groupId, channelId_, time, remaining, "TPChannelMeanValueContainer::DoSearchPreValues");
  // Ends the search when each record was refused for its type; a container without records meets
  // this too, as 0 equals 0.
  if (found == 0 && skipped == records_.size()) return 0;
  if (remaining <= 0) return 0;
  const int next = owner_->SearchChannelPreValues(HDB_ORDERED_LOAD_ID, groupId, MinusOne(begin_), channelId_);
  // Getting the ordered-load mark back means no step was queued, so there is nothing to wait for.
  return next == HDB_ORDERED_LOAD_ID ? 0 : next;
}

}  // namespace HDB

namespace HDB {

void TPChannelMeanValueContainer::ReadStepAborted() {
  int count = pendingReads_.load(std::memory_order_relaxed);
  // A failed exchange reloads `count`, so the test against 0 is made on the fresh number. A plain
  // subtraction could pass 0 if StartReadStep took the last count in between.
  while (count > 0 && !pendingReads_.compare_exchange_weak(count, count - 1, std::memory_order_relaxed)) {
  }
}

}  // namespace HDB
