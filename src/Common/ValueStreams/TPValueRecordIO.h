#pragma once
// The pieces both value encodings (TPValueEncoding.h) build their records
// from: a builder for the fixed part of a record, a bounded cursor over the
// stream's unread bytes, and the payloads both forms write and read alike.
// Internal to the encodings; stateless helpers, one thread per stream.
#include <bit>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "Common/Streams/TPMemoryStream.h"
#include "Common/Values/TPValue.h"

namespace Client::ValueRecord {

// Fields are copied as they lie in memory: the host order is the stored order.
static_assert(std::endian::native == std::endian::little, "the encodings are little-endian");

inline constexpr int64_t kStampBytes = 12;
inline constexpr size_t kWordBytes = 4;
inline constexpr int64_t kNsPerUs = 1'000;
inline constexpr int64_t kNsPerMs = 1'000'000;
// Conversion flag: the payload came from a stored raw device block.
inline constexpr uint8_t kFromDeviceBlock = 0x01;
inline constexpr auto kNoType = static_cast<TPValueType>(0);

// Types whose payload is a heap buffer or object owned by the value.
bool IsHeapType(TPValueType type);
bool IsOneOf(TPValueType type, std::initializer_list<TPValueType> types);

// Wrapping arithmetic: deltas of outside input may run over.
inline int64_t WrapAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
inline int64_t WrapSub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

inline uint32_t FloatBits(const TPValue& value) { return value.WordB(); }
inline uint64_t DoubleBits(const TPValue& value) { return static_cast<uint64_t>(value.PayloadInt64()); }
inline uint32_t BitsOf(float number) { return std::bit_cast<uint32_t>(number); }
inline bool SameTopByte(uint32_t a, uint32_t b) { return (a >> 24) == (b >> 24); }
inline bool SameTopTwoBytes(uint64_t a, uint64_t b) { return (a >> 48) == (b >> 48); }

// A finite double inside the float range that a float holds exactly.
bool IsExactFloat(double number);

// The fixed part of a record: header, fields and inline payload, written to
// the stream at once. Byte 0 is the flag byte or header.
class TPRecordBuilder {
 public:
  template <typename T>
  void Put(const T& field) {
    std::memcpy(bytes_ + size_, &field, sizeof(field));
    size_ += sizeof(field);
  }
  void PutBytes(const void* data, size_t count) {
    std::memcpy(bytes_ + size_, data, count);
    size_ += count;
  }
  void PutStamp(const TPValue& value);
  uint8_t& Header() { return bytes_[0]; }
  bool WriteTo(Common::TPMemoryStream& stream) const;

 private:
  uint8_t bytes_[64] = {};
  size_t size_ = 1;
};

// What follows the fixed part of a record: a heap buffer with its size or a
// payload record (markers in the 8-bit form); nothing for inline payloads.
// False when a payload record cannot be written, also for a missing object.
bool WriteTrailer(const TPValue& value, Common::TPMemoryStream& stream);

// A marker equal to the previous value's marker: the record only says so.
bool ReusesMarker(const TPValue& value, const TPValue* previous);

// The unread bytes of a memory stream, from its position to its size. Get
// and GetBytes check the room; Take reads what the caller checked with Has.
class TPByteCursor {
 public:
  explicit TPByteCursor(const Common::TPMemoryStream& stream)
      : data_(stream.Memory()), position_(stream.Position()), end_(stream.Size()) {}

  bool Has(int64_t count) const { return count >= 0 && position_ >= 0 && count <= end_ - position_; }
  template <typename T>
  bool Get(T& field) {
    return GetBytes(&field, sizeof(field));
  }
  bool GetBytes(void* target, int64_t count) {
    if (!Has(count)) return false;
    std::memcpy(target, data_ + position_, static_cast<size_t>(count));
    position_ += count;
    return true;
  }
  template <typename T>
  T Take() {
    T field;
    std::memcpy(&field, data_ + position_, sizeof(field));
    position_ += sizeof(field);
    return field;
  }
  bool GetStamp(TPValue& value) {
    if (!Has(kStampBytes)) return false;
    TakeStamp(value);
    return true;
  }
  void TakeStamp(TPValue& value);
  std::string_view View(int64_t count) const {
    return {reinterpret_cast<const char*>(data_ + position_), static_cast<size_t>(count)};
  }
  void Skip(int64_t count) { position_ += count; }
  int64_t Position() const { return position_; }
  void SetPosition(int64_t position) { position_ = position; }

 private:
  const uint8_t* data_;
  int64_t position_;
  int64_t end_;
};

// Ownership follows state bit 0, so it is made to agree with the type the
// record gave: a heap type starts without payload, any other type owns none.
void PrepareForPayload(TPValue& value);

enum class TPPayloadRead { Done, Failed, NotShared };

// Holds the working value's marker while a record that may reuse it is
// read; a marker that is not put back is deleted with the holder.
class TPMarkerAside {
 public:
  TPMarkerAside() = default;
  TPMarkerAside(const TPMarkerAside&) = delete;
  TPMarkerAside& operator=(const TPMarkerAside&) = delete;
  ~TPMarkerAside();
  // Before a record: frees the working value's payload, or takes its marker
  // out (leaving it without payload) when the record reuses it.
  void FreeOrTake(TPValue& value, bool reusesMarker);
  // The marker becomes the value's payload again; false when there is none.
  bool PutBack(TPValue& value);

 private:
  void* marker_ = nullptr;
};

// The payloads both forms read alike (buffers, payload records of channels
// and payload objects, types without payload); NotShared for the others. A
// payload object is read by a new object of its class, which the value owns
// from the start (so a failed read leaves it to be freed with the value).
// Channel and marker records hold their texts in `encoding`.
TPPayloadRead ReadSharedPayload(TPValue& value, TPByteCursor& in, Common::TPMemoryStream& stream,
                                TPTextEncoding encoding = TPTextEncoding::Cp1252);

// Integer payloads: a step of 1 or 2 bytes added to the previous integer, or
// the integer in 4 or 8 bytes.
enum class TPIntForm : uint8_t { Whole64 = 0, Whole32 = 1, Step16 = 2, Step8 = 3 };
// Puts the shortest form; steps only after a previous integer.
TPIntForm PutInteger(TPRecordBuilder& record, int64_t number, const TPValue* previousInteger);
bool ReadInteger(TPValue& value, TPByteCursor& in, TPIntForm form);

// A raw device block of the flag-byte form: its size and bytes become a
// block-time or spectrum value marked as converted; a size of 0 leaves the
// value of type 6 without payload. False when the block gives neither.
bool ReadDeviceBlock(TPValue& value, TPByteCursor& in);

void SetBoolPayload(TPValue& value, bool flag);
inline void SetWordB(TPValue& value, uint32_t bits) { std::memcpy(value.payload + kWordBytes, &bits, sizeof(bits)); }

}  // namespace Client::ValueRecord
