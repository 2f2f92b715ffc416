// Block samples decoded per second, sample after sample with one read cursor,
// for the delta codings 4, 5, 10 and 14-18; and samples encoded per second by
// the coding-5 and coding-10 encoders (each run copies its input first, as
// the encoders code over their array).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "Common/Memory/TPBigMemBlock.h"
#include "Common/Values/BlockSampleCodings.h"

namespace {

using Client::SPBlockReadCursor;
using Client::TPBlockSamples;
using Client::TPDecodedSample;

// Each decode benchmark codes a fixed pseudo-random walk into sample data, wraps it in a
// TPBlockSamples and has DecodeWithCursor time the reading alone. Codings 4 and 5 are handed over
// as one plain run of bytes, 10 and 14 to 18 through a TPBigMemBlock. The helpers here build the
// data of codings 4 and 14 to 18; the library's encoders build that of 5 and 10, and EncodeSamples
// times those two on their own. A TPBlockSamples points at its data, so buffer and block must
// outlive the timed loop.
constexpr uint32_t kCount = 16384;  // fits the segments of every coding

// A random walk of steps of at most `step` in size, turned back at +-limit.
std::vector<int32_t> Walk(uint32_t count, int32_t step, int32_t limit) {
  std::vector<int32_t> values(count);
  uint32_t state = 12345;
  int32_t value = 0;
  for (int32_t& v : values) {
    state = state * 1664525u + 1013904223u;
    // For a step of 300 the remainder is 0 to 600, so d runs from -300 to 300.
    const int32_t d = static_cast<int32_t>((state >> 8) % (2u * static_cast<uint32_t>(step) + 1)) - step;
    // Turning back subtracts the same d, so neighbours still differ by at most `step`; the codings
    // with narrow deltas rely on that bound.
    value = value + d > limit || value + d < -limit ? value - d : value + d;
    v = value;
  }
  return values;
}

// Little-endian packing of `bits`-bit elements.
std::vector<uint8_t> Pack(const std::vector<int64_t>& elements, int bits) {
  std::vector<uint8_t> out;
  uint64_t pending = 0;
  int pendingBits = 0;
  for (const int64_t element : elements) {
    // The mask keeps the low bits of a negative element as two's complement. At 12 bits, 0x123 and
    // 0x456 become the bytes 23 61 45.
    pending |= (static_cast<uint64_t>(element) & ((uint64_t{1} << bits) - 1)) << pendingBits;
    pendingBits += bits;
    for (; pendingBits >= 8; pendingBits -= 8, pending >>= 8) out.push_back(static_cast<uint8_t>(pending));
  }
  if (pendingBits > 0) out.push_back(static_cast<uint8_t>(pending));
  return out;
}

// Coding 4 of `values`: per value the first of the 6-bit first-order,
// 10- and 14-bit second-order and 18-bit absolute forms that fits, in nibbles.
std::vector<uint8_t> NibbleDeltas4(const std::vector<int32_t>& values) {
  std::vector<uint8_t> nibbles;
  const auto put = [&](uint32_t code, int count) {
    // Nibbles go out highest first, so the form's tag, the top two bits of the code, leads.
    for (int i = count - 1; i >= 0; --i) nibbles.push_back(static_cast<uint8_t>((code >> (4 * i)) & 0xF));
  };
  const auto fits = [](int32_t v, int bits) { return v >= -(1 << (bits - 1)) && v < (1 << (bits - 1)); };
  int32_t previous = 0;
  int32_t delta = 0;
  for (const int32_t value : values) {
    const int32_t d = value - previous;
    const auto low = [](int32_t v, int bits) { return static_cast<uint32_t>(v) & ((1u << bits) - 1); };
    // From a start of 0, the values 100 and 110 give 0x464 (second-order, tag 1) and 0x0A
    // (first-order, tag 0).
    if (fits(d, 6))
      put(low(d, 6), 2);
    else if (fits(d - delta, 10))
      put((1u << 10) | low(d - delta, 10), 3);
    else if (fits(d - delta, 14))
      put((2u << 14) | low(d - delta, 14), 4);
    else
      put((3u << 18) | low(value, 18), 5);
    previous = value;
    // Kept after every form, not just the second-order ones, since the next value may be coded
    // against it.
    delta = d;
  }
  // An odd count gets a zero nibble to fill the last byte.
  if (nibbles.size() % 2) nibbles.push_back(0);
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < nibbles.size(); i += 2) bytes.push_back(static_cast<uint8_t>(nibbles[i] << 4 | nibbles[i + 1]));
  return bytes;
}

