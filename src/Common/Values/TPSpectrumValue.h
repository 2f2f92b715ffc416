#pragma once
// TPSpectrumValue: the payload of a spectrum value (type 13), one frequency
// spectrum of a channel: lines at equidistant frequencies (coding 8: stored
// frequencies), each with a magnitude, a phase or both, in one of twenty line
// codings. Built from device records or line arrays, or read from its payload
// record; not changed afterwards except by assignment and Read. Owned by one
// value; readers only read it.
//
// Line codings (plain: one block; the others in a TPBigMemBlock):
//   1 int16 raw magnitude (plain)      11 half-float magnitude code
//   2 companded byte (plain)           12 int16 phase code (phase only)
//   3 float magnitude                  13 pair: half-float magnitude, phase code
//   4 24-bit float magnitude (plain)   14 int32 raw magnitude
//   5 pair of int16 re, im (plain)     15 int32 raw phase (phase only)
//   6 pair of floats re, im            16 pair of int32 raw magnitude, phase
//   7 pair of 24-bit floats (plain)    17 uint16 raw magnitude
//   8 floats re, im, frequency         18 int24 raw magnitude
//   9 float phase (phase only)         19 int24 raw phase (phase only)
//  10 pair: float magnitude, phase     20 pair of int24 raw magnitude, phase
#include <cstddef>
#include <cstdint>

#include "Common/Memory/TPBigMemBlock.h"
#include "Common/Streams/TPMemoryStream.h"
#include "Common/Values/PayloadRecord.h"
#include "Common/Values/TPSampleStorage.h"

namespace Client {

class TPValue;

// An angle in radians brought into -pi .. pi (unchanged when already inside).
double NormalizePhase(double angle);

// The fields of a spectrum, compared byte for byte by IsEqual.
struct SPSpectrumValue {
  uint8_t Version = 6;
  uint8_t Coding = 0;
  uint16_t Flags = 0;
  uint32_t SampleBytes = 0;
  uint32_t LineCount = 0;
  uint32_t DeviceWord = 0;
  float FrequencyStep = 0;   // Hz
  float FrequencyStart = 0;  // Hz
  float Speed = 0;           // 1/min
  float Scale = 1.0f;
  float Offset = 0;
  float ActualValue = 0;
  float PhaseScale = 1.0f;   // radians per unit of the integer phase codings
  float PhaseOffset = 0;     // radians
  int64_t StartTime = 0;
  int64_t EndTime = 0;
};

class TPSpectrumValue : public SPSpectrumValue, public TPManagerObject {
 public:
  static constexpr uint8_t kVersion = 6;
  static constexpr uint16_t FlagNotContinued = 0x1;  // the maximum is intermittent
  static constexpr uint16_t FlagCurrentForm = 0x10;  // set in every spectrum of the current form

  TPSpectrumValue() = default;
  // Deep copies; std::bad_alloc without memory (an assignment then changes nothing).
  TPSpectrumValue(const TPSpectrumValue& other) = default;
  TPSpectrumValue& operator=(const TPSpectrumValue& other);

  // From a device record of kind 7 or 8 (coding 1 or 2). Throws EPayloadError
  // "Invalid VeskComplexValue" (missing or damaged record, wrong kind, data
  // that do not fit the line count) or "Invalid VeskComplexValue Compression".
  TPSpectrumValue(const uint8_t* record, size_t length);
  // From `count` raw magnitudes and/or phases (either array may be null; the
  // caller does not read them afterwards): compact codings 11-13 or float
  // codings 3, 9, 10. Null pointers of the optional fields leave defaults.
  // Throws "Invalid Spectrum Constructor Parameter" for no lines, no arrays or
  // more lines than the segments hold.
  TPSpectrumValue(bool compact, uint16_t flags, float speed, const float* actualValue, const float* phaseOffset,
                  const int64_t* startTime, const int64_t* endTime, uint32_t deviceWord, float frequencyStep,
                  uint32_t count, float magnitudeScale, float phaseScale, const int32_t* magnitudes,
                  const int32_t* phases);

  // Magnitude of line n (phase-only codings: the phase in degrees); 0 beyond
  // the lines or for an invalid coding.
  float GetMagnitude(uint32_t n) const;
  // Magnitude (0 for phase-only codings) and phase in degrees (0 for
  // magnitude-only codings) of line n; both 0 beyond the lines.
  void GetMagnitudeAndPhase(uint32_t n, float& magnitude, float& phase) const;
  // Coding 8: the stored frequency; else FrequencyStart + n x FrequencyStep; 0 beyond the lines.
  float GetFrequency(uint32_t n) const;
  bool HasMagnitudeAndPhase() const;
  bool HasPhaseOnly() const;
  // A new float value (count 1, the caller releases it) holding ActualValue
  // at the owner's time; null without owner or pool cell.
  TPValue* GetMaxValue(const TPValue* owner) const;

  bool IsEqual(const TPSpectrumValue& other) const;
  int64_t GetStreamSize() const;
  bool Write(Common::TPMemoryStream& stream) const;
  bool Read(Common::TPMemoryStream& stream);

 private:
  struct TPLine;
  bool DecodeLine(uint32_t n, TPLine& line) const;
  bool ReadLines(TPPayloadReader& reader);

  TPSampleStorage lines_;
};

}  // namespace Client
