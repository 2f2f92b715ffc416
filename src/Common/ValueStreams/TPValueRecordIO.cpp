/*
 * Converts single values to and from binary stream records, supplying the steps that the record
 * formats share. On the write side, the fixed part is gathered in a TPRecordBuilder and sent at
 * once, and WriteTrailer then appends what a heap payload needs. On the read side, TPMarkerAside
 * first settles the payload left from the previous record, PrepareForPayload makes the ownership
 * bit fit the new type, and a reader then fills the payload. The value keeps its inline bytes
 * between records, because integer steps build on them. Cursor and stream hold separate positions
 * over the same bytes, so object reads must synchronise the two.
 */
#include "Common/ValueStreams/TPValueRecordIO.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "Common/Memory/BlockMemManager.h"
#include "Common/Text/CodePage1252.h"
#include "Common/Values/TPBlockBoolValue.h"
#include "Common/Values/TPBlockTimeValue.h"
#include "Common/Values/TPCharacteristicValue.h"
#include "Common/Values/TPClassificationCounterValue.h"
#include "Common/Values/TPMarker.h"
#include "Common/Values/TPSpectrumValue.h"

namespace Client::ValueRecord {

namespace {

// Both bounds are compared strictly in IsExactFloat, so a number equal to this limit is not
// accepted as a float.
constexpr double kFloatLimit = 3.4028234663852886e38;

// The view points into the value's own buffer and lasts only until that payload is freed or
// replaced. Without a heap payload it is empty, which WriteSized stores as a size of 0.
std::string_view HeapText(const TPValue& value) {
  const auto* bytes = static_cast<const char*>(value.HeapPointer());
  if (!value.HasHeapPayload() || !bytes) return {};
  return {bytes, value.payloadSize};
}

bool WriteBytes(Common::TPMemoryStream& stream, const void* data, size_t count) {
  return stream.Write(data, static_cast<int64_t>(count)) == static_cast<int64_t>(count);
}

// The size is 4 bytes, low byte first: "abc" becomes 03 00 00 00 61 62 63. ReadSized expects this
// layout.
bool WriteSized(Common::TPMemoryStream& stream, std::string_view bytes) {
  const auto size = static_cast<uint32_t>(bytes.size());
  return WriteBytes(stream, &size, sizeof(size)) && WriteBytes(stream, bytes.data(), bytes.size());
}

// A heap buffer holding `bytes`, owned by the value from now on.
bool SetBuffer(TPValue& value, std::string_view bytes) {
  void* buffer = Common::MemGetMem(static_cast<int64_t>(bytes.size()));
  if (!buffer) return false;
  std::memcpy(buffer, bytes.data(), bytes.size());
  // The payload size is that of the bytes passed in, so for converted text it is the UTF-8 length
  // and can exceed the stored size: the single byte E9 becomes C3 A9, size 2.
  value.SetHeapPayload(buffer, static_cast<uint32_t>(bytes.size()));
  return true;
}

// A size and that many bytes; a size of 0 leaves no buffer. The stored bytes
// of type 7 are Windows-1252 and become UTF-8.
bool ReadSized(TPValue& value, TPByteCursor& in) {
  uint32_t size = 0;
  // View and Skip do no checking of their own, so the room is tested here. It also stops a record
  // that claims more bytes than remain before anything is allocated for it.
  if (!in.Get(size) || !in.Has(size)) return false;
  if (size == 0) return true;
  const std::string_view stored = in.View(size);
  in.Skip(size);
  if (value.type == TPValueType::String) return SetBuffer(value, Cp1252ToUtf8(stored));
  return SetBuffer(value, stored);
}

// A payload record, read through the stream by the object's own reader.
// The object is owned from the start: a failed read leaves it to be freed
// with the value.
template <typename T, typename Read, typename Size>
bool ReadObjectRecord(TPValue& value, T* object, TPByteCursor& in, Common::TPMemoryStream& stream, Read read,
                      Size size) {
  if (!object) return false;
  value.SetHeapPayload(object, 0);
  // The object reads from the stream, not the cursor, so the stream is moved to the cursor's place
  // first and the cursor follows afterwards. Without the second step the next field would be read
  // from the start of this record.
  stream.SetPosition(in.Position());
  if (!read(*object, stream)) return false;
  value.payloadSize = static_cast<uint32_t>(size(*object));
  in.SetPosition(stream.Position());
  // Has(0) takes no bytes; it fails if the reader left the position negative or past the end the
  // cursor knows.
  return in.Has(0);
}

template <typename T>
bool ReadObjectRecord(TPValue& value, TPByteCursor& in, Common::TPMemoryStream& stream) {
  return ReadObjectRecord(
      value, new T, in, stream, [](T& object, Common::TPMemoryStream& from) { return object.Read(from); },
      [](const T& object) { return object.GetStreamSize(); });
}

// The encoding only steers the read. The payload size is always that of the Windows-1252 record,
// the form WriteTrailer writes, so it can differ from the number of bytes consumed here.
bool ReadChannelRecord(TPValue& value, TPByteCursor& in, Common::TPMemoryStream& stream, TPTextEncoding encoding) {
  return ReadObjectRecord(
      value, NewChannelConfig(), in, stream,
      [encoding](TPChannelConfig& channel, Common::TPMemoryStream& from) { return channel.Read(from, encoding); },
      [](const TPChannelConfig& channel) { return channel.GetStreamSize(TPTextEncoding::Cp1252); });
}

bool ReadMarkerRecord(TPValue& value, TPByteCursor& in, Common::TPMemoryStream& stream, TPTextEncoding encoding) {
  return ReadObjectRecord(
      value, new TPMarker, in, stream,
      [encoding](TPMarker& marker, Common::TPMemoryStream& from) { return marker.Read(from, encoding); },
      [](const TPMarker& marker) { return marker.GetStreamSize(TPTextEncoding::Cp1252); });
}

template <typename T>
bool WriteObjectRecord(const T* object, Common::TPMemoryStream& stream) {
  return object && object->Write(stream);
}

}  // namespace

bool IsOneOf(TPValueType type, std::initializer_list<TPValueType> types) {
  return std::find(types.begin(), types.end(), type) != types.end();
}

// PrepareForPayload sets or clears the ownership bit by this list. A type with an owned payload
// that is missing here would have its bit cleared before its payload is read.
bool IsHeapType(TPValueType type) {
  return IsOneOf(type, {TPValueType::Time, TPValueType::String, TPValueType::ChannelConfig, TPValueType::Marker,
                        TPValueType::BlockTime, TPValueType::Spectrum, TPValueType::BlockBool, TPValueType::Utf8String,
                        TPValueType::Characteristic, TPValueType::ClassificationCounter});
}

bool IsExactFloat(double number) {
  // The range is tested before the cast because converting a double beyond the float range is
  // undefined. The round trip then decides: 0.5 comes back unchanged and passes, while 0.1 comes
  // back as a slightly different double and fails.
  return std::isfinite(number) && number > -kFloatLimit && number < kFloatLimit &&
         static_cast<double>(static_cast<float>(number)) == number;
}

// Field order and widths must match TakeStamp: 8 bytes of time and four single bytes, together the
// 12 of kStampBytes.
void TPRecordBuilder::PutStamp(const TPValue& value) {
  Put(value.timeNs);
  Put(value.timeZone);
  Put(value.timeDaylight);
  Put(value.timeReserved);
  Put(value.timeFlags);
}

// The size counts from 1, so the header byte goes out even when no field was put. A short write
// counts as failure.
bool TPRecordBuilder::WriteTo(Common::TPMemoryStream& stream) const {
  return stream.WriteFrom(bytes_, static_cast<int64_t>(size_)) == static_cast<int64_t>(size_);
}

// Nothing is checked here; the caller must have made sure of kStampBytes, as GetStamp does.
void TPByteCursor::TakeStamp(TPValue& value) {
  value.timeNs = Take<int64_t>();
  value.timeZone = Take<int8_t>();
  value.timeDaylight = Take<int8_t>();
  value.timeReserved = Take<uint8_t>();
  value.timeFlags = Take<uint8_t>();
}

// Texts of type 7 are Windows-1252 in the stream.
bool WriteTrailer(const TPValue& value, Common::TPMemoryStream& stream) {
  switch (value.type) {
    case TPValueType::Time:
    case TPValueType::Utf8String:
      return WriteSized(stream, HeapText(value));
    case TPValueType::String:
      return WriteSized(stream, Utf8ToCp1252(HeapText(value)));
    case TPValueType::ChannelConfig: {
      const TPChannelConfig* channel = value.GetChannelConfig();
      return channel && channel->Write(stream, TPTextEncoding::Cp1252);
    }
    case TPValueType::Marker: {
      const TPMarker* marker = value.GetMarker();
      return marker && marker->Write(stream, TPTextEncoding::Cp1252);
    }
    case TPValueType::BlockTime:
      return WriteObjectRecord(value.GetBlockTime(), stream);
    case TPValueType::Spectrum:
      return WriteObjectRecord(value.GetSpectrum(), stream);
    case TPValueType::BlockBool:
      return WriteObjectRecord(value.GetBlockBool(), stream);
    case TPValueType::Characteristic:
      return WriteObjectRecord(value.GetCharacteristic(), stream);
    default:
      return true;
  }
}

// Markers are compared by content, not by pointer. The first value of a sequence has no previous
// one and so never reuses.
bool ReusesMarker(const TPValue& value, const TPValue* previous) {
  if (!previous || value.type != TPValueType::Marker || previous->type != TPValueType::Marker) return false;
  const TPMarker* marker = value.GetMarker();
  const TPMarker* previousMarker = previous->GetMarker();
  return marker && previousMarker && marker->IsEqual(*previousMarker);
}

// The holder stores an untyped pointer, so the cast is needed for the marker's destructor to run.
// After PutBack the pointer is null and nothing is deleted.
TPMarkerAside::~TPMarkerAside() { delete static_cast<TPMarker*>(marker_); }

void TPMarkerAside::FreeOrTake(TPValue& value, bool reusesMarker) {
  if (!value.HasHeapPayload()) return;
  // If a record asks for reuse but the value holds no marker, the payload is freed as usual and
  // the holder stays empty, so PutBack later returns false.
  if (value.type != TPValueType::Marker || !reusesMarker) {
    value.FreePayload();
    return;
  }
  marker_ = value.GetMarker();
  // Detaching the marker leaves the holder as its only owner; otherwise it could be deleted twice.
  value.SetHeapPayload(nullptr, 0);
}

bool TPMarkerAside::PutBack(TPValue& value) {
  auto* marker = static_cast<TPMarker*>(marker_);
  if (!marker) return false;
  // Ownership passes back to the value, so the holder must forget the marker before its destructor
  // runs. The payload size was zeroed when the marker was taken and is computed anew.
  marker_ = nullptr;
  value.SetHeapPayload(marker, static_cast<uint32_t>(marker->GetStreamSize(TPTextEncoding::Cp1252)));
  return true;
}

bool ReadDeviceBlock(TPValue& value, TPByteCursor& in) {
  uint32_t size = 0;
  if (!in.Get(size) || !in.Has(size)) return false;
  if (size == 0) return true;
  TPBlockTimeValue* block = nullptr;
  TPSpectrumValue* spectrum = nullptr;
  const std::string_view raw = in.View(size);
  TPBlockTimeValue::CreateFromRawBlock(reinterpret_cast<const uint8_t*>(raw.data()), raw.size(), &block, &spectrum);
  in.Skip(size);
  if (!block && !spectrum) return false;
  // The record's own type need not be a heap type, so the ownership bit is set here together with
  // the new type. Otherwise the value would not own the object it receives.
  value.state |= TPValueState::HeapPayload;
  if (block) {
    value.type = TPValueType::BlockTime;
    value.SetHeapPayload(block, static_cast<uint32_t>(block->GetStreamSize()));
  } else {
    value.type = TPValueType::Spectrum;
    value.SetHeapPayload(spectrum, static_cast<uint32_t>(spectrum->GetStreamSize()));
  }
  value.SetConversionFlags(kFromDeviceBlock);
  return true;
}

// The old payload must already be freed or taken out, since its pointer is overwritten or its
// ownership bit cleared without a release. For inline types the payload bytes stay as they are,
// which ReadInteger relies on.
void PrepareForPayload(TPValue& value) {
  if (!IsHeapType(value.type)) {
    value.state &= ~TPValueState::HeapPayload;
    return;
  }
  value.state |= TPValueState::HeapPayload;
  // The null pointer keeps a read that fails early, or a stored size of 0, from leaving a stale
  // pointer to be freed.
  value.SetHeapPayload(nullptr, 0);
}

// Call PrepareForPayload first. On NotShared neither value nor cursor has changed, so the caller
// can go on to read the payload itself.
TPPayloadRead ReadSharedPayload(TPValue& value, TPByteCursor& in, Common::TPMemoryStream& stream,
                                TPTextEncoding encoding) {
  const auto result = [](bool ok) { return ok ? TPPayloadRead::Done : TPPayloadRead::Failed; };
  switch (value.type) {
    case TPValueType::Time:
    case TPValueType::String:
    case TPValueType::Utf8String:
      return result(ReadSized(value, in));
    case TPValueType::ChannelConfig:
      return result(ReadChannelRecord(value, in, stream, encoding));
    case TPValueType::Marker:
      return result(ReadMarkerRecord(value, in, stream, encoding));
    case TPValueType::BlockTime:
      return result(ReadObjectRecord<TPBlockTimeValue>(value, in, stream));
    case TPValueType::Spectrum:
      return result(ReadObjectRecord<TPSpectrumValue>(value, in, stream));
    case TPValueType::BlockBool:
      return result(ReadObjectRecord<TPBlockBoolValue>(value, in, stream));
    case TPValueType::Characteristic:
      return result(ReadObjectRecord<TPCharacteristicValue>(value, in, stream));
    case TPValueType::ClassificationCounter:
      return result(ReadObjectRecord<TPClassificationCounterValue>(value, in, stream));
    default:
      if (!IsOneOf(value.type, {kNoType, TPValueType::None, TPValueType::NoMeanNone, TPValueType::NoPayload}))
        return TPPayloadRead::NotShared;
      // Clears what an earlier record left in the reused value.
      std::memset(value.payload, 0, sizeof(value.payload));
      return TPPayloadRead::Done;
  }
}

// The form is not part of the bytes put, so the caller must store the returned value for
// ReadInteger. After 1000, the number 1100 is a step of 100 in 1 byte and 1300 a step of 300 in 2;
// after 0, 40000 exceeds a 2-byte step and goes whole in 4.
TPIntForm PutInteger(TPRecordBuilder& record, int64_t number, const TPValue* previousInteger) {
  // The difference may wrap: from INT64_MAX to INT64_MIN it is 1, and WrapAdd undoes it exactly.
  // The 0 used without a previous integer is only a filler, as both step tests ask for one.
  const int64_t step = previousInteger ? WrapSub(number, previousInteger->PayloadInt64()) : 0;
  if (previousInteger && step >= INT8_MIN && step <= INT8_MAX) {
    record.Put(static_cast<int8_t>(step));
    return TPIntForm::Step8;
  }
  if (previousInteger && step >= INT16_MIN && step <= INT16_MAX) {
    record.Put(static_cast<int16_t>(step));
    return TPIntForm::Step16;
  }
  if (number >= INT32_MIN && number <= INT32_MAX) {
    record.Put(static_cast<int32_t>(number));
    return TPIntForm::Whole32;
  }
  record.Put(number);
  return TPIntForm::Whole64;
}

// For the step forms the payload must still hold the previous integer, because it is the base of
// the sum. If bytes run out, the payload is left unchanged.
bool ReadInteger(TPValue& value, TPByteCursor& in, TPIntForm form) {
  int64_t number = 0;
  switch (form) {
    case TPIntForm::Step8: {
      int8_t step = 0;
      if (!in.Get(step)) return false;
      number = WrapAdd(value.PayloadInt64(), step);
      break;
    }
    case TPIntForm::Step16: {
      int16_t step = 0;
      if (!in.Get(step)) return false;
      number = WrapAdd(value.PayloadInt64(), step);
      break;
    }
    case TPIntForm::Whole32: {
      int32_t whole = 0;
      if (!in.Get(whole)) return false;
      number = whole;
      break;
    }
    case TPIntForm::Whole64:
      if (!in.Get(number)) return false;
      break;
  }
  std::memcpy(value.payload, &number, sizeof(number));
  return true;
}

// The flag is kept twice: as an integer in the first word and as a float in the second, the word
// SetWordB writes. True gives 01 00 00 00 00 00 80 3F.
void SetBoolPayload(TPValue& value, bool flag) {
  std::memset(value.payload, 0, kWordBytes);
  const float mirror = flag ? 1.0f : 0.0f;
  value.payload[0] = flag ? 1 : 0;
  std::memcpy(value.payload + kWordBytes, &mirror, sizeof(mirror));
}

}  // namespace Client::ValueRecord
