/*
 * Turns device records in a byte stream into client values. ReadValueRecord takes one record off
 * the stream: it fills header and payload, points at any body inside the stream's memory, swaps
 * the bytes to host order and replaces infinities and NaNs. GetValue then works on that prepared
 * record, mapping the status bytes to a state word and picking the value by type code.
 * GetValueRecordSize measures a record ahead of reading and leaves the stream where it was. The
 * order matters: repair tests host-order bits and marks status bytes that GetValue later reads.
 */
#include "Driver/Tarnex/TPTarnexClasses.h"

#include <algorithm>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "Common/Bytes/SwapAndConvert.h"
#include "Common/Runtime/TPLog.h"
#include "Common/Text/CodePage1252.h"
#include "Common/Text/Utf8Convert.h"
#include "Common/Values/TPBlockTimeValue.h"
#include "Common/Values/TPSpectrumValue.h"
#include "Common/Values/TPValue.h"
#include "Driver/Tarnex/TPTarnexBlockV4.h"

namespace Tarnex {

using Client::TPValue;
using Client::TPValueKind;
using Client::TPValueState;

namespace {

constexpr int64_t kNsPerMicrosecond = 1000;
// Zone minutes a signed byte of 10-minute units holds with the daylight hour taken off.
constexpr int kZoneMinutesMin = -720;
constexpr int kZoneMinutesMax = 840;
constexpr int kZoneUnitMinutes = 10;
constexpr int kDaylightUnits = 6;
constexpr uint32_t kComplexHeaderSize = 32;
constexpr uint8_t kComplexKindBlockFirst = 5;
constexpr uint8_t kComplexKindBlockLast = 6;
constexpr uint8_t kS2FloatZero = 0x20;  // a complex record without block still gives 0.0
// The seven low bits of S0; bit 7 is the byte-order flag and must not reach the state word.
constexpr uint8_t kS0Level = 0x7F;
constexpr int kLevelShift = 56;

// Payload bytes of a type code, -1 for a code that is no record. Reading also
// knows 253-255, which sizing refuses.
int PayloadSize(uint8_t type, bool reading) {
  // Where a body follows, the size covers just the fixed part in front of it; the callers add the
  // body length themselves.
  switch (type) {
    case 0: case 1: case 2: case 249:
      return 1;
    case 3: case 4:
      return 2;
    case 5: case 6: case 9: case 12: case 16: case 17: case 18: case 19: case 247: case 248:
      return 4;
    case 7: case 8: case 10: case 11: case 14:
      return 8;
    case 13:
      return 0;
    case 15:
      return 16;
    case 253:
      return reading ? 8 : -1;
    case 254: case 255:
      return reading ? 0 : -1;
    default:
      return -1;
  }
}

// Types whose payload starts with a body length. The range test relies on the codes from
// DeviceText to DeviceBlockV4 staying contiguous.
bool IsLengthType(uint8_t type) {
  return type == DeviceUnsupported || (type >= DeviceText && type <= DeviceBlockV4) || type == DeviceOpaque;
}

// The length is printed as signed, so one above 2147483647 shows up negative: 0xFFFFFFFF is logged
// as -1.
void LogBodyLength(uint32_t length) {
  LogPrintf(LOG_ERROR, LOG_CLASS_SYSTEM, 0, LOG_FLAG_NOVIEW, "Value len too large or not received, len: %d",
            static_cast<int>(length));
}

// Clamped at 0, so a position past the end counts as nothing left rather than as a negative size.
int64_t Remaining(const Common::TPStream& stream, int64_t position) {
  return std::max<int64_t>(0, stream.Size() - position);
}

// Reverses the bytes of the T at `at` (any alignment) with the swap of its
// type. Floating-point numbers are swapped as integers of their size, so that
// every bit pattern moves unchanged.
template <typename T>
void SwapAt(uint8_t* at, T* (*swap)(T*)) {
  T value;
  std::memcpy(&value, at, sizeof(value));
  swap(&value);
  std::memcpy(at, &value, sizeof(value));
}

// The header of a VeskComplexValue body, then its 16-bit samples, from the
// device's order. Samples are swapped when the block lies inside the body.
void SwapComplexRecord(uint8_t* body, uint32_t length) {
  // The caller has checked that the 32 header bytes are there. The length in the first two bytes
  // has to be swapped here because the sample loop below reads it back in host order.
  SwapAt<uint16_t>(body, SwapUInt16);
  const uint8_t kind = body[2];
  // The kind is a single byte and can be read before any swap. It decides how the flag byte at
  // offset 9 is divided, the widths adding up to 8 either way, and whether offset 6 holds a 16-bit
  // number; for other kinds bytes 6 and 7 stay as they are.
  if (kind >= kComplexKindBlockFirst && kind <= kComplexKindBlockLast) {
    SwapBitFields(false, body + 9, 8, 4, 1, 1, 1, 1);
    SwapAt<uint16_t>(body + 6, SwapUInt16);
  } else {
    SwapBitFields(false, body + 9, 8, 3, 1, 1, 1, 1, 1);
  }
  SwapAt<uint16_t>(body + 4, SwapUInt16);
  SwapAt<uint16_t>(body + 10, SwapUInt16);
  SwapAt<uint32_t>(body + 12, SwapUInt32);
  SwapAt<uint32_t>(body + 16, SwapUInt32);  // floats move as bits
  SwapAt<uint32_t>(body + 20, SwapUInt32);
  SwapAt<int16_t>(body + 24, SwapInt16);

  uint16_t blockLength;
  std::memcpy(&blockLength, body, sizeof(blockLength));
  const uint8_t compression = body[3];
  // The block length includes the header. One beyond the body would make the loop write past it,
  // and with a compression other than 0 or 3 the bytes after the header are not swapped.
  if ((compression != 0 && compression != 3) || blockLength < kComplexHeaderSize || blockLength > length) return;
  // A block length of 40 swaps the samples at 32, 34, 36 and 38; with 41 the odd last byte stays
  // untouched.
  for (uint32_t at = kComplexHeaderSize; at + 2 <= blockLength; at += 2) SwapAt<uint16_t>(body + at, SwapUInt16);
}

// Replaces an infinity by the largest finite number of its sign and a NaN by
// 0.0, judged by the bits and marked in the status bytes; a float NaN with the
// quiet bit clear is the signalling one. Other numbers keep their bits.
template <typename Real, typename Bits>
void RepairAt(uint8_t* at, uint8_t* status) {
  static_assert(sizeof(Real) == sizeof(Bits));
  constexpr int kMantissaBits = std::numeric_limits<Real>::digits - 1;
  constexpr Bits kMantissa = (Bits{1} << kMantissaBits) - 1;
  constexpr Bits kQuiet = Bits{1} << (kMantissaBits - 1);
  constexpr Bits kSign = Bits{1} << (8 * sizeof(Bits) - 1);
  constexpr Bits kExponent = static_cast<Bits>(~(kSign | kMantissa));
  Bits bits;
  std::memcpy(&bits, at, sizeof(bits));
  // An exponent of all ones means infinity or NaN; everything else returns here unchanged.
  if ((bits & kExponent) != kExponent) return;
  if ((bits & kMantissa) == 0) {
    // For float, 0xFF800000 (minus infinity) keeps its sign bit and takes the bits of the maximum,
    // giving 0xFF7FFFFF.
    bits = (bits & kSign) | std::bit_cast<Bits>(std::numeric_limits<Real>::max());
    status[S2] |= kS2Infinite;
  } else if (std::is_same_v<Real, float> && (bits & kQuiet) == 0) {
    bits = 0;
    status[S3] |= kS3Invalid;
  } else {
    bits = 0;
    status[S2] |= kS2NaN;
  }
  std::memcpy(at, &bits, sizeof(bits));
}

// Must run after the swap, since the tests look at host-order bits, and before GetValue, which
// reads the status bytes changed here. The pair types fall through so that both halves are
// repaired; one bad half marks the whole value.
void RepairFloats(TPVorkValue& record) {
  switch (record.type) {
    case DeviceFloatPair:
      RepairAt<float, uint32_t>(record.payload + 4, record.status);
      [[fallthrough]];
    case DeviceFloat:
      RepairAt<float, uint32_t>(record.payload, record.status);
      break;
    case DeviceDoublePair:
      RepairAt<double, uint64_t>(record.payload + 8, record.status);
      [[fallthrough]];
    case DeviceDouble:
      RepairAt<double, uint64_t>(record.payload, record.status);
      break;
    default:
      break;
  }
}

// The state word of the status bytes: S0 bits 0-6 as bits 56-62, then one
// state bit per mapped status bit.
struct TPStatusBit {
  // Index into the status bytes, not a bit number.
  uint8_t byte;
  uint8_t mask;
  uint64_t state;
};
// Several status bits may share a state: Overrange comes from S2 0x80 or S3 0x10, Underrange from
// S2 0x40 or S3 0x20. Bits without an entry, such as S1 0x01 or S2 0x04, are dropped.
constexpr TPStatusBit kStatusBits[] = {
    {S1, 0x02, TPValueState::Intermittent}, {S1, 0x04, TPValueState::ParamError},
    {S1, 0x08, TPValueState::Recursion},    {S1, 0x10, 0x800000},
    {S1, 0x40, 0x8000000},                  {S1, 0x80, 0x10000000},
    {S2, 0x01, TPValueState::NaN},          {S2, 0x02, TPValueState::Infinite},
    {S2, 0x20, uint64_t{1} << 35},          {S2, 0x40, TPValueState::Underrange},
    {S2, 0x80, TPValueState::Overrange},    {S3, 0x01, 0x400},
    {S3, 0x02, TPValueState::Wirebreak},    {S3, 0x04, TPValueState::ConfigError},
    {S3, 0x08, TPValueState::Invalid},      {S3, 0x10, TPValueState::Overrange},
    {S3, 0x20, TPValueState::Underrange},   {S3, 0x40, TPValueState::HWFailure},
    {S3, 0x80, TPValueState::Forced},
};

uint64_t StateOfStatus(const uint8_t* status) {
  // Widened to 64 bits before the shift, which an int could not hold. An S0 of 0xC0 loses bit 7
  // and leaves 0x40, which becomes bit 62 of the state.
  uint64_t state = uint64_t{static_cast<uint8_t>(status[S0] & kS0Level)} << kLevelShift;
  for (const TPStatusBit& bit : kStatusBits)
    if (status[bit.byte] & bit.mask) state |= bit.state;
  return state;
}

// The body of a text record up to its first NUL.
std::string_view TextBody(const TPVorkValue& record) {
  // The view borrows the body, so it is good only while the stream's memory is. Without a NUL,
  // find gives npos and substr keeps the whole body.
  const std::string_view bytes(reinterpret_cast<const char*>(record.Body()), record.BodyLength());
  return bytes.substr(0, bytes.find('\0'));
}

// DeviceText is converted from code page 1252 to UTF-8, the other text type from UTF-8 to wide
// text. The conversions allocate and may throw, hence the guard; it has already set the reason
// when null is returned.
TPValue* DecodeText(const TPVorkValue& record, TPDecodeContext& context) {
  const std::string_view body = TextBody(record);
  if (record.type == DeviceText) {
    std::string text;
    if (!RunGuarded(context, [&] { text = Cp1252ToUtf8(body); })) return nullptr;
    return context.Made(TPValue::NewText(context.channelId, context.stamp, context.state, TPValueKind::Sample, text));
  }
  std::u16string text;
  if (!RunGuarded(context, [&] { text = Utf8ToWide(body.data(), body.size()); })) return nullptr;
  return context.Made(
      TPValue::NewWideText(context.channelId, context.stamp, context.state, TPValueKind::Sample, text));
}

// A VeskComplexValue body: a block-time or a spectrum value; 0.0 with S2 bit 5 when it makes neither.
TPValue* DecodeComplexRecord(const TPVorkValue& record, TPDecodeContext& context) {
  const uint32_t length = record.BodyLength();
  if (length < kComplexHeaderSize) return context.Refuse(TPNoValueReason::MalformedBlock);
  Client::TPBlockTimeValue* block = nullptr;
  Client::TPSpectrumValue* spectrum = nullptr;
  const bool ran = RunGuarded(context, [&] {
    // The body may start at any address in the stream, so the parser gets an aligned copy.
    const std::vector<uint8_t> copy = AlignedCopy<uint8_t>(record.Body(), length);
    Client::TPBlockTimeValue::CreateFromDeviceRecord(copy.data(), copy.size(), &block, &spectrum,
                                                     context.rawSamples);
  });
  if (!ran) return nullptr;
  if (block) return context.MadeBlockTime(block);
  if (spectrum) return context.Made(TPValue::NewSpectrum(context.channelId, context.stamp, context.state, spectrum));
  // Reached only when the parser made neither object. A body shorter than the header was refused
  // above, even with this bit set.
  if (record.status[S2] & kS2FloatZero)
    return context.Made(TPValue::NewFloat(context.channelId, context.stamp, context.state, TPValueKind::Sample, 0.0f));
  return context.Refuse(TPNoValueReason::MalformedBlock);
}

// Expects seconds and microseconds already in host order. DeviceTimeToNs leaves small second
// counts unshifted, so 5 s and 250000 µs become 5250000000 ns; counts up to kDurationLimitNs are
// flagged as durations.
TPValue* DecodeTime(const TPVorkValue& record, TPDecodeContext& context) {
  TPUTCTime time;
  time.count = DeviceTimeToNs(record.PayloadAt<int32_t>(0), record.PayloadAt<int32_t>(4));
  time.zone = 0;
  time.daylight = 0;
  time.reserved = 0;
  time.flags = TPUTCTime::FlagValid | (time.count <= kDurationLimitNs ? TPUTCTime::FlagDuration : 0);
  return context.Made(TPValue::NewTime(context.channelId, context.stamp, context.state, TPValueKind::Sample, time));
}

TPValue* DecodePayload(const TPVorkValue& record, TPDecodeContext& context) {
  const int64_t id = context.channelId;
  const TPUTCTime& stamp = context.stamp;
  const uint64_t state = context.state;
  constexpr TPValueKind kSample = TPValueKind::Sample;
  // Integer types all end as int64, and the type read from the payload decides the sign: a byte
  // 0xFF gives 255 for type 1 and -1 for type 2.
  const auto integer = [&](int64_t value) { return context.Made(TPValue::NewInt64(id, stamp, state, kSample, value)); };
  switch (record.type) {
    case DeviceBool:
      return context.Made(TPValue::NewBool(id, stamp, state, kSample, record.payload[0] != 0));
    case 1:
      return integer(record.PayloadAt<uint8_t>(0));
    case 2:
      return integer(record.PayloadAt<int8_t>(0));
    case 3:
      return integer(record.PayloadAt<uint16_t>(0));
    case 4:
      return integer(record.PayloadAt<int16_t>(0));
    case 5:
      return integer(record.PayloadAt<uint32_t>(0));
    case 6:
      return integer(record.PayloadAt<int32_t>(0));
    // Both 8-byte codes are read as signed, so a set top bit gives a negative value.
    case 7:
    case 8:
      return integer(record.PayloadAt<int64_t>(0));
    case DeviceFloat:
      return context.Made(TPValue::NewFloat(id, stamp, state, kSample, record.PayloadAt<float>(0)));
    case DeviceDouble:
      return context.Made(TPValue::NewDouble(id, stamp, state, kSample, record.PayloadAt<double>(0)));
    case DeviceTime:
      return DecodeTime(record, context);
    case DeviceStatus:
      return context.Made(TPValue::NewNone(id, stamp, state, kSample));
    case DeviceFloatPair:
      return context.Made(
          TPValue::NewComplex(id, stamp, state, kSample, record.PayloadAt<float>(0), record.PayloadAt<float>(4)));
    case DeviceDoublePair: {
      const double first = record.PayloadAt<double>(0);
      const double second = record.PayloadAt<double>(8);
      return context.Made(
          TPValue::NewComplex(id, stamp, state, kSample, DoubleToFloatSat(&first), DoubleToFloatSat(&second)));
    }
    case DeviceText:
    case DeviceUtf8Text:
      return DecodeText(record, context);
    case DeviceComplex:
      return DecodeComplexRecord(record, context);
    case DeviceBlockV4:
      // A big-endian block gets through ReadValueRecord with its body unswapped, so it has to be
      // stopped here, before the little-endian decoder sees it.
      if (!(record.status[S0] & kS0LittleEndian)) return context.Refuse(TPNoValueReason::BigEndianBlock);
      return DecodeBlockV4(record.Body(), record.BodyLength(), context);
    default:
      return context.Refuse(TPNoValueReason::NotAValueType);
  }
}

}  // namespace

const char* NoValueReasonText(TPNoValueReason reason) {
  switch (reason) {
    case TPNoValueReason::None:
      return "";
    case TPNoValueReason::Before1990:
      return "before 1990";
    case TPNoValueReason::NotAValueType:
      return "not a value type";
    case TPNoValueReason::MalformedBlock:
      return "malformed block";
    case TPNoValueReason::BigEndianBlock:
      return "big-endian block";
    case TPNoValueReason::NoMemory:
      return "no memory";
  }
  // Reached only by a number outside the enumeration.
  return "";
}

// Keeps the length in payload bytes 0 to 3 and the pointer from byte 8 on, overwriting the raw
// length read from the stream. The body is not copied and stays the property of whoever holds its
// memory.
void TPVorkValue::SetBody(uint32_t length, uint8_t* body) {
  std::memcpy(payload, &length, sizeof(length));
  std::memcpy(payload + 8, &body, sizeof(body));
}

// Expects a record prepared by ReadValueRecord. A stamp before 1990 is refused before the payload
// is looked at. `reason` may be null; on success it receives None.
TPValue* TPVorkValue::GetValue(uint32_t deviceId, bool rawSamples, TPNoValueReason* reason) const {
  TPDecodeContext context;
  context.state = StateOfStatus(status);
  TPValue* value = nullptr;
  if (time.seconds < kDeviceSeconds1990) {
    value = context.Refuse(TPNoValueReason::Before1990);
  } else {
    // The device ID fills the upper half: device 2, channel 5 gives 0x0000000200000005.
    context.channelId = static_cast<int64_t>((uint64_t{deviceId} << 32) | channel);
    context.rawSamples = rawSamples;
    DeviceTimeToUTCTime(context.stamp, time);
    value = DecodePayload(*this, context);
  }
  if (reason) *reason = context.reason;
  return value;
}

// The flags are not touched. Calling this twice restores the device's order.
void SwapDeviceTime(SPDeviceTime& time) {
  SwapInt16(&time.zone);
  SwapInt32(&time.seconds);
  SwapInt32(&time.microseconds);
}

// Expects host order. The seconds are widened before multiplying, as nanoseconds exceed 32 bits
// after about two seconds. Unlike DeviceTimeToNs, this shifts the epoch for every stamp.
void DeviceTimeToUTCTime(TPUTCTime& result, const SPDeviceTime& time) {
  result.count = int64_t{time.seconds} * kNsPerSecond + int64_t{time.microseconds} * kNsPerMicrosecond -
                 kDeviceEpochShiftNs;
  int zone = 0;
  int daylight = 0;
  // A zone outside the range leaves zone and daylight at 0, even with the daylight flag set.
  if (time.zone >= kZoneMinutesMin && time.zone <= kZoneMinutesMax) {
    zone = time.zone / kZoneUnitMinutes;
    if (time.flags & SPDeviceTime::FlagDaylight) {
      // The device's zone includes the daylight hour, so it is moved to its own field: 120 minutes
      // with the flag gives 12 units, split into zone 6 and daylight 6. At the lower limit, -72
      // becomes -78, which still fits the signed byte.
      zone -= kDaylightUnits;
      daylight = kDaylightUnits;
    }
  }
  result.zone = static_cast<int8_t>(zone);
  result.daylight = static_cast<int8_t>(daylight);
  result.reserved = 0;
  result.flags = (time.flags & SPDeviceTime::FlagInvalid) ? 0 : TPUTCTime::FlagValid;
}

// Seconds below the 1990 mark are taken as a plain span and not shifted to the other epoch.
int64_t DeviceTimeToNs(int32_t seconds, int32_t microseconds) {
  const int64_t ns = int64_t{seconds} * kNsPerSecond + int64_t{microseconds} * kNsPerMicrosecond;
  return seconds >= kDeviceSeconds1990 ? ns - kDeviceEpochShiftNs : ns;
}

// Returns 0 for a short header, an unknown type or an excessive body length. The size is not
// checked against what the stream still holds, so it may exceed that; ReadValueRecord makes that
// check.
uint32_t GetValueRecordSize(Common::TPStream& stream) {
  const int64_t position = stream.Seek(0, Common::soCurrent);
  const int64_t remaining = Remaining(stream, position);
  if (remaining < kRecordHeaderSize) return 0;
  uint8_t type = 0;
  // The type is the last header byte, so after reading it the stream stands on the body length and
  // needs no further seek.
  stream.Seek(position + kRecordHeaderSize - 1, Common::soBeginning);
  stream.Read(&type, 1);
  int64_t payload = PayloadSize(type, false);
  // If the length field itself is cut off, the size stays that of the fixed part.
  if (payload >= 0 && IsLengthType(type) && remaining >= kRecordHeaderSize + kBodyLengthSize) {
    uint32_t length = 0;
    stream.Read(&length, sizeof(length));
    // The length comes in the device's order whatever the S0 flag says.
    SwapUInt32(&length);
    if (length > kMaxBodyLength) {
      LogBodyLength(length);
      payload = -1;
    } else {
      payload = kBodyLengthSize + length;
    }
  }
  stream.Seek(position, Common::soBeginning);
  // A text record with a 10-byte body gives 21 + 4 + 10 = 35.
  return payload < 0 ? 0 : static_cast<uint32_t>(kRecordHeaderSize + payload);
}

// On false the record may be partly filled and the stream may have moved, so a caller wanting to
// retry must restore the position itself.
bool ReadValueRecord(TPVorkValue& record, Common::TPMemoryStream& stream) {
  if (Remaining(stream, stream.Position()) < kRecordHeaderSize) return false;
  uint8_t header[kRecordHeaderSize];
  stream.Read(header, kRecordHeaderSize);
  std::memcpy(&record.channel, header, sizeof(record.channel));
  std::memcpy(&record.time, header + 4, sizeof(record.time));
  std::memcpy(record.status, header + 16, sizeof(record.status));
  record.type = header[20];
  // Shorter payloads leave the rest zero instead of bytes from a record read earlier into the same
  // object.
  std::memset(record.payload, 0, sizeof(record.payload));

  const int size = PayloadSize(record.type, true);
  if (size < 0 || Remaining(stream, stream.Position()) < size) return false;
  stream.Read(record.payload, size);
  if (IsLengthType(record.type)) {
    uint32_t length = record.BodyLength();
    SwapUInt32(&length);
    if (length > kMaxBodyLength || length > Remaining(stream, stream.Position())) {
      LogBodyLength(length);
      return false;
    }
    // The record borrows the stream's memory, which must outlive its use. A big-endian complex
    // body is swapped in place there, so reading the same bytes again would swap them back.
    record.SetBody(length, stream.Memory() + stream.Position());
    // Skipped before the swap, so a type refused there still leaves the stream behind the record.
    stream.Seek(length, Common::soCurrent);
  }
  if (!SwapValueRecordPayload(record)) return false;
  RepairFloats(record);
  return true;
}

// Call once per record: S0 is not updated afterwards, so a second call would undo the first.
bool SwapValueRecordPayload(TPVorkValue& record) {
  SwapUInt32(&record.channel);
  SwapDeviceTime(record.time);
  // Channel and time are swapped above this test because they come in the device's order even when
  // the payload is little-endian.
  if (record.status[S0] & kS0LittleEndian) return true;
  uint8_t* payload = record.payload;
  switch (record.type) {
    case 0: case 1: case 2: case DeviceStatus: case DeviceText: case DeviceUtf8Text: case DeviceOpaque: case 249:
    case 253: case 254: case 255:
      return true;
    case 3: case 4:
      SwapAt<uint16_t>(payload, SwapUInt16);
      return true;
    case 5: case 6: case DeviceFloat: case 247:
      SwapAt<uint32_t>(payload, SwapUInt32);
      return true;
    case 7: case 8: case DeviceDouble:
      SwapAt<int64_t>(payload, SwapInt64);
      return true;
    case DeviceTime:
    case DeviceFloatPair:
      // Two separate 4-byte numbers; one 8-byte swap would also exchange them.
      SwapAt<uint32_t>(payload, SwapUInt32);
      SwapAt<uint32_t>(payload + 4, SwapUInt32);
      return true;
    case DeviceDoublePair:
      SwapAt<int64_t>(payload, SwapInt64);
      SwapAt<int64_t>(payload + 8, SwapInt64);
      return true;
    case DeviceComplex:
      // A body too short for the header is left alone, and DecodeComplexRecord refuses it later.
      if (record.BodyLength() >= kComplexHeaderSize && record.Body())
        SwapComplexRecord(record.Body(), record.BodyLength());
      return true;
    case DeviceBlockV4:
      LogPrintf(LOG_ERROR, LOG_CLASS_SYSTEM, 0, LOG_FLAG_NOVIEW, "Swapped Block_V4 is not supported");
      // Still counts as read, so the caller can go on to the next record while GetValue reports
      // BigEndianBlock for this one.
      return true;
    default:
      return false;
  }
}

}  // namespace Tarnex
