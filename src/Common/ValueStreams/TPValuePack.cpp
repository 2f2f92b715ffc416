// The packed encoding of values (see TPValueEncoding.h).
#include "Common/Bytes/SwapAndConvert.h"
#include "Common/Runtime/TPException.h"
#include "Common/ValueStreams/TPValueEncoding.h"
#include "Common/ValueStreams/TPValueRecordIO.h"

namespace Client {

namespace {

using namespace ValueRecord;

// The header: the code in the low six bits, the payload form in the top two.
constexpr uint8_t kCodeMask = 0x3F;
// The meaning of a form depends on the value type. Complex reads the two bits as separate flags,
// one for each of its parts.
constexpr uint8_t kForm40 = 0x40;
constexpr uint8_t kForm80 = 0x80;
constexpr uint8_t kFormC0 = 0xC0;
constexpr uint8_t kFormMask = 0xC0;
// Moves the form to 0 to 3, the numbers of TPIntForm.
constexpr int kFormShift = 6;

// Time forms of the codes.
constexpr int64_t kMaxMs16Ns = 65'535 * kNsPerMs;
// About 16.8 seconds, the reach of three bytes of microseconds.
constexpr int64_t kMaxUs24Ns = 16'777'215 * kNsPerUs;
// About 71.6 minutes, the reach of four bytes of microseconds.
constexpr int64_t kMaxUs32Ns = 4'294'967'295 * kNsPerUs;
// About 550 seconds either way. This form counts single nanoseconds and may be negative, but
// reaches less far than the 32-bit microseconds.
constexpr int64_t kMaxNs40 = (int64_t{1} << 39) - 1;
// Twelve bits: four in the code and eight in the byte after it, so 15 * 256 + 255.
constexpr int64_t kMaxMs12 = 4'095;      // codes 16 to 31
// Twenty-one bits: five in the code and sixteen in the two bytes after it, so 31 * 65,536 +
// 65,535.
constexpr int64_t kMaxUs21 = 2'097'151;  // codes 32 to 63
// The low four bits of this base, and the low five of the next, are zero, so the top bits of the
// time step can be added to it and masked out again.
constexpr uint8_t kCodeMs12 = 16;
constexpr uint8_t kCodeUs21 = 32;

// Bytes after the header of each code; codes 16 to 31 take 1, 32 to 63 take 2.
constexpr int kCodeFieldBytes[16] = {30, 19, 15, 11, 21, 10, 9, 7, 6, 5, 4, 3, 2, 5, 5, 1};

// Limits the writer only. The reader does not ask here; it skips payloads it has no decoder for.
bool HoldsType(TPValueType type) {
  if (type == TPValueType::NoMeanNone || type == TPValueType::NoPayload) return true;
  const auto code = static_cast<uint8_t>(type);
  return code < static_cast<uint8_t>(TPValueType::ClassificationCounter) && type != TPValueType::DeviceBlock &&
         code != 9;
}

uint32_t LowWord(uint64_t value) { return static_cast<uint32_t>(value); }
uint32_t HighWord(uint64_t value) { return static_cast<uint32_t>(value >> 32); }
// Keeps the high half, for fields of which the record holds just the low 32 bits.
uint64_t WithLowWord(uint64_t value, uint32_t low) { return (value & 0xFFFFFFFF00000000ULL) | low; }
uint64_t WithHighWord(uint64_t value, uint32_t high) { return (value & 0xFFFFFFFFULL) | (uint64_t{high} << 32); }

// These stamp fields have no short form. When one differs, the whole stamp must be written, which
// codes 0 and 4 do.
bool SameZone(const TPValue& a, const TPValue& b) {
  return a.timeZone == b.timeZone && a.timeDaylight == b.timeDaylight && a.timeReserved == b.timeReserved &&
         a.timeFlags == b.timeFlags;
}

// The value's 24 bits lie in payload bytes 4 to 6, lowest first; byte 7 is left out.
uint32_t Float24Bits(const TPValue& value) {
  return value.payload[4] | (uint32_t{value.payload[5]} << 8) | (uint32_t{value.payload[6]} << 16);
}

// Which time widths can hold the step from the previous value. Several can be true at once;
// ChooseCode tests the narrower ones first.
struct SPTimeForms {
  int64_t difference = 0;
  bool same = false;
  bool f16 = false;
  bool f24 = false;
  bool f32 = false;
  bool f40 = false;
};

SPTimeForms TimeForms(const TPValue& value, const TPValue& previous) {
  SPTimeForms forms;
  // The difference of two int64_t times can overflow 64 bits, hence the wider type.
  const __int128 wide = static_cast<__int128>(value.timeNs) - previous.timeNs;
  // Beyond every form, all flags stay false. `difference` is then 0 with `same` false, so a
  // distant time is not taken for an equal one, and the codes chosen carry a full stamp.
  if (wide < -kMaxNs40 || wide > kMaxUs32Ns) return forms;
  const auto d = static_cast<int64_t>(wide);
  forms.difference = d;
  forms.same = d == 0;
  // A step of 5 ms fits all four forms, 5 us all but f16.
  forms.f16 = d >= 0 && d <= kMaxMs16Ns && d % kNsPerMs == 0;
  forms.f24 = d >= 0 && d <= kMaxUs24Ns && d % kNsPerUs == 0;
  forms.f32 = d >= 0 && d <= kMaxUs32Ns && d % kNsPerUs == 0;
  // The one form for steps back in time and for steps that are no whole microseconds.
  forms.f40 = d >= -kMaxNs40 && d <= kMaxNs40;
  return forms;
}

// The header code for `value` after `previous` (first match of the rules).
uint8_t ChooseCode(const TPValue& value, const TPValue& previous, const SPTimeForms& time) {
  // Code 4 omits channel and kind, so both must be unchanged; otherwise code 0 writes everything.
  if (!SameZone(value, previous)) return value.channelId == previous.channelId && value.kind == previous.kind ? 4 : 0;
  const bool sameChannel = value.channelId == previous.channelId;
  const bool sameChannelHigh = HighWord(value.channelId) == HighWord(previous.channelId);
  const bool sameKind = value.kind == previous.kind;
  const bool sameState = value.state == previous.state;
  const bool sameStateHigh = HighWord(value.state) == HighWord(previous.state);
  const bool sameStateLow = LowWord(value.state) == LowWord(previous.state);
  const bool sameType = value.type == previous.type;
  const int64_t d = time.difference;
  // For values of one instant, such as several channels sampled together. Code 15 adds just the
  // kind, code 14 also the low channel word. The kind is written even if it did not change.
  if (time.same && sameState && sameType && sameChannelHigh) return sameChannel ? 15 : 14;
  if (sameChannel && sameKind) {
    if (sameState && sameType) {
      // A step of 1,000 ms has 3 above its low eight bits, giving code 19, and leaves 232 for the
      // byte: 3 * 256 + 232.
      if (time.f16) return d / kNsPerMs <= kMaxMs12 ? static_cast<uint8_t>(kCodeMs12 + ((d / kNsPerMs) >> 8)) : 12;
      // A step of 100,001 us has 1 above its low sixteen bits, giving code 33, and leaves 34,465
      // for the two bytes.
      if (time.f24) return d / kNsPerUs <= kMaxUs21 ? static_cast<uint8_t>(kCodeUs21 + ((d / kNsPerUs) >> 16)) : 11;
      if (time.f32) return 10;
      if (time.f40) return 9;
    }
    // Just the low state word changed. There is no 32-bit microsecond layout for this case, so a
    // step of 600 seconds falls through to code 4.
    if (sameStateHigh && sameType) {
      if (time.f16) return 8;
      if (time.f24) return 7;
      if (time.f40) return 6;
    }
    // Takes a changed type or a changed high state word. The low word is not in the record and
    // must therefore be equal.
    if (sameStateLow && time.f40) return 5;
    return 4;
  }
  // The kind alone changed, apart from the time.
  if (sameChannel && sameState && sameType && time.f32) return 13;
  // Channel or kind changed. Codes 1 to 3 omit the high state word; codes 2 and 3 also omit the
  // high channel word, and code 3 the whole state.
  if (time.f40 && sameStateHigh) {
    if (!sameChannelHigh) return 1;
    return sameState ? 3 : 2;
  }
  return 0;
}

// Low 32 bits first, then a signed top byte that carries the sign: -1 ns becomes 0xFFFFFFFF and
// -1.
void PutD40(TPRecordBuilder& record, int64_t difference) {
  record.Put(static_cast<uint32_t>(difference));
  record.Put(static_cast<int8_t>(difference >> 32));
}

// Takes nanoseconds and writes whole microseconds; ChooseCode picks its codes only when the
// division leaves no remainder.
void PutD24(TPRecordBuilder& record, int64_t difference) {
  const auto us = static_cast<uint32_t>(difference / kNsPerUs);
  record.Put(static_cast<uint16_t>(us));
  record.Put(static_cast<uint8_t>(us >> 16));
}

// Writes the layout ChooseCode picked. Order and sizes must match ReadFields, and the total of
// each layout kCodeFieldBytes, because the reader checks that total once before taking the fields.
void PutFields(TPRecordBuilder& record, uint8_t code, const TPValue& value, int64_t d) {
  if (code >= kCodeUs21) {
    // The cast drops the top five bits, which the code already holds.
    record.Put(static_cast<uint16_t>(d / kNsPerUs));
    return;
  }
  if (code >= kCodeMs12) {
    record.Put(static_cast<uint8_t>(d / kNsPerMs));
    return;
  }
  switch (code) {
    case 0:
      // The stamp is absolute, so this layout, like code 4, does not use `d`.
      record.Put(value.channelId);
      record.Put(value.state);
      record.PutStamp(value);
      record.Put(value.type);
      record.Put(value.kind);
      return;
    case 1:
      record.Put(value.channelId);
      record.Put(LowWord(value.state));
      PutD40(record, d);
      record.Put(value.type);
      record.Put(value.kind);
      return;
    case 2:
    case 3:
      record.Put(LowWord(value.channelId));
      // Codes 2 and 3 differ just in this word; ReadFields makes the same test.
      if (code == 2) record.Put(LowWord(value.state));
      PutD40(record, d);
      record.Put(value.type);
      record.Put(value.kind);
      return;
    case 4:
      record.Put(value.state);
      record.PutStamp(value);
      record.Put(value.type);
      return;
    case 5:
      record.Put(HighWord(value.state));
      PutD40(record, d);
      record.Put(value.type);
      return;
    case 6:
      record.Put(LowWord(value.state));
      PutD40(record, d);
      return;
    case 7:
      record.Put(LowWord(value.state));
      PutD24(record, d);
      return;
    case 8:
      record.Put(LowWord(value.state));
      record.Put(static_cast<uint16_t>(d / kNsPerMs));
      return;
    case 9:
      PutD40(record, d);
      return;
    case 10:
      record.Put(static_cast<uint32_t>(d / kNsPerUs));
      return;
    case 11:
      PutD24(record, d);
      return;
    case 12:
      record.Put(static_cast<uint16_t>(d / kNsPerMs));
      return;
    case 13:
      record.Put(static_cast<uint32_t>(d / kNsPerUs));
      record.Put(value.kind);
      return;
    case 14:
      record.Put(LowWord(value.channelId));
      record.Put(value.kind);
      return;
    default:
      record.Put(value.kind);
      return;
  }
}

// A float part after a previous one: low three bytes with `shortForm` when
// the top bytes agree, else all four.
void PutFloatPart(TPRecordBuilder& record, const uint8_t* part, const uint8_t* previousPart, uint8_t shortForm,
                  uint8_t& header) {
  if (previousPart && part[3] == previousPart[3]) {
    header |= shortForm;
    record.PutBytes(part, 3);
  } else {
    record.PutBytes(part, 4);
  }
}

// `header` arrives with the code in its low six bits; this adds the form in the top two and leaves
// the code alone.
void PutPayload(TPRecordBuilder& record, const TPValue& value, const TPValue* previous, uint8_t& header) {
  const TPValue* sameType = previous && previous->type == value.type ? previous : nullptr;
  switch (value.type) {
    case TPValueType::Bool:
      if (value.payload[0]) header |= kForm80;
      return;
    case TPValueType::Int64:
      header |= static_cast<uint8_t>(static_cast<int>(PutInteger(record, value.PayloadInt64(), sameType)) << kFormShift);
      return;
    case TPValueType::Float: {
      if (!sameType) {
        record.Put(FloatBits(value));
        return;
      }
      // The step counts in bit patterns, not in value. 1.001f after 1.0f is 0x3F8020C5 after
      // 0x3F800000, a step of 8,389 that fits two bytes. The unsigned subtraction wraps, and so
      // does the reader's addition.
      const auto step = static_cast<int32_t>(FloatBits(value) - FloatBits(*sameType));
      if (step == 0) {
        header |= kForm40;
      } else if (step >= INT16_MIN && step <= INT16_MAX) {
        header |= kFormC0;
        record.Put(static_cast<int16_t>(step));
      } else {
        PutFloatPart(record, value.payload + kWordBytes, sameType->payload + kWordBytes, kForm80, header);
      }
      return;
    }
    case TPValueType::Double: {
      const double number = value.PayloadDouble();
      // A first record writes all eight bytes, even of a double that a float could hold.
      if (!previous) {
        record.PutBytes(value.payload, 8);
      } else if (sameType && DoubleBits(value) == DoubleBits(*sameType)) {
        header |= kFormC0;
      } else if (IsExactFloat(number)) {
        header |= kForm40;
        record.Put(static_cast<float>(number));
      } else if (sameType && SameTopTwoBytes(DoubleBits(value), DoubleBits(*sameType))) {
        header |= kForm80;
        record.PutBytes(value.payload, 6);
      } else {
        record.PutBytes(value.payload, 8);
      }
      return;
    }
    // The parts choose their length separately, kForm80 for the first and kForm40 for the second,
    // so the payload takes six to eight bytes.
    case TPValueType::Complex:
      PutFloatPart(record, value.payload, sameType ? sameType->payload : nullptr, kForm80, header);
      PutFloatPart(record, value.payload + kWordBytes, sameType ? sameType->payload + kWordBytes : nullptr, kForm40,
                   header);
      return;
    case TPValueType::Float24: {
      if (!sameType) {
        record.PutBytes(value.payload + kWordBytes, 3);
        return;
      }
      // Tried from the shortest form up: no byte for equal bits, one for a step of -128 to 127,
      // two when the top byte agrees, else three.
      const auto step = static_cast<int32_t>(Float24Bits(value)) - static_cast<int32_t>(Float24Bits(*sameType));
      if (step == 0) {
        header |= kForm40;
      } else if (step >= INT8_MIN && step <= INT8_MAX) {
        header |= kFormC0;
        record.Put(static_cast<int8_t>(step));
      } else if (value.payload[6] == sameType->payload[6]) {
        header |= kForm80;
        record.PutBytes(value.payload + kWordBytes, 2);
      } else {
        record.PutBytes(value.payload + kWordBytes, 3);
      }
      return;
    }
    case TPValueType::ComplexDouble:
      // The parts are read as floats but stored as doubles, sixteen bytes in all; the reader
      // narrows them again.
      record.Put(static_cast<double>(value.FloatA()));
      record.Put(static_cast<double>(value.FloatB()));
      return;
    // No scalar payload to add here; Encode calls WriteTrailer after the record.
    default:
      return;
  }
}

bool Encode(TPValue& value, Common::TPMemoryStream& stream, const TPValue* previous) {
  if (!HoldsType(value.type)) return false;
  TPRecordBuilder record;
  uint8_t header = 0;
  if (!previous) {
    // Code 0 writes every field and ignores the time step, hence the 0. The header stays 0 as
    // well, which is that code.
    PutFields(record, 0, value, 0);
  } else {
    const SPTimeForms time = TimeForms(value, *previous);
    header = ChooseCode(value, *previous, time);
    // Must come before PutPayload, which adds form bits to the header; PutFields needs the bare
    // code.
    PutFields(record, header, value, time.difference);
  }
  PutPayload(record, value, previous, header);
  const bool reusesMarker = ReusesMarker(value, previous);
  // The trailer is then left out, and the reader puts back the marker it kept from the record
  // before.
  if (reusesMarker) header |= kForm80;
  record.Header() = header;
  return record.WriteTo(stream) && (reusesMarker || WriteTrailer(value, stream));
}

int64_t TakeD40(TPByteCursor& in) {
  const auto low = in.Take<uint32_t>();
  const auto high = in.Take<int8_t>();
  // Widening the signed top byte before the shift extends the sign: 0xFFFFFFFF with -1 gives -1
  // again.
  return static_cast<int64_t>((static_cast<uint64_t>(static_cast<int64_t>(high)) << 32) | low);
}

int64_t TakeD24(TPByteCursor& in) {
  const auto low = in.Take<uint16_t>();
  const auto high = in.Take<uint8_t>();
  // Returns nanoseconds, so that the caller can add it like the other steps.
  return (int64_t{high} << 16 | low) * kNsPerUs;
}

// Steps come from the stream, so a sum beyond int64_t must wrap instead of overflowing.
void AddNs(TPValue& value, int64_t ns) { value.timeNs = WrapAdd(value.timeNs, ns); }

bool ReadFields(TPValue& value, uint8_t code, TPByteCursor& in) {
  // The mask in Decode keeps the code below 64, and the two tests leave 0 to 15 for the table. One
  // length check here covers all the Take calls below.
  const int bytes = code >= kCodeUs21 ? 2 : code >= kCodeMs12 ? 1 : kCodeFieldBytes[code];
  if (!in.Has(bytes)) return false;
  if (code >= kCodeUs21) {
    // Code 33 with 34,465 gives 65,536 + 34,465 = 100,001 us.
    AddNs(value, ((int64_t{code & 0x1F} << 16) + in.Take<uint16_t>()) * kNsPerUs);
    return true;
  }
  if (code >= kCodeMs12) {
    // Code 19 with 232 gives 768 + 232 = 1,000 ms.
    AddNs(value, ((int64_t{code & 0x0F} << 8) + in.Take<uint8_t>()) * kNsPerMs);
    return true;
  }
  switch (code) {
    case 0:
      value.channelId = in.Take<int64_t>();
      value.state = in.Take<uint64_t>();
      in.TakeStamp(value);
      value.type = in.Take<TPValueType>();
      value.kind = in.Take<TPValueKind>();
      break;
    case 1:
      value.channelId = in.Take<int64_t>();
      value.state = WithLowWord(value.state, in.Take<uint32_t>());
      AddNs(value, TakeD40(in));
      value.type = in.Take<TPValueType>();
      value.kind = in.Take<TPValueKind>();
      break;
    case 2:
    case 3:
      // The high word stays that of the value before, which the encoder made sure is the same.
      value.channelId = static_cast<int64_t>(WithLowWord(static_cast<uint64_t>(value.channelId), in.Take<uint32_t>()));
      if (code == 2) value.state = WithLowWord(value.state, in.Take<uint32_t>());
      AddNs(value, TakeD40(in));
      value.type = in.Take<TPValueType>();
      value.kind = in.Take<TPValueKind>();
      break;
    case 4:
      value.state = in.Take<uint64_t>();
      in.TakeStamp(value);
      value.type = in.Take<TPValueType>();
      break;
    case 5:
      value.state = WithHighWord(value.state, in.Take<uint32_t>());
      AddNs(value, TakeD40(in));
      value.type = in.Take<TPValueType>();
      break;
    case 6:
      value.state = WithLowWord(value.state, in.Take<uint32_t>());
      AddNs(value, TakeD40(in));
      break;
    case 7:
      value.state = WithLowWord(value.state, in.Take<uint32_t>());
      AddNs(value, TakeD24(in));
      break;
    case 8:
      value.state = WithLowWord(value.state, in.Take<uint32_t>());
      AddNs(value, in.Take<uint16_t>() * kNsPerMs);
      break;
    case 9:
      AddNs(value, TakeD40(in));
      break;
    case 10:
      AddNs(value, in.Take<uint32_t>() * kNsPerUs);
      break;
    case 11:
      AddNs(value, TakeD24(in));
      break;
    case 12:
      AddNs(value, in.Take<uint16_t>() * kNsPerMs);
      break;
    case 13:
      AddNs(value, in.Take<uint32_t>() * kNsPerUs);
      value.kind = in.Take<TPValueKind>();
      break;
    case 14:
      value.channelId = static_cast<int64_t>(WithLowWord(static_cast<uint64_t>(value.channelId), in.Take<uint32_t>()));
      value.kind = in.Take<TPValueKind>();
      break;
    default:
      value.kind = in.Take<TPValueKind>();
      break;
  }
  return true;
}

// A float part: with `shortForm` in the header the low three bytes (the top
// byte stays), else all four.
// kShort or kLong bytes: two copies of a fixed size, which compile to plain moves where one copy
// of either size would start a string move for a few bytes.
template <int64_t kShort, int64_t kLong>
bool GetShortOrLong(TPByteCursor& in, uint8_t* target, bool shortForm) {
  return shortForm ? in.GetBytes(target, kShort) : in.GetBytes(target, kLong);
}

bool ReadFloatPart(uint8_t* part, uint8_t header, uint8_t shortForm, TPByteCursor& in) {
  return GetShortOrLong<3, 4>(in, part, (header & shortForm) != 0);
}

// A payload of a type without decoder: a length that counts its own four
// bytes, then the bytes it skips.
bool SkipUnknownPayload(TPByteCursor& in) {
  constexpr uint32_t kLengthBytes = 4;
  const int64_t start = in.Position();
  uint32_t length = 0;
  // A length of 4 stands for an empty payload; less could not even cover the length field.
  if (!in.Get(length) || length < kLengthBytes) return false;
  // Back to the start, so that the check and the skip both cover the length field. With a length
  // of 12 the cursor ends twelve bytes behind `start`.
  in.SetPosition(start);
  if (!in.Has(length)) return false;
  in.Skip(length);
  return true;
}

// Runs on the new type, while forms that leave bytes out rely on what the payload still holds from
// the record before.
bool ReadPayload(TPValue& value, uint8_t header, TPMarkerAside& aside, TPByteCursor& in,
                 Common::TPMemoryStream& stream) {
  if (value.type == TPValueType::Marker && (header & kForm80)) return aside.PutBack(value);
  const TPPayloadRead shared = ReadSharedPayload(value, in, stream);
  if (shared != TPPayloadRead::NotShared) return shared == TPPayloadRead::Done;
  const uint8_t form = header & kFormMask;
  switch (value.type) {
    case TPValueType::Bool:
      SetBoolPayload(value, (form & kForm80) != 0);
      return true;
    case TPValueType::Int64:
      return ReadInteger(value, in, static_cast<TPIntForm>(form >> kFormShift));
    case TPValueType::Float: {
      std::memset(value.payload, 0, kWordBytes);
      // An unchanged float: the word behind the cleared one still holds it.
      if (form == kForm40) return true;
      if (form == kFormC0) {
        int16_t step = 0;
        if (!in.Get(step)) return false;
        // 0x3F800000 plus a step of 8,389 gives 0x3F8020C5. A negative step is extended to 32 bits
        // first, so the wrapping addition subtracts.
        SetWordB(value, FloatBits(value) + static_cast<uint32_t>(static_cast<int32_t>(step)));
        return true;
      }
      return GetShortOrLong<3, 4>(in, value.payload + kWordBytes, form == kForm80);
    }
    case TPValueType::Double: {
      // Same bits as before, so the payload stays untouched.
      if (form == kFormC0) return true;
      if (form == kForm40) {
        float number = 0;
        if (!in.Get(number)) return false;
        const double widened = number;
        std::memcpy(value.payload, &widened, sizeof(widened));
        return true;
      }
      return GetShortOrLong<6, 8>(in, value.payload, form == kForm80);
    }
    case TPValueType::Complex:
      // The first part must be read first, as the parts lie in that order in the record; a failure
      // there ends the read.
      return ReadFloatPart(value.payload, header, kForm80, in) &&
             ReadFloatPart(value.payload + kWordBytes, header, kForm40, in);
    case TPValueType::Float24: {
      const uint32_t previousBits = Float24Bits(value);
      std::memset(value.payload, 0, kWordBytes);
      // Byte 7 is no part of the 24 bits and is kept at zero.
      value.payload[7] = 0;
      if (form == kForm40) return true;
      if (form == kFormC0) {
        int8_t step = 0;
        if (!in.Get(step)) return false;
        // The mask keeps a step from carrying into byte 7.
        const uint32_t bits = (previousBits + static_cast<uint32_t>(static_cast<int32_t>(step))) & 0xFFFFFF;
        SetWordB(value, bits);
        return true;
      }
      return GetShortOrLong<2, 3>(in, value.payload + kWordBytes, form == kForm80);
    }
    case TPValueType::ComplexDouble: {
      double parts[2] = {};
      if (!in.GetBytes(parts, sizeof(parts))) return false;
      // Back to the two floats the payload holds; a double beyond the float range is clamped.
      const float real = DoubleToFloatSat(&parts[0]);
      const float imaginary = DoubleToFloatSat(&parts[1]);
      std::memcpy(value.payload, &real, sizeof(real));
      std::memcpy(value.payload + kWordBytes, &imaginary, sizeof(imaginary));
      return true;
    }
    default:
      // No decoder for this type: the value ends up with a zeroed payload, and the reader can go
      // on with the next record.
      std::memset(value.payload, 0, sizeof(value.payload));
      return SkipUnknownPayload(in);
  }
}

bool Decode(TPValue& value, Common::TPMemoryStream& stream) {
  TPByteCursor in(stream);
  uint8_t header = 0;
  if (!in.Get(header)) return false;
  TPMarkerAside aside;
  // Must come before ReadFields, which may replace the type that tells what the old payload is.
  // The new type is not known yet, so the bit is passed on whatever it will mean.
  aside.FreeOrTake(value, (header & kForm80) != 0);
  // Can precede ReadFields, which does not look at the conversion flags in this form.
  value.SetConversionFlags(0);
  const bool fieldsRead = ReadFields(value, header & kCodeMask, in);
  // Also after a failure, so that releasing the value frees nothing it does not own.
  PrepareForPayload(value);
  if (!fieldsRead) return false;
  if (!ReadPayload(value, header, aside, in, stream)) return false;
  // The cursor has passed the whole record, so the next call starts at the following header.
  stream.SetPosition(in.Position());
  return true;
}

}  // namespace

// Clears the conversion flags before Encode looks at the type, so they are gone even when it
// refuses the value. With `full` the previous value is withheld, which leads to code 0.
bool PackValue(TPValue* value, Common::TPMemoryStream& stream, const TPValue* previous, bool full) {
  if (!value) return false;
  value->ClearConversionFlags();
  return GuardCall("PackValue", false, [&] { return Encode(*value, stream, full ? nullptr : previous); });
}

// Codes other than 0 build on what `working` holds, so a reader has to start at a full record or
// at the baseline the writer used, and take the records in order.
bool UnpackValue(TPValue* working, Common::TPMemoryStream& stream) {
  if (!working) return false;
  return GuardCall("UnpackValue", false, [&] { return Decode(*working, stream); });
}

}  // namespace Client
