// Reading by group and time range: StartData writes the request into the read group and queues
// the read as a chain of done steps on the database thread: the values still queued for writing
// (AddLatestValues), the search for values before the begin (FindBeginTimes, DoFindBeginTimes),
// the read of the first part (DoStartData), the walk over the further parts (ReadNextData) and
// the end (ReadDataDone). Every step carries the group ID; the part files fill the group's buffer.
//
// The read's outcome: every step notes the first failure of its chain in the group; the group's
// ReadResult is set from it (or from the first stop's cause) before Finished turns 1.
#include <algorithm>
#include <limits>

#include "Common/Runtime/TPException.h"
#include "Common/ValueStreams/TPMeanValueBuffer.h"
#include "Common/Values/TimeBase.h"
#include "HDB/Engine/THDBDataBase.h"
#include "HDB/Engine/THDBGlobals.h"
#include "HDB/Parts/THDBDataFile.h"
#include "HDB/Parts/THDBFileDirFile.h"
#include "HDB/Parts/THDBMeanValueFile.h"
#include "HDB/Read/THDBReadChannelGroup.h"
#include "HDB/Read/THDBReadValueBuffer.h"
#include "HDB/Write/THDBWriteDataBase.h"

namespace HDB {

namespace {

constexpr int64_t kOptionBitsRefused = 0x4 | 0x8;
constexpr int64_t kNsPerSecondRead = 1'000'000'000;

int64_t AddSaturated(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

int64_t MulSaturated(int64_t a, int64_t b) {
  int64_t product = 0;
  if (!__builtin_mul_overflow(a, b, &product)) return product;
  return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

// The aligned begin of a read: calendar codes on begin's local grid, the others on UTC.
int64_t AlignedBegin(const TPUTCTime& begin, uint8_t code) {
  if (code <= 1 || code >= Client::kTimeBaseCodeCount) return begin.count;
  return Common::IntervalStartInZone(begin.count, code, begin.ZoneOffsetNs());
}

// The group's settings a step works with, copied under "DataBase".
struct SPStepView {
  bool Found = false;
  bool Active = false;
  bool Satisfied = false;
  int64_t Begin = 0;
  int64_t End = 0;
  int64_t Search = 0;
  int64_t Earliest = 0;
  uint8_t Code = 1;
};

// The read's steps under their printable names; once per process.
void RegisterReadSteps() {
  static const bool registered = [] {
    RegisterCommandStep<&TPHistoricalDataBase::AddLatestValues>(TPCommandStepTag::HistoricalDataBase_AddLatestValues);
    RegisterCommandStep<&TPHistoricalDataBase::FindBeginTimes>(TPCommandStepTag::HistoricalDataBase_FindBeginTimes);
    RegisterCommandStep<&TPHistoricalDataBase::DoFindBeginTimes>(
        TPCommandStepTag::HistoricalDataBase_DoFindBeginTimes);
    RegisterCommandStep<&TPHistoricalDataBase::DoStartData>(TPCommandStepTag::HistoricalDataBase_DoStartData);
    RegisterCommandStep<&TPHistoricalDataBase::ReadNextData>(TPCommandStepTag::HistoricalDataBase_ReadNextData);
    RegisterCommandStep<&TPHistoricalDataBase::ReadDataDone>(TPCommandStepTag::HistoricalDataBase_ReadDataDone);
    return true;
  }();
  (void)registered;
}

}  // namespace

// The read's parts: which kind of part a read of this code takes.
static bool ReadsLongMeans(const TPFileDirFile* directory, uint8_t code, uint8_t longMeanCode) {
  if (!directory || !directory->GetHeader() || directory->GetHeader()->Fields().StoreLongtimeMeanValues == 0) {
    return false;
  }
  const uint8_t wanted = static_cast<uint8_t>(code % Client::kTimeBaseCodeCount);
  return longMeanCode < Client::kTimeBaseCodeCount &&
         Client::TimeBaseIntervals[wanted] >= Client::TimeBaseIntervals[longMeanCode];
}

// A step's copy of its group; Found false for a vanished group.
static SPStepView ViewOf(TPHistoricalDataBase& db, int64_t groupId) {
  SPStepView view;
  TPHDBReadChannelGroup* group = db.GetReadGroupRef(groupId);
  if (!group) return view;
  {
    TPLockHold hold(db.GetDataBaseLock());
    const Client::SPDataRequest request = group->GetRequest();
    view.Found = true;
    view.Active = request.Active != 0;
    view.Begin = request.BeginTime.count;
    view.End = request.EndTime.count;
    view.Code = request.IntervalCode;
    view.Search = group->SearchTime.count;
    view.Satisfied = group->AllChannelsSatisfied();
    view.Earliest = group->GetEarliestChannelTime();
  }
  Client::TPChannelGroup::Release(group);
  return view;
}

// Notes a failure of the group's read (nothing for 0 or above).
static void NoteFailure(TPHistoricalDataBase& db, int64_t groupId, int code) {
  if (code >= 0) return;
  TPHDBReadChannelGroup* group = db.GetReadGroupRef(groupId);
  if (!group) return;
  {
    TPLockHold hold(db.GetDataBaseLock());
    group->NoteReadFailure(code);
  }
  Client::TPChannelGroup::Release(group);
}

bool TPHistoricalDataBase::StartData(int64_t groupId, TPUTCTime begin, TPUTCTime end, uint8_t timeBaseCode,
                                     uint64_t valueTypeMask, uint64_t valueKindMask, int32_t preValueCount,
                                     int32_t maxValueCount) {
  if (State.load() != dsOpen) return false;
  RegisterReadSteps();
  const bool waiting = ValuesWaiting();
  TPHDBReadChannelGroup* group = GetReadGroupRef(groupId);
  if (!group) return false;
  int32_t effectivePreValues = preValueCount;
  uint64_t serial = 0;
  bool set = false;
  GuardCall("TPHistoricalDataBase::StartData", [&] {
    TPLockHold data(DataBaseLock);
    const Client::SPDataRequest current = group->GetRequest();
    if (State.load() != dsOpen || begin.count > end.count || !begin.IsValid() || !end.IsValid() ||
        (group->GetBufferSettings().optionWord & kOptionBitsRefused) != 0 || current.Active != 0 ||
        current.Finished == 0 || group->AbortPending != 0) {
      return;
    }
    // A begin before the stored data starts at the first stored time, unless values wait.
    if (!waiting) {
      int64_t first = 0;
      if (const auto* part = dynamic_cast<const TPDataFile*>(DataFile.load())) {
        first = part->GetFirstTime();
      } else if (const auto* directory = dynamic_cast<const TPFileDirFile*>(DataFile.load())) {
        first = directory->GetFirstTime();
      }
      if (first != 0 && first > begin.count && first != TPUTCTime::MaxTime().count) begin.count = first;
    }
    TPUTCTime start;
    start.count = AlignedBegin(begin, timeBaseCode);
    start.ValidateWithZone(begin);
    group->Lock();
    Client::SPDataRequest& request = group->Request;
    request.Active = 1;
    request.Finished = 0;
    request.Flag1 = 0;
    request.Flag2 = 0;
    request.Flag3 = 0;
    request.BeginTime = start;
    CopyTimeProper(request.EndTime, end);
    request.IntervalCode = timeBaseCode;
    request.TypeMask = static_cast<int64_t>(valueTypeMask);
    request.KindMask = static_cast<int64_t>(valueKindMask);
    request.Option1 = static_cast<uint32_t>(preValueCount);
    request.Option2 = static_cast<uint32_t>(maxValueCount);
    group->Touch();
    if (timeBaseCode > 1 && effectivePreValues == 0) effectivePreValues = 1;
    group->SearchTime = TPUTCTime::ZeroTime();
    group->InitChannelReadInfo(start.count, effectivePreValues);
    group->ReadFailure = 0;
    group->ReadStopCause = 0;
    group->ReadDoneTicket = 0;
    serial = LastReadSerial.fetch_add(1) + 1;
    group->ReadSerial = serial;
    set = true;
    data.Unlock();
    group->Unlock();
  });
  if (!set) {
    Client::TPChannelGroup::Release(group);
    return false;
  }
  GuardCall("TPHistoricalDataBase::StartData", [&] {
    const int64_t idleNs = MulSaturated(HDBSaveIdleTime.load(), kNsPerSecondRead);
    const bool recent = end.count != TPUTCTime::MaxTime().count &&
                        end.count > AddSaturated(TPUTCTime::NowNs(false), -idleNs);
    // No step runs before the chain is made and its ReadDataDone noted: a stop in its first
    // steps must find that step queued.
    TPLockHold data(DataBaseLock);
    TPLockHold command(CommandLock);
    // The steps carry the read's serial, and so does what they queue for the group.
    const TPReadScope read(groupId, serial);
    int last = 0;
    if (recent || waiting) last = CreateCommand(0, 0, CommandStep<&TPHistoricalDataBase::AddLatestValues>(this), &groupId);
    if (effectivePreValues > 0) {
      last = CreateCommand(last, 0, CommandStep<&TPHistoricalDataBase::FindBeginTimes>(this), &groupId);
    }
    last = CreateCommand(last, 0, CommandStep<&TPHistoricalDataBase::DoStartData>(this), &groupId);
    group->ReadDoneTicket = CreateCommand(last, 0, CommandStep<&TPHistoricalDataBase::ReadDataDone>(this), &groupId);
  });
  Client::TPChannelGroup::Release(group);
  return true;
}

int TPHistoricalDataBase::AddLatestValues(int, SPCommandTicket*, int64_t groupId) {
  return GuardCall("TPHistoricalDataBase::AddLatestValues", 0, [&]() -> int {
    if (!ViewOf(*this, groupId).Active) return 0;
    const int parked = DoAddValues(true);
    // Values parked for parts still opening: this step comes again once they have opened.
    if (parked <= 0) return 0;
    return CreateCommand(parked, 0, CommandStep<&TPHistoricalDataBase::AddLatestValues>(this), &groupId);
  });
}

int TPHistoricalDataBase::FindBeginTimes(int previousResult, SPCommandTicket* ticket, int64_t groupId) {
  TPHDBReadChannelGroup* group = GetReadGroupRef(groupId);
  if (group) {
    GuardCall("TPHistoricalDataBase::FindBeginTimes", [&] {
      TPLockHold hold(DataBaseLock);
      CopyTimeProper(group->SearchTime, group->GetRequest().BeginTime);
    });
    Client::TPChannelGroup::Release(group);
  }
  return DoFindBeginTimes(previousResult, ticket, groupId);
}

int TPHistoricalDataBase::DoFindBeginTimes(int previousResult, SPCommandTicket*, int64_t groupId) {
  const int result = GuardCall("TPHistoricalDataBase::DoFindBeginTimes", int{kReadBeginFailed}, [&]() -> int {
    // A failed search of a part ends the search with its code.
    if (previousResult < 0) return previousResult;
    SPStepView view = ViewOf(*this, groupId);
    if (!view.Found) return kReadBeginFailed;
    if (view.Satisfied || !view.Active) return 0;
    TPFileObject* file = DataFile.load();
    if (!MultiPart) {
      auto* part = dynamic_cast<TPDataFile*>(file);
      return part ? part->SearchPreValues(0, groupId) : kReadBeginFailed;
    }
    auto* directory = dynamic_cast<TPFileDirFile*>(file);
    if (!directory) return kReadBeginFailed;
    const bool onePart = directory->IsSingleFileParts();
    const int64_t partRange = onePart ? 0 : directory->GetPartRange();
    const int64_t meanRange = onePart ? 0 : directory->GetMeanPartRange();
    const int64_t depth = BeginSearchParts;
    const int64_t lowest = onePart ? directory->GetPreviousPartBeginTime(&view.Begin)
                                   : AddSaturated(view.Begin, -MulSaturated(depth, meanRange));
    const bool longMeans = ReadsLongMeans(directory, view.Code, MeanFilePrecision);
    const int64_t limit = AddSaturated(view.Begin, -MulSaturated(depth, longMeans ? meanRange : partRange));
    for (;;) {
      int r = 0;
      int64_t partBegin = 0;
      if (longMeans) {
        TPMeanValueFile* part = nullptr;
        directory->GetReadMeanPart(0, &view.Search, &lowest, &view.Search, &part);
        if (!part) return 0;
        partBegin = part->GetBegin();
        r = part->SearchPreValues(0, groupId);
      } else {
        TPDataFile* part = nullptr;
        directory->GetReadPart(0, &view.Search, &lowest, &view.Search, &part);
        if (!part) return 0;
        partBegin = part->GetBegin();
        r = part->SearchPreValues(0, groupId);
      }
      if (r < 0) return r;
      const int64_t search = AddSaturated(partBegin, -1);
      bool satisfied = true;
      if (TPHDBReadChannelGroup* group = GetReadGroupRef(groupId)) {
        {
          TPLockHold hold(DataBaseLock);
          group->SearchTime.count = search;
          satisfied = group->AllChannelsSatisfied();
        }
        Client::TPChannelGroup::Release(group);
      }
      if (search <= limit || search == partBegin) return r;
      view.Search = search;
      if (r > 0) return CreateCommand(r, 0, CommandStep<&TPHistoricalDataBase::DoFindBeginTimes>(this), &groupId);
      if (satisfied) return 0;
    }
  });
  NoteFailure(*this, groupId, result);
  if (result == kReadBeginFailed) StopRead(groupId, false, 0, false);
  return result;
}

// Reads the part of `from` found by `lookup`, notes where it ends and answers the part read's
// ticket; no part: 0 and *found false. A failed lookup or read is noted and the walk goes on
// behind the part.
template <class Part, class Lookup>
static int ReadPartOf(TPHistoricalDataBase& db, int64_t groupId, Lookup lookup, bool& found, int64_t& partEnd) {
  Part* part = nullptr;
  const int answer = lookup(&part);
  found = part != nullptr;
  if (!part) {
    NoteFailure(db, groupId, answer);
    return 0;
  }
  partEnd = part->GetEnd();
  const int r = part->ReadValues(0, groupId);
  NoteFailure(db, groupId, r);
  return r < 0 ? 0 : r;
}

// Reads the data or long-time mean part of `from`, towards `to`.
static int ReadPartAt(TPHistoricalDataBase& db, TPFileDirFile& directory, bool longMeans, int64_t groupId,
                      int64_t from, int64_t to, bool& found, int64_t& partEnd) {
  if (longMeans) {
    return ReadPartOf<TPMeanValueFile>(
        db, groupId, [&](TPMeanValueFile** part) { return directory.GetReadMeanPart(0, &from, &from, &to, part); },
        found, partEnd);
  }
  return ReadPartOf<TPDataFile>(
      db, groupId, [&](TPDataFile** part) { return directory.GetReadPart(0, &from, &from, &to, part); }, found,
      partEnd);
}

int TPHistoricalDataBase::DoStartData(int, SPCommandTicket*, int64_t groupId) {
  const int result = GuardCall("TPHistoricalDataBase::DoStartData", int{kReadStartFailed}, [&]() -> int {
    const SPStepView view = ViewOf(*this, groupId);
    if (!view.Found) return kReadStartFailed;
    if (!view.Active) return 0;
    StartReadBuffer(groupId);
    TPFileObject* file = DataFile.load();
    if (!MultiPart) {
      auto* part = dynamic_cast<TPDataFile*>(file);
      return part ? part->ReadValues(0, groupId) : kReadStartFailed;
    }
    auto* directory = dynamic_cast<TPFileDirFile*>(file);
    if (!directory) return kReadStartFailed;
    const bool longMeans = ReadsLongMeans(directory, view.Code, MeanFilePrecision);
    if (longMeans) SetSourcePrecision(&groupId, MeanFilePrecision);
    bool found = false;
    int64_t partEnd = 0;
    const int r = ReadPartAt(*this, *directory, longMeans, groupId, view.Earliest, view.End, found, partEnd);
    if (!found || partEnd >= view.End || partEnd == std::numeric_limits<int64_t>::max()) return r;
    NextReadTimeMap[groupId] = partEnd + 1;
    return CreateCommand(r, 0, CommandStep<&TPHistoricalDataBase::ReadNextData>(this), &groupId);
  });
  NoteFailure(*this, groupId, result);
  if (result == kReadStartFailed) StopRead(groupId, false, 0, false);
  return result;
}

int TPHistoricalDataBase::ReadNextData(int previousResult, SPCommandTicket*, int64_t groupId) {
  const int result = GuardCall("TPHistoricalDataBase::ReadNextData", int{kReadNextFailed}, [&]() -> int {
    if (previousResult < 0) {
      // A failed part is passed over while the database stays open.
      NoteFailure(*this, groupId, previousResult);
      if (State.load() != dsOpen) return previousResult;
    }
    auto* directory = dynamic_cast<TPFileDirFile*>(DataFile.load());
    if (!directory) return kReadNextFailed;
    const SPStepView view = ViewOf(*this, groupId);
    // A step of a read whose group went leaves the entry: the ID may read again under a later read.
    if (!view.Found) return 0;
    const auto next = NextReadTimeMap.find(groupId);
    if (!view.Active || next == NextReadTimeMap.end() || next->second > view.End) {
      NextReadTimeMap.erase(groupId);
      return 0;
    }
    const int64_t from = next->second;
    const bool longMeans = ReadsLongMeans(directory, view.Code, MeanFilePrecision);
    if (longMeans) SetSourcePrecision(&groupId, MeanFilePrecision);
    bool found = false;
    int64_t partEnd = 0;
    const int r = ReadPartAt(*this, *directory, longMeans, groupId, from, view.End, found, partEnd);
    if (!found || partEnd == std::numeric_limits<int64_t>::max()) {
      NextReadTimeMap.erase(groupId);
      return r;
    }
    NextReadTimeMap[groupId] = partEnd + 1;
    return CreateCommand(r, 0, CommandStep<&TPHistoricalDataBase::ReadNextData>(this), &groupId);
  });
  NoteFailure(*this, groupId, result);
  return result;
}

int TPHistoricalDataBase::ReadDataDone(int previousResult, SPCommandTicket*, int64_t groupId) {
  GuardCall("TPHistoricalDataBase::ReadDataDone", [&] {
    TPLockHold data(DataBaseLock);
    TPLockHold read(ReadLock);
    const auto found = ReadBufferMap.find(groupId);
    if (found == ReadBufferMap.end()) return;
    TPReadValueBuffer* buffer = found->second;
    const Client::SPDataRequest request = buffer->Group()->GetRequest();
    if (request.Active != 0 && FindReadGroup(groupId)) buffer->Flush(request.EndTime, true);
  });
  GuardCall("TPHistoricalDataBase::ReadDataDone", [&] { CallNewGroupDataCallback(groupId); });
  NoteFailure(*this, groupId, previousResult);
  GuardCall("TPHistoricalDataBase::ReadDataDone", [&] { StopRead(groupId, false, 0, true); });
  return previousResult;
}

int32_t TPHistoricalDataBase::GetReadResult(int64_t groupId) {
  TPHDBReadChannelGroup* group = GetReadGroupRef(groupId);
  if (!group) return 0;
  int32_t result = 0;
  {
    TPLockHold hold(DataBaseLock);
    result = group->ReadResult;
  }
  Client::TPChannelGroup::Release(group);
  return result;
}

bool TPWriteDataBase::ValuesWaiting() {
  TPLockHold hold(DataBaseLock);
  return !AddValueList.empty() || !WaitingValueList.empty();
}

}  // namespace HDB
