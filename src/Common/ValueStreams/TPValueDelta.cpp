// The flag-byte encoding of values (see TPValueEncoding.h).
#include <cmath>

#include "Common/Bytes/SwapAndConvert.h"
#include "Common/Runtime/TPException.h"
#include "Common/ValueStreams/TPValueEncoding.h"
#include "Common/ValueStreams/TPValueRecordIO.h"

namespace Client {

namespace {

using namespace ValueRecord;

// A set flag bit means that its field follows the flag byte. The fields come in the order channel,
// state, kind, type, time, which differs from the bit order: kind (0x80) is written before type
// (0x40).
constexpr uint8_t kFlagChannel = 0x01;
constexpr uint8_t kFlagState = 0x02;
constexpr uint8_t kFlagTimeMs16 = 0x04;
constexpr uint8_t kFlagTimeUs32 = 0x08;
// The encoder sets at most one of the two time bits. With neither, the record carries a full
// stamp.
constexpr uint8_t kFlagTimeMask = kFlagTimeMs16 | kFlagTimeUs32;
constexpr uint8_t kFlagShort = 0x10;  // payload forms, by type
constexpr uint8_t kFlagNarrow = 0x20;
constexpr uint8_t kFlagType = 0x40;
constexpr uint8_t kFlagKind = 0x80;
// No time bit is among these, so a first record holds a full stamp and needs nothing from an
// earlier value.
constexpr uint8_t kFlagsFirstRecord = kFlagChannel | kFlagState | kFlagType | kFlagKind;
// The largest uint16_t count of milliseconds, in microseconds: 65,535 * 1,000.
constexpr uint32_t kMaxMs16InUs = 65'535'000;
constexpr uint32_t kUsPerMs = 1'000;
// Payload flags of the integer forms, by TPIntForm.
constexpr uint8_t kIntFormFlags[] = {0, kFlagNarrow, kFlagShort, kFlagShort | kFlagNarrow};

// Used by writer and reader alike. DeviceBlock is not in the list, so Encode refuses it, while
// ReadPayload handles it before it asks here.
bool HoldsType(TPValueType type) {
  return IsOneOf(type, {TPValueType::Bool, TPValueType::Int64, TPValueType::Float, TPValueType::Double,
                        TPValueType::Time, TPValueType::String, TPValueType::ChannelConfig, TPValueType::Marker,
                        TPValueType::None, TPValueType::BlockTime, TPValueType::Spectrum, TPValueType::Utf8String,
                        TPValueType::NoMeanNone, TPValueType::NoPayload});
}

// The float a double value reads as (TPValue::GetFloat of a double): 0 for an
// unusable value holding a NaN or infinity, else the double clamped to floats.
float ReferenceFloat(uint64_t state, double number) {
  // Writer and reader both derive the reference through this function. They must get the same
  // bits, since the short narrow form leaves the top byte to be taken from it.
  if ((state & TPValueState::UnusableMask) != 0 && !std::isfinite(number)) return 0;
  return DoubleToFloatSat(&number);
}

// Adds the scalar payload and its form flags. A form that leans on the previous payload needs a
// previous value of the same type. Types that end in the default case put nothing here; Encode
// leaves them to WriteTrailer.
void PutPayload(const TPValue& value, const TPValue* previous, TPRecordBuilder& record, uint8_t& flags) {
  const TPValue* sameType = previous && previous->type == value.type ? previous : nullptr;
  switch (value.type) {
    case TPValueType::Bool:
      // A Bool takes no payload byte: the flag itself is the value.
      if (value.payload[0]) flags |= kFlagShort;
      return;
    case TPValueType::Int64:
      // PutInteger picks the form and writes the bytes. The table turns the form into the two flag
      // bits that IntForm turns back.
      flags |= kIntFormFlags[static_cast<int>(PutInteger(record, value.PayloadInt64(), sameType))];
      return;
    case TPValueType::Float:
      // 1.5f (0x3FC00000) after 1.0f (0x3F800000) shares the top byte 0x3F, so the three low bytes
      // are enough; the reader still holds the fourth.
      if (sameType && SameTopByte(FloatBits(value), FloatBits(*sameType))) {
        flags |= kFlagShort;
        record.PutBytes(value.payload + kWordBytes, 3);
      } else {
        record.PutBytes(value.payload + kWordBytes, 4);
      }
      return;
    case TPValueType::Double: {
      const double number = value.PayloadDouble();
      // A double that a float holds exactly goes out as float bits, compared with the float that
      // the previous double reads as. 1.5 after 1.0 thus takes three bytes instead of eight.
      if (sameType && IsExactFloat(number)) {
        const uint32_t bits = BitsOf(static_cast<float>(number));
        flags |= kFlagNarrow;
        if (SameTopByte(bits, BitsOf(ReferenceFloat(sameType->state, sameType->PayloadDouble())))) {
          flags |= kFlagShort;
          record.PutBytes(&bits, 3);
        } else {
          record.Put(bits);
        }
      } else if (sameType && SameTopTwoBytes(DoubleBits(value), DoubleBits(*sameType))) {
        flags |= kFlagShort;
        record.PutBytes(value.payload, 6);
      } else {
        record.PutBytes(value.payload, 8);
      }
      return;
    }
    default:
      return;
  }
}

// The header fields that differ from the previous value, and the time.
void PutFields(const TPValue& value, const TPValue& previous, TPRecordBuilder& record, uint8_t& flags) {
  // The order of these fields must stay that of ReadFields, as the record has no other marks to
  // tell them apart.
  if (value.channelId != previous.channelId) {
    flags |= kFlagChannel;
    record.Put(value.channelId);
  }
  if (value.state != previous.state) {
    flags |= kFlagState;
    record.Put(value.state);
  }
  if (value.kind != previous.kind) {
    flags |= kFlagKind;
    record.Put(value.kind);
  }
  if (value.type != previous.type) {
    flags |= kFlagType;
    record.Put(value.type);
  }
  uint32_t us = 0;
  // Without a difference from MicrosecondsSince the full stamp is written and no time flag is set.
  if (!value.GetStamp().MicrosecondsSince(previous.GetStamp(), us)) {
    record.PutStamp(value);
  } else if (us <= kMaxMs16InUs && us % kUsPerMs == 0) {
    flags |= kFlagTimeMs16;
    record.Put(static_cast<uint16_t>(us / kUsPerMs));
  } else {
    flags |= kFlagTimeUs32;
    record.Put(us);
  }
}

bool Encode(TPValue& value, Common::TPMemoryStream& stream, const TPValue* previous) {
  if (!HoldsType(value.type)) return false;
  // The flags of `value` need no test here, because WriteValueDelta has just cleared them.
  if (previous && previous->ConversionFlags() != 0) return false;
  TPRecordBuilder record;
  uint8_t flags = 0;
  if (previous) {
    PutFields(value, *previous, record, flags);
  } else {
    flags = kFlagsFirstRecord;
    record.Put(value.channelId);
    record.Put(value.state);
    record.Put(value.kind);
    record.Put(value.type);
    record.PutStamp(value);
  }
  PutPayload(value, previous, record, flags);
  // A reused marker writes no trailer; kFlagShort tells the reader to put back the marker it
  // already holds.
  const bool reusesMarker = ReusesMarker(value, previous);
  if (reusesMarker) flags |= kFlagShort;
  // Set last, because the field, payload and marker steps above all add bits to it.
  record.Header() = flags;
  return record.WriteTo(stream) && (reusesMarker || WriteTrailer(value, stream));
}

// The inverse of kIntFormFlags: no bit is Whole64, narrow alone Whole32, short alone Step16, both
// Step8.
TPIntForm IntForm(uint8_t flags) {
  if (flags & kFlagShort) return (flags & kFlagNarrow) ? TPIntForm::Step8 : TPIntForm::Step16;
  return (flags & kFlagNarrow) ? TPIntForm::Whole32 : TPIntForm::Whole64;
}

// The previous value as it was before the record: the double form's reference.
struct SPBefore {
  // Decode fills this before it reads any field, as the record may replace the state and the
  // payload.
  uint64_t state;
  double number;
};

// The value already has its new type here. The tests run from the special cases to the scalars:
// device block, refused types, reused marker, shared payloads, then the forms chosen by the flags.
bool ReadPayload(TPValue& value, uint8_t flags, const SPBefore& before, TPMarkerAside& aside, TPByteCursor& in,
                 Common::TPMemoryStream& stream, TPTextEncoding encoding) {
  if (value.type == TPValueType::DeviceBlock) return ReadDeviceBlock(value, in);
  if (!HoldsType(value.type) && value.type != kNoType) return false;
  if (value.type == TPValueType::Marker && (flags & kFlagShort)) return aside.PutBack(value);
  const TPPayloadRead shared = ReadSharedPayload(value, in, stream, encoding);
  if (shared != TPPayloadRead::NotShared) return shared == TPPayloadRead::Done;
  switch (value.type) {
    case TPValueType::Bool:
      SetBoolPayload(value, (flags & kFlagShort) != 0);
      return true;
    case TPValueType::Int64:
      return ReadInteger(value, in, IntForm(flags));
    case TPValueType::Float:
      // Clears the word in front of the float. The float itself is left alone, since the short
      // form overwrites three of its bytes and keeps the top one.
      std::memset(value.payload, 0, kWordBytes);
      return in.GetBytes(value.payload + kWordBytes, (flags & kFlagShort) ? 3 : 4);
    case TPValueType::Double: {
      // With the short flag the top two bytes of the working payload stay as they are.
      if (!(flags & kFlagNarrow)) return in.GetBytes(value.payload, (flags & kFlagShort) ? 6 : 8);
      uint32_t bits = 0;
      if (flags & kFlagShort) {
        // With 1.0 before, the reference gives 0x3F000000; the bytes 00 00 C0 then fill the low
        // part, making 0x3FC00000, which is 1.5.
        bits = BitsOf(ReferenceFloat(before.state, before.number)) & 0xFF000000;
        if (!in.GetBytes(&bits, 3)) return false;
      } else if (!in.Get(bits)) {
        return false;
      }
      // Widening a float is exact, so the result equals the double that passed IsExactFloat in the
      // writer.
      const double number = std::bit_cast<float>(bits);
      std::memcpy(value.payload, &number, sizeof(number));
      return true;
    }
    default:
      return false;
  }
}

// Both difference forms add to the stamp the working value already has, so records must be decoded
// in the order they were written.
bool ReadTime(TPValue& value, uint8_t flags, TPByteCursor& in) {
  uint32_t us = 0;
  switch (flags & kFlagTimeMask) {
    case kFlagTimeMs16: {
      uint16_t ms = 0;
      if (!in.Get(ms)) return false;
      us = ms * kUsPerMs;
      break;
    }
    case kFlagTimeUs32:
      if (!in.Get(us)) return false;
      break;
    // Reached with neither time bit, and also with both set, which the encoder does not produce.
    default:
      return in.GetStamp(value);
  }
  TPUTCTime stamp = value.GetStamp();
  stamp.AddMicroseconds(us);
  value.SetStamp(stamp);
  return true;
}

// The fields the flags announce; they may change the type and the state.
bool ReadFields(TPValue& value, uint8_t flags, TPByteCursor& in) {
  // A short record fails at the first missing field; the fields read before it have already
  // changed the value.
  if ((flags & kFlagChannel) && !in.Get(value.channelId)) return false;
  if ((flags & kFlagState) && !in.Get(value.state)) return false;
  if ((flags & kFlagKind) && !in.Get(value.kind)) return false;
  if (flags & kFlagType) {
    if (!in.Get(value.type)) return false;
  } else if (value.ConversionFlags() & kFromDeviceBlock) {
    value.type = TPValueType::DeviceBlock;
  }
  return ReadTime(value, flags, in);
}

bool Decode(TPValue& value, Common::TPMemoryStream& stream, TPTextEncoding encoding) {
  TPByteCursor in(stream);
  uint8_t flags = 0;
  if (!in.Get(flags)) return false;
  const SPBefore before{value.state, value.PayloadDouble()};
  TPMarkerAside aside;
  // Must run while the value still has its old type. The flag is passed because a marker record
  // with it wants the old marker back, which ReadPayload fetches with PutBack.
  aside.FreeOrTake(value, (flags & kFlagShort) != 0);
  const bool fieldsRead = ReadFields(value, flags, in);
  // Also after a failure, so that releasing the value frees nothing it does not own.
  PrepareForPayload(value);
  if (!fieldsRead) return false;
  // Not earlier: ReadFields still tests kFromDeviceBlock.
  value.SetConversionFlags(0);
  if (!ReadPayload(value, flags, before, aside, in, stream, encoding)) return false;
  // Reached only after a complete record; the failure returns above skip this step.
  stream.SetPosition(in.Position());
  return true;
}

}  // namespace

// The flags are cleared even if Encode then refuses the type. A value written here can therefore
// serve as `previous` of the next record, which Encode would refuse with flags set. With `full`, a
// null previous leads to the first-record layout.
bool WriteValueDelta(TPValue* value, Common::TPMemoryStream& stream, const TPValue* previous, bool full) {
  if (!value) return false;
  value->ClearConversionFlags();
  return GuardCall("WriteValueDelta", false, [&] { return Encode(*value, stream, full ? nullptr : previous); });
}

// A full record sets every header field, so it can follow any working value. Other records fit
// only the value left by the record before them.
bool ReadValueDelta(TPValue* working, Common::TPMemoryStream& stream, TPTextEncoding encoding) {
  if (!working) return false;
  return GuardCall("ReadValueDelta", false, [&] { return Decode(*working, stream, encoding); });
}

}  // namespace Client
