/*
 * Checks the block sample codings from three sides: codes worked out by hand, encode and decode
 * round trips, and generated blocks. The helpers lead every check to DecodeBlockSample, which
 * reads sample n from a TPBlockSamples description, either alone or with a cursor that remembers
 * how far it has come. The encoders overwrite the array they are given, so the helpers that call
 * them take their vectors by value. TPBlockSamples refers to its data by pointer, so the vector or
 * block behind it has to live until the last sample is decoded.
 */
#include "Common/Values/BlockSampleCodings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "Common/Values/TPBlockTimeValue.h"
#include "Common/Values/TPValue.h"
#include "support/PayloadTestSupport.h"

namespace {

using Client::DecodeBlockSample;
using Client::SPBlockReadCursor;
using Client::TPBlockSamples;
using Client::TPDecodedSample;

// The result only borrows `data`. A temporary vector is good until the end of the full expression,
// which is enough for a decode in the same statement but not for a stored result.
TPBlockSamples PlainSamples(uint8_t coding, const std::vector<uint8_t>& data, uint32_t count) {
  TPBlockSamples samples;
  samples.coding = coding;
  samples.count = count;
  samples.plain = data.data();
  samples.plainBytes = static_cast<uint32_t>(data.size());
  return samples;
}

// One cursor walks upwards through all samples. A sample that fails to decode is reported with its
// index and still adds an entry, so the later results keep their positions.
std::vector<int32_t> DecodeAll(const TPBlockSamples& samples) {
  std::vector<int32_t> raws;
  SPBlockReadCursor cursor;
  for (uint32_t n = 0; n < samples.count; ++n) {
    TPDecodedSample sample;
    EXPECT_TRUE(DecodeBlockSample(samples, n, &cursor, sample)) << n;
    raws.push_back(sample.raw);
  }
  return raws;
}

// The coding-10 samples of `inputs` after encoding them over a copy.
std::vector<int32_t> HalfFloatRoundTrip(std::vector<int32_t> inputs) {
  const auto count = static_cast<uint32_t>(inputs.size());
  // Encoding works in place and has to come before Allocate, which is given the same array. The
  // block is a local that `samples` points to, so decoding finishes before the return.
  Client::EncodeHalfFloatDeltaArray(inputs.data(), count);
  Common::TPBigMemBlock block;
  block.Allocate(count + 1, 2, 0, inputs.data());
  TPBlockSamples samples;
  samples.coding = 10;
  samples.count = count;
  samples.segmented = &block;
  return DecodeAll(samples);
}

// The coded bytes of `values` after the coding-5 encoder, as numbers.
std::vector<int32_t> NibbleCoded(std::vector<int32_t> values) {
  const auto count = static_cast<uint32_t>(values.size());
  // The coded bytes replace the values at the start of the same array, and range.bytes says how
  // many of them count. The return builds the vector from two byte pointers, so each byte becomes
  // one number: 0, 100, 210, 5000 give six entries, not four.
  const Client::TPEncodedRange range = Client::EncodeNibbleDeltaArray(values.data(), count);
  const auto* bytes = reinterpret_cast<const uint8_t*>(values.data());
  return {bytes, bytes + range.bytes};
}

// The samples of `values` coded in coding 5 and decoded again.
std::vector<int32_t> NibbleRoundTrip(std::vector<int32_t> values) {
  // NibbleCoded works on its own copy, so `values` still has the sample count here. The number of
  // coded bytes would be wrong for it: four samples take six bytes.
  const std::vector<int32_t> coded = NibbleCoded(values);
  const std::vector<uint8_t> bytes(coded.begin(), coded.end());
  return DecodeAll(PlainSamples(5, bytes, static_cast<uint32_t>(values.size())));
}

// `actual` is a function so that a row is computed in the loop, next to the comparison that names
// it.
struct WorkedCase {
  const char* what;
  std::function<std::vector<int32_t>()> actual;
  std::vector<int32_t> expected;
};

// The worked examples of the codings, one per row.
TEST(BlockSampleCodings, WorkedExamples) {
  const auto decoded = [](uint8_t coding, std::vector<uint8_t> data, uint32_t count) {
    // The closure holds its own copy of `data`, which keeps the pointer in PlainSamples valid when
    // the row runs later.
    return [=] { return DecodeAll(PlainSamples(coding, data, count)); };
  };
  // In coding 3, 0x0A is 10, doubled 20, and 0x7F is -1 in 7 bits, doubled -2, which gives 18. In
  // the 14-bit form 0xD388 the low 14 bits are 0x1388, which is 5000. Half-float differences count
  // in units of 65536, so 65536 is 1.0. Near 2049 a half has steps of 2, hence 2050, and the
  // following -1 is exact. For the extreme pair, -0x7FF00000 plus -0x200000 wraps in 32 bits to
  // 0x7FF00000.
  const WorkedCase cases[] = {
      {"coding 3: 0xC0 0x00 is the absolute 0x4000 - 0x8000, doubled", decoded(3, {0xC0, 0x00}, 1), {-32768}},
      {"coding 3: 0x7F subtracts 1", decoded(3, {0x0A, 0x7F}, 2), {20, 18}},
      {"coding 3: 0x3F adds 63", decoded(3, {0x3F, 0x3F}, 2), {126, 252}},
      {"coding 2: codes 0, 255, 127, 128", decoded(2, {0, 255, 127, 128}, 4), {0, 0, 33488, -33488}},
      // 0 takes the 7-bit form (nibbles 0 0), 100 and 210 the 10-bit second-order
      // form (100 - 0: 8 6 4, 110 - 100: 8 0 A), 5000 the 14-bit absolute form
      // (4790 - 110 does not fit: D 3 8 8).
      {"coding 5: bytes of 0, 100, 210, 5000", [] { return NibbleCoded({0, 100, 210, 5000}); },
       {0x00, 0x86, 0x48, 0x0A, 0xD3, 0x88}},
      {"coding 5: 0, 100, 210, 5000 decode again", [] { return NibbleRoundTrip({0, 100, 210, 5000}); },
       {0, 100, 210, 5000}},
      {"coding 5: 8192 and -9000 clamped", [] { return NibbleRoundTrip({8192, -9000, 3}); }, {8191, -8191, 3}},
      {"half-float code of 65536", [] { return std::vector<int32_t>{Client::HalfDeltaCode(65536)}; }, {0x3C00}},
      {"0x3C00 decodes to 65536",
       [] { return std::vector<int32_t>{static_cast<int32_t>(Client::HalfDeltaValue(0x3C00))}; }, {65536}},
      {"3/65536 is a half subnormal", [] { return std::vector<int32_t>{Client::HalfDeltaCode(3)}; }, {0x0300}},
      {"0x0300 decodes to 3",
       [] { return std::vector<int32_t>{static_cast<int32_t>(Client::HalfDeltaValue(0x0300))}; }, {3}},
      // 2049 rounds half up to 2050; the next difference is taken from 2050.
      {"coding 10: 0, 2049, 2049", [] { return HalfFloatRoundTrip({0, 2049, 2049}); }, {0, 2050, 2049}},
      // The clamped extremes differ by 0xFFE00000: as int32 -0x200000, coded -32.0.
      {"half-float code of the extreme pair", [] { return std::vector<int32_t>{Client::HalfDeltaCode(0xFFE00000)}; },
       {0xD000}},
      {"coding 10: the extreme pair wraps onto its values",
       [] { return HalfFloatRoundTrip({INT32_MIN, INT32_MAX, INT32_MIN}); },
       {-Client::kHalfDeltaLimit, Client::kHalfDeltaLimit, -Client::kHalfDeltaLimit}},
  };
  for (const WorkedCase& c : cases) EXPECT_EQ(c.actual(), c.expected) << c.what;
}

TEST(BlockSampleCodings, NibbleDeltaEncoderReportsItsClamps) {
  std::vector<int32_t> values{8192, -9000, 3};
  const Client::TPEncodedRange range = Client::EncodeNibbleDeltaArray(values.data(), 3);
  // Both bits are set because one array is clamped at both ends. Minimum and maximum are the
  // values after clamping, not 8192 and -9000.
  EXPECT_EQ(range.rangeState, Client::TPValueState::Overrange | Client::TPValueState::Underrange);
  EXPECT_EQ(range.minimum, -8191);
  EXPECT_EQ(range.maximum, 8191);
  EXPECT_EQ(range.last, 3);
}

TEST(BlockSampleCodings, InvalidCodingsAndSamplesBeyondTheDataGiveNothing) {
  const std::vector<uint8_t> data{1, 2, 3, 4};
  TPDecodedSample sample;
  // int{coding} makes the message print a number, since a uint8_t would be streamed as a
  // character.
  for (const uint8_t coding : {0, 13, 19, 255})
    EXPECT_FALSE(DecodeBlockSample(PlainSamples(coding, data, 2), 0, nullptr, sample)) << int{coding};
  EXPECT_FALSE(DecodeBlockSample(PlainSamples(1, data, 3), 2, nullptr, sample)) << "third int16 of 4 bytes";
  EXPECT_FALSE(DecodeBlockSample(PlainSamples(3, {0x80}, 1), 0, nullptr, sample)) << "absolute code cut short";
  EXPECT_FALSE(DecodeBlockSample(PlainSamples(5, {0xD3}, 1), 0, nullptr, sample)) << "14-bit code cut short";
  EXPECT_FALSE(DecodeBlockSample(PlainSamples(1, data, 2), 2, nullptr, sample)) << "n at the count";
}

// Blocks of the delta codings made by the Python generator: reading samples
// 0, 1, 2, ... with one cursor gives what reading each alone gives, and a
// cursor beyond the sample restarts.
TEST(BlockSampleCodings, CursorReadsEqualSingleReads) {
  for (const int coding : {3, 4, 5, 10, 14, 15, 16, 17, 18}) {
    const PayloadTest::OracleRecord generated =
        PayloadTest::RunPayloadOracle({"block", std::to_string(coding), "11", "60"});
    Common::TPMemoryStream stream;
    PayloadTest::Load(stream, generated.record);
    Client::TPBlockTimeValue block;
    ASSERT_TRUE(block.Read(stream)) << coding;
    // `samples` is read while `block` is still in scope, and each coding gets a fresh cursor.
    const TPBlockSamples samples = block.Samples();
    SPBlockReadCursor cursor;
    for (uint32_t n = 0; n < samples.count; ++n) {
      TPDecodedSample walked;
      TPDecodedSample alone;
      ASSERT_TRUE(DecodeBlockSample(samples, n, &cursor, walked));
      ASSERT_TRUE(DecodeBlockSample(samples, n, nullptr, alone));
      EXPECT_EQ(walked.raw, alone.raw) << "coding " << coding << " sample " << n;
      EXPECT_EQ(cursor.index, n);
    }
    // A cursor that stands at 10 cannot step back to 5 by adding differences. The decoder has to
    // start over, give the same value as a read without a cursor, and leave the index at 5.
    SPBlockReadCursor ahead;
    TPDecodedSample sample;
    TPDecodedSample alone;
    ASSERT_TRUE(DecodeBlockSample(samples, 10, &ahead, sample));
    ASSERT_TRUE(DecodeBlockSample(samples, 5, &ahead, sample));
    ASSERT_TRUE(DecodeBlockSample(samples, 5, nullptr, alone));
    EXPECT_EQ(sample.raw, alone.raw) << coding;
    EXPECT_EQ(ahead.index, 5u);
  }
}

}  // namespace
