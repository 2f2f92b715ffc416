#pragma once
// TPSlotFrame: what the directory frames share (the value and mean directories, types 4 and 7,
// and the chains of a multi-part database's directory file, type 2): a fixed number of entry
// slots of sizeof(Entry) bytes, of which the first `count` are in use, with capacity and count
// in the frame header and a packing byte of the frame type's choosing. Every store rewrites the
// whole payload in place (a new frame is appended behind its header); a frame read from a file
// is taken only when its header and payload agree. HDBObjectMemory follows the number of slots.
// The layout is described in docs/hdb-file-format.md.
//
// Threads: the database thread makes, changes, stores and deletes a frame; its decoding runs on
// the unpack thread while its load is pending. No lock of its own; the tickets order the threads.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "Common/Bytes/SwapAndConvert.h"
#include "Common/Streams/TPFileStream.h"
#include "Common/Streams/TPMemoryStream.h"
#include "Common/Streams/ZipStream.h"
#include "HDB/Engine/THDBDataBase.h"
#include "HDB/Engine/THDBGlobals.h"
#include "HDB/File/THDBFileFrame.h"

namespace HDB {

template <class Entry>
class TPSlotFrame : public TPFileFrame {
 public:
  static constexpr int32_t kEntrySize = sizeof(Entry);

  ~TPSlotFrame() override { HDBObjectMemory.fetch_sub(SlotBytes(entries_.size())); }

  // The entry in use at `index`, null beyond the count.
  const Entry* GetEntry(int index) const {
    if (index < 0 || index >= count_) return nullptr;
    return &entries_[static_cast<size_t>(index)];
  }
  int32_t GetCapacity() const { return static_cast<int32_t>(entries_.size()); }
  int32_t GetCount() const { return count_; }

 protected:
  // Type-specific bytes of the frame header (offsets within the header, less 24).
  static constexpr size_t kCapacityOffset = 32 - 24;
  static constexpr size_t kCountOffset = 36 - 24;
  static constexpr uint8_t kPlainPayload = 0;
  static constexpr uint8_t kZlibPayload = 1;

  static int64_t SlotBytes(size_t slots) { return static_cast<int64_t>(slots) * kEntrySize; }

  // A new frame of `frameType` with `capacity` empty slots (none for a capacity below 1), its
  // packing flag in header byte `packedByte`.
  TPSlotFrame(TPHistoricalDataBase* database, Common::TPFileStream* stream, TFrameType frameType, size_t packedByte,
              int32_t capacity)
      : TPFileFrame(database, stream, frameType), packedOffset_(packedByte - 24) {
    SetUnpack(true);
    TakeEntries(std::vector<Entry>(static_cast<size_t>(capacity > 0 ? capacity : 0)));
    PresetHeader([&](SPFrameHeader& header) {
      const int32_t slots = GetCapacity();
      std::memcpy(header.TypeSpecific + kCapacityOffset, &slots, sizeof slots);
    });
  }
  // The frame of `frameType` at `position`; its slots come with its decoding.
  TPSlotFrame(TPHistoricalDataBase* database, Common::TPFileStream* stream, TFrameType frameType, size_t packedByte,
              int64_t position)
      : TPFileFrame(database, stream, frameType, position), packedOffset_(packedByte - 24) {
    SetUnpack(true);
  }

  // The slots become `entries`; HDBObjectMemory follows their number.
  void TakeEntries(std::vector<Entry>&& entries) {
    HDBObjectMemory.fetch_add(SlotBytes(entries.size()) - SlotBytes(entries_.size()));
    entries_ = std::move(entries);
  }

  int GetFrameSize() override {
    return static_cast<int>(TPHistoricalDataBase::AlignFileSize(
        DataBase(), static_cast<uint32_t>(SlotBytes(entries_.size()) + kFrameHeaderSize)));
  }

  // Writes every slot, plain, with the count and the payload's CRC in the header.
  bool DoStoreToMemStream(int) override {
    Common::TPMemoryStream& payload = Payload();
    payload.Clear();
    payload.SetSize(kFrameHeaderSize);
    payload.Seek(kFrameHeaderSize, Common::soBeginning);
    const int64_t bytes = SlotBytes(entries_.size());
    if (bytes > 0 && payload.Write(entries_.data(), bytes) != bytes) return false;
    if (GetPosition() != 0) SetWritePosition(GetPosition() + kFrameHeaderSize);
    SetPayloadCrc(Crc32Update(payload.Memory() + kFrameHeaderSize, static_cast<int32_t>(bytes), kCrc32Start));
    ChangeHeader([&](SPFrameHeader& header) {
      const int32_t capacity = GetCapacity();
      std::memcpy(header.TypeSpecific + kCapacityOffset, &capacity, sizeof capacity);
      std::memcpy(header.TypeSpecific + kCountOffset, &count_, sizeof count_);
      header.TypeSpecific[packedOffset_] = kPlainPayload;
    });
    return true;
  }

  // Takes the slots of a payload whose CRC matches. The header's capacity and count are outside
  // input: minCapacity <= capacity < capacityLimit and 0 <= count <= capacity, and the (unpacked)
  // payload must hold capacity slots before anything is allocated for them. False, with nothing
  // taken, when the frame is refused.
  bool DecodeSlots(int32_t minCapacity, int32_t capacityLimit) {
    if (!PayloadCrcMatches()) return false;
    const SPFrameHeader header = GetHeader();
    int32_t capacity = 0;
    int32_t count = 0;
    std::memcpy(&capacity, header.TypeSpecific + kCapacityOffset, sizeof capacity);
    std::memcpy(&count, header.TypeSpecific + kCountOffset, sizeof count);
    const uint8_t packed = header.TypeSpecific[packedOffset_];
    if (capacity < minCapacity || capacity >= capacityLimit || count < 0 || count > capacity) return false;
    if (packed != kPlainPayload && packed != kZlibPayload) return false;
    const Common::TPMemoryStream& payload = Payload();
    Common::TPMemoryStream unpacked;
    const Common::TPMemoryStream* source = &payload;
    if (packed == kZlibPayload) {
      if (!Common::UnzipStream(payload, unpacked, 0, payload.Size())) return false;
      source = &unpacked;
    }
    const int64_t bytes = SlotBytes(static_cast<size_t>(capacity));
    if (source->Size() < bytes) return false;
    std::vector<Entry> entries(static_cast<size_t>(capacity));
    if (bytes > 0) std::memcpy(entries.data(), source->Memory(), static_cast<size_t>(bytes));
    TakeEntries(std::move(entries));
    count_ = count;
    SetFull(count >= capacity);
    return true;
  }

  std::vector<Entry> entries_;  // capacity slots
  int32_t count_ = 0;

 private:
  const size_t packedOffset_;
};

}  // namespace HDB
