/*
 * Turns the body of a format 4 block into a TPValue, or into a null with a reason in the
 * TPDecodeContext. DecodeBlockV4 checks length and header type, then hands a bounded TPBlockV4
 * view to the decoder for that type. The decoder validates the headers, builds the payload object
 * under RunGuarded and passes it to a TPValue factory. The context brings in channel, stamp and
 * state; state bits found while decoding have to be added before the factory call that receives
 * them. Header fields may be read before validation because reads outside the body give 0.
 */
#include "Driver/Tarnex/TPTarnexBlockV4.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <string>

#include "Common/Runtime/TPLog.h"
#include "Common/Text/StringUtils.h"
#include "Common/Values/PayloadRecord.h"
#include "Common/Values/TPBlockBoolValue.h"
#include "Common/Values/TPBlockTimeValue.h"
#include "Common/Values/TPCharacteristicValue.h"
#include "Common/Values/TPSpectrumValue.h"
#include "Common/Values/TPValue.h"

namespace Tarnex {

using Client::LoadAt;
using Client::TPValue;
using Client::TPValueState;

// Lets a decoder return a factory's result directly: a null becomes the reason NoMemory, any other
// value passes through unchanged.
TPValue* TPDecodeContext::Made(TPValue* value) {
  if (!value) reason = TPNoValueReason::NoMemory;
  return value;
}

TPValue* TPDecodeContext::Refuse(TPNoValueReason why) {
  reason = why;
  return nullptr;
}

// The block must not be null. Its flags are turned into the state bit first, because NewBlockTime
// receives the state together with the block.
TPValue* TPDecodeContext::MadeBlockTime(Client::TPBlockTimeValue* block) {
  if (block->Flags & (Client::TPBlockTimeValue::FlagNotContinued | Client::TPBlockTimeValue::FlagTimedSamples))
    state |= TPValueState::Intermittent;
  return Made(TPValue::NewBlockTime(channelId, stamp, state, block));
}

namespace {

constexpr uint64_t kMinBodyLength = 40;
constexpr uint16_t kFormat = 4;
// Header types.
constexpr uint16_t kAnalog = 1;
constexpr uint16_t kSpectrum = 3;
constexpr uint16_t kDigital = 6;
constexpr uint16_t kCharacteristic = 8;
constexpr uint16_t kTimed = 11;
// Data types.
constexpr uint16_t kAnalogData = 2;
constexpr uint16_t kMagnitudeData = 4;
constexpr uint16_t kPhaseData = 5;
constexpr uint16_t kDigitalData = 7;
constexpr uint16_t kCharacteristicData = 10;
constexpr uint16_t kTimedData = 12;
// Layout: format, type and header length H, then H bytes of header fields,
// then a data header (format, type, length L) and L data bytes.
constexpr uint64_t kFieldsOffset = 8;
constexpr uint64_t kDataHeaderSize = 8;
constexpr uint64_t kDataOffset = kFieldsOffset + kDataHeaderSize;  // plus H
constexpr uint64_t kDeviceTimeSize = 8;
// Largest data lengths of the forms.
constexpr uint64_t kMaxAnalogData = 0x40000;
constexpr uint64_t kMaxSpectrumData = 0x20000;
constexpr uint64_t kMaxDigitalData = 0x10000;
constexpr int kMaxBitCount = 62;
// The dump of a digital block that gave no value stops after this many bytes.
constexpr uint64_t kMaxDumpBytes = 64;
constexpr double kSecondsPerMinute = 60.0;
constexpr int kFixedPointShift = 16;  // 48.16 sample intervals
constexpr int64_t kOneNs = int64_t{1} << kFixedPointShift;
constexpr uint64_t kNsPerMicrosecond = 1000;

// The 48.16 sample interval of a resolution in microseconds with its 32-bit
// fraction, at least 1 ns: a block of one sample then lasts 1 ns, so its last
// value falls on the block's own time.
int64_t SampleInterval(uint32_t resolution, uint32_t subResolution) {
  // Resolution 100 with fraction 0 gives 100000 ns, stored as 100000 * 65536. A fraction of
  // 0x80000000 is half a microsecond and adds 32768000, which is 500 ns in 48.16 form. Even the
  // largest 32-bit resolution stays below 2^63, so the cast to int64_t keeps the sign.
  const uint64_t interval = ((uint64_t{resolution} * kNsPerMicrosecond) << kFixedPointShift) +
                            ((uint64_t{subResolution} * kNsPerMicrosecond) >> kFixedPointShift);
  // Applies when both inputs are 0, which DecodeAnalog accepts for a single sample.
  return std::max(static_cast<int64_t>(interval), kOneNs);
}

// A field that lies outside the body reads as 0 and so passes this test.
bool IsUsable(float value) { return std::isfinite(value); }

// A Block_V4 body with its block and data headers. Every read is bounded by
// the body: a field that does not lie wholly inside it reads as 0.
class TPBlockV4 {
 public:
  // The header length has to be read before the data header, whose place depends on it. It is held
  // in 64 bits, so even 0xFFFFFFFF cannot wrap the offsets; they land past the body and the fields
  // read as 0.
  TPBlockV4(const uint8_t* body, uint64_t length) : body_(body), length_(length) {
    format = At<uint16_t>(0);
    type = At<uint16_t>(2);
    headerLength = At<uint32_t>(4);
    dataFormat = At<uint16_t>(kFieldsOffset + headerLength);
    dataType = At<uint16_t>(kFieldsOffset + headerLength + 2);
    dataLength = At<uint32_t>(kFieldsOffset + headerLength + 4);
  }

