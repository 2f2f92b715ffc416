// Reading and searching a value container: its values of a read group's range go to the
// group's read buffer (with back-pressure when the buffer is full), and a search for values
// before the range moves the channel's start back, going on in the channel's earlier container
// while it wants more. Both steps know the read only by its group ID and take the rest from the
// group when they run, under the database lock "DataBase", which they never hold while walking
// the values.
#include <algorithm>
#include <climits>
#include <iterator>
#include <limits>

#include "Common/Runtime/TPCriticalSection.h"
#include "Common/Runtime/TPException.h"
#include "Common/ValueStreams/TPMeanValueBuffer.h"
#include "HDB/Engine/THDBDataBase.h"
#include "HDB/Engine/THDBGlobals.h"
#include "HDB/Stores/THDBChannelValueContainer.h"
#include "HDB/Stores/THDBReadPosition.h"

namespace HDB {

using Client::TPValue;
using Client::TPValueType;

namespace {

// The type families of the read's type mask: a type is asked for when the mask has a bit of
// its family.
constexpr int64_t kNumberFamily = 0x23C0F;  // bool, int64, float, double, none, blocks, spectrum, characteristic
constexpr int64_t kTimeFamily = 0x10;
constexpr int64_t kTextFamily = 0x8020;
constexpr int64_t kComplexFamily = 0x14000;

int64_t FamilyOf(TPValueType type) {
  switch (type) {
    case TPValueType::Bool:
    case TPValueType::Int64:
    case TPValueType::Float:
    case TPValueType::Double:
    case TPValueType::None:
    case TPValueType::BlockTime:
    case TPValueType::Spectrum:
    case TPValueType::BlockBool:
    case TPValueType::Characteristic:
      return kNumberFamily;
    case TPValueType::Time:
      return kTimeFamily;
    case TPValueType::String:
    case TPValueType::Utf8String:
      return kTextFamily;
    case TPValueType::Complex:
    case TPValueType::ComplexDouble:
      return kComplexFamily;
    default:
      return 0;
  }
}

int64_t MinusOne(int64_t time) { return time == INT64_MIN ? time : time - 1; }

}  // namespace

struct TPChannelValueContainer::SPReadSnapshot {
  Client::SPDataRequest request;
  int64_t nextTime = 0;
  int32_t remaining = 0;
};

bool TPChannelValueContainer::IsTypeRequested(int64_t typeMask, TPValueType type) {
  return (typeMask & FamilyOf(type)) != 0;
}

// Queues `step` of the read group behind the container's load.
int TPChannelValueContainer::QueueReadStep(int waitTicket, int64_t groupId, TPCommandClosure step) {
  int load = 0;
  if (!IsInMemory()) {
    load = LoadFromFile(waitTicket);
    if (load < 0) return waitTicket;
  }
  pendingReads_.fetch_add(1, std::memory_order_relaxed);
  const int id = DataBase()->CreateCommand(waitTicket, load, step, &groupId);
  if (id <= 0) pendingReads_.fetch_sub(1, std::memory_order_relaxed);
  return id;
}

int TPChannelValueContainer::ReadValues(int waitTicket, int64_t groupId) {
  return QueueReadStep(waitTicket, groupId, CommandStep<&TPChannelValueContainer::DoReadValues>(this));
}

int TPChannelValueContainer::SearchPreValues(int waitTicket, int64_t groupId) {
  return QueueReadStep(waitTicket, groupId, CommandStep<&TPChannelValueContainer::DoSearchPreValues>(this));
}

int TPChannelValueContainer::CountValues(int waitTicket) {
  const int64_t loadedForCount = IsInMemory() ? 0 : 1;
  return QueueReadStep(waitTicket, loadedForCount, CommandStep<&TPChannelValueContainer::DoCountValues>(this));
}

bool TPChannelValueContainer::StepFindsValues(int result, TPCommandClosure step, int64_t argument, int& answer) {
  if (pendingReads_.fetch_sub(1, std::memory_order_relaxed) == 1) keepForReads_ = false;
  answer = result;
  if (result < 0) return false;
  if (IsInMemory()) return true;
  // Unloaded since the step was queued: it runs again after an ordered load.
  const int load = LoadFromFile(HDB_ORDERED_LOAD_ID);
  if (load < 0) {
    answer = load;
    return false;
  }
  pendingReads_.fetch_add(1, std::memory_order_relaxed);
  answer = DataBase()->CreateCommand(load, 0, step, &argument);
  if (answer <= 0) pendingReads_.fetch_sub(1, std::memory_order_relaxed);
  return false;
}

bool TPChannelValueContainer::StartReadStep(int result, SPCommandTicket* ticket, int64_t groupId, bool search,
                                            SPReadSnapshot& snapshot, int& answer) {
  const TPCommandClosure step = search ? CommandStep<&TPChannelValueContainer::DoSearchPreValues>(this)
                                       : CommandStep<&TPChannelValueContainer::DoReadValues>(this);
  if (!StepFindsValues(result, step, groupId, answer)) return false;
  TPHistoricalDataBase* const database = DataBase();
  SPReadChannelSnapshot copy;
  const bool found = database->TakeReadChannelSnapshot(
      groupId, channelId_, copy,
      search ? "TPChannelValueContainer::DoSearchPreValues" : "TPChannelValueContainer::DoReadValues");
  snapshot.request = copy.Request;
  snapshot.nextTime = copy.Position.NextTime;
  snapshot.remaining = copy.Position.RemainingCount;
  if (!found) {
    answer = ReadGroupGoneAnswer(ticket, search ? HDBERR_SEARCH_GROUP_GONE : HDBERR_READ_GROUP_GONE);
    return false;
  }
  answer = 0;
  return snapshot.request.Active != 0;
}

// The first entry at or after `time`, searched from the end of the list nearer to it (judged by
// the middle of the slice).
TPChannelValueContainer::TPPosition TPChannelValueContainer::FindStart(int64_t time) {
  if (values_.empty()) return values_.end();
  if (sliceBegin_ / 2 + sliceEnd_ / 2 > time) {
    if (values_.back().timeNs < time) return values_.end();
    TPPosition position = values_.begin();
    while (position->timeNs < time) ++position;
    return position;
  }
  if (values_.front().timeNs >= time) return values_.begin();
  TPPosition position = std::prev(values_.end());
  if (position->timeNs < time) return values_.end();
  while (std::prev(position)->timeNs >= time) --position;
  return position;
}

void TPChannelValueContainer::HandOverBlock(int64_t groupId, TPValue** block, int& filled) {
  if (filled == 0) return;
  const int count = filled;
  filled = 0;
  DataBase()->AddReadValueBlock(groupId, block, count);
  std::fill(block, block + count, nullptr);
}

int TPChannelValueContainer::DoReadValues(int result, SPCommandTicket* ticket, int64_t groupId) {
  SPReadSnapshot snapshot;
  int answer = 0;
  if (!StartReadStep(result, ticket, groupId, false, snapshot, answer)) return answer;
  if (values_.empty()) return 0;
  TPHistoricalDataBase* const database = DataBase();
  const int64_t next = snapshot.nextTime;
  const int64_t end = snapshot.request.EndTime.count;
  TPValue* block[kReadBlock] = {};
  int filled = 0;
  TPPosition position = values_.end();
  GuardCall("TPChannelValueContainer::DoReadValues", [&] {
    // Where the last read stopped, when the next time lies just behind it.
    TPPosition start = values_.end();
    if (readPosition_ != values_.end() && readPosition_->timeNs < next) {
      const TPPosition behind = std::next(readPosition_);
      if (behind != values_.end() && behind->timeNs >= next) start = behind;
    }
    position = start != values_.end() ? start : FindStart(next);
    while (position != values_.end() && position->timeNs <= end) {
      if (!block[filled]) block[filled] = NewScratch();
      TPValue* value = position->GetValue(block[filled]);
      ++position;
      if (!value) continue;
      if (value == block[filled]) {
        ++filled;
      } else {
        // A full value goes behind the compact ones before it.
        HandOverBlock(groupId, block, filled);
        database->AddReadValue(groupId, value, false);
      }
      if (snapshot.request.Option2 == 1) break;
      if (filled == kReadBlock) HandOverBlock(groupId, block, filled);
    }
    HandOverBlock(groupId, block, filled);
  });
  for (TPValue* scratch : block) TPValue::Release(scratch);
  readPosition_ = position == values_.begin() ? position : std::prev(position);
  lastReadTime_.store(Clock(), std::memory_order_relaxed);
  if (database->UnloadAfterUse && !HasPendingReads() && !IsBusy()) UnloadFromMemory(false);
  const int wait = database->IsReadBufferFull(groupId);
  if (wait == 0) return 0;
  database->CallNewGroupDataCallback(groupId);
  return database->CreateCommand(wait, 0, {}, &groupId);
}

int TPChannelValueContainer::DoCountValues(int result, SPCommandTicket*, int64_t loadedForCount) {
  int answer = 0;
  if (!StepFindsValues(result, CommandStep<&TPChannelValueContainer::DoCountValues>(this), loadedForCount, answer)) {
    return answer;
  }
  int64_t samples = 0;
  int64_t first = std::numeric_limits<int64_t>::max();
  int64_t last = std::numeric_limits<int64_t>::min();
  for (const TPPackedValue& entry : values_) {
    const bool full = entry.type == 0;
    if (full && !entry.value) continue;
    int64_t end = entry.timeNs;
    samples += full ? SamplesOf(*entry.value, end) : 1;
    first = std::min(first, entry.timeNs);
    last = std::max(last, end);
  }
  if (samples > 0) part_->NoteStoredValues(samples, first, last);
  lastReadTime_.store(Clock(), std::memory_order_relaxed);
  if (loadedForCount != 0 && !HasPendingReads()) UnloadFromMemory(false);
  return 0;
}

// The start of the interval of the read's time-base code that holds `time`: days, weeks and
// months in the zone of the read's begin, other codes in UTC.
int64_t TPChannelValueContainer::IntervalStart(int64_t time, const SPReadSnapshot& snapshot) const {
  return Common::IntervalStartInZone(time, snapshot.request.IntervalCode, snapshot.request.BeginTime.ZoneOffsetNs());
}

void TPChannelValueContainer::WriteBackPosition(int64_t groupId, int64_t nextTime, int32_t remaining) {
  WriteReadPosition(DataBase(), groupId, channelId_, nextTime, remaining, "TPChannelValueContainer::DoSearchPreValues");
}

int TPChannelValueContainer::DoSearchPreValues(int result, SPCommandTicket* ticket, int64_t groupId) {
  SPReadSnapshot snapshot;
  int answer = 0;
  if (!StartReadStep(result, ticket, groupId, true, snapshot, answer)) return answer;
  int64_t time = snapshot.nextTime;
  int32_t remaining = snapshot.remaining;
  size_t found = 0;
  size_t skipped = 0;
  GuardCall("TPChannelValueContainer::DoSearchPreValues", [&] {
    TPPosition position = FindStart(time);
    while (remaining > 0 && position != values_.begin()) {
      --position;
      if (position->timeNs >= time) continue;
      TPValue* scratch = NewScratch();
      TPValue* value = position->GetValue(scratch);
      if (value && IsTypeRequested(snapshot.request.TypeMask, value->type)) {
        --remaining;
        // The next value taken must lie in an earlier interval.
        time = IntervalStart(position->timeNs, snapshot);
        ++found;
      } else if (value) {
        ++skipped;
      }
      TPValue::Release(value);
      if (value != scratch) TPValue::Release(scratch);
    }
  });
  lastReadTime_.store(Clock(), std::memory_order_relaxed);
  WriteBackPosition(groupId, time, remaining);
  // A container of nothing the read asks for ends the search.
  if (found == 0 && skipped == values_.size()) remaining = 0;
  if (remaining <= 0) return 0;
  const int next = part_->SearchContainerPreValues(HDB_ORDERED_LOAD_ID, groupId, channelId_, MinusOne(sliceBegin_));
  return next == HDB_ORDERED_LOAD_ID ? 0 : next;
}

}  // namespace HDB

namespace HDB {

void TPChannelValueContainer::ReadStepAborted() {
  int count = pendingReads_.load(std::memory_order_relaxed);
  while (count > 0 && !pendingReads_.compare_exchange_weak(count, count - 1, std::memory_order_relaxed)) {
  }
  if (count == 1) keepForReads_ = false;
}

}  // namespace HDB
