/*
 * Builds spectra from device records, from integer arrays or from stored records, and decodes
 * single lines to magnitude and phase. The lines stay in the form of their coding, and LineLayout
 * tells ReadLines, DecodeLine and the array constructor whether that is a plain block or segments
 * and how wide a line is. GetMagnitude and GetMagnitudeAndPhase both go through DecodeLine, which
 * applies scales and offsets at that moment. A new coding therefore needs entries in LineLayout,
 * DecodeLine, kCodingLimit and the two Has functions that name codings by number.
 */
#include "Common/Values/TPSpectrumValue.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "Common/Bytes/CompactFloat.h"
#include "Common/Bytes/SwapAndConvert.h"
#include "Common/Values/BlockSampleCodings.h"
#include "Common/Values/TPBlockTimeValue.h"
#include "Common/Values/TPValue.h"

namespace Client {

namespace {

constexpr const char* kInvalidRecord = "Invalid VeskComplexValue";
constexpr const char* kInvalidCompression = "Invalid VeskComplexValue Compression";
constexpr const char* kInvalidParameter = "Invalid Spectrum Constructor Parameter";

constexpr size_t kComparedBytes = sizeof(SPSpectrumValue);
// IsEqual runs memcmp over these fields, so padding would bring in undefined bytes. The floats are
// compared by bits as well: 0.0 and -0.0 differ.
static_assert(kComparedBytes == 64, "the compared fields have no padding");

constexpr int64_t kRecordFixedBytes = 76;
constexpr double kPi = 3.141592653589793;
constexpr double kDegreesPerRadian = 57.29577951308232;
constexpr double kPhaseCodesPerRadian = 10430.37835047045;  // 32768 / pi
constexpr double kDegreesPerPhaseCode = 180.0 / 32768.0;
constexpr double kMicro = 0.000001;
constexpr double kMilli = 0.001;
constexpr float kMicroHertzPerHertz = 1000000.0f;
// Close to the lowest float, so a spectrum of negative lines gets its own maximum; a start at 0
// would win over them.
constexpr float kActualSearchStart = -3.4e38f;
constexpr uint8_t kCodingLimit = 20;
constexpr int kPacked24 = 24;

// How a coding lays out its lines: plain bytes per line, or segmented
// elements per line of `elementSize` (bytes 1-8, else bits).
struct TPLineLayout {
  // A known coding sets either plainWidth or elementsPerLine, an unknown one neither; callers
  // choose the storage by testing which is not 0.
  uint32_t plainWidth = 0;
  int elementsPerLine = 0;
  int elementSize = 0;
  uint32_t extraBytes = 0;
};

TPLineLayout LineLayout(uint8_t coding) {
  switch (coding) {
    case 1:
      return {2, 0, 0, 0};
    case 2:
      return {1, 0, 0, 0};
    case 4:
      return {3, 0, 0, 0};
    case 5:
      return {4, 0, 0, 0};
    case 7:
      return {6, 0, 0, 0};
    case 3:
    case 9:
    case 14:
    case 15:
      return {0, 1, 4, 0};
    case 6:
    case 10:
    case 16:
      return {0, 2, 4, 0};
    case 8:
      return {0, 3, 4, 0};
    // The third element is the line's own frequency, read by GetFrequency.
    case 11:
    case 12:
    case 17:
      return {0, 1, 2, 0};
    case 13:
      return {0, 2, 2, 0};
    case 18:
    case 19:
      // 24 is above 8 and so counts bits. The extra byte is requested from the block but not
      // counted by SegmentedBytes, hence not part of SampleBytes.
      return {0, 1, kPacked24, 1};
    case 20:
      return {0, 2, kPacked24, 1};
    default:
      return {};
  }
}

bool IsValidSpectrumCoding(uint8_t coding) { return coding >= 1 && coding <= kCodingLimit; }

int64_t SegmentedBytes(uint8_t coding, uint32_t count) {
  const TPLineLayout layout = LineLayout(coding);
  // The count is widened before the product, as 32 bits could overflow: 2,000,000,000 lines of 3
  // elements are 6,000,000,000.
  return Common::TPBigMemBlock::DataSize(uint64_t{count} * layout.elementsPerLine, layout.elementSize);
}

// A phase in radians as degrees, normalised before the offset is added.
double PhaseDegrees(double radians, float phaseOffset) { return (NormalizePhase(radians) + phaseOffset) * kDegreesPerRadian; }

}  // namespace

// Brings an angle in radians into the range -pi to pi. An angle of 3.5 pi leaves 1.5 pi after
// fmod, and one turn less gives -0.5 pi. Since fmod keeps the sign and stays below one turn, a
// single correction is enough. NaN and infinities come out as NaN.
double NormalizePhase(double angle) {
  constexpr double kTwoPi = 2 * kPi;
  if (std::fabs(angle) <= kPi) return angle;
  // fmod is exact and ends after one step also for huge angles.
  double reduced = std::fmod(angle, kTwoPi);
  if (reduced > kPi)
    reduced -= kTwoPi;
  else if (reduced < -kPi)
    reduced += kTwoPi;
  return reduced;
}

// ---- Construction, copy, storage ----

TPSpectrumValue& TPSpectrumValue::operator=(const TPSpectrumValue& other) {
  lines_ = other.lines_;  // first: a failed copy leaves this spectrum as it was
  SPSpectrumValue::operator=(other);
  return *this;
}

TPSpectrumValue::TPSpectrumValue(const uint8_t* record, size_t length) {
  TPDeviceRecord header;
  if (!header.Parse(record, length) || (header.kind != 7 && header.kind != 8)) throw EPayloadError(kInvalidRecord);
  if (header.compression > 1) throw EPayloadError(kInvalidCompression);
  if (!header.DataFitsCompression()) throw EPayloadError(kInvalidRecord);
  Coding = header.compression == 0 ? 1 : 2;
  // Bit 0 is the inverse of the device's continued flag. The device bits 0x40, 0x20 and 0x10
  // become 0x2, 0x4 and 0x8, so 0x50 gives 0xA. FlagCurrentForm tells a later Read not to invert
  // them.
  Flags = static_cast<uint16_t>(FlagCurrentForm | ((header.flags & TPDeviceRecord::FlagContinued) ? 0 : 0x1) |
                                ((header.flags & 0x40) ? 0x2 : 0) | ((header.flags & 0x20) ? 0x4 : 0) |
                                ((header.flags & 0x10) ? 0x8 : 0));
  SampleBytes = header.dataBytes;
  LineCount = header.count;
  // The result is in hertz: an interval of 2500 gives 0.0025 with FlagMicroHertz and 2.5 without
  // it.
  FrequencyStep =
      NarrowToFloat(header.interval * ((header.flags & TPDeviceRecord::FlagMicroHertz) ? kMicro : kMilli));
  Speed = header.triggerOrSpeed;
  Scale = header.scale;
  Offset = header.offset;
  // Scale and Offset have to be set by now; the raw value is scaled as DecodeLine scales the
  // lines.
  ActualValue = NarrowToFloat(static_cast<double>(header.rawActual) * Scale + Offset);
  if (!lines_.SetPlain(header.data, SampleBytes)) throw std::bad_alloc();
}

TPSpectrumValue::TPSpectrumValue(bool compact, uint16_t flags, float speed, const float* actualValue,
                                 const float* phaseOffset, const int64_t* startTime, const int64_t* endTime,
                                 uint32_t deviceWord, float frequencyStep, uint32_t count, float magnitudeScale,
                                 float phaseScale, const int32_t* magnitudes, const int32_t* phases) {
  if (count == 0 || (!magnitudes && !phases)) throw EPayloadError(kInvalidParameter);
  const bool both = magnitudes && phases;
  // Compact codings use 2 bytes per element, the others 4-byte floats; with both arrays a line
  // takes two elements.
  if (compact)
    Coding = both ? 13 : magnitudes ? 11 : 12;
  else
    Coding = both ? 10 : magnitudes ? 3 : 9;
  const int64_t bytes = SegmentedBytes(Coding, count);
  if (bytes > Common::kBigMemMaxBytes) throw EPayloadError(kInvalidParameter);

  // Lines go into one buffer in the coding's element order, magnitude first.
  const int perLine = both ? 2 : 1;
  const int elementSize = LineLayout(Coding).elementSize;
  std::vector<uint8_t> lines(static_cast<size_t>(bytes));
  const auto put = [&](uint32_t line, int slot, const void* element) {
    std::memcpy(lines.data() + (size_t{line} * perLine + slot) * elementSize, element, elementSize);
  };
  float largest = kActualSearchStart;
  for (uint32_t n = 0; n < count; ++n) {
    if (magnitudes) {
      const float value = NarrowToFloat(static_cast<double>(magnitudes[n]) * magnitudeScale);
      largest = std::max(largest, value);
      uint16_t code = 0;
      // The half float holds the magnitude without its scale, which is kept in Scale below; the
      // 4-byte form has the scale applied already.
      Fixed16ToHalf(&code, magnitudes[n]);
      compact ? put(n, 0, &code) : put(n, 0, &value);
    }
    if (phases) {
      const float value = NarrowToFloat(static_cast<double>(phases[n]) * phaseScale);
      if (!magnitudes) largest = std::max(largest, value);
      // The code keeps the low 16 bits, so angles wrap every 2 pi.
      const double scaled = value * kPhaseCodesPerRadian;
      // An angle of 1.5 pi gives about 49152, which DecodeLine reads as the signed code -16384,
      // that is -90 degrees.
      const auto code = static_cast<uint16_t>(DoubleToInt32Sat(&scaled));
      compact ? put(n, magnitudes ? 1 : 0, &code) : put(n, magnitudes ? 1 : 0, &value);
    }
  }
  // A spectrum with phases alone reports degrees, the unit DecodeLine uses for phases.
  ActualValue = magnitudes ? largest : NarrowToFloat(largest * kDegreesPerRadian);
  if (compact) Scale = magnitudeScale;
  Flags = static_cast<uint16_t>(flags | FlagCurrentForm);
  FrequencyStep = frequencyStep;
  Speed = speed;
  DeviceWord = deviceWord;
  StartTime = startTime ? *startTime : 0;
  EndTime = endTime ? *endTime : 0;
  LineCount = count;
  if (actualValue) ActualValue = *actualValue;
  if (phaseOffset) PhaseOffset = *phaseOffset;
  SampleBytes = static_cast<uint32_t>(bytes);
  const TPLineLayout layout = LineLayout(Coding);
  if (!lines_.SetSegmented(uint64_t{count} * perLine, layout.elementSize, layout.extraBytes, lines.data()))
    throw std::bad_alloc();
}

// ---- Lines ----

struct TPSpectrumValue::TPLine {
  bool hasMagnitude = false;
  bool hasPhase = false;
  double magnitude = 0;
  double phase = 0;  // degrees
};

// Returns false for a line past LineCount, an unknown coding, or data that is absent or too short;
// the output line is then unchanged. The storage is checked against the layout first, so the cases
// below can use the plain pointer or the segments without testing them.
bool TPSpectrumValue::DecodeLine(uint32_t n, TPLine& line) const {
  if (n >= LineCount || !IsValidSpectrumCoding(Coding)) return false;
  const TPLineLayout layout = LineLayout(Coding);
  const uint8_t* at = nullptr;
  const Common::TPBigMemBlock* segmented = lines_.Segmented();
  if (layout.plainWidth) {
    if (!lines_.Plain() || uint64_t{n} * layout.plainWidth + layout.plainWidth > lines_.PlainBytes()) return false;
    at = lines_.Plain() + size_t{n} * layout.plainWidth;
  } else if (!segmented) {
    return false;
  }
  const uint64_t first = uint64_t{n} * layout.elementsPerLine;
  const auto element = [&](uint64_t index, auto& out) { return ReadSegmentElement(*segmented, index, out); };
  const auto scaled = [this](double raw) { return raw * Scale + Offset; };
  // The factor is applied before the angle is normalised, and the offset after, so the result can
  // pass 180 degrees.
  const auto rawPhase = [this](double raw) { return PhaseDegrees(raw * PhaseScale, PhaseOffset); };
  // A signed 16-bit code already covers one turn, so it needs no normalising: 16384 * 180 / 32768
  // = 90 degrees.
  const auto codePhase = [this](int16_t code) { return PhaseOffset * kDegreesPerRadian + code * kDegreesPerPhaseCode; };
  // Real part 3 and imaginary part 4 give magnitude 5 and about 53.13 degrees; PhaseOffset is not
  // added.
  const auto setComplex = [&line](double re, double im) {
    line = {true, true, std::sqrt(re * re + im * im), std::atan2(im, re) * kDegreesPerRadian};
  };
  float f0 = 0;
  float f1 = 0;
  uint16_t u0 = 0;
  int16_t s1 = 0;
  int32_t i0 = 0;
  int32_t i1 = 0;
  switch (Coding) {
    case 1:
      line = {true, false, scaled(LoadAt<int16_t>(at)), 0};
      return true;
    case 2:
      line = {true, false, scaled(CompandedValue(*at)), 0};
      return true;
    case 4:
      line = {true, false, Float24ToFloat(at), 0};
      return true;
    case 5:
      setComplex(scaled(LoadAt<int16_t>(at)), scaled(LoadAt<int16_t>(at + 2)));
      return true;
    case 7:
      setComplex(Float24ToFloat(at), Float24ToFloat(at + 3));
      return true;
    case 3:
    case 9:
      if (!element(first, f0)) return false;
      line = Coding == 3 ? TPLine{true, false, f0, 0} : TPLine{false, true, 0, PhaseDegrees(f0, PhaseOffset)};
      return true;
    case 6:
    case 8:
      if (!element(first, f0) || !element(first + 1, f1)) return false;
      setComplex(f0, f1);
      return true;
    case 10:
      if (!element(first, f0) || !element(first + 1, f1)) return false;
      line = {true, true, f0, PhaseDegrees(f1, PhaseOffset)};
      return true;
    case 11:
      if (!element(first, u0)) return false;
      line = {true, false, static_cast<double>(HalfToFixed16(u0)) * Scale, 0};
      return true;
    case 12:
      if (!element(first, s1)) return false;
      line = {false, true, 0, codePhase(s1)};
      return true;
    case 13:
      if (!element(first, u0) || !element(first + 1, s1)) return false;
      line = {true, true, static_cast<double>(HalfToFixed16(u0)) * Scale, codePhase(s1)};
      return true;
    case 14:
    case 15:
      if (!element(first, i0)) return false;
      line = Coding == 14 ? TPLine{true, false, scaled(i0), 0} : TPLine{false, true, 0, rawPhase(i0)};
      return true;
    case 16:
      if (!element(first, i0) || !element(first + 1, i1)) return false;
      line = {true, true, scaled(i0), rawPhase(i1)};
      return true;
    case 17:
      if (!element(first, u0)) return false;
      line = {true, false, scaled(u0), 0};
      return true;
    case 18:
      line = {true, false, scaled(segmented->Get24Bit(first)), 0};
      return true;
    case 19:
      line = {false, true, 0, rawPhase(segmented->Get24Bit(first))};
      return true;
    default:  // 20
      line = {true, true, scaled(segmented->Get24Bit(first)), rawPhase(segmented->Get24Bit(first + 1))};
      return true;
  }
}

float TPSpectrumValue::GetMagnitude(uint32_t n) const {
  TPLine line;
  if (!DecodeLine(n, line)) return 0;
  // Spectra with phases alone deliver the phase in degrees here.
  return NarrowToFloat(line.hasMagnitude ? line.magnitude : line.phase);
}

void TPSpectrumValue::GetMagnitudeAndPhase(uint32_t n, float& magnitude, float& phase) const {
  TPLine line;
  magnitude = 0;
  phase = 0;
  if (!DecodeLine(n, line)) return;
  magnitude = NarrowToFloat(line.magnitude);
  phase = NarrowToFloat(line.phase);
}

float TPSpectrumValue::GetFrequency(uint32_t n) const {
  if (n >= LineCount) return 0;
  float stored = 0;
  if (Coding == 8 && lines_.Segmented())
    return ReadSegmentElement(*lines_.Segmented(), uint64_t{n} * 3 + 2, stored) ? stored : 0;
  return NarrowToFloat(FrequencyStart + static_cast<double>(n) * FrequencyStep);
}

// The list has to match the cases in DecodeLine that set both flags.
bool TPSpectrumValue::HasMagnitudeAndPhase() const {
  switch (Coding) {
    case 5:
    case 6:
    case 7:
    case 8:
    case 10:
    case 13:
    case 16:
    case 20:
      return true;
    default:
      return false;
  }
}

bool TPSpectrumValue::HasPhaseOnly() const { return Coding == 9 || Coding == 12 || Coding == 15 || Coding == 19; }

TPValue* TPSpectrumValue::GetMaxValue(const TPValue* owner) const {
  if (!owner) return nullptr;
  const uint64_t state = (Flags & FlagNotContinued) ? owner->state | TPValueState::Intermittent : owner->state;
  return TPValue::NewFloat(owner->channelId, owner->GetStamp(), state, TPValueKind::Sample, ActualValue);
}

// ---- Equality and the payload record ----

bool TPSpectrumValue::IsEqual(const TPSpectrumValue& other) const {
  return IsEqualPayload<SPSpectrumValue>(*this, other, kComparedBytes, lines_, other.lines_, SampleBytes);
}

int64_t TPSpectrumValue::GetStreamSize() const { return kRecordFixedBytes + SampleBytes; }

bool TPSpectrumValue::Write(Common::TPMemoryStream& stream) const {
  return WritePayloadRecord(
      stream, "TPSpectrumValue::Write", TPRecordFrame::Sized, "TPSpectrumValue size mismatch, %d;%d",
      GetStreamSize(), [this](TPPayloadWriter& writer) {
        writer.Put(uint32_t{0});
        writer.Put(kVersion);
        writer.Put(Coding);
        writer.Put(Flags);
        writer.Put(SampleBytes);
        writer.Put(LineCount);
        // Read takes the integer step and speed only from records below version 2; later ones have
        // the exact floats after the lines. A step of 2.5 is stored here as 2500000.
        writer.Put(FloatToUInt32Sat(FrequencyStep * kMicroHertzPerHertz));
        writer.Put(FloatToInt32Sat(Speed));
        writer.Put(Scale);
        writer.Put(Offset);
        writer.Put(ActualValue);
        if (!lines_.Write(writer)) writer.Fail();
        // The fields after the lines stand in the order of the versions that added them, so Read
        // can stop early for an old record.
        writer.Put(FrequencyStart);
        writer.Put(FrequencyStep);
        writer.Put(Speed);
        writer.Put(DeviceWord);
        writer.Put(StartTime);
        writer.Put(EndTime);
        writer.Put(PhaseOffset);
        writer.Put(PhaseScale);
      });
}

bool TPSpectrumValue::Read(Common::TPMemoryStream& stream) {
  constexpr uint16_t kOldDeviceFlags = 0x0E;  // bits 1-3, stored inverted by the older form
  return ReadPayloadRecord(stream, "TPSpectrumValue::Read", TPRecordFrame::Sized, [this](TPPayloadReader& reader) {
    lines_.Free();
    uint32_t microHertz = 0;
    int32_t integerSpeed = 0;
    if (!(reader.Get(Version) && reader.Get(Coding) && reader.Get(Flags) && reader.Get(SampleBytes) &&
          reader.Get(LineCount) && reader.Get(microHertz) && reader.Get(integerSpeed) && reader.Get(Scale) &&
          reader.Get(Offset) && reader.Get(ActualValue)))
      return false;
    if (!ReadLines(reader)) return false;
    // Defaults stand in for the fields a record is too old to have. A version 3 record brings both
    // times, but gets PhaseOffset 0 and PhaseScale 1.
    FrequencyStart = 0;
    if (Version >= 1 && !reader.Get(FrequencyStart)) return false;
    if (Version >= 2) {
      if (!(reader.Get(FrequencyStep) && reader.Get(Speed) && reader.Get(DeviceWord))) return false;
    } else {
      FrequencyStep = NarrowToFloat(microHertz * kMicro);
      Speed = static_cast<float>(integerSpeed);
      DeviceWord = 0;
    }
    StartTime = 0;
    EndTime = 0;
    if (Version >= 3 && !(reader.Get(StartTime) && reader.Get(EndTime))) return false;
    PhaseOffset = 0;
    if (Version >= 4 && !reader.Get(PhaseOffset)) return false;
    PhaseScale = 1.0f;
    if (Version >= 6 && !reader.Get(PhaseScale)) return false;
    // Flags of 0x03 become 0x0D, bit 0 staying as it is. Setting FlagCurrentForm keeps a stored
    // copy from being inverted again on the next Read.
    if (!(Flags & FlagCurrentForm)) Flags = static_cast<uint16_t>((Flags ^ kOldDeviceFlags) | FlagCurrentForm);
    Version = std::min(Version, kVersion);
    return true;
  });
}

// Takes the lines into storage as the coding demands. An unknown coding is kept as plain bytes and
// accepted, though DecodeLine then yields nothing; a known one must have data for its line count.
bool TPSpectrumValue::ReadLines(TPPayloadReader& reader) {
  if (SampleBytes > reader.Left()) return false;
  const TPLineLayout layout = LineLayout(Coding);
  if (SampleBytes != 0) {
    if (layout.elementsPerLine) {
      // DecodeLine finds elements by the line count, so the stored size has to match it exactly.
      if (SegmentedBytes(Coding, LineCount) != SampleBytes ||
          !lines_.ReadSegmented(reader, uint64_t{LineCount} * layout.elementsPerLine, layout.elementSize,
                                layout.extraBytes))
        return false;
    } else if (!lines_.ReadPlain(reader, SampleBytes)) {
      return false;
    }
  }
  // The data must hold every line the count announces.
  if (LineCount == 0 || !IsValidSpectrumCoding(Coding)) return true;
  // Null here means a SampleBytes of 0 although lines are announced.
  if (layout.elementsPerLine) return lines_.Segmented() != nullptr;
  // Ten lines of coding 7 need 60 bytes; surplus bytes are accepted.
  return uint64_t{LineCount} * layout.plainWidth <= SampleBytes;
}

}  // namespace Client
