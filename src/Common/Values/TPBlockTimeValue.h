#pragma once
// TPBlockTimeValue: the payload of a block-time value (type 12), one block of
// samples of one channel at a fixed sample interval (some codings time each
// sample), kept coded as BlockSampleCodings describes. The block has no time,
// channel or state: those of its owner value apply, and sample 0 lies at the
// owner's time. Built from device records (VeskComplexValue) or sample
// arrays, or read from its payload record; not changed afterwards except by
// assignment and Read. Owned by one value; readers only read it, each
// sequential reader with its own cursor.
#include <cstddef>
#include <cstdint>

#include "Common/Streams/TPMemoryStream.h"
#include "Common/Time/UTCTime.h"
#include "Common/Values/BlockSampleCodings.h"
#include "Common/Values/PayloadRecord.h"
#include "Common/Values/TPSampleStorage.h"

namespace Client {

class TPValue;
class TPSpectrumValue;

// Minimum, maximum, last and mean of a block or of a range of its samples.
struct TPBlockStatistics {
  float minimum = 0;
  float maximum = 0;
  float last = 0;
  float mean = 0;
};

// The header of a device's complex-value record (VeskComplexValue): 32 bytes,
// little-endian, then the sample data.
struct TPDeviceRecord {
  static constexpr size_t kHeaderSize = 32;
  static constexpr uint8_t FlagContinued = 0x80;
  static constexpr uint8_t FlagIntervalNs = 0x20;    // block-time: else microseconds
  static constexpr uint8_t FlagMagnitude = 0x10;     // block-time: the actual value is a magnitude
  static constexpr uint8_t FlagMicroHertz = 0x08;    // spectrum: else millihertz

  uint16_t size = 0;  // header included
  uint8_t kind = 0;   // 5, 6 block-time; 7, 8 spectrum
  uint8_t compression = 0;
  uint16_t triggerOrSpeed = 0;  // block-time: trigger index (0 none); spectrum: speed in 1/min
  uint8_t flags = 0;
  uint16_t count = 0;
  uint32_t interval = 0;  // block-time: sample interval; spectrum: frequency step
  float scale = 0;
  float offset = 0;
  int16_t rawActual = 0;
  const uint8_t* data = nullptr;
  uint32_t dataBytes = 0;

  // The header of the record in `length` bytes; false when the record is
  // missing, shorter than its header or its size runs past `length`.
  bool Parse(const uint8_t* record, size_t length);
  // Whether the data length fits the compression and count: 0 needs 2 x
  // count bytes, 1 count, 2 count to 2 x count, 3 4 x count.
  bool DataFitsCompression() const;
};

// The fields of a block, compared byte for byte by IsEqual (no padding up to RawMax).
struct SPBlockTimeValue {
  uint8_t Version = 2;
  uint8_t Coding = 2;
  uint16_t Flags = 0;
  uint8_t Mode = 0;
  uint8_t Reserved[3] = {};
  uint32_t SampleBytes = 0;
  uint32_t SampleCount = 0;
  int32_t TriggerIndex = -1;
  uint32_t DeviceWord = 0;
  int64_t Duration = 0;        // ns
  int64_t SampleInterval = 0;  // 1/65536 ns
  float Scale = 1.0f;
  float Offset = 0;
  float MinValue = 0;
  float MaxValue = 0;
  float MeanValue = 0;
  float LastValue = 0;
  float ActualValue = 0;
  int32_t RawMin = INT32_MIN;  // float codings: the bits of a float
  int32_t RawMax = INT32_MAX;
};

class TPBlockTimeValue : public SPBlockTimeValue, public TPManagerObject {
 public:
  static constexpr uint8_t kVersion = 2;
  static constexpr uint16_t FlagNotContinued = 0x1;  // the last sample is intermittent
  static constexpr uint16_t FlagTimedSamples = 0x2;  // every sample is intermittent

  TPBlockTimeValue() = default;
  // Deep copies; std::bad_alloc without memory (an assignment then changes nothing).
  TPBlockTimeValue(const TPBlockTimeValue& other) = default;
  TPBlockTimeValue& operator=(const TPBlockTimeValue& other);

