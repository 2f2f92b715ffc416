// The database calculations: requests and their plan, the step reads, the evaluation of what
// they deliver, finishing with the report, the start of waiting calculations, the close's
// sweep and the still-running reports.
//
// Every step after the request runs on the database thread: the evaluation, the advancing and
// the finishing of a calculation never overlap, so the advancing writes its copy back whole and
// the evaluation writes back only its own fields.
#include "HDB/Read/THDBCalculations.h"

#include <algorithm>
#include <cassert>
#include <exception>
#include <limits>
#include <utility>

#include "Common/Runtime/IDFactory.h"
#include "Common/Runtime/TPException.h"
#include "Common/Runtime/TPLog.h"
#include "Common/Streams/TPMemoryStream.h"
#include "Common/ValueStreams/TPValueBuffer.h"
#include "Common/ValueStreams/TPValueEncoding.h"
#include "Common/Values/TimeBase.h"
#include "HDB/Engine/THDBGlobals.h"
#include "HDB/Parts/THDBDataFile.h"
#include "HDB/Read/THDBReadChannelGroup.h"
#include "HDB/Write/THDBWriteDataBase.h"
#include "Platform/OsThread.h"

namespace HDB {

using Client::TPValue;

namespace {

using TPWide = __int128;

constexpr int64_t kOneMinuteNs = 60'000'000'000;
// The two grids of a split plan. Each length belongs to the time-base code with the same name
// below, and SplitGrid returns them in pairs, so a changed length needs the matching code.
constexpr int64_t kFifteenMinutesNs = 900'000'000'000;
constexpr uint8_t kOneMinuteCode = 5;
constexpr uint8_t kFifteenMinutesCode = 7;
// How far a refinement read goes past the end of the interval it re-reads, unless To comes first.
constexpr int64_t kRefineMarginNs = 1'000'000'000;
constexpr uint8_t kRawCode = 1;
constexpr uint64_t kNumericTypes = 0x3C0F;
// kNumericTypes plus bits 5 and 15. StartSegment uses it for the raw tail read of types 1 and 8,
// whose result may be any single value and not just one to calculate with.
constexpr uint64_t kNumericAndTextTypes = 0xBC2F;
constexpr uint64_t kRawKinds = 0x13;
constexpr uint64_t kMinimumKinds = 0x4;
constexpr uint64_t kMaximumKinds = 0x8;
constexpr uint32_t kDebugCalculations = 0x10;
constexpr uint32_t kTraceFlags = 0x14;
constexpr const char* kRequestFunction = "TPHistoricalDataBase::DatabaseCalculation";
constexpr const char* kStepFunction = "TPHistoricalDataBase::NextCalculationState";
constexpr const char* kEvaluateFunction = "TPHistoricalDataBase::DoCalculation";

// Clamps instead of wrapping: plan arithmetic is done in 128 bits, so one nanosecond past the
// largest int64 count stays at the largest count and does not turn into a far negative time.
int64_t Saturate(TPWide value) {
  if (value > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (value < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

// `like` with another nanosecond count: its zone, daylight-saving and flag bytes stay.
TPUTCTime Moved(const TPUTCTime& like, TPWide count) {
  TPUTCTime moved = like;
  moved.count = Saturate(count);
  return moved;
}

// A block holds several samples, so StartRefinement does not accept one as the final answer of
// type 8.
bool IsBlock(const TPValue& value) {
  return value.type == Client::TPValueType::BlockTime || value.type == Client::TPValueType::BlockBool;
}

bool IsExtremeType(int8_t type) { return type == ctMinimum || type == ctMaximum; }

bool Tracing() { return (HDBDebugFlags.load(std::memory_order_relaxed) & kDebugCalculations) != 0; }

std::string TraceTime(const TPUTCTime& time) { return time.ToString(TPUTCTime::PrecisionUs, false); }

// ---- The plan ----

// The grid of a split plan over `length` ns, 0 for a short plan; its time-base code in `code`.
int64_t SplitGrid(TPWide length, const SPCalculationLimits& limits, uint8_t& code) {
  // The longer limit is tested first, and both tests are strict: a range exactly LongRangeNs long
  // still gets the one-minute grid (if it exceeds ShortRangeNs), and one exactly ShortRangeNs long
  // is not split.
  code = 0;
  if (length > limits.LongRangeNs) {
    code = kFifteenMinutesCode;
    return kFifteenMinutesNs;
  }
  if (length > limits.ShortRangeNs) {
    code = kOneMinuteCode;
    return kOneMinuteNs;
  }
  return 0;
}

// The three segments of a split plan: the head from `headBegin`, whole grid intervals from the
// grid line after From to the last one at or before `end`, and the tail up to `end`.
void LayOutSplit(SPCalculationInfo& info, const TPUTCTime& headBegin, const TPUTCTime& end, int64_t grid,
                 uint8_t code) {
  // With a one-minute grid, From 90 s and end 599.999999999 s give lo = 60 + 60 = 120 s and hi =
  // 540 s: the head ends 1 ns before 120 s, the means run from 120 s to 1 ns before 540 s, and the
  // tail starts at 540 s. A From exactly on a grid line still moves to the next one, so its first
  // interval is read raw. A range at least one grid long keeps hi from falling below lo; with hi
  // equal to lo the mean segment is empty and StartSegment skips it.
  const TPWide lo = static_cast<TPWide>(FloorToMultiple(info.From.count, grid)) + grid;
  const TPWide hi = FloorToMultiple(end.count, grid);
  info.HeadBegin = headBegin;
  info.HeadEnd = Moved(info.From, lo - 1);
  info.MeanBegin = Moved(info.From, lo);
  info.MeanEnd = Moved(end, hi - 1);
  info.TailBegin = Moved(end, hi);
  info.TailEnd = end;
  info.MeanTimeBaseCode = code;
  // The head also delivers the value in effect at its begin. The pre-value counts of the means and
  // the tail stay 0 unless the caller sets them.
  info.HeadPreValueCount = 1;
  info.Step = csHead;
}

// The one segment of a short plan.
void LayOutTail(SPCalculationInfo& info, const TPUTCTime& begin, const TPUTCTime& end, uint8_t preValues) {
  // Starting at csTail makes StartStep pass over the head and the means, whose bounds stay at zero
  // time.
  info.TailBegin = begin;
  info.TailEnd = end;
  info.TailPreValueCount = preValues;
  info.Step = csTail;
}

}  // namespace

// Derives the plan from Type, From and To and writes plan fields only; what has been evaluated is
// left alone. `firstTime` matters to ctValueAt alone.
void LayOutCalculationPlan(SPCalculationInfo& info, const TPUTCTime& firstTime, const SPCalculationLimits& limits) {
  const TPUTCTime zero = TPUTCTime::ZeroTime();
  // Every plan field is cleared first because LayOutRawRead lays out a second plan over a split
  // one, and left-over bounds or pre-value counts would mix with it.
  info.HeadBegin = info.HeadEnd = info.MeanBegin = info.MeanEnd = info.TailBegin = info.TailEnd = zero;
  info.HeadPreValueCount = info.MeanPreValueCount = info.TailPreValueCount = 0;
  info.MeanTimeBaseCode = 0;
  info.MeanMaxValueCount = 0;
  info.TailMaxValueCount = 0;
  const TPUTCTime& from = info.From;
  const TPUTCTime& to = info.To;
  const TPUTCTime afterFrom = Moved(from, static_cast<TPWide>(from.count) + 1);
  switch (info.Type) {
    case ctValueAt: {
      // Reads a single instant, the later of From and the database's first time, plus the value in
      // effect there. With a first time of 100, From 50 reads 100 to 100 and From 150 reads 150 to
      // 150. To is not used.
      const bool fromLater = !firstTime.IsValid() || (from.IsValid() && from.count > firstTime.count);
      LayOutTail(info, fromLater ? from : firstTime, fromLater ? from : firstTime, 1);
      return;
    }
    case ctTimeMean:
    case ctIntegral: {
      // The mean covers [from, to): the reads end 1 ns before `to`.
      const TPUTCTime end =
          from.IsValid() && to.IsValid() && from.count < to.count ? Moved(to, static_cast<TPWide>(to.count) - 1) : to;
      uint8_t code = 0;
      // The length is taken after `end` was moved back by 1 ns, so a range exactly one nanosecond
      // over a limit still counts as within it.
      const int64_t grid = SplitGrid(static_cast<TPWide>(end.count) - from.count, limits, code);
      if (grid != 0) {
        LayOutSplit(info, from, end, grid, code);
        // An integral needs the value that already holds where a segment begins, so the means and
        // the tail ask for a pre-value too, not just the head.
        info.MeanPreValueCount = 1;
        info.TailPreValueCount = 1;
        return;
      }
      LayOutTail(info, from, end, 1);
      return;
    }
    case ctMinimum:
    case ctMaximum: {
      uint8_t code = 0;
      // Minimum and maximum include To itself but read from From + 1 ns: what holds at From
      // arrives as the pre-value of the first segment. The later segments need none, since the
      // segment before them has covered the time up to their begin.
      const int64_t grid = SplitGrid(static_cast<TPWide>(to.count) - from.count, limits, code);
      if (grid != 0) {
        LayOutSplit(info, afterFrom, to, grid, code);
        return;
      }
      LayOutTail(info, afterFrom, to, 1);
      return;
    }
    case ctSum:
    case ctCount:
      // Only values stamped within From to To count, both ends included. A pre-value would add one
      // from before the range, hence 0.
      LayOutTail(info, from, to, 0);
      return;
    case ctChannelConfig:
      // Nothing is read as a segment; the refinement step asks for the channel configuration at
      // From instead.
      info.Step = csRefine;
      return;
    case ctNextValue:
      // The search is open-ended and ignores To; the count limit of 1 stops it at the first value
      // after From. That stop is why Advance accepts HDB_READ_STOPPED_BY_COUNT for this type.
      LayOutTail(info, afterFrom, TPUTCTime::MaxTime(), 0);
      info.TailMaxValueCount = 1;
      return;
    case ctRms:
    case ctStdDeviation:
      // Never split: these are evaluated from raw values over the whole range, however long it is.
      LayOutTail(info, from, to, 1);
      return;
    default:
      // No plan and no evaluation: the calculation ends at its first step without a value.
      info.Step = csDone;
      return;
  }
}

// Starts the calculation over as one raw read. Setting both limits to the largest int64 keeps
// SplitGrid from choosing a grid, so the new plan begins at csTail. From can stand in for the
// first time because the types that set RawReadNeeded do not look at it.
void LayOutRawRead(SPCalculationInfo& info) {
  ResetEvaluation(info);
  SPCalculationLimits unsplit;
  unsplit.ShortRangeNs = unsplit.LongRangeNs = std::numeric_limits<int64_t>::max();
  LayOutCalculationPlan(info, info.From, unsplit);
}

// ---- The component ----

TPCalculations::TPCalculations(TPWriteDataBase& database) : Db(database), Evaluator(EvaluateCalculationValue) {}

// Releases the in-effect values still kept in the notes. No lock is taken, so no other thread may
// be using the component by now.
TPCalculations::~TPCalculations() {
  for (auto& [id, notes] : StepNotes) ReleaseNotes(notes);
}

// The pointer is cleared together with the release, so the notes never keep a reference that has
// been given back.
void TPCalculations::ReleaseNotes(SPStepNotes& notes) {
  TPValue::Release(std::exchange(notes.InEffectValue, nullptr));
}

// Affects requests recorded from now on; a plan already laid out keeps its segments.
void TPCalculations::SetLimits(const SPCalculationLimits& limits) {
  TPLockHold hold(Db.DataBaseLock);
  Limits = limits;
}

// Evaluate copies the evaluator under the same lock, so a delivery already being folded finishes
// with the old one.
void TPCalculations::SetEvaluator(TPEvaluator evaluator) {
  TPLockHold hold(Db.DataBaseLock);
  Evaluator = std::move(evaluator);
}

// The probe is called with DataBaseLock held, each time a calculation gets its read group, with
// the calculation's id and the number now running.
void TPCalculations::SetGroupProbe(TPGroupProbe probe) {
  TPLockHold hold(Db.DataBaseLock);
  GroupProbe = std::move(probe);
}

size_t TPCalculations::PendingCount() {
  TPLockHold hold(Db.DataBaseLock);
  return CalculationInfoMap.size();
}

size_t TPCalculations::RunningCount() {
  TPLockHold hold(Db.DataBaseLock);
  return CalculationGroupMap.size();
}

int32_t TPCalculations::WaitingCount() {
  TPLockHold hold(Db.DataBaseLock);
  return CalculationWaitCount;
}

void TPCalculations::CheckThread() const { assert(Platform::CurrentThreadId() == Db.ThreadID()); }

// Creates a read group holding this one channel and returns its id, or 0. The reference taken to
// add the channel is given back here; from then on the calculation knows the group by id, and
// whoever removes the calculation must also delete the group.
int64_t TPCalculations::MakeGroupLocked(int64_t channelId) {
  const int64_t groupId = Db.CreateReadGroup(TPHDBReadChannelGroup::kPreset);
  if (groupId == 0) return 0;
  TPHDBReadChannelGroup* group = Db.GetReadGroupRef(groupId);
  if (!group) return 0;
  group->Lock();
  group->AddChannel(channelId);
  group->Unlock();
  Client::TPChannelGroup::Release(group);
  return groupId;
}

bool TPCalculations::QueueStart(int64_t groupId, int waitTicket) {
  // FailingStarts makes that many starts fail: at 2, the next two calls return false and the third
  // queues normally. The compare-exchange reloads `failing` when another thread was faster, so the
  // counter never drops below 0.
  for (int32_t failing = FailingStarts.load(); failing > 0;) {
    if (FailingStarts.compare_exchange_weak(failing, failing - 1)) return false;
  }
  return Db.CreateCommand(waitTicket, 0, CommandStep<&TPWriteDataBase::DoDatabaseCalculation>(&Db), &groupId) > 0;
}

// May be called from any thread. Checks the arguments, records the calculation under the lock, and
// either gives it a read group and queues its first step or leaves it waiting for a free slot.
// HDB_CALCULATION_ACCEPTED promises only that a report will follow, not that the calculation
// succeeds.
int32_t TPCalculations::Request(int64_t channelId, int8_t type, TPUTCTime from, TPUTCTime to,
                                int64_t* calculationId) {
  const TPDataBaseState early = Db.State.load();
  if (early != dsOpening && early != dsOpen) return HDB_CALCULATION_NOT_OPEN;
  if (channelId == 0 || type < ctValueAt || type > ctNone) return HDB_CALCULATION_BAD_ARGUMENT;
  // An invalid time is no answer here: the calculation's read is refused and reports 1.
  if (from.IsValid() && to.IsValid() && from.count > to.count) return HDB_CALCULATION_BAD_RANGE;
  // These three types divide by the length of the range, so From equal to To has no result. An
  // integral over such a range is still accepted.
  if (from.count == to.count && from.IsValid() == to.IsValid() &&
      (type == ctTimeMean || type == ctRms || type == ctStdDeviation)) {
    return HDB_CALCULATION_BAD_RANGE;
  }
  const TPUTCTime firstTime = Db.GetFirstTime();
  int32_t answer = HDB_CALCULATION_FAILED;
  int64_t id = 0;
  int64_t groupId = 0;
  bool recorded = false;
  TPLockHold hold(Db.DataBaseLock);
  GuardCall(kRequestFunction, [&] {
    // Tested again under the lock: a close that comes later sweeps what is recorded now.
    const TPDataBaseState state = Db.State.load();
    if (state != dsOpening && state != dsOpen) {
      answer = HDB_CALCULATION_NOT_OPEN;
      return;
    }
    // A single part can answer only for its own time span. If it covers 100 to 200, a mean over 50
    // to 150 is refused. ctNextValue may begin before the part because it searches forward, and
    // ctValueAt may have any To because it does not read that far.
    if (!Db.IsMultiPart() && type != ctChannelConfig) {
      if (const TPDataFile* part = Db.SingleDataFile()) {
        if ((part->GetFirstTime() > from.count && type != ctNextValue) ||
            (part->GetLastTime() < to.count && type != ctValueAt)) {
          answer = HDB_CALCULATION_BAD_RANGE;
          return;
        }
      }
    }
    SPCalculationInfo info;
    info.From = from;
    info.To = to;
    info.Type = type;
    info.ChannelId = channelId;
    info.Created = TPUTCTime::Now(false);
    info.CalculationId = static_cast<int64_t>(NewID());
    LayOutCalculationPlan(info, firstTime, Limits);
    // At the limit the calculation is recorded without a group and with Started 0; Finish starts
    // it when a running one ends.
    if (CalculationGroupMap.size() < Limits.MaxRunning) {
      groupId = MakeGroupLocked(channelId);
      // No read group: nothing is recorded.
      if (groupId == 0) return;
      info.ReadGroupId = groupId;
      info.Started = 1;
    }
    id = info.CalculationId;
    // Remembered here because `info` is moved into the map before the decision is needed.
    const bool started = info.Started != 0;
    // Several calculations can share the same From, so the entry carries the id and removal has to
    // compare it.
    CalculationTimeMap.emplace(info.From, id);
    CalculationInfoMap.emplace(id, std::move(info));
    if (started) {
      CalculationGroupMap[groupId] = id;
      if (GroupProbe) GroupProbe(id, CalculationGroupMap.size());
    } else {
      ++CalculationWaitCount;
    }
    recorded = true;
  });
  // Ordinary refusals from the lambda pass through here as well. Their id and groupId are still 0,
  // so the cleanup finds nothing and `answer` carries their code.
  if (!recorded) {
    // A throw while recording leaves nothing behind.
    GuardCall(kRequestFunction, [&] {
      const auto entry = CalculationInfoMap.find(id);
      if (id != 0 && entry != CalculationInfoMap.end()) RemoveLocked(entry);
      // RemoveLocked has already handled a complete record; this catches a time entry whose record
      // was never inserted.
      std::erase_if(CalculationTimeMap, [&](const auto& pair) { return id != 0 && pair.second == id; });
      if (groupId != 0) CalculationGroupMap.erase(groupId);
    });
    // DeleteReadGroup is called without DataBaseLock here, as everywhere in this component.
    hold.Unlock();
    if (groupId != 0) Db.DeleteReadGroup(groupId);
    return answer;
  }
  // Stored before the lock is released, because the database thread may report the calculation
  // before this call returns. It stays set if queueing then fails, so the caller must go by the
  // return code.
  if (calculationId) *calculationId = id;
  hold.Unlock();
  if (groupId == 0) return HDB_CALCULATION_ACCEPTED;
  if (QueueStart(groupId, Db.GetOpenTicketId())) return HDB_CALCULATION_ACCEPTED;
  // Not queued: removed again, unless the close swept (and reported) it meanwhile.
  hold.Lock();
  const auto entry = CalculationInfoMap.find(id);
  // The close has already reported this id as failed. Returning a failure too would give the
  // caller two endings for one calculation.
  if (entry == CalculationInfoMap.end()) return HDB_CALCULATION_ACCEPTED;
  RemoveLocked(entry);
  hold.Unlock();
  Db.DeleteReadGroup(groupId);
  return HDB_CALCULATION_FAILED;
}

// Takes a calculation out of every map and counter that knows it; Started tells whether it
// occupies a group entry or counts as waiting. The read group itself is not deleted: the caller
// does that after releasing the lock.
void TPCalculations::RemoveLocked(std::unordered_map<int64_t, SPCalculationInfo>::iterator entry) {
  const SPCalculationInfo& info = entry->second;
  auto [first, last] = CalculationTimeMap.equal_range(info.From);
  for (auto position = first; position != last; ++position) {
    if (position->second != info.CalculationId) continue;
    CalculationTimeMap.erase(position);
    break;
  }
  if (info.Started != 0) {
    CalculationGroupMap.erase(info.ReadGroupId);
  } else if (CalculationWaitCount > 0) {
    --CalculationWaitCount;
  }
  const auto notes = StepNotes.find(info.CalculationId);
  if (notes != StepNotes.end()) {
    ReleaseNotes(notes->second);
    StepNotes.erase(notes);
  }
  // Must come last: `info` refers into this entry and is used up to here.
  CalculationInfoMap.erase(entry);
}

// Follows group id to calculation id to record. False means the calculation has ended or was
// swept, which callers treat as nothing left to do.
bool TPCalculations::CopyRecordLocked(int64_t groupId, SPCalculationInfo& copy) {
  const auto calculation = CalculationGroupMap.find(groupId);
  if (calculation == CalculationGroupMap.end()) return false;
  const auto record = CalculationInfoMap.find(calculation->second);
  if (record == CalculationInfoMap.end()) return false;
  copy = record->second;
  return true;
}

// ---- Evaluation ----

void TPCalculations::FoldAndStore(SPCalculationInfo& copy, const TPEvaluator& evaluator, Common::TPValueList& values) {
  // The iterator moves on before the evaluator runs, because the evaluator takes over the
  // reference even when it throws. If the second of three values throws, the loop after the catch
  // releases only the third; advancing later would release the second twice.
  auto next = values.begin();
  try {
    while (next != values.end()) evaluator(copy, *next++);
  } catch (...) {
    ReportException(std::current_exception(), __FILE__, kEvaluateFunction, __LINE__);
    copy.Failed = 1;
  }
  // The values after a failure are not evaluated.
  for (; next != values.end(); ++next) TPValue::Release(*next);
  TPLockHold hold(Db.DataBaseLock);
  GuardCall(kEvaluateFunction, [&] {
    // Looked up again by id, since the lock was not held during the evaluation and the record may
    // be gone. The copy's own Value is then released by its destructor.
    const auto record = CalculationInfoMap.find(copy.CalculationId);
    if (record == CalculationInfoMap.end()) return;
    StoreEvaluation(record->second, copy);
    if (copy.Failed != 0) record->second.Failed = 1;
  });
}

// Empties the read group's buffer and folds the values into the record, or, during a read for the
// value in effect at From, only sets the last one aside. Reading and folding happen without the
// lock; it is held just for copying the record out and storing the result.
void TPCalculations::Evaluate(int64_t groupId) {
  CheckThread();
  SPCalculationInfo copy;
  TPEvaluator evaluator;
  bool inEffect = false;
  {
    TPLockHold hold(Db.DataBaseLock);
    if (!GuardCall(kEvaluateFunction, false, [&] { return CopyRecordLocked(groupId, copy); })) return;
    evaluator = Evaluator;
    const auto notes = StepNotes.find(copy.CalculationId);
    inEffect = notes != StepNotes.end() && notes->second.InEffectRead;
  }
  Common::TPValueList values;
  if (!Db.ReadValueBuffer(groupId, values)) return;
  if (!inEffect) {
    FoldAndStore(copy, evaluator, values);
    return;
  }
  // Only the last value read up to From is in effect there: it is kept for the read's end.
  TPValue* last = nullptr;
  for (TPValue* value : values) {
    // Of values a, b and c, this releases a and b and leaves c, whose reference passes to the
    // notes below.
    TPValue::Release(last);
    last = value;
  }
  if (!last) return;
  TPLockHold hold(Db.DataBaseLock);
  const auto notes = StepNotes.find(copy.CalculationId);
  // The notes are removed together with the calculation, so nobody would take this value over any
  // more.
  if (notes == StepNotes.end()) {
    TPValue::Release(last);
    return;
  }
  // The same read can deliver in several portions; a later portion replaces the value kept from an
  // earlier one.
  TPValue::Release(notes->second.InEffectValue);
  notes->second.InEffectValue = last;
}

// Folds the value set aside by Evaluate once its read has ended. It has to run after the last
// Evaluate of that read and before the next segment starts: clearing InEffectRead is what makes
// the following values fold normally again.
void TPCalculations::TakeInEffectValue(int64_t groupId) {
  SPCalculationInfo copy;
  TPEvaluator evaluator;
  Common::TPValueList values;
  {
    TPLockHold hold(Db.DataBaseLock);
    if (!CopyRecordLocked(groupId, copy)) return;
    const auto notes = StepNotes.find(copy.CalculationId);
    if (notes == StepNotes.end() || !notes->second.InEffectRead) return;
    notes->second.InEffectRead = false;
    TPValue* value = std::exchange(notes->second.InEffectValue, nullptr);
    if (!value) return;
    values.push_back(value);
    evaluator = Evaluator;
  }
  FoldAndStore(copy, evaluator, values);
}

// ---- Advancing ----

bool TPCalculations::StartSegment(SPCalculationInfo& copy, const TPUTCTime& begin, const TPUTCTime& end, uint8_t code,
                                  uint64_t kinds, uint8_t preValues, int32_t maxValues, bool& started) {
  // Returns false when the read was refused. True with `started` still false means the segment was
  // empty and the caller goes on to the next step. Text values are requested only while Step is
  // csTail, so the refinement reads numeric types even for type 8.
  const uint64_t rawTypes = copy.Type == ctValueAt || copy.Type == ctNextValue ? kNumericAndTextTypes : kNumericTypes;
  const uint64_t types = code == kRawCode && copy.Step == csTail ? rawTypes : kNumericTypes;
  if (begin.count <= end.count) {
    copy.ReadBegin = begin.count;
    started = Db.StartData(copy.ReadGroupId, begin, end, code, types, kinds, preValues, maxValues);
    return started;
  }
  // An empty segment is not read. One that had to deliver the value in effect at From (a
  // minimum's or maximum's head or short tail) reads only that value.
  if (!IsExtremeType(copy.Type) || preValues == 0) return true;
  {
    TPLockHold hold(Db.DataBaseLock);
    // Set before the read starts, so that no value it delivers can be folded as if it lay inside
    // the range; taken back if the read is refused.
    StepNotes[copy.CalculationId].InEffectRead = true;
  }
  // Happens when From lies 1 ns before a grid line: From 119.999999999 s puts the head at 120 s to
  // 119.999999999 s. The read covers the single instant From with one pre-value, and of what
  // arrives only the last value counts.
  copy.ReadBegin = copy.From.count;
  started = Db.StartData(copy.ReadGroupId, copy.From, copy.From, kRawCode, kNumericTypes, kRawKinds, 1, 0);
  if (!started) {
    TPLockHold hold(Db.DataBaseLock);
    StepNotes[copy.CalculationId].InEffectRead = false;
  }
  return started;
}

// Returns true with `started` false when the value already found is final, which lets StartStep
// move on to csDone.
bool TPCalculations::StartRefinement(SPCalculationInfo& copy, bool& started) {
  if (copy.Type == ctNextValue) {
    // A plain value is the answer. With no value or a block, the same open range is read once
    // more, now with a pre-value.
    if (copy.Value && !IsBlock(*copy.Value)) return true;
    copy.TailBegin = Moved(copy.From, static_cast<TPWide>(copy.From.count) + 1);
    copy.TailEnd = TPUTCTime::MaxTime();
    copy.TailPreValueCount = 1;
    copy.TailMaxValueCount = 1;
    return StartSegment(copy, copy.TailBegin, copy.TailEnd, kRawCode, kRawKinds, 1, 1, started);
  }
  if (!IsExtremeType(copy.Type) || !copy.Value) return true;
  // Only an interval value of the mean step is refined: a raw value or a block's own extreme
  // from a raw read is final.
  if (copy.ValueFromMeans == 0) return true;
  // A code outside the table falls back to entry 0, so the index below stays within
  // TimeBaseIntervals.
  const uint8_t code = copy.MeanTimeBaseCode < Client::kTimeBaseCodeCount ? copy.MeanTimeBaseCode : 0;
  const int64_t interval = Client::TimeBaseIntervals[code];
  const TPUTCTime kept = copy.Value->GetStamp();
  // With a one-minute interval and a kept stamp of 185 s, start is 180 s and end is 180 + 60 + 1 =
  // 241 s. If To is 200 s, the read stops there instead.
  const TPWide start = FloorToMultiple(kept.count, interval);
  // No refinement read begins before From + 1 ns: earlier values are not in the range.
  const TPWide begin = std::max<TPWide>(start, static_cast<TPWide>(copy.From.count) + 1);
  const TPWide end = start + interval + kRefineMarginNs;
  copy.TailBegin = Moved(kept, begin);
  copy.TailEnd = end < copy.To.count ? Moved(kept, end) : copy.To;
  copy.TailPreValueCount = 1;
  // The interval's value is dropped before its raw values are read, so that the result is a raw
  // value with its own time and not the interval value it replaces. Clearing the pointer also
  // keeps the copy's destructor from releasing it again.
  TPValue::Release(std::exchange(copy.Value, nullptr));
  copy.HasValue = 0;
  copy.ValueFromMeans = 0;
  return StartSegment(copy, copy.TailBegin, copy.TailEnd, kRawCode, kRawKinds, 1, copy.TailMaxValueCount, started);
}

// Runs steps until one starts a read or none is left; empty segments are passed over within the
// same call. Step is raised once a step is handled, so while the head is being read the record
// already says csMeans, the step to run next. True with `started` false means the calculation is
// complete.
bool TPCalculations::StartStep(SPCalculationInfo& copy, bool& started) {
  started = false;
  while (!started) {
    bool ok = true;
    switch (copy.Step) {
      case csHead:
        ok = StartSegment(copy, copy.HeadBegin, copy.HeadEnd, kRawCode, kRawKinds, copy.HeadPreValueCount, 0, started);
        break;
      case csMeans: {
        // Extremes read the stored interval minimum or maximum; the other split types use the raw
        // kinds at the grid's time base.
        const uint64_t kinds =
            copy.Type == ctMinimum ? kMinimumKinds : copy.Type == ctMaximum ? kMaximumKinds : kRawKinds;
        ok = StartSegment(copy, copy.MeanBegin, copy.MeanEnd, copy.MeanTimeBaseCode, kinds, copy.MeanPreValueCount,
                          copy.MeanMaxValueCount, started);
        break;
      }
      case csTail:
        ok = StartSegment(copy, copy.TailBegin, copy.TailEnd, kRawCode, kRawKinds, copy.TailPreValueCount,
                          copy.TailMaxValueCount, started);
        break;
      case csRefine:
        if (copy.Type == ctChannelConfig) {
          // A refused start has to count as a failure here. Otherwise the loop would go on to
          // csDone and the calculation would end as if the configuration had been read.
          ok = started = Db.StartChannelConfig(copy.ReadGroupId, copy.From);
        } else {
          ok = StartRefinement(copy, started);
        }
        break;
      default:
        return true;
    }
    if (!ok) return false;
    ++copy.Step;
  }
  return true;
}

// Runs once when the calculation starts, with nothing read yet, and again after each read that
// ends. The record is copied only after the two folding calls, so the next step is chosen from
// everything read so far.
void TPCalculations::Advance(int64_t groupId) {
  CheckThread();
  // What the ended read left in the buffer is folded in first.
  Evaluate(groupId);
  TakeInEffectValue(groupId);
  SPCalculationInfo copy;
  {
    TPLockHold hold(Db.DataBaseLock);
    if (!GuardCall(kStepFunction, false, [&] { return CopyRecordLocked(groupId, copy); })) return;
  }
  // A failed read or evaluation ends the calculation; type 8's count limit is its plan.
  const int32_t readResult = Db.GetReadResult(groupId);
  bool ok = copy.Failed == 0 &&
            (readResult == 0 || (copy.Type == ctNextValue && readResult == HDB_READ_STOPPED_BY_COUNT));
  bool started = false;
  // Swaps the plan before StartStep looks at Step, so the step that would have come next is
  // replaced by the raw read of the whole range. A failed calculation is not started over.
  if (ok && copy.RawReadNeeded != 0) LayOutRawRead(copy);
  if (ok) ok = GuardCall(kStepFunction, false, [&] { return StartStep(copy, started); });
  if (ok && started) {
    TPLockHold hold(Db.DataBaseLock);
    GuardCall(kStepFunction, [&] {
      const auto record = CalculationInfoMap.find(copy.CalculationId);
      // Stores the raised Step, the segment bounds and whatever the refinement dropped. Assigning
      // through the found entry means that a calculation removed meanwhile is not recreated.
      if (record != CalculationInfoMap.end()) record->second = copy;
    });
    return;
  }
  // Reached with `ok` true when no step is left, and with `ok` false after a failed read, a failed
  // evaluation or a refused start.
  Finish(groupId, copy, ok);
}

void TPCalculations::Fail(int64_t groupId) {
  CheckThread();
  SPCalculationInfo copy;
  {
    TPLockHold hold(Db.DataBaseLock);
    if (!CopyRecordLocked(groupId, copy)) return;
  }
  Finish(groupId, copy, false);
}

// ---- Finishing ----

void TPCalculations::Finish(int64_t groupId, SPCalculationInfo& copy, bool ok) {
  // The result is built and serialized before the lock is taken; then the record is removed and a
  // waiting calculation gets its slot under one hold of the lock, and the reports go out after it
  // is released.
  int32_t code = ok ? 0 : HDB_CALCULATION_FAILED;
  Common::TPMemoryStream stream;
  if (ok) {
    copy.Step = csDone;
    TPValue* result =
        GuardCall(kStepFunction, static_cast<TPValue*>(nullptr), [&] { return MakeCalculationResult(copy, code); });
    // MakeCalculationResult sets its own code when it returns null; null with code 0 means it
    // threw.
    if (!result && code == 0) code = HDB_CALCULATION_FAILED;
    // A failed write sets the code, which keeps a partly written stream from being reported.
    if (result && !GuardCall(kStepFunction, false, [&] { return Client::WriteValueDelta(result, stream, nullptr); })) {
      code = HDB_CALCULATION_FAILED;
    }
    if (result && code == 0 && Tracing()) {
      LogPrintf(LOG_DEBUG, LOG_CLASS_SYSTEM, 0, kTraceFlags,
                "Calculation %d, %s - %s, Result: 0x%16.16llX, %s %s 0x%8.8X, Ticket: %16.16llX",
                static_cast<int>(copy.Type), TraceTime(copy.From).c_str(), TraceTime(copy.To).c_str(),
                static_cast<unsigned long long>(result->channelId), result->GetText().c_str(),
                TraceTime(result->GetStamp()).c_str(), static_cast<unsigned>(result->state & 0xFFFFFFFFu),
                static_cast<unsigned long long>(copy.CalculationId));
    }
    TPValue::Release(result);
  }
  int64_t calculationId = 0;
  int64_t nextGroup = 0;
  std::vector<SPReport> failed;
  {
    TPLockHold hold(Db.DataBaseLock);
    GuardCall(kStepFunction, [&] {
      const auto calculation = CalculationGroupMap.find(groupId);
      if (calculation == CalculationGroupMap.end()) return;
      const auto record = CalculationInfoMap.find(calculation->second);
      // Calculation id 0 from here on means that nothing was removed, so nothing is reported and
      // no waiting calculation is started.
      if (record == CalculationInfoMap.end()) {
        CalculationGroupMap.erase(calculation);
        return;
      }
      calculationId = record->second.CalculationId;
      RemoveLocked(record);
    });
    // A closing database sweeps the waiting ones instead.
    const TPDataBaseState state = Db.State.load();
    if (calculationId != 0 && CalculationWaitCount > 0 && (state == dsOpen || state == dsOpening)) {
      nextGroup = GuardCall(kStepFunction, int64_t{0}, [&] { return StartWaitingLocked(failed); });
    }
  }
  // The close swept it meanwhile: it was reported there.
  if (calculationId == 0) return;
  Db.DeleteReadGroup(groupId);
  if (code == 0 && stream.Size() > 0) {
    Report(calculationId, 0, stream.Memory(), static_cast<int32_t>(stream.Size()));
  } else {
    if (Tracing()) {
      LogPrintf(LOG_DEBUG, LOG_CLASS_SYSTEM, 0, kTraceFlags,
                "Calculation %d, %s - %s, %16.16llX failed, Result: %d, Ticket: %16.16llX",
                static_cast<int>(copy.Type), TraceTime(copy.From).c_str(), TraceTime(copy.To).c_str(),
                static_cast<unsigned long long>(copy.ChannelId), static_cast<int>(code),
                static_cast<unsigned long long>(calculationId));
    }
    Report(calculationId, code, nullptr, 0);
  }
  for (const SPReport& report : failed) Report(report.CalculationId, report.Code, nullptr, 0);
  if (nextGroup != 0) LaunchWaiting(nextGroup);
}

// Moves the first waiting calculation that can get a read group to running and returns that group,
// or 0 when none is left. It only prepares the start: the caller launches the group and sends the
// reports for `failed` after releasing the lock.
int64_t TPCalculations::StartWaitingLocked(std::vector<SPReport>& failed) {
  for (auto position = CalculationTimeMap.begin(); position != CalculationTimeMap.end();) {
    const auto record = CalculationInfoMap.find(position->second);
    ++position;
    if (record == CalculationInfoMap.end() || record->second.Started != 0) continue;
    SPCalculationInfo& info = record->second;
    const int64_t groupId = MakeGroupLocked(info.ChannelId);
    if (groupId == 0) {
      // A waiting calculation that gets no group when due ends with 1; the walk starts again.
      failed.push_back({info.CalculationId, HDB_CALCULATION_FAILED});
      // `info` refers into the record erased here, so its id was noted first. Each restart of the
      // walk follows a removal, so the walk comes to an end.
      RemoveLocked(record);
      position = CalculationTimeMap.begin();
      continue;
    }
    --CalculationWaitCount;
    info.ReadGroupId = groupId;
    info.Started = 1;
    CalculationGroupMap[groupId] = info.CalculationId;
    if (GroupProbe) GroupProbe(info.CalculationId, CalculationGroupMap.size());
    return groupId;
  }
  return 0;
}

// Finish, called below, can lead back here for the next waiting calculation. Each round removes
// one record, so a series of failed starts works through the waiting ones.
void TPCalculations::LaunchWaiting(int64_t groupId) {
  if (QueueStart(groupId, 0)) return;
  // Not queued: it ends with 1, which starts the next waiting one.
  SPCalculationInfo copy;
  {
    TPLockHold hold(Db.DataBaseLock);
    if (!CopyRecordLocked(groupId, copy)) return;
  }
  Finish(groupId, copy, false);
}

// Called without DataBaseLock throughout this component, so the receiver of the event may make a
// new request.
void TPCalculations::Report(int64_t calculationId, int64_t code, const void* data, int32_t size) {
  Db.CallEvent(calculationId, code, const_cast<void*>(data), size);
}

// ---- Close and reports ----

void TPCalculations::CloseAll() {
  // Records are copied out and every map is emptied under one hold of the lock. A Finish or
  // Request still under way then finds no record and stays silent, which leaves the report below
  // as the only ending for each calculation.
  CheckThread();
  std::vector<SPCalculationInfo> swept;
  {
    TPLockHold hold(Db.DataBaseLock);
    GuardCall("TPHistoricalDataBase::DoClose", [&] {
      swept.reserve(CalculationInfoMap.size());
      for (auto& [id, info] : CalculationInfoMap) swept.push_back(info);
      CalculationInfoMap.clear();
      CalculationTimeMap.clear();
      CalculationGroupMap.clear();
      CalculationWaitCount = 0;
      for (auto& [id, notes] : StepNotes) ReleaseNotes(notes);
      StepNotes.clear();
    });
  }
  for (const SPCalculationInfo& info : swept) {
    // A waiting calculation has no read group yet.
    if (info.Started != 0) Db.DeleteReadGroup(info.ReadGroupId);
    if (info.CalculationId != 0) Report(info.CalculationId, HDB_CALCULATION_FAILED, nullptr, 0);
  }
}

// Sends HDB_CALCULATION_RUNNING for each calculation whose Created lies more than kReportPeriodNs
// back. Waiting calculations are included, as Started is not looked at.
void TPCalculations::ReportTimeouts() {
  TPLockHold hold(Db.DataBaseLock);
  auto entry = CalculationInfoMap.begin();
  while (entry != CalculationInfoMap.end()) {
    const TPUTCTime now = TPUTCTime::Now(false);
    SPCalculationInfo& info = entry->second;
    if (!info.Created.IsValid() || !now.IsValid() ||
        static_cast<TPWide>(info.Created.count) + kReportPeriodNs >= now.count) {
      ++entry;
      continue;
    }
    const int64_t id = info.CalculationId;
    // Restarts the period. It is set before the lock is released, so meeting the same record again
    // in this walk does not report it twice.
    info.Created = now;
    // While the lock is free, other threads can add or remove records, so `info` and `entry` must
    // not be used again until the id has been looked up anew.
    hold.Unlock();
    if (id != 0) Report(id, HDB_CALCULATION_RUNNING, nullptr, 0);
    hold.Lock();
    // The walk goes on after the reported calculation; it ends when that one is gone.
    entry = CalculationInfoMap.find(id);
    if (entry == CalculationInfoMap.end()) return;
    ++entry;
  }
}

// ---- The database's members ----

TPCalculations* NewCalculations(TPWriteDataBase& database) { return new TPCalculations(database); }

void SPCalculationsDeleter::operator()(TPCalculations* calculations) const { delete calculations; }

void TPWriteDataBase::CloseAllCalculations() { Calculations->CloseAll(); }

void TPWriteDataBase::ReportCalculationTimeouts() { Calculations->ReportTimeouts(); }

int32_t TPWriteDataBase::DatabaseCalculation(int64_t channelId, int8_t type, TPUTCTime from, TPUTCTime to,
                                             int64_t* calculationId) {
  return Calculations->Request(channelId, type, from, to, calculationId);
}

// The command queued by QueueStart. It runs on the database thread and takes the calculation's
// first step.
int TPWriteDataBase::DoDatabaseCalculation(int, SPCommandTicket*, int64_t groupId) {
  NextCalculationState(groupId);
  return 0;
}

// GuardCall ends any exception here, so a failing calculation does not disturb the database thread
// that calls this.
void TPWriteDataBase::NextCalculationState(int64_t groupId) {
  GuardCall(kStepFunction, [&] { Calculations->Advance(groupId); });
}

bool TPWriteDataBase::IsCalculationGroup(int64_t groupId) { return Calculations->OwnsGroupLocked(groupId); }

// Folds what a read has delivered so far without moving to the next step; NextCalculationState
// does that once the read has ended.
void TPWriteDataBase::DoCalculation(int64_t groupId) {
  GuardCall(kEvaluateFunction, [&] { Calculations->Evaluate(groupId); });
}

// Ends the calculation with a failure report, without folding in what its read group still holds.
void TPWriteDataBase::FailCalculation(int64_t groupId) {
  GuardCall(kStepFunction, [&] { Calculations->Fail(groupId); });
}

}  // namespace HDB
