#pragma once
// What the payload fuzz targets ask of an object a reader or constructor
// accepted: every sample, line or transition it announces, walked with a
// cursor, and its extremes, statistics and times. A query that must answer
// and does not stops the run.
#include <cstdint>

#include "Common/Values/PayloadRecord.h"
#include "Common/Values/TPBlockBoolValue.h"
#include "Common/Values/TPBlockTimeValue.h"
#include "Common/Values/TPSpectrumValue.h"
#include "Common/Values/TPValue.h"
#include "FuzzSupport.h"

namespace FuzzSupport {

// An owner value that asks for range checks; the caller releases it.
inline Client::TPValue* NewOwner() {
  return Client::TPValue::NewNone(1, TPUTCTime::FromParts(2024, 1, 1, 0, 0, 0, 0, 0, 0, true),
                                  Client::TPValueState::Overrange, Client::TPValueKind::Sample);
}

// Releases a value that must (or must not) exist.
inline void Expect(Client::TPValue* value, bool exists) {
  if ((value != nullptr) != exists) Fail();
  if (value) Client::TPValue::Release(value);
}

inline void Release(Client::TPValue* value) {
  if (value) Client::TPValue::Release(value);
}

// The owner's time advanced by `ns`, kept in 64 bits.
inline int64_t After(const Client::TPValue* owner, int64_t ns) {
  return Client::SaturateToInt64(__int128{owner->timeNs} + ns);
}

inline void ExerciseBlock(const Client::TPBlockTimeValue& block) {
  constexpr uint32_t kRange = 50;  // samples per range of the statistics walk
  Client::TPValue* owner = NewOwner();
  const bool valid = Client::IsValidBlockCoding(block.Coding);
  const bool samples = valid && block.SampleCount > 0;
  Client::SPBlockReadCursor cursor;
  // An invalid coding keeps any count: its samples give nothing.
  for (uint32_t n = 0; n < (valid ? block.SampleCount : 1u); ++n) Expect(block.GetSample(n, &cursor, owner), samples);
  Expect(block.GetSample(block.SampleCount / 2, nullptr, owner), samples);
  Expect(block.GetSample(block.SampleCount, &cursor, owner), false);
  Client::SPBlockReadCursor walk;
  for (uint32_t first = 0; samples && first + kRange < block.SampleCount; first += kRange + 1)
    block.GetRangeStatistics(&walk, first + kRange, first);
  Expect(block.GetMinValue(owner), samples);
  Expect(block.GetMaxValue(owner), samples);
  Expect(block.GetMeanValue(owner), true);
  Expect(block.GetLastValue(owner), true);
  for (const int64_t at : {int64_t{0}, block.Duration / 2, block.Duration})
    Release(block.GetSampleAtTime(After(owner, at), &cursor, owner));
  const TPUTCTime ownerTime = owner->GetStamp();
  block.GetSampleTime(block.SampleCount, &ownerTime);
  block.GetStatistics();
  Client::TPValue::Release(owner);
}

inline void ExerciseSpectrum(const Client::TPSpectrumValue& spectrum) {
  const bool valid = spectrum.Coding >= 1 && spectrum.Coding <= 20;
  for (uint32_t n = 0; n <= (valid ? spectrum.LineCount : 1u); ++n) {
    float magnitude = 0;
    float phase = 0;
    spectrum.GetMagnitudeAndPhase(n, magnitude, phase);
    spectrum.GetMagnitude(n);
    spectrum.GetFrequency(n);
  }
  Client::TPValue* owner = NewOwner();
  Expect(spectrum.GetMaxValue(owner), true);
  Client::TPValue::Release(owner);
}

inline void ExerciseBoolBlock(const Client::TPBlockBoolValue& block) {
  Client::TPValue* owner = NewOwner();
  const bool valid = block.Coding >= 1 && block.Coding <= 3;
  const bool transitions = valid && block.TransitionCount > 0;
  Client::SPBoolBlockReadCursor cursor;
  for (uint32_t n = 0; n < (valid ? block.TransitionCount : 1u); ++n)
    Expect(block.GetSampleValue(n, &cursor, owner), transitions);
  Expect(block.GetSampleValue(block.TransitionCount, nullptr, owner), false);
  Expect(block.GetMinValue(owner), transitions);
  Expect(block.GetMaxValue(owner), transitions);
  Expect(block.GetMeanValue(owner), true);
  Expect(block.GetLastValue(owner), true);
  const TPUTCTime ownerTime = owner->GetStamp();
  for (const int64_t at : {int64_t{0}, block.Duration / 2, block.Duration})
    Release(block.GetSampleAtTime(ownerTime.PlusNs(at), owner));
  block.GetTransitionTime(block.TransitionCount, nullptr, &ownerTime);
  block.GetStatistics();
  Client::TPValue::Release(owner);
}

}  // namespace FuzzSupport
