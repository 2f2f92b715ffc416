#pragma once
// TPCalculations: the database calculations of one database. A request is checked, laid out
// as a plan (raw head, interval values in the middle, raw tail) and recorded; its reads run as
// ordinary reads of a private read group, each read's values are folded into the record
// (EvaluateCalculationValue), each ended read advances the calculation, and the last step
// reports the result value through the database's event callback. At most MaxRunning
// calculations have a read group; the others wait and start by earliest From.
//
// Ownership: owned by its database (TPWriteDataBase), whose DatabaseCalculation,
// DoDatabaseCalculation, NextCalculationState and DoCalculation forward here. A record owns one
// reference of its Value; a running calculation owns its read group, deleted when it ends.
// Threads: Request from any thread; every other operation on the database thread.
// Locks: the maps, the wait count and the step notes are guarded by the database lock
// "DataBase"; the event callback's own lock is taken before "DataBase", never inside it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <unordered_map>
#include <vector>

#include "Common/Time/UTCTime.h"
#include "Common/ValueStreams/TPValueBuffer.h"
#include "Common/Values/TPValue.h"
#include "HDB/Read/THDBCalculationInfo.h"

namespace HDB {

class TPWriteDataBase;

// Answers of a request.
enum : int32_t {
  HDB_CALCULATION_ACCEPTED = -1,
  HDB_CALCULATION_FAILED = 1,
  HDB_CALCULATION_BAD_RANGE = 7,
  HDB_CALCULATION_NOT_OPEN = 8,
  HDB_CALCULATION_BAD_ARGUMENT = 19,
};
// Report codes besides the answers: no value taken, still running.
inline constexpr int64_t HDB_CALCULATION_NO_VALUE = 10102;
inline constexpr int64_t HDB_CALCULATION_RUNNING = -2;

// The tuning of the plan and of the running count (tests and the benchmark inject them).
struct SPCalculationLimits {
  int64_t ShortRangeNs = 300'000'000'000;    // longer: split with 1-minute interval values
  int64_t LongRangeNs = 604'800'000'000'000;  // longer: split with 15-minute interval values
  size_t MaxRunning = 5;
};

// Lays out the plan of a recorded request (From, To, Type set): the segments, their pre-value
// counts, the first step and the mean code. `firstTime` is the database's first time (type 1).
void LayOutCalculationPlan(SPCalculationInfo& info, const TPUTCTime& firstTime, const SPCalculationLimits& limits);

// Replaces the plan of a record marked RawReadNeeded: the evaluation is reset and the whole range
// is laid out as the one raw read of a short plan of its type.
void LayOutRawRead(SPCalculationInfo& info);

class TPCalculations {
 public:
  // Folds one value into a working copy; takes over the value's reference.
  using TPEvaluator = std::function<void(SPCalculationInfo&, Client::TPValue*)>;

  explicit TPCalculations(TPWriteDataBase& database);
  ~TPCalculations();
  TPCalculations(const TPCalculations&) = delete;
  TPCalculations& operator=(const TPCalculations&) = delete;

  // Any thread: checks and records a request; the HDB_CALCULATION_* answer. `calculationId`
  // is written when the request was recorded.
  int32_t Request(int64_t channelId, int8_t type, TPUTCTime from, TPUTCTime to, int64_t* calculationId);
  // Database thread: the start ticket's step and every end of a calculation's read: starts the
  // next step's read or finishes the calculation. Nothing for a group of no calculation.
  void Advance(int64_t groupId);
  // Database thread: folds the values buffered for the group into its calculation.
  void Evaluate(int64_t groupId);
  // Database thread: the calculation of the group ends with 1 at once.
  void Fail(int64_t groupId);
  // "DataBase" held: whether the group is a running calculation's.
  bool OwnsGroupLocked(int64_t groupId) const { return CalculationGroupMap.count(groupId) != 0; }
  // Database thread, the close: every pending calculation removed and reported with 1.
  void CloseAll();
  // Database thread, the timer: reports -2 for each calculation created or last reported more
  // than 15 s ago.
  void ReportTimeouts();

