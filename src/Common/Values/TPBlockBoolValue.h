#pragma once
// TPBlockBoolValue: the payload of a block-bool value (type 14), the course of
// one boolean signal over a stretch of time: a start state and the times at
// which it flips (transitions). Transition 0 lies at the owner value's time
// (codings 2 and 3) or at its own stored time (coding 1); every transition
// flips the state. Built from tick samples or read from its payload record;
// not changed afterwards except by assignment and Read. Owned by one value;
// readers only read it, each sequential reader with its own cursor.
//
// Transition codings: 1 int64 absolute time in ns per transition; 2 tick
// differences, big-endian, of 1, 2 or 4 bytes (transition 0 has none); 3
// little-endian 16-bit codes (difference << 2, bit 0 intermittent) or 32-bit
// codes (bit 1 set), transition 0 coded with difference 0.
#include <cstddef>
#include <cstdint>

#include "Common/Streams/TPMemoryStream.h"
#include "Common/Time/UTCTime.h"
#include "Common/Values/PayloadRecord.h"
#include "Common/Values/TPSampleStorage.h"

namespace Client {

class TPValue;

// The read cursor of sequential decoding: the last decoded transition (-1
// when none), the byte position after its code, the tick sum up to it and its
// intermittent mark. Start with a fresh cursor per block.
struct SPBoolBlockReadCursor {
  uint32_t index = 0xFFFFFFFF;
  uint32_t position = 0;
  uint64_t ticks = 0;
  uint8_t intermittent = 0;
};

// The stored statistics of a block-bool value.
struct TPBoolBlockStatistics {
  uint8_t minimum = 0;
  uint8_t maximum = 0;
  uint8_t last = 0;
  float mean = 0;  // fraction of time true
};

// The fields of a block, compared byte for byte by IsEqual.
struct SPBlockBoolValue {
  uint8_t Version = 1;
  uint8_t Coding = 0;
  uint16_t Flags = 0;
  uint32_t SampleBytes = 0;
  uint32_t TransitionCount = 0;
  uint32_t DeviceWord = 0;
  int64_t DeviceTime = 0;    // ns
  int64_t Duration = 0;      // ns
  int64_t TickInterval = 0;  // 1/65536 ns
  uint8_t MinValue = 0;
  uint8_t MaxValue = 0;
  uint8_t LastValue = 0;
  uint8_t StartValue = 0;
  float MeanValue = 0;
};

class TPBlockBoolValue : public SPBlockBoolValue, public TPManagerObject {
 public:
  static constexpr uint8_t kVersion = 1;
  static constexpr int kMaxFlagWidth = 62;

  TPBlockBoolValue() = default;
  // Deep copies; std::bad_alloc without memory (an assignment then changes nothing).
  TPBlockBoolValue(const TPBlockBoolValue& other) = default;
  TPBlockBoolValue& operator=(const TPBlockBoolValue& other);

  // Coding 3 from `count` samples in time order: bit 0 the state, bits 1 to
  // flagWidth - 1 flags (any set marks the sample intermittent), the bits
  // from flagWidth up the tick. A tick lasts numerator / denominator ns. Sets
  // Intermittent in *state when the last sample is flagged. Throws
  // EPayloadError "Invalid BoolBlock Constructor Parameter" (flag width above
  // 62, no samples, no array, a denominator of 0 or a tick that is no
  // positive 48.16 length) or "Invalid BoolBlock time difference".
  TPBlockBoolValue(int flagWidth, uint64_t numerator, uint64_t denominator, uint32_t deviceWord,
                   const int64_t* deviceTime, uint32_t count, const uint64_t* samples, uint32_t* state);

  // Time and state of transition n; false beyond the transitions, without
  // owner or for an invalid coding.
  bool GetSampleTime(uint32_t n, SPBoolBlockReadCursor* cursor, TPUTCTime& time, bool& state,
                     const TPValue* owner) const;
  // Time of transition n (TransitionCount: the block's end); the zero
  // duration without owner time, beyond or for an invalid coding.
  TPUTCTime GetTransitionTime(uint32_t n, SPBoolBlockReadCursor* cursor, const TPUTCTime* ownerTime) const;
  // New values (count 1, the caller releases them) with the owner's channel;
  // null without owner, without such a transition or without a pool cell.
  TPValue* GetSampleValue(uint32_t n, SPBoolBlockReadCursor* cursor, const TPValue* owner) const;
  TPValue* GetSampleAtTime(const TPUTCTime& time, const TPValue* owner) const;
  // Null for a block without transitions.
  TPValue* GetMinValue(const TPValue* owner) const;
  TPValue* GetMaxValue(const TPValue* owner) const;
  TPValue* GetMeanValue(const TPValue* owner) const;
  TPValue* GetLastValue(const TPValue* owner) const;
  TPBoolBlockStatistics GetStatistics() const;

  bool IsEqual(const TPBlockBoolValue& other) const;
  int64_t GetStreamSize() const;
  bool Write(Common::TPMemoryStream& stream) const;
  bool Read(Common::TPMemoryStream& stream);

 private:
  // Decodes transition n into the cursor (index, position, tick sum, mark).
  bool Decode(uint32_t n, SPBoolBlockReadCursor* cursor, SPBoolBlockReadCursor& out) const;
  // One code after `state`; false when the data end inside it.
  bool Step(SPBoolBlockReadCursor& state) const;
  bool StateOf(uint32_t n) const { return (n & 1) ? !StartValue : StartValue != 0; }
  int64_t TicksNs(uint64_t ticks) const;
  TPUTCTime TransitionTime(const SPBoolBlockReadCursor& decoded, const TPUTCTime& ownerTime) const;
  TPValue* MakeValue(uint32_t n, const SPBoolBlockReadCursor& decoded, const TPValue* owner) const;
  TPValue* MakeExtreme(bool maximum, const TPValue* owner) const;
  bool TransitionsFit() const;

  TPSampleStorage transitions_;
};

}  // namespace Client
