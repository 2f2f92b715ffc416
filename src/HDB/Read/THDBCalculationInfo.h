#pragma once
// SPCalculationInfo: the record of one pending database calculation, and the evaluation that
// folds read values into it and turns it into the result value. The evaluation works on a
// private copy without any lock and needs no database: the calculations component copies the
// record out, evaluates, and stores back only the evaluation's fields (StoreEvaluation).
//
// Ownership: a record's Value owns one reference. Copying a record shares Value
// (TPValue::Share: one more reference or a copy; a copy that gets no pool cell has no Value
// and is marked Failed); destroying one releases it.
//
// Threads: a record is guarded by the database lock "DataBase" while it sits in the map; a
// working copy belongs to the thread that made it.
#include <cstdint>

#include "Common/Time/UTCTime.h"
#include "Common/Values/TPValue.h"

namespace HDB {

class TPHDBReadChannelGroup;

enum TPCalculationType : int8_t {
  ctValueAt = 1,
  ctTimeMean = 2,
  ctMinimum = 3,
  ctMaximum = 4,
  ctSum = 5,
  ctIntegral = 6,
  ctChannelConfig = 7,
  ctNextValue = 8,
  ctCount = 9,
  ctRms = 10,
  ctStdDeviation = 11,
  ctNone = 12,
};

enum TPCalculationStep : uint8_t { csHead = 1, csMeans = 2, csTail = 3, csRefine = 4, csDone = 5 };

// The request, its plan and the advancing (set by the request, advanced by the steps).
struct SPCalculationPlan {
  TPUTCTime From = TPUTCTime::ZeroTime();
  TPUTCTime To = TPUTCTime::ZeroTime();
  TPUTCTime HeadBegin = TPUTCTime::ZeroTime();
  TPUTCTime HeadEnd = TPUTCTime::ZeroTime();
  TPUTCTime MeanBegin = TPUTCTime::ZeroTime();
  TPUTCTime MeanEnd = TPUTCTime::ZeroTime();
  TPUTCTime TailBegin = TPUTCTime::ZeroTime();
  TPUTCTime TailEnd = TPUTCTime::ZeroTime();
  TPUTCTime Created = TPUTCTime::ZeroTime();
  int64_t ReadBegin = 0;
  int64_t ReadGroupId = 0;
  int64_t ChannelId = 0;
  int64_t CalculationId = 0;
  int32_t MeanMaxValueCount = 0;
  int32_t TailMaxValueCount = 0;
  uint8_t Step = 0;
  TPHDBReadChannelGroup* ReadGroup = nullptr;  // kept without a reference
  uint8_t HeadPreValueCount = 0;
  uint8_t MeanPreValueCount = 0;
  uint8_t TailPreValueCount = 0;
  uint8_t Started = 0;
  uint8_t MeanTimeBaseCode = 0;
  int8_t Type = 0;
};

// The evaluation's fields (changed only by EvaluateCalculationValue and the refinement, and
// stored back as one by StoreEvaluation).
struct SPCalculationEvaluation {
  // The extreme (types 3, 4), the sum (5), the integral of value x ns (2, 6) or of
  // value^2 x ns (10).
  long double Sum = 0;
  uint8_t HasValue = 0;
  Client::TPValue* Value = nullptr;
  uint64_t ValueState = 0;
  // Values (type 9); stretches of the integral so far (type 11; the finishing adds the last).
  int64_t Count = 0;
  // Types 2, 6, 10, 11: LastValue holds from LastTime on, while Holding is 1 (0: no value yet).
  int64_t LastTime = 0;
  double LastValue = 0;
  // Type 11: the sum of d x (v - mean)^2, updated by West's weighted incremental form.
  long double SquareSum = 0;
  // Set when an evaluation failed (an exception, no pool cell): the next step ends with 1.
  uint8_t Failed = 0;
  uint8_t Holding = 0;
  // Type 11: the running weighted mean of West's update.
  long double DeviationMean = 0;
  // Type 8: the first time after From of Value (a block's first sample after From).
  int64_t NextTime = 0;
  // Types 3, 4: Value is an interval minimum or maximum of the mean step, so the refinement
  // re-reads its interval (and resets this with HasValue and Value); 0 for a raw value and
  // for a block's own extreme.
  uint8_t ValueFromMeans = 0;
  // Types 2, 3, 4, 6: an interval value of the mean step could not stand for its raw values (a
  // number that is not finite, an unusable state, or for 2 and 6 no value in effect before it);
  // later values are dropped and the next advance reads the whole range raw.
  uint8_t RawReadNeeded = 0;
};

// The record's fields; SPCalculationInfo adds the sharing of Value.
struct SPCalculationFields : SPCalculationPlan, SPCalculationEvaluation {};

struct SPCalculationInfo : SPCalculationFields {
  SPCalculationInfo() = default;
  SPCalculationInfo(const SPCalculationInfo& other);
  SPCalculationInfo& operator=(const SPCalculationInfo& other);
  ~SPCalculationInfo();
};

// Folds one read value into the working copy by its Type; takes over the caller's reference of
// `value` (also when it throws). Throws on a failure, such as no pool cell for a value the
// evaluation makes (the caller marks the record Failed).
void EvaluateCalculationValue(SPCalculationInfo& info, Client::TPValue* value);

// Drops what the evaluation folded in (Value released), as before the first value; Failed stays.
void ResetEvaluation(SPCalculationInfo& info);

// Copies the evaluation's fields of a working copy into the stored record (Value shared).
void StoreEvaluation(SPCalculationInfo& stored, const SPCalculationInfo& working);

// The finishing step's result of a record whose last step is done: the result value with one
// reference of the caller's (state bits 0x2 and 0x10 cleared; the record keeps its Value), or
// null with `code` 10102 (no value taken) or 1 (failed, or no pool cell); code 0 with a value.
Client::TPValue* MakeCalculationResult(SPCalculationInfo& info, int32_t& code);

}  // namespace HDB