// The sample data of a segmented delta coding: the start value and deltas of
// the walk in the coding's element layout.
std::vector<uint8_t> SegmentedDeltas(uint8_t coding, const std::vector<int32_t>& values) {
  // One delta fewer than values, as the first value is stored as the start.
  std::vector<int64_t> deltas;
  for (size_t i = 1; i < values.size(); ++i) deltas.push_back(int64_t{values[i]} - values[i - 1]);
  const auto withStart32 = [&](const std::vector<uint8_t>& packed) {
    std::vector<uint8_t> out(4);
    std::memcpy(out.data(), &values[0], 4);
    out.insert(out.end(), packed.begin(), packed.end());
    return out;
  };
  switch (coding) {
    case 14:
      return withStart32(Pack(deltas, 8));
    case 16:
      return withStart32(Pack(deltas, 16));
    case 15: {
      // The start takes two 12-bit elements, low half first, so it has 24 bits in all.
      std::vector<int64_t> elements{values[0] & 0xFFF, (values[0] >> 12) & 0xFFF};
      elements.insert(elements.end(), deltas.begin(), deltas.end());
      return Pack(elements, 12);
    }
    case 17: {
      // Here the low 20 bits come first and the upper 12 follow in an element of their own, which
      // keeps all 32 bits.
      std::vector<int64_t> elements{values[0] & 0xFFFFF, (values[0] >> 20) & 0xFFF};
      elements.insert(elements.end(), deltas.begin(), deltas.end());
      return Pack(elements, 20);
    }
    default: {  // 18
      std::vector<int64_t> elements{values[0]};
      elements.insert(elements.end(), deltas.begin(), deltas.end());
      return Pack(elements, 24);
    }
  }
}

void DecodeWithCursor(benchmark::State& state, const TPBlockSamples& samples) {
  for (auto _ : state) {
    // A new cursor for each pass, as every pass starts again at sample 0.
    SPBlockReadCursor cursor;
    TPDecodedSample sample;
    int64_t sum = 0;
    for (uint32_t n = 0; n < samples.count; ++n) {
      if (!Client::DecodeBlockSample(samples, n, &cursor, sample)) state.SkipWithError("sample not decoded");
      sum += sample.raw;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * samples.count);
}

void DecodePlain(benchmark::State& state) {
  const auto coding = static_cast<uint8_t>(state.range(0));
  std::vector<int32_t> values = Walk(kCount, 300, 8000);
  std::vector<uint8_t> data;
  if (coding == 4) {
    data = NibbleDeltas4(values);
  } else {
    // The encoder codes over `values`, so the coded bytes are copied out from the front of that
    // array.
    const Client::TPEncodedRange range = Client::EncodeNibbleDeltaArray(values.data(), kCount);
    data.assign(reinterpret_cast<uint8_t*>(values.data()), reinterpret_cast<uint8_t*>(values.data()) + range.bytes);
  }
  TPBlockSamples samples;
  samples.coding = coding;
  samples.count = kCount;
  samples.plain = data.data();
  samples.plainBytes = static_cast<uint32_t>(data.size());
  DecodeWithCursor(state, samples);
}

void DecodeSegmented(benchmark::State& state) {
  const auto coding = static_cast<uint8_t>(state.range(0));
  // Deltas must fit their elements: up to 100 for the 8 bits of coding 14, up to 2000 for the 12
  // bits of coding 15. Codings 15 and 18 have a 24-bit start, so their walk stays within 1 << 22.
  std::vector<int32_t> values = Walk(kCount, coding == 14 ? 100 : 2000, coding == 15 || coding == 18 ? 1 << 22 : 1 << 30);
  std::vector<uint8_t> data;
  if (coding == 10) {
    Client::EncodeHalfFloatDeltaArray(values.data(), kCount);
    data.assign(reinterpret_cast<uint8_t*>(values.data()), reinterpret_cast<uint8_t*>(values.data()) + 2 * (kCount + 1));
  } else {
    data = SegmentedDeltas(coding, values);
  }
  const Client::TPSegmentLayout layout = Client::BlockSegmentLayout(coding, kCount);
  // Allocate is given a pointer but no length, so the buffer is first brought to the size of the
  // layout, with zeros behind the coded data.
  data.resize(static_cast<size_t>(Common::TPBigMemBlock::DataSize(layout.elements, layout.elementSize)));
  Common::TPBigMemBlock block;
  if (!block.Allocate(layout.elements, layout.elementSize, layout.extraBytes, data.data())) {
    state.SkipWithError("no segments");
    return;
  }
  TPBlockSamples samples;
  samples.coding = coding;
  samples.count = kCount;
  samples.segmented = &block;
  DecodeWithCursor(state, samples);
}

template <Client::TPEncodedRange (*Encode)(int32_t*, uint32_t)>
void EncodeSamples(benchmark::State& state, int32_t step, int32_t limit) {
  const std::vector<int32_t> inputs = Walk(kCount, step, limit);
  std::vector<int32_t> work(kCount);
  for (auto _ : state) {
    // Without a fresh copy, the second iteration would encode the output of the first. The copy of
    // 64 KiB is part of the measured time.
    std::memcpy(work.data(), inputs.data(), kCount * sizeof(int32_t));
    benchmark::DoNotOptimize(Encode(work.data(), kCount));
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}

void EncodeNibbleDeltas(benchmark::State& state) { EncodeSamples<Client::EncodeNibbleDeltaArray>(state, 300, 8000); }

void EncodeHalfFloatDeltas(benchmark::State& state) {
  EncodeSamples<Client::EncodeHalfFloatDeltaArray>(state, 1 << 20, 1 << 30);
}

}  // namespace

BENCHMARK(DecodePlain)->Arg(4)->Arg(5);
// An argument without its own case in SegmentedDeltas would be packed as coding 18, so a new
// coding needs a case there too.
BENCHMARK(DecodeSegmented)->Arg(10)->Arg(14)->Arg(15)->Arg(16)->Arg(17)->Arg(18);
BENCHMARK(EncodeNibbleDeltas);
BENCHMARK(EncodeHalfFloatDeltas);
