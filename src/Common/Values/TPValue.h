#pragma once
// TPValue: the one unit of measured data. A small tagged record from a
// process-wide pool: time stamp, kind, type, channel ID, state word and an
// 8-byte payload or an owned heap payload. Values are reference counted, so a
// value with a large payload can sit in several lists at once; the count is
// the only field that changes after a value is shared.
//
// Ownership: every maker and Share/CloneAndRelease return one reference that
// the caller hands on or gives back with Release. Threads: any thread may
// share and release; a value is written only by its creator (or a decoder on
// its private working value) before it is shared. The one exception are the
// conversion flags, which encoders clear on shared values: they are read and
// cleared only atomically.
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "Common/Time/UTCTime.h"
#include "Common/Values/TPChannelConfig.h"

namespace Client {

class TPMarker;
class TPBlockTimeValue;
class TPSpectrumValue;
class TPBlockBoolValue;
class TPCharacteristicValue;
class TPClassificationCounterValue;
struct SPBlockReadCursor;
struct SPBoolBlockReadCursor;

enum class TPValueKind : uint8_t { Unspecified = 0, Sample = 1, Mean = 2, Minimum = 3, Maximum = 4, Last = 5 };

// Type codes. 6 exists only inside stored streams, 9 is unused; 253 and 254
// carry no payload (253 goes with the markers to the store without means).
enum class TPValueType : uint8_t {
  Bool = 1,
  Int64 = 2,
  Float = 3,
  Double = 4,
  Time = 5,
  DeviceBlock = 6,
  String = 7,
  ChannelConfig = 8,
  Marker = 10,
  None = 11,
  BlockTime = 12,
  Spectrum = 13,
  BlockBool = 14,
  Complex = 15,
  Utf8String = 16,
  Float24 = 17,
  ComplexDouble = 18,
  Characteristic = 19,
  ClassificationCounter = 20,
  NoMeanNone = 253,
  NoPayload = 254,
};

// Bits of the 64-bit state word. Bits without a name here (3, 4, 5, 6, 7, 10,
// 23, 35, the state class 27-28 and the level 56-63) are set by the decoders
// and mean buffers; every operation copies and merges them.
struct TPValueState {
  static constexpr uint64_t HeapPayload = 0x1;  // the payload is a heap object owned by the value
  static constexpr uint64_t NoMean = 0x4;       // takes no part in means
  static constexpr uint64_t ScalarPayload = 0x100;
  static constexpr uint64_t Forced = 0x200;
  static constexpr uint64_t Invalid = 0x1000;
  static constexpr uint64_t Offline = 0x2000;
  static constexpr uint64_t TypeChanged = 0x4000;
  static constexpr uint64_t ParamError = 0x8000;
  static constexpr uint64_t ConfigError = 0x10000;
  static constexpr uint64_t HWFailure = 0x20000;
  static constexpr uint64_t Wirebreak = 0x100000;
  static constexpr uint64_t Overrange = 0x200000;
  static constexpr uint64_t Underrange = 0x400000;
  static constexpr uint64_t InvalidUnusable = 0x1000000;  // the second Invalid bit
  static constexpr uint64_t Infinite = 0x2000000;
  static constexpr uint64_t NaN = 0x4000000;
  static constexpr uint64_t Incomplete = 0x20000000;
  static constexpr uint64_t Intermittent = 0x40000000;
  static constexpr uint64_t BackwardTime = uint64_t{1} << 32;
  static constexpr uint64_t SyncFailed = uint64_t{1} << 33;
  static constexpr uint64_t Recursion = uint64_t{1} << 34;
  // A value with any of these bits is unusable.
  static constexpr uint64_t UnusableMask = InvalidUnusable | Infinite | NaN;
};

// The record. The stored layout keeps a 12-byte time stamp, a count byte
// packed with flags, kind and type, and an 8-byte payload whose first word is
// the heap pointer and the second its size: on 64 bits a pointer alone fills
// the 8 bytes. So the record is 48 bytes: the payload keeps its 8 bytes (the
// two 32-bit words A and B, or the whole pointer), the heap size gets a word
// behind it, and the reference count a word of its own that only atomic
// operations change, so that the plain fields can be copied while another
// holder shares or releases.
struct SPValue {
  // The time stamp: the first 12 bytes of a TPUTCTime.
  int64_t timeNs;
  int8_t timeZone;
  int8_t timeDaylight;
  uint8_t timeReserved;
  uint8_t timeFlags;
  // Bit 0: the payload was converted on reading from a stored raw device block.
  uint8_t conversionFlags;
  TPValueKind kind;
  TPValueType type;
  uint8_t spare;  // 0
  int64_t channelId;  // 0 for values of no channel
  uint64_t state;
  uint8_t payload[8];     // word A in bytes 0-3, word B in bytes 4-7, or the heap pointer
  uint32_t payloadSize;   // bytes of a heap payload
  std::atomic<uint32_t> refCount;
};

class TPValue : public SPValue {
 public:
  // Bytes of a pool cell (see SPValue); every byte accounting counts a value
  // as AccountedSize bytes, the size of the stored layout.
  static constexpr int CellSize = 48;
  static constexpr int AccountedSize = 40;
  // A heap value is shared by its count while the count is below this; above
  // it Share copies, so a count never passes MaxSharedCount + 1.
  static constexpr uint32_t MaxSharedCount = 241;