  template <typename T>
  T At(uint64_t offset) const {
    // Compares the bytes left instead of adding to the offset, so a huge offset cannot wrap. In a
    // 40-byte body a uint32 at offset 38 has 2 bytes left and reads as 0.
    if (offset > length_ || length_ - offset < sizeof(T)) return T{};
    return LoadAt<T>(body_ + offset);
  }
  // A header field, `offset` counted from the first one.
  template <typename T>
  T Field(uint64_t offset) const {
    // Bounded by the body, not by H: with a short header the read can land in the data header or
    // the samples. DecodeAnalog therefore passes its characteristic on only from H = 32, the
    // field's offset 28 plus its 4 bytes.
    return At<T>(kFieldsOffset + offset);
  }
  // The program ns of the device time at header field `offset`; 0 when the header is too short for it.
  int64_t TimeField(uint64_t offset) const {
    // A time at offset 20 needs H to be at least 28.
    if (headerLength < offset + kDeviceTimeSize) return 0;
    return DeviceTimeToNs(Field<int32_t>(offset), Field<int32_t>(offset + 4));
  }
  uint64_t Length() const { return length_; }
  // With H = 20 the data start at byte 36: 8 bytes of block header, 20 of fields and 8 of data
  // header.
  uint64_t DataOffset() const { return kDataOffset + headerLength; }
  // Whether the data (from the data offset) end inside the body.
  bool DataFits() const { return DataOffset() + dataLength <= length_; }
  // The bytes at `offset`; the caller has checked that they lie inside the body.
  const uint8_t* Bytes(uint64_t offset) const { return body_ + offset; }

  uint16_t format = 0;
  uint16_t type = 0;
  uint64_t headerLength = 0;  // H
  uint16_t dataFormat = 0;
  uint16_t dataType = 0;
  uint64_t dataLength = 0;  // L

