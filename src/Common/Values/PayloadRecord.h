#pragma once
// The frame of the payload records that values carry (blocks, spectra,
// characteristics, counters, markers): a record begins with its own total
// size (uint32), or, for markers, with a CRC-16 of the rest of the record
// (start 0xFFFF) and then the size. TPPayloadWriter writes one record field by field,
// patches the size at the end and leaves no trace when a write fell short;
// TPPayloadReader checks the announced size against the stream and reads
// fields that must all lie inside the record, straight from the stream's
// memory. One thread per record (the stream's owner).
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <type_traits>

#include "Common/Bytes/SwapAndConvert.h"
#include "Common/Runtime/TPException.h"
#include "Common/Streams/TPMemoryStream.h"
#include "Common/Values/TPChannelConfig.h"

namespace Client {

static_assert(std::endian::native == std::endian::little, "payload records are stored little-endian");

// A constructor of a payload class refused its arguments; the message names
// the class's precondition ("Invalid Block Constructor Parameter").
class EPayloadError : public TPException {
 public:
  using TPException::TPException;
};

// Little-endian numbers of stored data, at any alignment.
template <typename T>
T LoadAt(const uint8_t* bytes) {
  T value;
  std::memcpy(&value, bytes, sizeof(value));
  return value;
}

// A wide intermediate limited to the 64-bit range.
inline int64_t SaturateToInt64(__int128 value) {
  if (value > INT64_MAX) return INT64_MAX;
  if (value < INT64_MIN) return INT64_MIN;
  return static_cast<int64_t>(value);
}

// A double narrowed to a float, clamped to the float range (NaN: -FLT_MAX).
inline float NarrowToFloat(double value) { return DoubleToFloatSat(&value); }

// Base of the payload classes: their objects live on the block memory
// manager. operator new throws std::bad_alloc when it gives no memory.
struct TPManagerObject {
  static void* operator new(size_t size);
  static void operator delete(void* object);
};

// Development switch: the check of each written record's size against the size its writer
// expected. On in development builds, pre-releases included.
extern std::atomic<bool> PayloadSizeChecks;

// Sized: the size at offset 0. CrcSized: a CRC-16 over the bytes from offset
// 2 to the record's end at offset 0, the size at offset 2.
enum class TPRecordFrame : uint8_t { Sized, CrcSized };

class TPPayloadWriter {
 public:
  // Remembers the stream's size and the position, the record start.
  explicit TPPayloadWriter(Common::TPMemoryStream& stream);

  template <typename T>
  void Put(T value) {
    static_assert(std::is_arithmetic_v<T>);
    PutBytes(&value, sizeof(value));
  }
  void PutBytes(const void* bytes, size_t count);
  // A uint32 byte count, then the bytes of the text in the record's encoding.
  void PutText(const std::string& text, TPTextEncoding encoding);
  // The stream, for writers that put whole buffers themselves; they report a
  // short write with Fail.
  Common::TPMemoryStream& Stream() { return stream_; }
  void Fail() { ok_ = false; }

  // Patches the size (and the CRC) of a record whose frame fields were
  // written as zeros and moves behind the record; false when a write fell
  // short (the caller restores the stream). With PayloadSizeChecks on, a size that differs from
  // `expectedSize` stops an attached debugger, else it is logged with `mismatchFormat` (written,
  // expected).
  bool Finish(TPRecordFrame frame, const char* mismatchFormat, int64_t expectedSize);
  // Cuts the stream back to its remembered size and position.
  void Restore();

  int64_t Start() const { return start_; }
  int64_t Written() const { return stream_.Position() - start_; }

 private:
  Common::TPMemoryStream& stream_;
  const int64_t start_;
  const int64_t oldSize_;
  bool ok_ = true;
};

class TPPayloadReader {
 public:
  explicit TPPayloadReader(Common::TPMemoryStream& stream);

  // Reads the frame at the stream position, the record start: the record
  // must fit into the bytes the stream has left (and match its CRC). Reading
  // continues behind the size field. False: refused, no field read.
  bool Open(TPRecordFrame frame);

  template <typename T>
  bool Get(T& value) {
    static_assert(std::is_arithmetic_v<T>);
    return GetBytes(&value, sizeof(value));
  }
  bool GetBytes(void* bytes, size_t count);
  // A uint32 byte count and the bytes of a text stored in `encoding`,
  // converted to UTF-8; refused when the text runs past the record.
  bool GetText(std::string& text, TPTextEncoding encoding);
  // The stream interface of TPBigMemBlock::ReadFromStream: up to `count`
  // bytes, never past the record's end.
  int64_t Read(void* buffer, int64_t count);

  // The record's bytes from its start, and those left behind the position.
  const uint8_t* RecordStart() const;
  int64_t RecordSize() const { return end_ - start_; }
  int64_t Left() const { return end_ - position_; }

  // Moves the stream behind the record.
  void Finish();
  // Leaves the stream where reading stopped.
  void Stop();

 private:
  Common::TPMemoryStream& stream_;
  const int64_t start_;
  int64_t position_;
  int64_t end_ = 0;
};

// Writes one record at the stream position with `writeFields` (which writes
// the frame fields as zeros) and patches them; on failure, exceptions
// included (reported as `function`), the stream is as it was.
bool WritePayloadRecord(Common::TPMemoryStream& stream, const char* function, TPRecordFrame frame,
                        const char* mismatchFormat, int64_t expectedSize,
                        const std::function<void(TPPayloadWriter&)>& writeFields);

// Opens the record at the stream position and reads it with `readFields`;
// afterwards the stream is behind the record or, on failure, where reading
// stopped. Exceptions are reported as `function`.
bool ReadPayloadRecord(Common::TPMemoryStream& stream, const char* function, TPRecordFrame frame,
                       const std::function<bool(TPPayloadReader&)>& readFields);

}  // namespace Client
