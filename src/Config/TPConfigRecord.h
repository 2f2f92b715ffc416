#pragma once
// The configuration record: the frame of every serialised channel and channel
// group. Layout (little-endian): CRC-16 of the bytes from offset 2 to the end
// (start 0xFFFF), the total size (uint32), the object's ID (int64), the record
// version (uint32), the change time (16 bytes), then the class's fields.
// TPRecordWriter writes one record field by field and patches size and CRC at
// the end; TPRecordReader checks size and CRC and reads fields that must all
// lie inside the record. Texts are a uint32 byte count and the bytes, in the
// record's encoding; ID sets a uint32 count and 8-byte IDs. One thread per
// record (the stream's owner).
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

#include "Common/Streams/TPMemoryStream.h"
#include "Common/Time/UTCTime.h"
#include "Common/Values/TPChannelConfig.h"

namespace Client {

static_assert(std::endian::native == std::endian::little, "records are stored little-endian");

inline constexpr int64_t kRecordHeadSize = 34;
inline constexpr int64_t kRecordSizeOffset = 2;
inline constexpr int kTimeRecordSize = 16;

// Whether a text is stored converted into the record's encoding (Windows-1252
// in 8-bit records) or always in Windows-1252 (display formats and type names).
enum class TPTextForm : uint8_t { RecordEncoding, AlwaysCp1252 };

// The stored bytes of a UTF-8 text.
std::string StoredText(const std::string& text, TPTextEncoding encoding, TPTextForm form);

// Times of configuration objects are equal when their valid flags and counts are.
bool SameTime(const TPUTCTime& a, const TPUTCTime& b);

class TPRecordWriter {
 public:
  // Remembers the stream's size and the position, the record start.
  TPRecordWriter(Common::TPMemoryStream& stream, TPTextEncoding encoding);

  void Head(int64_t id, uint32_t version, const TPUTCTime& changeTime);

  template <typename T>
  void Put(T value) {
    static_assert(std::is_arithmetic_v<T>);
    PutBytes(&value, sizeof(value));
  }
  void PutBytes(const void* bytes, size_t count);
  void PutZeros(size_t count);
  void PutTime(const TPUTCTime& time);
  // Writes the text in the record's stored form (StoredText).
  void PutText(const std::string& text, TPTextForm form = TPTextForm::RecordEncoding);

  // Count and entries of an ID container in its iteration order.
  template <typename Ids>
  void PutIds(const Ids& ids) {
    Put(static_cast<uint32_t>(ids.size()));
    for (const int64_t id : ids) Put(id);
  }

  // Patches size and CRC and moves behind the record; false (stream restored)
  // when a write fell short. In development builds a size that differs from
  // `expectedSize` is logged with `mismatchFormat` (written, expected).
  bool Finish(const char* mismatchFormat, int32_t expectedSize);
  // Cuts the stream back to its remembered size and position.
  void Restore();

  // Whether every write so far went through in full.
  bool Ok() const { return ok_; }
  TPTextEncoding Encoding() const { return encoding_; }

 private:
  Common::TPMemoryStream& stream_;
  const TPTextEncoding encoding_;
  const int64_t start_;
  const int64_t oldSize_;
  bool ok_ = true;
};

class TPRecordReader {
 public:
  TPRecordReader(Common::TPMemoryStream& stream, TPTextEncoding encoding);

  // Reads CRC and size at the stream position and checks them: the record
  // must hold at least its head, fit into the stream and match its CRC.
  // False: refused before any field is read.
  bool Open();
  // Reads ID, version and change time (the whole 16 bytes).
  bool Head(int64_t& id, uint32_t& version, TPUTCTime& changeTime);

  template <typename T>
  bool Get(T& value) {
    static_assert(std::is_arithmetic_v<T>);
    return GetBytes(&value, sizeof(value));
  }
  bool GetBytes(void* bytes, size_t count);
  bool Skip(size_t count);
  bool GetTime(TPUTCTime& time);
  // A text in the record's stored form, converted to UTF-8; refused when its
  // length runs past the record.
  bool GetText(std::string& text, TPTextForm form = TPTextForm::RecordEncoding);
  // A uint32 count whose `entrySize`-byte entries must fit into the record.
  bool GetCount(uint32_t& count, size_t entrySize);

  // Empties `ids` and inserts the IDs of a stored set; refused when the set
  // runs past the record.
  template <typename Ids>
  bool GetIds(Ids& ids) {
    ids.clear();
    uint32_t count = 0;
    if (!GetCount(count, sizeof(int64_t))) return false;
    for (uint32_t i = 0; i < count; ++i) {
      int64_t id = 0;
      Get(id);
      ids.insert(ids.end(), id);
    }
    return true;
  }

  // Moves the stream behind the record.
  void Finish();
  // Leaves the stream where reading stopped.
  void Stop();

  TPTextEncoding Encoding() const { return encoding_; }

 private:
  int64_t Left() const { return end_ - position_; }

  Common::TPMemoryStream& stream_;
  const TPTextEncoding encoding_;
  const int64_t start_;
  int64_t position_;
  int64_t end_ = 0;
};

// Writes one record at the stream position with `writeFields` (which writes
// the head too) and patches size and CRC; on failure, exceptions included
// (reported as `function`), the stream is as it was.
bool WriteRecord(Common::TPMemoryStream& stream, TPTextEncoding encoding, const char* function,
                 const char* mismatchFormat, int32_t expectedSize,
                 const std::function<void(TPRecordWriter&)>& writeFields);

// Checks the record at the stream position and reads it with `readFields`;
// afterwards the stream is behind the record, or, on failure, where reading
// stopped. Exceptions are reported as `function`.
bool ReadRecord(Common::TPMemoryStream& stream, TPTextEncoding encoding, const char* function,
                const std::function<bool(TPRecordReader&)>& readFields);

}  // namespace Client
