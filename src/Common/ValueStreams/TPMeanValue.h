#pragma once
// TPMeanValue: accumulates the values of one channel over one interval and
// gives back the interval's time-weighted mean, minimum, maximum and last
// value. Each value counts until the next one (or the interval's end), so
// irregular sampling weighs correctly; values of kind Minimum, Maximum and
// Last feed only their own statistic, so that means of stored means work.
// A 64-byte record; its stored form (PrepareForStore) is a file format,
// described in docs/value-encodings.md. No lock: the owner serialises.
#include <cstdint>

#include "Common/Values/TPValue.h"

namespace Common {

// The record as it lives in memory. The 80-bit sum is kept as its ten bytes
// so that the record stays 64 bytes with 8-byte alignment.
struct SPMeanValue {
  uint8_t code;        // time-base code of the interval; 1 after a reset
  uint8_t sourceType;  // value type of the values added; 0 before the first
  uint8_t sum[10];     // x86 80-bit extended: the sum of value x nanoseconds
  int32_t count;
  double minimum;
  double maximum;
  uint64_t state;      // merged value states and the accumulator bits below
  double lastValue;
  int64_t lastTimeNs;  // the last time: the time stamp's five fields
  int8_t lastZone;
  int8_t lastDaylight;
  uint8_t lastReserved;
  uint8_t lastFlags;
  uint32_t slot;       // where a store keeps the record (its own numbering); 0xFFFFFFFF none
};

class TPMeanValue : public SPMeanValue {
 public:
  static constexpr int StoredSize = 64;
  // Accumulator bits of the state word.
  static constexpr uint64_t CarriedMark = 0x8;   // the first value was carried from the previous interval
  static constexpr uint64_t SingleValue = 0x20;  // the interval holds one value
  static constexpr double ResetMinimum = 1.7e308;
  static constexpr double ResetMaximum = -1.7e308;

  TPMeanValue() { Reset(); }
  // Reset, with the last time and the code given.
  TPMeanValue(const TPUTCTime& time, uint8_t timeBaseCode);

  // A reset accumulator in a cell of the 64-byte pool; null when the pool
  // has none. Give it back with Destroy.
  static TPMeanValue* Create();
  static void Destroy(TPMeanValue* mean);

  void Reset();
  // Takes one value into account (the value stays the caller's). `sourceInterval`
  // is the interval a Mean value stands for; `options` are the output flags
  // (TPKindOptions Means, Minima, Maxima). False when the value is of no use.
  bool Add(const Client::TPValue* value, int64_t sourceInterval, uint32_t options);

  // The getters fill `result` (a value of the caller's with count, conversion
  // flags and channel ID set) with kind, time, type, payload and state; false,
  // and `result` untouched, while the accumulator is empty. `start` and `end`
  // are the interval's first and last nanosecond; `factor` is
  // 1 / (end - start + 1).
  bool GetMean(Client::TPValue& result, const TPUTCTime& end, uint32_t options, long double factor,
               int64_t start) const;
  bool GetMin(Client::TPValue& result, const TPUTCTime& time) const;
  bool GetMax(Client::TPValue& result, const TPUTCTime& time) const;
  bool GetLast(Client::TPValue& result, const TPUTCTime& time) const;
  // A new Sample value (count 1) of the last value at the last time, or null
  // when empty, unusable or of a source type without sample form.
  Client::TPValue* GetLatestSample(int64_t channelId) const;
  int64_t GetIntervalStart() const;

  // The stored 64-byte form, written field by field, and back. Variant 1 holds the count at
  // offset 4 and the sum times 2^-52 as a double at offset 8; variant 0 the count at offset 2
  // and the ten bytes of the 80-bit sum at offset 6, exactly.
  static constexpr uint8_t ScaledSumVariant = 1;
  static constexpr uint8_t ExactSumVariant = 0;
  void PrepareForStore(uint8_t (&record)[StoredSize], uint8_t variant = ScaledSumVariant) const;
  void RestoreAfterLoad(const uint8_t (&record)[StoredSize], uint8_t variant = ScaledSumVariant);

  long double Sum() const;
  void SetSum(long double sum);
  TPUTCTime LastTime() const;
  bool IsEmpty() const { return count == 0; }

 private:
  void SetLastTime(int64_t ns, const Client::TPValue& zoneOf);
  void CountSingleValue(const Client::TPValue& value, int64_t time);
  bool CoversCarriedValue(const Client::TPValue& value, int64_t sourceInterval) const;
  void CheckType(Client::TPValueType type, bool becomesSource, bool boolFamily);
  bool AddLast(const Client::TPValue& value, int64_t sourceInterval, uint32_t options);
  bool AddNumber(const Client::TPValue& value, int64_t time, uint32_t options);
  bool AddNone(const Client::TPValue& value, int64_t time);
  // A block counts as one value with its extremes and its mean (for
  // block-bool values the fraction of time true).
  bool AddBlock(const Client::TPValue& value, int64_t time, double blockMinimum, double blockMaximum,
                double blockMean);
  bool AddSpectrum(const Client::TPValue& value);
  void Emit(Client::TPValue& result, const TPUTCTime& time, Client::TPValueKind kind, double number) const;
};

static_assert(sizeof(TPMeanValue) == 64);

// The number a value counts with in means: the stored double, float, integer
// or bool byte (a Mean bool's fraction); GetDouble for unusable values and
// other types.
double MeanNumber(const Client::TPValue& value);

}  // namespace Common