  TPValue(const TPValue&) = delete;
  // Deep copy of another value into this one; the count stays.
  TPValue& operator=(const TPValue& source);

  // Makers: a value with count 1 and conversion flags 0 from the pool, null
  // when the pool (or the heap, for a heap payload) gives no memory.
  // Numbers set ScalarPayload and clear HeapPayload in the given state.
  static TPValue* NewInt64(int64_t channelId, const TPUTCTime& time, uint64_t state, TPValueKind kind, int64_t value);
  static TPValue* NewFloat(int64_t channelId, const TPUTCTime& time, uint64_t state, TPValueKind kind, float value);
  static TPValue* NewDouble(int64_t channelId, const TPUTCTime& time, uint64_t state, TPValueKind kind, double value);
  static TPValue* NewComplex(int64_t channelId, const TPUTCTime& time, uint64_t state, TPValueKind kind, float real,
                             float imaginary);
  // Bools and None clear both HeapPayload and ScalarPayload.
  static TPValue* NewBool(int64_t channelId, const TPUTCTime& time, uint64_t state, TPValueKind kind, bool value);
  static TPValue* NewNone(int64_t channelId, const TPUTCTime& time, uint64_t state, TPValueKind kind);
  // Texts and times own a heap copy: they set HeapPayload and NoMean and clear
  // ScalarPayload. An 8-bit text (type 7) keeps the bytes without NUL; a wide
  // text becomes a UTF-8 string (type 16) with its NUL; a time keeps 12 bytes.
  static TPValue* NewText(int64_t channelId, const TPUTCTime& time, uint64_t state, TPValueKind kind,
                          std::string_view text);
  static TPValue* NewWideText(int64_t channelId, const TPUTCTime& time, uint64_t state, TPValueKind kind,
                              std::u16string_view text);
  static TPValue* NewTime(int64_t channelId, const TPUTCTime& time, uint64_t state, TPValueKind kind,
                          const TPUTCTime& payload);
  // Takes over the caller's reference of `channel` (also when it fails: then
  // the reference is released). State exactly HeapPayload | NoMean, kind
  // Sample, time stamp and channel ID from the channel.
  static TPValue* NewChannelConfig(TPChannelConfig* channel);
  // Take over the payload object (deleted when the value cannot be made):
  // state with ScalarPayload cleared and HeapPayload set, kind Sample, size
  // the object's stream size. Null for a null object.
  static TPValue* NewBlockTime(int64_t channelId, const TPUTCTime& time, uint64_t state, TPBlockTimeValue* block);
  static TPValue* NewSpectrum(int64_t channelId, const TPUTCTime& time, uint64_t state, TPSpectrumValue* spectrum);
  static TPValue* NewBlockBool(int64_t channelId, const TPUTCTime& time, uint64_t state, TPBlockBoolValue* block);
  static TPValue* NewCharacteristic(int64_t channelId, const TPUTCTime& time, uint64_t state,
                                    TPCharacteristicValue* characteristic);
  // Deep copies; the second takes all 12 time bytes from `time`; the third
  // replaces only the nanosecond count and takes the new state with bits 0, 6
  // and 7 from the source.
  static TPValue* NewCopy(const TPValue& source);
  static TPValue* NewCopy(const TPValue& source, const TPUTCTime& time);
  static TPValue* NewCopy(const TPValue& source, int64_t timeNs, uint64_t state);

  // Gives up one reference; the last one frees the payload and the cell.
  static void Release(TPValue* value);
  // A value a second holder may keep: the same value with one more reference
  // (heap payload, count below MaxSharedCount) or a copy with count 1.
  static TPValue* Share(TPValue* value);
  // A deep copy with count 1; releases one reference of `value` in any case.
  static TPValue* CloneAndRelease(TPValue* value);
  // Frees or releases the owned payload and zeroes the payload words; the
  // state (HeapPayload included) stays.
  void FreePayload();

  // Payload accessors: the channel of a type 8 value, else null.
  TPChannelConfig* GetChannelConfig() const;
  // The payload objects of types 10, 12, 13, 14, 19 and 20, else null.
  TPMarker* GetMarker() const;
  TPBlockTimeValue* GetBlockTime() const;
  TPSpectrumValue* GetSpectrum() const;
  TPBlockBoolValue* GetBlockBool() const;
  TPCharacteristicValue* GetCharacteristic() const;
  TPClassificationCounterValue* GetClassificationCounter() const;

