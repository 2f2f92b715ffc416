#pragma once
// The sample codings of block-time values: where the samples of each coding
// lie (one plain block or a TPBigMemBlock), how sample n is decoded to a raw
// integer or a float (optionally continuing from a read cursor), the
// companding table, and the encoders of codings 5 and 10. Plain functions on
// data the caller owns; any thread, each sequential reader with its own cursor.
//
// Codings: 1 int16 raw; 2 companded bytes; 3 byte delta code; 4 and 5 nibble
// delta codes; 6 int16 raw + 16-bit tick; 7 float (segmented); 8 24-bit float;
// 9 float + int64 time; 10 int32 start + half-float deltas (segmented); 11
// float + 32-bit tick; 12 int32 raw (segmented); 14-18 int32 or int24 start +
// deltas of 8, 12, 16, 20 and 24 bits (segmented). 0, 13 and above 18 are invalid.
#include <cstdint>
#include <cstring>

#include "Common/Memory/TPBigMemBlock.h"

namespace Client {

// The element `index` of 1-, 2-, 4- or 8-byte elements in a segmented block
// (such elements never straddle segments); false when it lies beyond the data.
template <typename T>
bool ReadSegmentElement(const Common::TPBigMemBlock& block, uint64_t index, T& out) {
  static_assert(Common::kBigMemSegmentSize % sizeof(T) == 0);
  const uint64_t offset = index * sizeof(T);
  const uint64_t segment = offset / Common::kBigMemSegmentSize;
  const uint64_t at = offset % Common::kBigMemSegmentSize;
  if (segment >= Common::kBigMemSegmentCount ||
      at + sizeof(T) > static_cast<uint64_t>(block.Length(static_cast<int>(segment))))
    return false;
  std::memcpy(&out, block.Segment(static_cast<int>(segment)) + at, sizeof(T));
  return true;
}

inline constexpr uint32_t kNoSample = 0xFFFFFFFF;

// The raw value of a coding-2 code; codes taken as int8 are ordered like their values.
int32_t CompandedValue(uint8_t code);

bool IsValidBlockCoding(uint8_t coding);
// 7, 10, 12 and 14-18: samples in a TPBigMemBlock.
bool IsSegmentedCoding(uint8_t coding);
// 7, 8, 9 and 11: the sample is the value itself.
bool IsFloatCoding(uint8_t coding);
// 3, 4, 5, 10 and 14-18: sample n follows from sample n - 1.
bool IsDeltaCoding(uint8_t coding);
// 6 and 11: every sample carries its tick.
inline bool IsTickCoding(uint8_t coding) { return coding == 6 || coding == 11; }

// Bytes per sample of the plain codings of fixed width (1, 2, 6, 8, 9, 11);
// 0 for the others.
uint32_t PlainSampleWidth(uint8_t coding);

// How a segmented coding stores `count` samples: elements of `elementSize`
// (bytes 1-8, else bits) with `extraBytes` behind a partial segment.
struct TPSegmentLayout {
  uint64_t elements = 0;
  uint32_t extraBytes = 0;
  int elementSize = 0;
};
TPSegmentLayout BlockSegmentLayout(uint8_t coding, uint32_t count);

// The read cursor of sequential decoding: the last decoded sample (kNoSample
// when none), the position after it (byte offset for coding 3; nibble offset
// for codings 4 and 5; element index of the next delta for 10 and 14-18), its
// raw value (coding 3: undoubled) and the current delta (codings 4 and 5).
// A caller starts with a fresh cursor and passes it to successive calls on
// one block.
struct SPBlockReadCursor {
  uint32_t index = kNoSample;
  uint64_t position = 0;
  uint32_t value = 0;
  uint32_t delta = 0;
};

// The sample data of one block, as its owner holds it.
struct TPBlockSamples {
  uint8_t coding = 0;
  uint32_t count = 0;
  const uint8_t* plain = nullptr;  // the plain codings
  uint32_t plainBytes = 0;
  const Common::TPBigMemBlock* segmented = nullptr;  // the segmented codings
};

// One decoded sample: the raw integer (integer codings) or the float (float
// codings); the tick of codings 6 and 11 (coding 6 widened with its sign);
// the own time in ns of coding 9.
struct TPDecodedSample {
  int32_t raw = 0;
  float value = 0;
  uint32_t tick = 0;
  int64_t timeNs = 0;
};

// Decodes sample n. With a cursor whose index is at most n the delta codings
// continue after the cursor's sample, otherwise they start at sample 0;
// afterwards the cursor holds n. False for an invalid coding, n at or beyond
// the count, missing storage or data that end before sample n.
bool DecodeBlockSample(const TPBlockSamples& samples, uint32_t n, SPBlockReadCursor* cursor, TPDecodedSample& out);

// What the encoders leave for the block's statistics (all in raw integers).
struct TPEncodedRange {
  uint32_t bytes = 0;      // coded bytes at the front of the array
  int32_t minimum = 0;
  int32_t maximum = 0;
  int32_t last = 0;
  int64_t sum = 0;
  uint64_t rangeState = 0;  // Overrange / Underrange of clamped inputs
};

inline constexpr int32_t kNibbleDeltaLimit = 8191;
inline constexpr int32_t kHalfDeltaLimit = 2146435072;  // 0x7FF00000

// Coding 5 of `count` values, clamped to +-8191 first, written as bytes over
// the front of the same array. minimum, maximum, last and sum are those of
// the clamped values.
TPEncodedRange EncodeNibbleDeltaArray(int32_t* values, uint32_t count);

// Coding 10 of `count` values (at least 1), clamped to +-0x7FF00000 first:
// the first value stays as the 32-bit start value, then one half-float delta
// code per further value is written behind it (4 + 2 x (count - 1) bytes).
// Each delta is taken to the reconstructed previous value; minimum, maximum,
// last and sum are those of the reconstructed values (a new extreme is taken
// when the clamped input passes the current one).
TPEncodedRange EncodeHalfFloatDeltaArray(int32_t* values, uint32_t count);

// The half-float delta code of a 16.16 difference, and its decoding.
uint16_t HalfDeltaCode(uint32_t difference);
uint32_t HalfDeltaValue(uint16_t code);

}  // namespace Client
