#pragma once
// Raw samples of block-time and spectrum values in up to eight segments of
// 32 KiB, so that no sample set needs one large allocation. Full segments are
// cells of the shared 32 KiB pool; a last, shorter segment is a manager block
// with a few spare bytes behind it. Samples are plain values of 1 to 8 bytes or
// packed at 12, 20 or 24 bits. The record owns its segments; one thread at a time.
#include <cstdint>

namespace Common {

inline constexpr int kBigMemSegmentSize = 32768;
inline constexpr int kBigMemSegmentCount = 8;
inline constexpr int64_t kBigMemMaxBytes = int64_t{kBigMemSegmentSize} * kBigMemSegmentCount;

class TPBigMemBlock {
 public:
  TPBigMemBlock() = default;
  ~TPBigMemBlock() { Free(); }
  TPBigMemBlock(const TPBigMemBlock&) = delete;
  TPBigMemBlock& operator=(const TPBigMemBlock&) = delete;

  // Bytes of `count` samples: elementSize 1 to 8 is bytes per sample, above 8 bits.
  static int64_t DataSize(uint64_t count, int elementSize);

  // All lengths 0 and no segments (the segments are not given back).
  void Clear();
  // Replaces the contents by the data of `count` samples, copied from `source`
  // or zeroed; data beyond 262,144 bytes are dropped. False (and empty) when
  // no memory can be had.
  bool Allocate(uint64_t count, int elementSize, uint32_t extraBytes, const void* source);
  // Replaces the contents by a copy of `other`. False (and empty) without memory.
  bool CopyFrom(const TPBigMemBlock& other);
  // Gives every segment back.
  void Free();

  // Same lengths and equal bytes in every non-empty segment.
  bool Equals(const TPBigMemBlock& other) const;

  // Whether samples a and b of `size` bytes lie in the same segment.
  bool SameSegment(uint64_t a, uint64_t b, int size) const;
  // In the segment of sample `index`: mode 0 its start, mode 1 the sample, mode
  // 2 its last sample; null for other modes or a segment that is not there.
  uint8_t* SegmentBase(uint64_t index, int size, int mode) const;
  // The first sample index of the segment after the one of `index`.
  uint64_t SegmentEndIndex(uint64_t index, int size) const;

  // Writes every segment in order (also after a short write); true when all were complete.
  template <typename Stream>
  bool WriteToStream(Stream& stream) const;
  // Gives the segments back, then reads the data of `count` samples segment by
  // segment. False at the first short read (the segments read stay) and when
  // the data exceed 262,144 bytes (the first 262,144 are read).
  template <typename Stream>
  bool ReadFromStream(Stream& stream, uint64_t count, uint32_t extraBytes, int elementSize);

  // The signed sample `index` of packed data.
  int32_t Get12Bit(uint64_t index) const;
  int32_t Get20Bit(uint64_t index) const;
  int32_t Get24Bit(uint64_t index) const;

  int Length(int segment) const { return lengths_[segment]; }
  const uint8_t* Segment(int segment) const { return segments_[segment]; }
  uint32_t ExtraBytes() const { return extraBytes_; }

 private:
  // Allocates segment k for `length` bytes of data; false without memory.
  bool AllocateSegment(int k, int length);
  // `bytes` bytes at `offset` of the data, little-endian; bytes past the data read as 0.
  uint32_t Gather(uint64_t offset, int bytes) const;

  uint16_t lengths_[kBigMemSegmentCount] = {};
  uint8_t* segments_[kBigMemSegmentCount] = {};
  uint32_t extraBytes_ = 0;
};

template <typename Stream>
bool TPBigMemBlock::WriteToStream(Stream& stream) const {
  bool complete = true;
  for (int k = 0; k < kBigMemSegmentCount; ++k) {
    if (!segments_[k]) continue;
    if (stream.Write(segments_[k], lengths_[k]) != lengths_[k]) complete = false;
  }
  return complete;
}

template <typename Stream>
bool TPBigMemBlock::ReadFromStream(Stream& stream, uint64_t count, uint32_t extraBytes, int elementSize) {
  Free();
  extraBytes_ = extraBytes;
  const int64_t size = DataSize(count, elementSize);
  int64_t remaining = size;
  for (int k = 0; k < kBigMemSegmentCount && remaining > 0; ++k) {
    const int length = static_cast<int>(remaining < kBigMemSegmentSize ? remaining : kBigMemSegmentSize);
    if (!AllocateSegment(k, length)) return false;
    if (stream.Read(segments_[k], length) != length) return false;
    remaining -= length;
  }
  return size <= kBigMemMaxBytes;
}

}  // namespace Common
