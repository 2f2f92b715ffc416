/*
 * Keeps sample bytes in one of two forms, and the form in use is told by which pointer is set.
 * Each setter and reader calls Free first, so a plain block and segments do not exist side by
 * side. Empty data leaves both pointers null.
 */
#include "Common/Values/TPSampleStorage.h"

#include <cstring>
#include <new>
#include <utility>

#include "Common/Memory/BlockMemManager.h"

namespace Client {

TPSampleStorage::TPSampleStorage(const TPSampleStorage& other) {
  bool copied = true;
  if (other.segmented_) {
    segmented_ = std::make_unique<Common::TPBigMemBlock>();
    copied = segmented_->CopyFrom(*other.segmented_);
  } else if (other.plain_) {
    copied = SetPlain(other.plain_, other.plainBytes_);
  }
  // The destructor does not run after this throw; a failed SetPlain holds no block by then, and
  // segmented_ releases itself.
  if (!copied) throw std::bad_alloc();
}

TPSampleStorage& TPSampleStorage::operator=(const TPSampleStorage& other) {
  if (this == &other) return *this;
  // Only this copy can throw, before this object has changed; after the swaps it takes the old
  // data with it.
  TPSampleStorage copy(other);
  std::swap(plain_, copy.plain_);
  std::swap(plainBytes_, copy.plainBytes_);
  std::swap(segmented_, copy.segmented_);
  return *this;
}

void TPSampleStorage::Free() {
  segmented_.reset();
  if (plain_) Common::MemFreeMem(plain_);
  plain_ = nullptr;
  plainBytes_ = 0;
}

bool TPSampleStorage::SetPlain(const void* bytes, uint32_t size) {
  // The source bytes must not lie in this storage, whose block is gone after this call.
  Free();
  if (size == 0) return true;
  plain_ = static_cast<uint8_t*>(Common::MemGetMem(size));
  if (!plain_) return false;
  std::memcpy(plain_, bytes, size);
  plainBytes_ = size;
  return true;
}

bool TPSampleStorage::SetSegmented(uint64_t elements, int elementSize, uint32_t extraBytes, const void* bytes) {
  Free();
  segmented_ = std::make_unique<Common::TPBigMemBlock>();
  if (segmented_->Allocate(elements, elementSize, extraBytes, bytes)) return true;
  segmented_.reset();
  return false;
}

bool TPSampleStorage::ReadPlain(TPPayloadReader& reader, uint32_t size) {
  Free();
  if (size == 0) return true;
  // Checked before allocating, so a size beyond the record costs no memory.
  if (size > reader.Left()) return false;
  plain_ = static_cast<uint8_t*>(Common::MemGetMem(size));
  if (!plain_) return false;
  plainBytes_ = size;
  return reader.GetBytes(plain_, size);
}

bool TPSampleStorage::ReadSegmented(TPPayloadReader& reader, uint64_t elements, int elementSize,
                                    uint32_t extraBytes) {
  Free();
  segmented_ = std::make_unique<Common::TPBigMemBlock>();
  return segmented_->ReadFromStream(reader, elements, extraBytes, elementSize);
}

bool TPSampleStorage::Write(TPPayloadWriter& writer) const {
  // The segments bypass the writer, so the caller has to pass a failure on to it.
  if (segmented_) return segmented_->WriteToStream(writer.Stream());
  if (plain_) writer.PutBytes(plain_, plainBytes_);
  return true;
}

bool TPSampleStorage::Equals(const TPSampleStorage& other, uint32_t plainBytes) const {
  if (segmented_ || other.segmented_) return segmented_ && other.segmented_ && segmented_->Equals(*other.segmented_);
  return plain_ && other.plain_ && plainBytes <= plainBytes_ && plainBytes <= other.plainBytes_ &&
         std::memcmp(plain_, other.plain_, plainBytes) == 0;
}

}  // namespace Client
