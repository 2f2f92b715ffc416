/*
 * Tests a block that spreads up to 256 KiB over eight segments of at most 32,768 bytes:
 * allocation, packed-sample reads, comparison, address lookup and stream transfer. A byte pattern
 * and a bit packer supply the inputs; the packer's stream is what the 12-, 20- and 24-bit getters
 * must decode. An in-memory stream that can run dry or accept too little drives the transfer
 * tests. The first test also balances the shared segment pool's byte count around each block's
 * life.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "Common/Memory/TPBigMemBlock.h"
#include "Common/Memory/TPMemoryBlockManager.h"

namespace {

using Common::TPBigMemBlock;

// Packs signed samples of `bits` bits as one little-endian bit stream, sample i
// at bit i * bits, least significant bit first.
std::vector<uint8_t> PackSamples(const std::vector<int32_t>& samples, int bits) {
  // Rounds up to whole bytes: three 12-bit samples are 36 bits, (36 + 7) / 8 = 5 bytes.
  std::vector<uint8_t> bytes((samples.size() * bits + 7) / 8);
  for (size_t i = 0; i < samples.size(); ++i) {
    // Unsigned keeps the two's complement pattern for the shifts below; bits above `bits` are
    // never copied.
    const auto value = static_cast<uint32_t>(samples[i]);
    for (int b = 0; b < bits; ++b) {
      const size_t bit = i * bits + b;
      if (value >> b & 1) bytes[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
    }
  }
  return bytes;
}

// A stream on a byte vector; `limit` caps the bytes a call reads or writes.
struct VectorStream {
  int Read(void* buffer, int count) {
    // At the end of the bytes this is 0, so a caller sees a short count rather than an error.
    const int n = std::min({count, limit, static_cast<int>(bytes.size() - position)});
    std::memcpy(buffer, bytes.data() + position, static_cast<size_t>(n));
    position += static_cast<size_t>(n);
    return n;
  }
  int Write(const void* buffer, int count) {
    const int n = std::min(count, limit);
    const auto* from = static_cast<const uint8_t*>(buffer);
    // Appends without moving `position`, so a stream just written can be read from its start.
    bytes.insert(bytes.end(), from, from + n);
    ++writes;
    return n;
  }
  std::vector<uint8_t> bytes;
  size_t position = 0;
  int limit = 1 << 30;
  int writes = 0;
};

std::vector<uint8_t> Pattern(size_t size) {
  std::vector<uint8_t> bytes(size);
  // The i / 251 term tells segments apart: i * 31 alone repeats every 256 bytes, so each segment
  // would start alike. With it, byte 0 is 0 and byte 32768 is 130.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 31 + i / 251);
  return bytes;
}

struct SplitCase {
  uint64_t count;
  // Bytes for the values 1 and 2, bits for 12 and 20, as the expected lengths show.
  int elementSize;
  // Leading segments only; the slots after them must have length 0 and a null pointer.
  std::vector<int> lengths;
  const char* why;
};

TEST(BigMemBlock, SplitsTheDataIntoSegments) {
  const SplitCase cases[] = {
      {16384, 2, {32768}, "one full segment"},
      {16385, 2, {32768, 2}, "a second, short segment"},
      {0, 2, {}, "no data"},
      {262144, 1, {32768, 32768, 32768, 32768, 32768, 32768, 32768, 32768}, "eight full segments"},
      {262145, 1, {32768, 32768, 32768, 32768, 32768, 32768, 32768, 32768}, "data beyond eight segments dropped"},
      {3, 12, {5}, "36 bits in 5 bytes"},
      {3, 20, {8}, "60 bits in 8 bytes"},
  };
  Common::TPMemoryBlockManager& pool = *Common::GetBlockMemManager(Common::kBigMemSegmentSize);
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.why);
    const std::vector<uint8_t> source = Pattern(300000);
    pool.DrainBatchList();  // freed segments wait there
    const int64_t poolBefore = pool.AllocatedBytes();
    TPBigMemBlock block;
    // Succeeds even for 262,145 bytes, where the last byte is dropped, so true does not mean that
    // all data was stored.
    ASSERT_TRUE(block.Allocate(c.count, c.elementSize, 1, source.data()));
    int fullSegments = 0;
    for (int k = 0; k < Common::kBigMemSegmentCount; ++k) {
      const int expected = k < static_cast<int>(c.lengths.size()) ? c.lengths[k] : 0;
      EXPECT_EQ(block.Length(k), expected) << k;
      EXPECT_EQ(block.Segment(k) != nullptr, expected != 0) << k;
      if (expected) {
        EXPECT_EQ(std::memcmp(block.Segment(k), source.data() + k * 32768, expected), 0) << k;
      }
      fullSegments += expected == 32768;
    }
    const int64_t poolFilled = pool.AllocatedBytes();
    block.Free();
    pool.DrainBatchList();
    if (!Common::kPlainAlloc) {
      // Only full segments come from this pool: 32,770 bytes raise its count by 32,768, and the
      // 2-byte tail leaves it alone.
      EXPECT_EQ(poolFilled - poolBefore, fullSegments * 32768);
      EXPECT_EQ(pool.AllocatedBytes(), poolBefore);
    }
  }
}

TEST(BigMemBlock, AllocatesZerosWithoutSource) {
  TPBigMemBlock block;
  ASSERT_TRUE(block.Allocate(20000, 2, 0, nullptr));
  const std::vector<uint8_t> zeros(32768, 0);
  EXPECT_EQ(std::memcmp(block.Segment(0), zeros.data(), 32768), 0);
  EXPECT_EQ(std::memcmp(block.Segment(1), zeros.data(), 7232), 0);
}

struct PackedCase {
  int bits;
  std::vector<uint64_t> straddling;  // indices whose bytes lie in two segments
};

TEST(BigMemBlock, ReadsPackedSamplesAlsoAcrossSegments) {
  const PackedCase cases[] = {{12, {21845}}, {20, {13107}}, {24, {10922}}};
  std::mt19937 random(7);
  for (const PackedCase& c : cases) {
    SCOPED_TRACE(c.bits);
    const int32_t low = -(1 << (c.bits - 1));
    const int32_t high = (1 << (c.bits - 1)) - 1;
    std::uniform_int_distribution<int32_t> value(low, high);
    std::vector<int32_t> samples(40000);
    for (int32_t& sample : samples) sample = value(random);
    samples[0] = low;
    samples[1] = high;
    for (uint64_t index : c.straddling) {
      // Sets the lowest and highest bit, which fall on different sides of the boundary. In 12 bits
      // this is 0x801, so losing either part changes the value.
      samples[index] = low + 1;
      samples[index + 1] = high - 1;
    }
    const std::vector<uint8_t> bytes = PackSamples(samples, c.bits);
    TPBigMemBlock block;
    ASSERT_TRUE(block.Allocate(samples.size(), c.bits, c.bits == 20 ? 2 : 1, bytes.data()));
    for (uint64_t index : c.straddling) {
      // For 12 bits, sample 21845 starts at bit 262140 in byte 32767 and ends at bit 262151 in
      // byte 32768, the first of the next segment.
      const uint64_t first = index * c.bits / 8;
      const uint64_t last = ((index + 1) * c.bits - 1) / 8;
      ASSERT_NE(first / 32768, last / 32768) << "sample " << index << " does not straddle";
    }
    for (size_t i = 0; i < samples.size(); ++i) {
      const int32_t read = c.bits == 12 ? block.Get12Bit(i) : c.bits == 20 ? block.Get20Bit(i) : block.Get24Bit(i);
      ASSERT_EQ(read, samples[i]) << i;
    }
  }
}

TEST(BigMemBlock, TwelveBitSignEdges) {
  // Packs to 00 F8 7F FF 0F 00: samples 0 and 2 start on a byte, 1 and 3 in mid-byte.
  const std::vector<uint8_t> bytes = PackSamples({0x800 - 0x1000, 0x7FF, -1, 0}, 12);
  TPBigMemBlock block;
  ASSERT_TRUE(block.Allocate(4, 12, 1, bytes.data()));
  EXPECT_EQ(block.Get12Bit(0), -2048);
  EXPECT_EQ(block.Get12Bit(1), 2047);
  EXPECT_EQ(block.Get12Bit(2), -1);
  EXPECT_EQ(block.Get12Bit(3), 0);
}

TEST(BigMemBlock, ComparesLengthsAndBytes) {
  const std::vector<uint8_t> data = Pattern(40000);
  std::vector<uint8_t> changed = data;
  // The last byte lies in the short second segment, so a comparison that stops after the first
  // would miss it.
  changed[39999] ^= 1;
  TPBigMemBlock empty, otherEmpty, a, same, differs, shorter, copy;
  ASSERT_TRUE(a.Allocate(20000, 2, 0, data.data()));
  ASSERT_TRUE(same.Allocate(20000, 2, 0, data.data()));
  ASSERT_TRUE(differs.Allocate(20000, 2, 0, changed.data()));
  ASSERT_TRUE(shorter.Allocate(19999, 2, 0, data.data()));
  ASSERT_TRUE(copy.CopyFrom(a));
  EXPECT_TRUE(empty.Equals(otherEmpty));
  EXPECT_TRUE(a.Equals(a));
  EXPECT_TRUE(a.Equals(same));
  EXPECT_TRUE(a.Equals(copy));
  EXPECT_FALSE(a.Equals(differs));
  EXPECT_FALSE(a.Equals(shorter));
  EXPECT_FALSE(a.Equals(empty));
  // A copy owns segments of its own.
  EXPECT_NE(copy.Segment(0), a.Segment(0));
}

TEST(BigMemBlock, FindsSegmentsOfSamples) {
  TPBigMemBlock block;
  ASSERT_TRUE(block.Allocate(20000, 2, 0, nullptr));  // segments of 32,768 and 7,232 bytes
  const uint8_t* first = block.Segment(0);
  const uint8_t* second = block.Segment(1);
  struct Case {
    uint64_t index;
    // 0 gives the segment's start, 1 the sample itself, 2 the segment's last sample, 3 null. An
    // index in an empty segment gives null too.
    int mode;
    const uint8_t* expected;
  } const cases[] = {
      {5, 0, first},           {16384, 0, second},         {16385, 1, second + 2},
      {7, 1, first + 14},      {5, 2, first + 32766},      {16384, 2, second + 7230},
      {5, 3, nullptr},         {40000, 0, nullptr},
  };
  for (const Case& c : cases) EXPECT_EQ(block.SegmentBase(c.index, 2, c.mode), c.expected) << c.index << "/" << c.mode;
  EXPECT_TRUE(block.SameSegment(0, 16383, 2));
  EXPECT_FALSE(block.SameSegment(16383, 16384, 2));
  EXPECT_EQ(block.SegmentEndIndex(5, 2), 16384u);
  // The end is exclusive and counts a full segment's capacity, not the data: the block holds only
  // 20,000 samples.
  EXPECT_EQ(block.SegmentEndIndex(16384, 2), 32768u);
  EXPECT_EQ(block.SegmentEndIndex(5, 4), 8192u);
}

TEST(BigMemBlock, WritesAndReadsItsSegmentsAsOneStream) {
  const std::vector<uint8_t> data = Pattern(70000);
  TPBigMemBlock block;
  ASSERT_TRUE(block.Allocate(35000, 2, 0, data.data()));
  VectorStream stream;
  EXPECT_TRUE(block.WriteToStream(stream));
  EXPECT_EQ(stream.bytes, data);

  TPBigMemBlock read;
  ASSERT_TRUE(read.Allocate(3, 2, 0, nullptr));  // replaced by the read
  // The element size comes last here, but second in Allocate.
  EXPECT_TRUE(read.ReadFromStream(stream, 35000, 0, 2));
  EXPECT_TRUE(read.Equals(block));
}

TEST(BigMemBlock, ReadFailsOnAShortStream) {
  VectorStream stream;
  stream.bytes = Pattern(40000);
  TPBigMemBlock block;
  // The second segment wants 17,232 bytes and gets 7,232.
  EXPECT_FALSE(block.ReadFromStream(stream, 50000, 0, 1));
  EXPECT_EQ(block.Length(0), 32768);
  EXPECT_EQ(std::memcmp(block.Segment(0), stream.bytes.data(), 32768), 0);
  EXPECT_NE(block.Segment(1), nullptr);  // the segment being read stays
}

TEST(BigMemBlock, ReadOfTooMuchDataKeepsTheFirst256KiB) {
  VectorStream stream;
  stream.bytes = Pattern(300000);
  TPBigMemBlock block;
  // Unlike Allocate, the read reports the excess as failure; 37,856 bytes stay unread in the
  // stream.
  EXPECT_FALSE(block.ReadFromStream(stream, 300000, 0, 1));
  EXPECT_EQ(stream.position, 262144u);
  for (int k = 0; k < Common::kBigMemSegmentCount; ++k) EXPECT_EQ(block.Length(k), 32768);
}

TEST(BigMemBlock, IncompleteWriteStillWritesEverySegment) {
  TPBigMemBlock block;
  ASSERT_TRUE(block.Allocate(40000, 1, 0, nullptr));
  VectorStream stream;
  stream.limit = 10000;
  EXPECT_FALSE(block.WriteToStream(stream));
  // One call per segment, without a retry: 10,000 of 32,768 bytes, then all 7,232.
  EXPECT_EQ(stream.writes, 2);
}

}  // namespace