  // Tuning and the evaluation step (tests, benchmark); the requests and reads that follow use them.
  void SetLimits(const SPCalculationLimits& limits);
  void SetEvaluator(TPEvaluator evaluator);
  // Test seam: the next this many start tickets are not queued, as if none could be made.
  void FailStartTickets(int32_t count) { FailingStarts = count; }
  // Counts under "DataBase": pending, running, waiting.
  size_t PendingCount();
  size_t RunningCount();
  int32_t WaitingCount();
  // A probe called under "DataBase" each time a calculation gets its read group, with its ID
  // and the running count then (tests).
  using TPGroupProbe = std::function<void(int64_t calculationId, size_t running)>;
  void SetGroupProbe(TPGroupProbe probe);

  static constexpr int64_t kReportPeriodNs = 15'000'000'000;

 private:
  // A read of only the value in effect at From (an empty segment that had to deliver it), and
  // the last value it delivered, held for the read's end.
  struct SPStepNotes {
    bool InEffectRead = false;
    Client::TPValue* InEffectValue = nullptr;
  };
  // One finished calculation's report.
  struct SPReport {
    int64_t CalculationId = 0;
    int64_t Code = 0;
  };

  bool CopyRecordLocked(int64_t groupId, SPCalculationInfo& copy);
  // Starts the read of the copy's step, passing over steps without a read; false: refused.
  // `started` tells whether a read now runs.
  bool StartStep(SPCalculationInfo& copy, bool& started);
  bool StartSegment(SPCalculationInfo& copy, const TPUTCTime& begin, const TPUTCTime& end, uint8_t code,
                    uint64_t kinds, uint8_t preValues, int32_t maxValues, bool& started);
  bool StartRefinement(SPCalculationInfo& copy, bool& started);
  // Folds the values into the copy and stores its evaluation fields back (a failure marks the
  // record Failed); the values' references are taken over.
  void FoldAndStore(SPCalculationInfo& copy, const TPEvaluator& evaluator, Common::TPValueList& values);
  static void ReleaseNotes(SPStepNotes& notes);
  // Takes the held value of a finished in-effect read into the record.
  void TakeInEffectValue(int64_t groupId);
  void Finish(int64_t groupId, SPCalculationInfo& copy, bool ok);
  // A new read group with the channel; 0 when none could be made. "DataBase" held.
  int64_t MakeGroupLocked(int64_t channelId);
  // The earliest waiting calculation gets a read group; "DataBase" held. Returns its group ID
  // (0: none); calculations that got no group are removed and listed in `failed`.
  int64_t StartWaitingLocked(std::vector<SPReport>& failed);
  // Removes the calculation from the maps; "DataBase" held.
  void RemoveLocked(std::unordered_map<int64_t, SPCalculationInfo>::iterator entry);
  // Queues the start ticket; false when it was not queued.
  bool QueueStart(int64_t groupId, int waitTicket);
  // Starts the waiting calculation of `groupId` (its ticket queued without a wait); one that
  // cannot be queued ends with 1 and the next one is tried.
  void LaunchWaiting(int64_t groupId);
  void Report(int64_t calculationId, int64_t code, const void* data, int32_t size);
  void CheckThread() const;

  TPWriteDataBase& Db;
  std::atomic<int32_t> FailingStarts{0};

  // Guarded by "DataBase".
  SPCalculationLimits Limits;
  TPEvaluator Evaluator;
  TPGroupProbe GroupProbe;
  std::unordered_map<int64_t, SPCalculationInfo> CalculationInfoMap;  // calculation ID -> record
  std::multimap<TPUTCTime, int64_t> CalculationTimeMap;               // From -> calculation ID
  std::unordered_map<int64_t, int64_t> CalculationGroupMap;           // read group ID -> calculation ID
  int32_t CalculationWaitCount = 0;
  std::unordered_map<int64_t, SPStepNotes> StepNotes;                 // calculation ID -> notes
};

}  // namespace HDB