  // From a device record of kind 5 or 6; with `recode` 16-bit samples become
  // coding 5. Throws EPayloadError "Invalid VeskComplexValue" (missing or
  // damaged record, wrong kind, data that do not fit count and compression,
  // no samples, interval 0) or "Invalid VeskComplexValue Compression".
  TPBlockTimeValue(const uint8_t* record, size_t length, bool recode);
  // Coding 7 (floats of raw x scale + offset) or 10 (half-float deltas of the
  // raw values) from `count` raw values; the array is overwritten. Throws
  // "Invalid Block Constructor Parameter" for another coding, no samples, an
  // interval of 0 or below, no array or more samples than the segments hold.
  TPBlockTimeValue(uint8_t coding, uint8_t mode, const float* actualValue, uint32_t deviceWord, int32_t triggerIndex,
                   uint32_t count, int64_t interval, float scale, float offset, int32_t* raw);
  // Coding 11 from `count` pairs (tick, raw value), overwritten by (float,
  // tick). Throws "Invalid Block Constructor Parameter" for no samples, an
  // interval of 0 or below, no array or data beyond 32-bit sizes.
  TPBlockTimeValue(const float* actualValue, uint32_t deviceWord, uint32_t count, int64_t interval, int64_t duration,
                   float scale, float offset, int32_t* pairs);

  // Validates a device record and makes a block (kinds 5-6) or a spectrum
  // (kinds 7-8, compressions 0 and 1); both null when it is refused.
  static void CreateFromDeviceRecord(const uint8_t* record, size_t length, TPBlockTimeValue** block,
                                     TPSpectrumValue** spectrum, bool recode);
  // The same for a stored raw device block, whose record begins 16 bytes in; no re-coding.
  static void CreateFromRawBlock(const uint8_t* buffer, size_t length, TPBlockTimeValue** block,
                                 TPSpectrumValue** spectrum);

  // Time of sample n (0 to SampleCount; SampleCount is the block's end); the
  // zero duration without owner time or beyond.
  TPUTCTime GetSampleTime(uint32_t n, const TPUTCTime* ownerTime) const;
  // New values (count 1, the caller releases them) with the owner's channel;
  // null without owner, without such a sample or without a pool cell.
  TPValue* GetSample(uint32_t n, SPBlockReadCursor* cursor, const TPValue* owner) const;
  TPValue* GetSampleAtTime(int64_t timeNs, SPBlockReadCursor* cursor, const TPValue* owner) const;
  // Null for a block without samples.
  TPValue* GetMinValue(const TPValue* owner) const;
  TPValue* GetMaxValue(const TPValue* owner) const;
  TPValue* GetMeanValue(const TPValue* owner) const;
  TPValue* GetLastValue(const TPValue* owner) const;

  // The stored statistics; minimum and maximum exchanged when Scale is
  // negative and the stored minimum is the larger.
  TPBlockStatistics GetStatistics() const;
  // Minimum, maximum and mean of samples first .. last - 1 and the value of
  // sample last; zeros when last < first, last >= SampleCount or the coding
  // is invalid. A cursor below `first` lets delta codings continue; afterwards
  // it holds `last`.
  TPBlockStatistics GetRangeStatistics(SPBlockReadCursor* cursor, uint32_t last, uint32_t first) const;

  bool IsEqual(const TPBlockTimeValue& other) const;
  int64_t GetStreamSize() const;
  // The payload record at the stream position; false (stream as before) on a short write.
  bool Write(Common::TPMemoryStream& stream) const;
  // Reads a record at the stream position; false for a record that does not
  // fit the stream or is damaged (the block may then be partly filled).
  bool Read(Common::TPMemoryStream& stream);

  // The coded samples as the decoders take them.
  TPBlockSamples Samples() const;

  // Re-codes `count` integers into coding 5 over the array (see the
  // constructors); returns the Overrange and Underrange of clamped inputs.
  uint64_t EncodeNibbleDeltas(uint32_t count, int32_t* values);
  // Codes `count` integers as coding 10 over the array.
  uint64_t EncodeHalfFloatDeltas(uint32_t count, int32_t* values);

 private:
  bool SetSegmentedSamples(const void* bytes, uint32_t count);
  void SetFloatSamples(float* values, uint32_t count);
  void DeviceStatistics(uint32_t count);
  bool ReadSamples(TPPayloadReader& reader);
  bool SamplesFitCount() const;

  bool IsInteger() const { return !IsFloatCoding(Coding); }
  float ToValue(int32_t raw) const;
  int64_t OffsetNs(uint64_t position) const;
  // The index of the smallest (`largest` false) or largest sample; false without one.
  bool FindExtreme(bool largest, uint32_t& index) const;
  TPValue* MakeExtreme(bool maximum, const TPValue* owner) const;
  // The owner's state with Overrange, Underrange (when the owner asks for
  // range checks) and Intermittent set for this sample.
  uint64_t SampleState(uint64_t ownerState, const TPDecodedSample& sample, bool lastMarked) const;

  TPSampleStorage samples_;
};

}  // namespace Client
