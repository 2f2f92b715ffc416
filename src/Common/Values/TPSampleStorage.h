#pragma once
// The sample data a payload object owns: one plain block from the memory
// manager, or a TPBigMemBlock for the segmented codings, or nothing. Copies
// are deep (std::bad_alloc when no memory can be had; an assignment then
// leaves the target as it was). One thread at a time, like its owner.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "Common/Memory/TPBigMemBlock.h"
#include "Common/Values/PayloadRecord.h"

namespace Client {

class TPSampleStorage {
 public:
  TPSampleStorage() = default;
  TPSampleStorage(const TPSampleStorage& other);
  TPSampleStorage& operator=(const TPSampleStorage& other);
  ~TPSampleStorage() { Free(); }

  void Free();
  // Replace the data by a copy of `size` bytes, or by `elements` samples of
  // `elementSize` (bytes 1-8, else bits) in segments; false without memory
  // (the storage is then empty).
  bool SetPlain(const void* bytes, uint32_t size);
  bool SetSegmented(uint64_t elements, int elementSize, uint32_t extraBytes, const void* bytes);
  // The same, read from a record; false when the record ends first or the
  // segments cannot hold the data.
  bool ReadPlain(TPPayloadReader& reader, uint32_t size);
  bool ReadSegmented(TPPayloadReader& reader, uint64_t elements, int elementSize, uint32_t extraBytes);
  // Writes the data (the segments in order); false after a short write.
  bool Write(TPPayloadWriter& writer) const;
  // Equal data: the first `plainBytes` bytes of plain data, or equal segments;
  // false when either side has none.
  bool Equals(const TPSampleStorage& other, uint32_t plainBytes) const;

  const uint8_t* Plain() const { return plain_; }
  uint32_t PlainBytes() const { return plainBytes_; }
  const Common::TPBigMemBlock* Segmented() const { return segmented_.get(); }
  bool Empty() const { return !plain_ && !segmented_; }

 private:
  uint8_t* plain_ = nullptr;
  uint32_t plainBytes_ = 0;
  std::unique_ptr<Common::TPBigMemBlock> segmented_;
};

// The equality of payload objects: the same object, or the first
// `fieldBytes` bytes of their fields equal and, when `dataBytes` is not 0,
// equal data.
template <typename Fields>
bool IsEqualPayload(const Fields& a, const Fields& b, size_t fieldBytes, const TPSampleStorage& dataA,
                    const TPSampleStorage& dataB, uint32_t dataBytes) {
  if (&a == &b) return true;
  if (std::memcmp(&a, &b, fieldBytes) != 0) return false;
  return dataBytes == 0 || dataA.Equals(dataB, dataBytes);
}

}  // namespace Client