  // Block accessors (TPValuePayloads.cpp): they ask the payload object and
  // give 0, false, null or the zero duration for another type or no payload.
  // New values have count 1 and the caller releases them.
  int64_t GetAnyBlockDuration() const;  // types 12 and 14
  uint32_t GetBlockSampleCount() const;
  int64_t GetBlockDuration() const;
  TPUTCTime GetBlockSampleTime(uint32_t n) const;
  TPValue* GetBlockSample(uint32_t n, SPBlockReadCursor* cursor) const;
  // The sample's float (its GetFloat when it is unusable or no float).
  float GetBlockSampleFloat(uint32_t n, SPBlockReadCursor* cursor) const;
  TPValue* GetBlockSampleAtTime(int64_t timeNs, SPBlockReadCursor* cursor) const;
  TPValue* GetBlockMinValue() const;
  TPValue* GetBlockMaxValue() const;
  TPValue* GetBlockMeanValue() const;
  TPValue* GetBlockLastValue() const;
  // A block whose coding is not 6 and whose samples are not individually timed.
  bool IsBlockUsable() const;
  // The number representing a block (12), a spectrum (13) or a counter (20).
  float GetBlockActualValue() const;
  TPValue* GetSpectrumMaxValue() const;
  uint32_t GetBoolBlockSampleCount() const;
  int64_t GetBoolBlockDuration() const;
  TPUTCTime GetBoolBlockSampleTime(uint32_t n, SPBoolBlockReadCursor* cursor) const;
  TPValue* GetBoolBlockSample(uint32_t n, SPBoolBlockReadCursor* cursor) const;
  // The transition's state (its GetBool when the value is no bool).
  bool GetBoolBlockSampleBool(uint32_t n, SPBoolBlockReadCursor* cursor) const;
  TPValue* GetBoolBlockSampleAtTime(const TPUTCTime& time) const;
  TPValue* GetBoolBlockMinValue() const;
  TPValue* GetBoolBlockMaxValue() const;
  TPValue* GetBoolBlockMeanValue() const;
  TPValue* GetBoolBlockLastValue() const;

  // The payload time of a type 5 value, else a fresh (invalid) time; the
  // display word is that of a fresh time.
  TPUTCTime GetTime() const;
  // The time stamp as a time (display word of a fresh time).
  TPUTCTime GetStamp() const;
  void SetStamp(const TPUTCTime& time);
  // Bytes of the payload: a payload object's stream size now, a heap buffer's
  // size, 0 for inline payloads.
  int GetPayloadSize() const;
  // Equal header fields (not the count), 12 time bytes and payload by type.
  static bool IsEqual(const TPValue* a, const TPValue* b);

  // Number and text views (TPValueText.cpp).
  bool GetBool() const;
  int64_t GetInt64() const;
  float GetFloat() const;
  double GetDouble() const;
  std::string GetText() const;
  std::u16string GetWideText() const;
  // "ID: %s, Time(PC): %s (%+d), State: %s, Type %s, Value: %s"
  std::string GetDebugText() const;
  // Whether b differs from a in type, payload or state (NaN equals everything).
  static bool Differs(const TPValue* a, const TPValue* b);

  uint32_t RefCount() const { return refCount.load(std::memory_order_acquire); }
  uint8_t ConversionFlags() const;
  void SetConversionFlags(uint8_t flags);
  // Atomic AND after an atomic load showed the flags set.
  void ClearConversionFlags();
  bool IsUnusable() const { return (state & TPValueState::UnusableMask) != 0; }
  bool HasHeapPayload() const { return (state & TPValueState::HeapPayload) != 0; }

  // The payload words.
  uint32_t WordA() const;
  uint32_t WordB() const;
  int64_t PayloadInt64() const;
  double PayloadDouble() const;
  float FloatA() const;
  float FloatB() const;
  void* HeapPointer() const;
  void SetPayloadBytes(const void* bytes);
  void SetHeapPayload(void* pointer, uint32_t size);

 private:
  TPValue() = default;
  ~TPValue() = default;

  static TPValue* Allocate();
  static void Deallocate(TPValue* value);
  // A pool cell with count 1, conversion flags 0 and every header field set.
  static TPValue* Make(int64_t channelId, const TPUTCTime& time, uint64_t state, TPValueKind kind,
                       TPValueType type);
  // A number: ScalarPayload set, HeapPayload cleared, `size` bytes at `offset` of the payload.
  static TPValue* MakeNumber(int64_t channelId, const TPUTCTime& time, uint64_t state, TPValueKind kind,
                             TPValueType type, const void* bytes, size_t size, size_t offset);
  static TPValue* MakeObject(int64_t channelId, const TPUTCTime& time, uint64_t state, TPValueType type, void* object,
                             int64_t size);
  static TPValue* MakeHeapBuffer(int64_t channelId, const TPUTCTime& time, uint64_t state, TPValueKind kind,
                                 TPValueType type, const void* bytes, uint32_t size);
  void CopyFields(const TPValue& source);
  void CopyHeapPayload();
  bool IsEqualPayload(const TPValue& other) const;
  bool IsEqualInline(const TPValue& other) const;
  std::string_view HeapBytes() const;
  float Float24Value() const;
  double Magnitude() const;
  long double TimeAsDateTime() const;
};

static_assert(sizeof(TPValue) == TPValue::CellSize);

// Merges the state of one more value into an accumulated state: measurement
// states accumulate, Intermittent of earlier values turns into Incomplete, an
// Offline that ended sets bit 31, class and level of the most severe value win.
void MergeValueState(uint64_t& accumulated, uint64_t value);

}  // namespace Client
