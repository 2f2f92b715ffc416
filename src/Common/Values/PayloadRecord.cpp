/*
 * Writes and reads length-framed payload records in a memory stream. The writer notes where the
 * record starts, appends fields, and patches size and CRC at the end, when they are known. The
 * reader validates the frame in Open before any field is read, then copies from the stream's
 * memory with a position of its own, moving the stream only in Finish or Stop. WritePayloadRecord
 * and ReadPayloadRecord run these steps in order inside GuardCall. The allocation operators of the
 * payload classes are here too.
 */
#include "Common/Values/PayloadRecord.h"

#include <cstring>
#include <new>

#include "Common/Bytes/SwapAndConvert.h"
#include "Common/Memory/BlockMemManager.h"
#include "Common/Runtime/ProgramVersion.h"
#include "Common/Runtime/TPLog.h"
#include "Common/Text/CodePage1252.h"
#include "Platform/Debugger.h"

namespace Client {

namespace {

constexpr int64_t kCrcSize = 2;

// The CRC field precedes the size field, which therefore moves from offset 0 to 2.
int64_t SizeOffset(TPRecordFrame frame) { return frame == TPRecordFrame::CrcSized ? kCrcSize : 0; }

// The CRC of a CrcSized record covers everything behind the CRC field.
uint16_t RecordCrc(const uint8_t* record, int64_t size) {
  return Crc16Update(record + kCrcSize, static_cast<int32_t>(size - kCrcSize), kCrc16Start);
}

}  // namespace

std::atomic<bool> PayloadSizeChecks{IsDevelopmentBuild(true)};

void* TPManagerObject::operator new(size_t size) {
  void* object = Common::MemGetMem(static_cast<int64_t>(size));
  if (!object) throw std::bad_alloc();
  return object;
}

// Memory from the operator above belongs to the block memory manager and has to go back there, not
// to the global heap.
void TPManagerObject::operator delete(void* object) { Common::MemFreeMem(object); }

// ---- Writer ----

TPPayloadWriter::TPPayloadWriter(Common::TPMemoryStream& stream)
    : stream_(stream), start_(stream.Position()), oldSize_(stream.Size()) {}

void TPPayloadWriter::PutBytes(const void* bytes, size_t count) {
  // A failure sticks: later puts do nothing, so a caller can write all fields and rely on Finish
  // to report it.
  if (!ok_) return;
  ok_ = stream_.Write(bytes, static_cast<int64_t>(count)) == static_cast<int64_t>(count);
}

void TPPayloadWriter::PutText(const std::string& text, TPTextEncoding encoding) {
  // Converted first, because the stored length counts bytes in the record's encoding: "é" has two
  // bytes in UTF-8 but one in code page 1252.
  const std::string stored = encoding == TPTextEncoding::Utf8 ? text : Utf8ToCp1252(text);
  Put(static_cast<uint32_t>(stored.size()));
  PutBytes(stored.data(), stored.size());
}

bool TPPayloadWriter::Finish(TPRecordFrame frame, const char* mismatchFormat, int64_t expectedSize) {
  if (!ok_) return false;
  const int64_t size = Written();
  // A mismatch is only reported; the record is still completed with the size actually written.
  if (PayloadSizeChecks.load(std::memory_order_relaxed) && size != expectedSize && !Platform::BreakIntoDebugger())
    LogPrintf(LOG_EMERGENCY, LOG_CLASS_SYSTEM, 0, 0, mismatchFormat, static_cast<int>(size),
              static_cast<int>(expectedSize));
  uint8_t* record = stream_.Memory() + start_;
  const auto size32 = static_cast<uint32_t>(size);
  std::memcpy(record + SizeOffset(frame), &size32, sizeof(size32));
  // The CRC covers the size field, so it must be computed after the size is patched.
  if (frame == TPRecordFrame::CrcSized) {
    const uint16_t crc = RecordCrc(record, size);
    std::memcpy(record, &crc, sizeof(crc));
  }
  stream_.Seek(start_ + size, Common::soBeginning);
  return true;
}

void TPPayloadWriter::Restore() {
  // For a record appended at the stream's end this removes all its bytes.
  stream_.SetSize(oldSize_);
  stream_.Seek(start_, Common::soBeginning);
}

// ---- Reader ----

TPPayloadReader::TPPayloadReader(Common::TPMemoryStream& stream)
    : stream_(stream), start_(stream.Position()), position_(stream.Position()) {}

bool TPPayloadReader::Open(TPRecordFrame frame) {
  if (start_ < 0 || start_ > stream_.Size()) return false;
  const int64_t available = stream_.Size() - start_;
  const int64_t sizeOffset = SizeOffset(frame);
  const int64_t head = sizeOffset + static_cast<int64_t>(sizeof(uint32_t));
  if (available < head) return false;
  const uint8_t* record = stream_.Memory() + start_;
  uint32_t size = 0;
  std::memcpy(&size, record + sizeOffset, sizeof(size));
  // A size smaller than the frame would put the end before the first field; one larger than the
  // rest of the stream would let reads leave its memory.
  if (size < head || size > available) return false;
  // Checked only now, because the CRC runs over `size` bytes and these must be known to exist.
  if (frame == TPRecordFrame::CrcSized) {
    uint16_t crc = 0;
    std::memcpy(&crc, record, sizeof(crc));
    if (RecordCrc(record, size) != crc) return false;
  }
  // For a CrcSized record of 20 bytes at position 100, fields lie from 106 up to 120.
  end_ = start_ + size;
  position_ = start_ + head;
  return true;
}

bool TPPayloadReader::GetBytes(void* bytes, size_t count) {
  // All or nothing: a refused read changes neither target nor position. It needs a successful
  // Open, since the unsigned comparison counts on Left() not being negative.
  if (static_cast<uint64_t>(Left()) < count) return false;
  if (count > 0) std::memcpy(bytes, stream_.Memory() + position_, count);
  position_ += static_cast<int64_t>(count);
  return true;
}

bool TPPayloadReader::GetText(std::string& text, TPTextEncoding encoding) {
  uint32_t length = 0;
  // The length comes from the stream, so it is held against the record's end before a view is
  // formed over it.
  if (!Get(length) || length > static_cast<uint64_t>(Left())) return false;
  const std::string_view bytes(reinterpret_cast<const char*>(stream_.Memory() + position_), length);
  position_ += length;
  text = encoding == TPTextEncoding::Utf8 ? std::string(bytes) : Cp1252ToUtf8(bytes);
  return true;
}

int64_t TPPayloadReader::Read(void* buffer, int64_t count) {
  // Unlike GetBytes this delivers what is left, and 0 at the record's end.
  const int64_t taken = count < Left() ? count : Left();
  if (taken <= 0) return 0;
  std::memcpy(buffer, stream_.Memory() + position_, static_cast<size_t>(taken));
  position_ += taken;
  return taken;
}

const uint8_t* TPPayloadReader::RecordStart() const { return stream_.Memory() + start_; }

// Jumps to the announced end, so trailing bytes that were not read as fields are skipped.
void TPPayloadReader::Finish() { stream_.Seek(end_, Common::soBeginning); }

void TPPayloadReader::Stop() { stream_.Seek(position_, Common::soBeginning); }

// ---- Whole records ----

bool WritePayloadRecord(Common::TPMemoryStream& stream, const char* function, TPRecordFrame frame,
                        const char* mismatchFormat, int64_t expectedSize,
                        const std::function<void(TPPayloadWriter&)>& writeFields) {
  // Created outside the guarded call, so it can still restore the stream after an exception.
  TPPayloadWriter writer(stream);
  const bool written = GuardCall(function, false, [&] {
    writeFields(writer);
    return writer.Finish(frame, mismatchFormat, expectedSize);
  });
  if (!written) writer.Restore();
  return written;
}

bool ReadPayloadRecord(Common::TPMemoryStream& stream, const char* function, TPRecordFrame frame,
                       const std::function<bool(TPPayloadReader&)>& readFields) {
  TPPayloadReader reader(stream);
  return GuardCall(function, false, [&] {
    // A refused frame needs no Stop, as the reader has not moved the stream from the record start.
    if (!reader.Open(frame)) return false;
    if (!readFields(reader)) {
      reader.Stop();
      return false;
    }
    reader.Finish();
    return true;
  });
}

}  // namespace Client
