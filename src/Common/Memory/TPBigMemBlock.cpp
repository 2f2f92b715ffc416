/*
 * Splits a run of samples into 32 KiB pieces filled in order from segment 0, so a shift and a mask
 * turn a byte offset into a segment number and a place inside it. Allocate and CopyFrom first give
 * back what is held, then build each piece through AllocateSegment, and free everything again if
 * one fails. A segment's length also tells Free which allocator it came from, so pointer and
 * length must change together. The packed readers collect their bytes through Gather and then
 * sign-extend them.
 */
#include "Common/Memory/TPBigMemBlock.h"

#include <cstring>

#include "Common/Memory/BlockMemManager.h"
#include "Common/Memory/TPMemoryBlockManager.h"

namespace Common {

namespace {

constexpr int kSegmentShift = 15;
static_assert(1 << kSegmentShift == kBigMemSegmentSize);
constexpr uint64_t kSegmentMask = kBigMemSegmentSize - 1;

TPMemoryBlockManager& SegmentPool() { return *GetBlockMemManager(kBigMemSegmentSize); }

// Moves the sample's top bit to bit 31, then the signed shift back copies it downwards: 0x800 at
// 12 bits becomes -2048.
int32_t SignExtend(uint32_t value, int bits) {
  return static_cast<int32_t>(value << (32 - bits)) >> (32 - bits);
}

}  // namespace

// Bit-packed sizes round up to whole bytes: 3 samples of 12 bits are 36 bits, so 5 bytes.
int64_t TPBigMemBlock::DataSize(uint64_t count, int elementSize) {
  const auto bytes = static_cast<int64_t>(count * static_cast<uint64_t>(elementSize));
  return elementSize <= 8 ? bytes : (bytes + 7) / 8;
}

void TPBigMemBlock::Clear() {
  for (int k = 0; k < kBigMemSegmentCount; ++k) {
    lengths_[k] = 0;
    segments_[k] = nullptr;
  }
}

// Only a shorter segment gets the extra bytes; a full one is exactly one pool cell. Failure leaves
// pointer and length untouched, so Free can undo a half-built record.
bool TPBigMemBlock::AllocateSegment(int k, int length) {
  void* memory = length == kBigMemSegmentSize ? SegmentPool().Alloc() : MemGetMem(length + extraBytes_);
  if (!memory) return false;
  segments_[k] = static_cast<uint8_t*>(memory);
  lengths_[k] = static_cast<uint16_t>(length);
  return true;
}

// `source` must not point into this record's own segments, which are given back before the copy.
// Dropped excess data still gives true.
bool TPBigMemBlock::Allocate(uint64_t count, int elementSize, uint32_t extraBytes, const void* source) {
  Free();
  extraBytes_ = extraBytes;
  const auto* from = static_cast<const uint8_t*>(source);
  int64_t remaining = DataSize(count, elementSize);
  for (int k = 0; k < kBigMemSegmentCount && remaining > 0; ++k) {
    const int length = static_cast<int>(remaining < kBigMemSegmentSize ? remaining : kBigMemSegmentSize);
    if (!AllocateSegment(k, length)) {
      Free();
      return false;
    }
    if (from)
      std::memcpy(segments_[k], from + static_cast<int64_t>(k) * kBigMemSegmentSize, static_cast<size_t>(length));
    else
      std::memset(segments_[k], 0, static_cast<size_t>(length));
    remaining -= length;
  }
  return true;
}

bool TPBigMemBlock::CopyFrom(const TPBigMemBlock& other) {
  // Without this, Free would release the very bytes to be copied.
  if (&other == this) return true;
  Free();
  // Must precede the loop, as AllocateSegment adds it to the size of a short segment.
  extraBytes_ = other.extraBytes_;
  for (int k = 0; k < kBigMemSegmentCount; ++k) {
    if (!other.segments_[k]) continue;
    if (!AllocateSegment(k, other.lengths_[k])) {
      Free();
      return false;
    }
    std::memcpy(segments_[k], other.segments_[k], other.lengths_[k]);
  }
  return true;
}

void TPBigMemBlock::Free() {
  for (int k = 0; k < kBigMemSegmentCount; ++k) {
    if (!segments_[k]) continue;
    if (lengths_[k] == kBigMemSegmentSize)
      SegmentPool().Free(segments_[k]);
    else
      MemFreeMem(segments_[k]);
  }
  Clear();
}

bool TPBigMemBlock::Equals(const TPBigMemBlock& other) const {
  if (&other == this) return true;
  for (int k = 0; k < kBigMemSegmentCount; ++k) {
    // The extra byte count takes no part in the comparison.
    if (lengths_[k] != other.lengths_[k]) return false;
    if (!lengths_[k]) continue;
    if (!segments_[k] || !other.segments_[k]) return false;
    if (std::memcmp(segments_[k], other.segments_[k], lengths_[k]) != 0) return false;
  }
  return true;
}

bool TPBigMemBlock::SameSegment(uint64_t a, uint64_t b, int size) const {
  return (a * size) >> kSegmentShift == (b * size) >> kSegmentShift;
}

uint8_t* TPBigMemBlock::SegmentBase(uint64_t index, int size, int mode) const {
  const uint64_t s = (index * size) >> kSegmentShift;
  if (s >= kBigMemSegmentCount || !segments_[s]) return nullptr;
  switch (mode) {
    case 0:
      return segments_[s];
    case 1: {
      // With 4-byte samples a full segment holds 8192, so index 10000 is in segment 1 at sample
      // 1808, byte 7232.
      const uint64_t perSegment = lengths_[0] / size;
      return perSegment ? segments_[s] + size * (index % perSegment) : nullptr;
    }
    case 2:
      return lengths_[s] >= size ? segments_[s] + lengths_[s] - size : nullptr;
    default:
      return nullptr;
  }
}

uint64_t TPBigMemBlock::SegmentEndIndex(uint64_t index, int size) const {
  const uint64_t s = (index * size) >> kSegmentShift;
  // For 4-byte samples, index 10000 is in segment 1, giving 8192 * 2 = 16384.
  return (kBigMemSegmentSize / size) * (s + 1);
}

uint32_t TPBigMemBlock::Gather(uint64_t offset, int bytes) const {
  const uint64_t s = offset >> kSegmentShift;
  const uint64_t o = offset & kSegmentMask;
  uint32_t value = 0;
  // A missing segment has length 0, so this test also keeps null pointers from being read.
  if (s < kBigMemSegmentCount && o + bytes <= lengths_[s]) {
    const uint8_t* at = segments_[s] + o;
    for (int i = 0; i < bytes; ++i) value |= uint32_t{at[i]} << (8 * i);
    return value;
  }
  // The sample straddles two segments (or reaches past the data).
  for (int i = 0; i < bytes; ++i) {
    // Each byte finds its own segment: 24-bit sample 10922 starts at offset 32766, taking two
    // bytes from segment 0 and one from segment 1.
    const uint64_t segment = (offset + i) >> kSegmentShift;
    const uint64_t at = (offset + i) & kSegmentMask;
    if (segment < kBigMemSegmentCount && at < lengths_[segment]) value |= uint32_t{segments_[segment][at]} << (8 * i);
  }
  return value;
}

int32_t TPBigMemBlock::Get12Bit(uint64_t index) const {
  // Two samples share three bytes: sample 1 starts at byte 1 and is the upper 12 of the 16 bits
  // read, while sample 2 starts at byte 3 in the lower 12.
  const uint32_t word = Gather(3 * index / 2, 2);
  return SignExtend(index & 1 ? word >> 4 : word & 0xFFF, 12);
}

int32_t TPBigMemBlock::Get20Bit(uint64_t index) const {
  // Two samples share five bytes; sample 1 starts in the upper half of byte 2, hence the shift by
  // 4 for odd indexes.
  const uint32_t word = Gather(5 * index / 2, 3);
  return SignExtend(index & 1 ? word >> 4 : word & 0xFFFFF, 20);
}

int32_t TPBigMemBlock::Get24Bit(uint64_t index) const { return SignExtend(Gather(3 * index, 3), 24); }

}  // namespace Common