 private:
  const uint8_t* body_;
  uint64_t length_;
};

// The formats and least lengths of both headers, which every form checks.
bool FormatsHold(const TPBlockV4& block, uint64_t minHeader, uint64_t minData) {
  // Leaves out whether the data fit, because DecodeSpectrum may have two sections to measure and
  // does that itself.
  return block.format == kFormat && block.headerLength >= minHeader && block.dataFormat == kFormat &&
         block.dataLength >= minData;
}

// The checks of a form with one data section of one type.
bool HeadersHold(const TPBlockV4& block, uint64_t minHeader, uint16_t dataType, uint64_t minData) {
  return FormatsHold(block, minHeader, minData) && block.dataType == dataType && block.DataFits();
}

// The last number logged is the length of the whole body; the one before the data format is H, and
// the one after the data type is L.
void LogShortInvalid(const TPBlockV4& block) {
  LogPrintf(LOG_ERROR, LOG_CLASS_SYSTEM, 0, LOG_FLAG_NOVIEW,
            "Block_V4 header invalid, header format %d, header type %d, header length %d, data format %d, "
            "data type %d, data length %d, data length %d",
            block.format, block.type, static_cast<int>(block.headerLength), block.dataFormat, block.dataType,
            static_cast<int>(block.dataLength), static_cast<int>(block.Length()));
}

// A block value holding one sample: its last value in its place.
TPValue* LastValueOfSingle(TPValue* value, uint32_t samples, TPValue* (TPValue::*last)() const,
                           TPDecodeContext& context) {
  // A null passes through with the reason already set, and blocks of several samples stay as they
  // are.
  if (!value || samples != 1) return value;
  // The last value has to be taken before the block value is released. Ownership of the block
  // value ends here, even if no single value could be made.
  TPValue* single = (value->*last)();
  TPValue::Release(value);
  return context.Made(single);
}

TPValue* DecodeAnalog(const TPBlockV4& block, TPDecodeContext& context) {
  const uint32_t resolution = block.Field<uint32_t>(0);
  const uint32_t subResolution = block.Field<uint32_t>(4);
  const float gain = block.Field<float>(8);
  const float offset = block.Field<float>(12);
  const uint8_t modeByte = block.Field<uint8_t>(16);
  const int32_t trigger = block.Field<int32_t>(20);
  const uint32_t deviceWord = block.Field<uint32_t>(24);
  const float characteristic = block.Field<float>(28);
  const uint64_t count = block.dataLength / 4;
  // The trigger is -1 or a sample index. The cast turns other negative numbers into large ones, so
  // -2 becomes 4294967294 and fails against the count. A resolution of zero in both parts passes
  // only with exactly one sample (4 data bytes), where no spacing between samples is needed.
  const bool valid = HeadersHold(block, 20, kAnalogData, 4) && block.dataLength <= kMaxAnalogData &&
                     block.dataLength % 4 == 0 && (trigger == -1 || static_cast<uint32_t>(trigger) < count) &&
                     IsUsable(gain) && IsUsable(offset) && IsUsable(characteristic) &&
                     !(resolution == 0 && subResolution == 0 && block.dataLength != 4);
  if (!valid) {
    LogPrintf(LOG_ERROR, LOG_CLASS_SYSTEM, 0, LOG_FLAG_NOVIEW,
              "Block_V4 header invalid, header format %d, header type %d, header length %d, data format %d, "
              "data type %d, data length %d, trigger index %d, gain %f, char %f, offset %f, resolution %u, "
              "sub_resolution %u, data length %d",
              block.format, block.type, static_cast<int>(block.headerLength), block.dataFormat, block.dataType,
              static_cast<int>(block.dataLength), trigger, gain, characteristic, offset, resolution, subResolution,
              static_cast<int>(block.Length()));
    return context.Refuse(TPNoValueReason::MalformedBlock);
  }
  // Maps the bytes 0, 1 and 2 to modes 1, 2 and 3; a larger byte, such as 200, also gives 3.
  const uint8_t mode = static_cast<uint8_t>(std::min<uint8_t>(modeByte, 2) + 1);
  Client::TPBlockTimeValue* made = nullptr;
  if (!RunGuarded(context, [&] {
        // The data offset depends on H and need not be a multiple of 4, so the samples are copied
        // into a vector before they are used as int32_t. The vector ends with the lambda, so the
        // new object must not keep a pointer into it.
        std::vector<int32_t> samples = AlignedCopy<int32_t>(block.Bytes(block.DataOffset()), count);
        made = new Client::TPBlockTimeValue(context.rawSamples ? 10 : 7, mode,
                                            block.headerLength >= 32 ? &characteristic : nullptr, deviceWord,
                                            trigger, static_cast<uint32_t>(count),
                                            SampleInterval(resolution, subResolution), gain, offset, samples.data());
      }))
    return nullptr;
  TPValue* value = context.MadeBlockTime(made);
  // The null check guards the call for the sample count; LastValueOfSingle then returns the null
  // unchanged.
  return LastValueOfSingle(value, value ? value->GetBlockSampleCount() : 0, &TPValue::GetBlockLastValue, context);
}

TPValue* DecodeSpectrum(const TPBlockV4& block, TPDecodeContext& context) {
  const float frequencyStep = block.Field<float>(0);
  const float magnitudeScale = block.Field<float>(4);
  const float phaseScale = block.Field<float>(8);
  const float frequency = block.Field<float>(12);
  const float float36 = block.Field<float>(36);
  const float actualValue = block.Field<float>(40);
  const uint64_t headerLength = block.headerLength;
  const uint64_t dataLength = block.dataLength;
  // These checks hold for each layout; whether the sections fit is decided per layout below.
  const bool common = FormatsHold(block, 12, 4) && dataLength <= kMaxSpectrumData && dataLength % 4 == 0 &&
                      IsUsable(frequencyStep) && IsUsable(magnitudeScale) && IsUsable(phaseScale) &&
                      IsUsable(frequency) && IsUsable(float36) && IsUsable(actualValue);
  // Zero can stand for a missing section because real data never start before byte 16.
  uint64_t magnitudeAt = 0;  // 0: none
  uint64_t phaseAt = 0;
  bool valid = false;
  bool passFloat36 = headerLength >= 40;
  // The 24 bytes are the block header and two data headers, so a longer body has room for a second
  // section. Shorter leftovers are ignored and the block is read as magnitudes alone.
  if (block.dataType == kMagnitudeData && block.Length() > headerLength + dataLength + 24) {
    const uint64_t second = block.DataOffset() + dataLength;
    const uint16_t secondFormat = block.At<uint16_t>(second);
    const uint16_t secondType = block.At<uint16_t>(second + 2);
    const uint64_t secondLength = block.At<uint32_t>(second + 4);
    // Both sections share one value count, so their lengths must be equal. With H = 48 and 400
    // bytes each, the second header is at 464, the phases start at 472 and the body needs at least
    // 872 bytes, which also proves that the first section fits.
    valid = common && secondType == kPhaseData && secondFormat == kFormat && secondLength >= 4 &&
            headerLength + dataLength + secondLength + 24 <= block.Length() && secondLength == dataLength;
    magnitudeAt = block.DataOffset();
    phaseAt = second + kDataHeaderSize;
    // With two sections the field at offset 36 is passed on only from H = 48, while a single
    // section needs just 40.
    passFloat36 = headerLength >= 48;
  } else if (block.dataType == kMagnitudeData) {
    valid = common && block.DataFits();
    magnitudeAt = block.DataOffset();
  } else if (block.dataType == kPhaseData) {
    valid = common && block.DataFits();
    phaseAt = block.DataOffset();
  }
  if (!valid) return context.Refuse(TPNoValueReason::MalformedBlock);

  const uint64_t count = dataLength / 4;
  // A frequency of 25 per second becomes a speed of 1500 per minute.
  const float speed = static_cast<float>(frequency * kSecondsPerMinute);
  const int64_t firstTime = block.TimeField(20);
  const int64_t secondTime = block.TimeField(28);
  const uint32_t deviceWord = block.Field<uint32_t>(16);
  Client::TPSpectrumValue* made = nullptr;
  if (!RunGuarded(context, [&] {
        const std::vector<int32_t> magnitudes =
            magnitudeAt ? AlignedCopy<int32_t>(block.Bytes(magnitudeAt), count) : std::vector<int32_t>();
        const std::vector<int32_t> phases =
            phaseAt ? AlignedCopy<int32_t>(block.Bytes(phaseAt), count) : std::vector<int32_t>();
        // A missing section is passed as a null pointer with scale 0, so the two stay consistent.
        made = new Client::TPSpectrumValue(
            context.rawSamples, 0, speed, headerLength >= 44 ? &actualValue : nullptr,
            passFloat36 ? &float36 : nullptr, &firstTime, &secondTime, deviceWord, frequencyStep,
            static_cast<uint32_t>(count), magnitudeAt ? magnitudeScale : 0, phaseAt ? phaseScale : 0,
            magnitudeAt ? magnitudes.data() : nullptr, phaseAt ? phases.data() : nullptr);
      }))
    return nullptr;
  return context.Made(TPValue::NewSpectrum(context.channelId, context.stamp, context.state, made));
}

// The dump line of a digital block that gave no value: the data as hex, cut after kMaxDumpBytes.
void LogDigitalDump(const TPBlockV4& block, int32_t bitCount) {
  // Reads the data directly, so it may be called only after the headers were found valid.
  const uint64_t shown = std::min(block.dataLength, kMaxDumpBytes);
  std::string dump = HexDump(block.Bytes(block.DataOffset()), shown);
  if (shown < block.dataLength) dump += "...(" + std::to_string(block.dataLength) + " bytes)";
  LogPrintf(LOG_ERROR, LOG_CLASS_SYSTEM, 0, LOG_FLAG_NOVIEW, "Block_V4 digital samples dump: %d shiftdown %d bytes, %s",
            bitCount, static_cast<int>(block.dataLength), dump.c_str());
}

TPValue* DecodeDigital(const TPBlockV4& block, TPDecodeContext& context) {
  const int32_t bitCount = block.Field<int32_t>(0);
  const uint32_t numerator = block.Field<uint32_t>(4);
  const uint32_t denominator = block.Field<uint32_t>(8);
  const uint32_t deviceWord = block.Field<uint32_t>(12);
  const int64_t startTime = block.TimeField(16);
  // Samples are 64-bit words, hence the multiple of 8. Numerator and denominator must both be
  // non-zero.
  const bool valid = HeadersHold(block, 12, kDigitalData, 8) && block.dataLength <= kMaxDigitalData &&
                     block.dataLength % 8 == 0 && bitCount >= 1 && bitCount <= kMaxBitCount && numerator != 0 &&
                     denominator != 0;
  if (!valid) {
    LogShortInvalid(block);
    return context.Refuse(TPNoValueReason::MalformedBlock);
  }
  const uint64_t count = block.dataLength / 8;
  // The constructor sees the low 32 bits of the state; the high bits stay around it.
  auto lowState = static_cast<uint32_t>(context.state);
  Client::TPBlockBoolValue* made = nullptr;
  TPValue* value = nullptr;
  if (RunGuarded(context, [&] {
        const std::vector<uint64_t> words = AlignedCopy<uint64_t>(block.Bytes(block.DataOffset()), count);
        made = new Client::TPBlockBoolValue(bitCount, numerator, denominator, deviceWord, &startTime,
                                            static_cast<uint32_t>(count), words.data(), &lowState);
      })) {
    // Merges the bits the constructor changed: a state of 0x500000001 with a low word of 0x3
    // becomes 0x500000003. This has to precede NewBlockBool, which receives the merged state.
    context.state = (context.state & ~uint64_t{UINT32_MAX}) | lowState;
    value = context.Made(TPValue::NewBlockBool(context.channelId, context.stamp, context.state, made));
  }
  // Reached with null both when building the block failed and when the factory gave nothing, so
  // either case leaves a dump in the log.
  if (!value) {
    LogDigitalDump(block, bitCount);
    return nullptr;
  }
  return LastValueOfSingle(value, value->GetBoolBlockSampleCount(), &TPValue::GetBoolBlockLastValue, context);
}

TPValue* DecodeCharacteristic(const TPBlockV4& block, TPDecodeContext& context) {
  // The three times of 8 bytes each start at offset 4 and end at 28, so this least header length
  // guarantees that they are present.
  if (!HeadersHold(block, 28, kCharacteristicData, 8)) {
    LogShortInvalid(block);
    return context.Refuse(TPNoValueReason::MalformedBlock);
  }
  const int32_t deviceCode = block.Field<int32_t>(0);
  const int64_t times[3] = {block.TimeField(4), block.TimeField(12), block.TimeField(20)};
  double number = block.At<double>(block.DataOffset());
  // The value object gets a finite number, and the state tells what it replaced: infinity becomes
  // the largest double of the same sign, NaN becomes 0.
  if (std::isinf(number)) {
    number = std::signbit(number) ? -DBL_MAX : DBL_MAX;
    context.state |= TPValueState::Infinite;
  } else if (std::isnan(number)) {
    number = 0.0;
    context.state |= TPValueState::NaN;
  }
  Client::TPCharacteristicValue* made = nullptr;
  if (!RunGuarded(context, [&] {
        made = new Client::TPCharacteristicValue(&number, deviceCode, &times[0], &times[1], &times[2]);
      }))
    return nullptr;
  return context.Made(TPValue::NewCharacteristic(context.channelId, context.stamp, context.state, made));
}

TPValue* DecodeTimed(const TPBlockV4& block, TPDecodeContext& context) {
  const uint32_t resolution = block.Field<uint32_t>(0);
  const uint32_t subResolution = block.Field<uint32_t>(4);
  const float gain = block.Field<float>(8);
  const float offset = block.Field<float>(12);
  const uint32_t deviceWord = block.Field<uint32_t>(16);
  const float actualValue = block.Field<float>(36);
  // The least header length of 36 covers both times at offsets 20 and 28, so neither falls back to
  // 0 and the duration below is a true difference.
  const bool valid = HeadersHold(block, 36, kTimedData, 8) && block.dataLength % 8 == 0 && IsUsable(gain) &&
                     IsUsable(offset) && IsUsable(actualValue);
  if (!valid) {
    LogShortInvalid(block);
    return context.Refuse(TPNoValueReason::MalformedBlock);
  }
  const uint64_t count = block.dataLength / 8;
  const int64_t duration = block.TimeField(28) - block.TimeField(20);
  // Set unconditionally here, so this decoder calls the factory itself instead of going through
  // MadeBlockTime.
  context.state |= TPValueState::Intermittent;
  Client::TPBlockTimeValue* made = nullptr;
  if (!RunGuarded(context, [&] {
        // Each entry is a pair of 32-bit integers: 24 data bytes give a count of 3 and 6 integers
        // to copy.
        std::vector<int32_t> pairs = AlignedCopy<int32_t>(block.Bytes(block.DataOffset()), 2 * count);
        made = new Client::TPBlockTimeValue(block.headerLength >= 40 ? &actualValue : nullptr, deviceWord,
                                            static_cast<uint32_t>(count), SampleInterval(resolution, subResolution),
                                            duration, gain, offset, pairs.data());
      }))
    return nullptr;
  // A block with a single pair stays a block value, unlike in DecodeAnalog and DecodeDigital.
  return context.Made(TPValue::NewBlockTime(context.channelId, context.stamp, context.state, made));
}

}  // namespace

TPValue* DecodeBlockV4(const uint8_t* body, uint32_t length, TPDecodeContext& context) {
  if (!body || length < kMinBodyLength) return context.Refuse(TPNoValueReason::MalformedBlock);
  const TPBlockV4 block(body, length);
  const bool known = block.type == kAnalog || block.type == kSpectrum || block.type == kDigital ||
                     block.type == kCharacteristic || block.type == kTimed;
  // At least one byte must follow the data header: in a 40-byte body H can be 23 at most.
  if (!known || block.Length() <= block.headerLength + kDataOffset)
    return context.Refuse(TPNoValueReason::MalformedBlock);
  switch (block.type) {
    case kAnalog:
      return DecodeAnalog(block, context);
    case kSpectrum:
      return DecodeSpectrum(block, context);
    case kDigital:
      return DecodeDigital(block, context);
    case kCharacteristic:
      return DecodeCharacteristic(block, context);
    // Only kTimed can arrive here, because unknown types were refused above; a new type needs both
    // an entry in that test and a case.
    default:
      return DecodeTimed(block, context);
  }
}

}  // namespace Tarnex
