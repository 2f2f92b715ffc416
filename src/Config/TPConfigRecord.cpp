/*
 * Frames one configuration record in a memory stream and takes it apart again. Writing runs in
 * stream order: the head leaves zeros for CRC and size, the fields follow, and the writer's Finish
 * patches the size before the CRC, because the CRC covers the size. Reading starts with Open,
 * which checks size and CRC and sets the end that bounds the later field reads. WriteRecord and
 * ReadRecord run these sequences under GuardCall.
 */
#include "Config/TPConfigRecord.h"

#include "Common/Bytes/SwapAndConvert.h"
#include "Common/Runtime/ProgramVersion.h"
#include "Common/Runtime/TPException.h"
#include "Common/Runtime/TPLog.h"
#include "Common/Text/CodePage1252.h"

namespace Client {

namespace {

constexpr size_t kCrcSize = 2;
constexpr int64_t kCrcSpan = 2;  // the CRC covers the record from its third byte on

// Needs a size of at least kCrcSpan, which Open and Head ensure; a bare 34-byte head feeds 32
// bytes to the CRC.
uint16_t RecordCrc(const uint8_t* record, int64_t size) {
  return Crc16Update(record + kCrcSpan, static_cast<int32_t>(size - kCrcSpan), kCrc16Start);
}

}  // namespace

// The result can be shorter than the text: "é" takes two bytes in UTF-8 and one in Windows-1252.
// Stored lengths therefore have to come from this result, not from the text.
std::string StoredText(const std::string& text, TPTextEncoding encoding, TPTextForm form) {
  if (form == TPTextForm::RecordEncoding && encoding == TPTextEncoding::Utf8) return text;
  return Utf8ToCp1252(text);
}

bool SameTime(const TPUTCTime& a, const TPUTCTime& b) { return a.IsValid() == b.IsValid() && a.count == b.count; }

// ---- Writer ----

TPRecordWriter::TPRecordWriter(Common::TPMemoryStream& stream, TPTextEncoding encoding)
    : stream_(stream), encoding_(encoding), start_(stream.Position()), oldSize_(stream.Size()) {}

void TPRecordWriter::Head(int64_t id, uint32_t version, const TPUTCTime& changeTime) {
  Put(uint16_t{0});  // CRC, patched by Finish
  Put(uint32_t{0});  // size, patched by Finish
  Put(id);
  Put(version);
  PutTime(changeTime);
}

// After the first short write ok_ stays false and later calls do nothing, so fields can be written
// unchecked and the verdict left to Finish or Ok.
void TPRecordWriter::PutBytes(const void* bytes, size_t count) {
  if (!ok_) return;
  ok_ = stream_.Write(bytes, static_cast<int64_t>(count)) == static_cast<int64_t>(count);
}

void TPRecordWriter::PutZeros(size_t count) {
  for (size_t i = 0; i < count; ++i) Put(uint8_t{0});
}

void TPRecordWriter::PutTime(const TPUTCTime& time) {
  Put(time.count);
  Put(time.zone);
  Put(time.daylight);
  Put(time.reserved);
  Put(time.flags);
  Put(time.displayReserved);
  Put(time.displayMode);
  Put(time.fixedOffset);
}

void TPRecordWriter::PutText(const std::string& text, TPTextForm form) {
  const std::string stored = StoredText(text, encoding_, form);
  Put(static_cast<uint32_t>(stored.size()));
  PutBytes(stored.data(), stored.size());
}

bool TPRecordWriter::Finish(const char* mismatchFormat, int32_t expectedSize) {
  if (!ok_) {
    Restore();
    return false;
  }
  const int64_t size = stream_.Position() - start_;
  // A mismatch is only logged; the record is still completed with the size really written.
  if (IsDevelopmentBuild(true) && size != expectedSize)
    LogPrintf(LOG_EMERGENCY, LOG_CLASS_SYSTEM, 0, 0, mismatchFormat, static_cast<int>(size), expectedSize);
  const auto size32 = static_cast<uint32_t>(size);
  std::memcpy(stream_.Memory() + start_ + kRecordSizeOffset, &size32, sizeof(size32));
  // Has to follow the size patch, since the size at offset 2 lies inside the CRC's span.
  const uint16_t crc = RecordCrc(stream_.Memory() + start_, size);
  std::memcpy(stream_.Memory() + start_, &crc, sizeof(crc));
  stream_.Seek(start_ + size, Common::soBeginning);
  return true;
}

void TPRecordWriter::Restore() {
  stream_.SetSize(oldSize_);
  stream_.Seek(start_, Common::soBeginning);
}

// ---- Reader ----

TPRecordReader::TPRecordReader(Common::TPMemoryStream& stream, TPTextEncoding encoding)
    : stream_(stream), encoding_(encoding), start_(stream.Position()), position_(stream.Position()) {}

bool TPRecordReader::Open() {
  if (start_ < 0 || start_ > stream_.Size()) return false;
  const int64_t available = stream_.Size() - start_;
  if (available < kRecordHeadSize) return false;
  const uint8_t* record = stream_.Memory() + start_;
  uint16_t crc = 0;
  uint32_t size = 0;
  std::memcpy(&crc, record, sizeof(crc));
  std::memcpy(&size, record + kRecordSizeOffset, sizeof(size));
  // The size comes from the stream, so it is bounded on both sides before RecordCrc uses it as a
  // length.
  if (size < kRecordHeadSize || size > available) return false;
  if (RecordCrc(record, size) != crc) return false;
  end_ = start_ + size;
  // Reading resumes at byte 6, after the 2-byte CRC and the 4-byte size, where Head expects the
  // ID.
  position_ = start_ + static_cast<int64_t>(kCrcSize + sizeof(size));
  return true;
}

bool TPRecordReader::Head(int64_t& id, uint32_t& version, TPUTCTime& changeTime) {
  return Get(id) && Get(version) && GetTime(changeTime);
}

bool TPRecordReader::GetBytes(void* bytes, size_t count) {
  if (static_cast<uint64_t>(Left()) < count) return false;
  std::memcpy(bytes, stream_.Memory() + position_, count);
  position_ += static_cast<int64_t>(count);
  return true;
}

bool TPRecordReader::Skip(size_t count) {
  if (static_cast<uint64_t>(Left()) < count) return false;
  position_ += static_cast<int64_t>(count);
  return true;
}

bool TPRecordReader::GetTime(TPUTCTime& time) {
  return Get(time.count) && Get(time.zone) && Get(time.daylight) && Get(time.reserved) && Get(time.flags) &&
         Get(time.displayReserved) && Get(time.displayMode) && Get(time.fixedOffset);
}

bool TPRecordReader::GetCount(uint32_t& count, size_t entrySize) {
  if (!Get(count)) return false;
  // Multiplied in 64 bits, so a count of 0xFFFFFFFF with 8-byte entries gives 34359738360 and is
  // refused instead of wrapping to a small number.
  return static_cast<uint64_t>(count) * entrySize <= static_cast<uint64_t>(Left());
}

bool TPRecordReader::GetText(std::string& text, TPTextForm form) {
  uint32_t length = 0;
  if (!GetCount(length, 1)) return false;
  const std::string_view bytes(reinterpret_cast<const char*>(stream_.Memory() + position_), length);
  position_ += length;
  // Mirrors StoredText: AlwaysCp1252 wins even in a UTF-8 record, so both must change together.
  const bool isCp1252 = form == TPTextForm::AlwaysCp1252 || encoding_ == TPTextEncoding::Cp1252;
  text = isCp1252 ? Cp1252ToUtf8(bytes) : std::string(bytes);
  return true;
}

// Goes to end_, not position_, so bytes that the field reader left unread at the record's end are
// skipped.
void TPRecordReader::Finish() { stream_.Seek(end_, Common::soBeginning); }

void TPRecordReader::Stop() { stream_.Seek(position_, Common::soBeginning); }

// ---- Whole records ----

bool WriteRecord(Common::TPMemoryStream& stream, TPTextEncoding encoding, const char* function,
                 const char* mismatchFormat, int32_t expectedSize,
                 const std::function<void(TPRecordWriter&)>& writeFields) {
  TPRecordWriter writer(stream, encoding);
  const bool written = GuardCall(function, false, [&] {
    writeFields(writer);
    return writer.Finish(mismatchFormat, expectedSize);
  });
  // Also covers an exception in writeFields, after which Finish never ran. When Finish has already
  // restored the stream, this sets the same size and position again.
  if (!written) writer.Restore();
  return written;
}

bool ReadRecord(Common::TPMemoryStream& stream, TPTextEncoding encoding, const char* function,
                const std::function<bool(TPRecordReader&)>& readFields) {
  TPRecordReader reader(stream, encoding);
  return GuardCall(function, false, [&] {
    if (!reader.Open()) return false;
    if (!readFields(reader)) {
      reader.Stop();
      return false;
    }
    reader.Finish();
    return true;
  });
}

}  // namespace Client
