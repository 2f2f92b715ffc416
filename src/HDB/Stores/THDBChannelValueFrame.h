#pragma once
// TPChannelValueFrame: frame type 3, the raw values of one channel inside one value container,
// kept in the file as a chain of CRC-checked value blocks behind the frame header. The frame
// collects the values not yet in the file; each store encodes them into new blocks that are
// appended behind the blocks written before, until the frame is full. A load decodes every
// block and hands each value to the container. The first store decides how much file space
// the frame reserves, and every store and load estimates how many further values fit (the
// target count), which drives the container's saving and the end of its growth. The layout is
// described in docs/hdb-file-format.md.
//
// Ownership: the container (TPValueFrameOwner) owns the frame and outlives it; the frame holds
// one reference of each unsaved value and of its reference value.
// Threads: the constructors, AddValue, EndGrowing, the encoding, the end of a write and the
// destructor run on the database thread; BeforeLoadFromMemStream and the decoding run on the
// unpack thread while the container keeps the frame out of use. The frame has no lock of its
// own; the tickets order the two threads.
#include <cstdint>
#include <memory>
#include <vector>

#include "Common/Streams/TPFileStream.h"
#include "Common/Values/TPValue.h"
#include "Common/ValueStreams/TPValueBuffer.h"
#include "HDB/Engine/THDBFailureRecord.h"
#include "HDB/File/THDBFileFrame.h"
#include "HDB/Stores/THDBValueFrameOwner.h"

namespace HDB {

// Flags of a value block.
enum : uint8_t {
  VB_LZO = 0x01,        // the data is an LZO block (read only)
  VB_PACKED = 0x02,     // packed records, else flag-byte records
  VB_CONTINUED = 0x04,  // the first record continues from the last value of the block before
  VB_ZLIB = 0x08,       // the data is a zlib section; before VB_LZO
};

class TPChannelValueFrame : public TPFileFrame {
 public:
  // Bytes charged for the frame object, to the container's objects and to value memory.
  static constexpr int32_t kObjectBytes = 251;
  // Bytes beside the payload of an unsaved value: in the byte estimate, in value memory.
  static constexpr int32_t kEstimateBytesPerValue = 32;
  static constexpr int32_t kMemoryBytesPerValue = 56;

  // A new frame, accepting values at once; its first store sizes it and places it.
  TPChannelValueFrame(TPHistoricalDataBase* database, TPValueFrameOwner* container, Common::TPFileStream* stream,
                      int64_t sliceBegin, int16_t frameNumber, int formatVersion);
  // The frame that lies at `filePosition`; it accepts values once a load decoded it. `full`:
  // the container has frames behind it.
  TPChannelValueFrame(TPHistoricalDataBase* database, TPValueFrameOwner* container, Common::TPFileStream* stream,
                      int64_t sliceBegin, int64_t filePosition, bool full, int formatVersion);
  ~TPChannelValueFrame() override;
  // Ends the frame's tickets before its container lets go of what they decode into.
  using TPFileFrame::EndCommands;

  // Takes over the caller's reference of `value`; false (the caller keeps it) while the frame
  // is not initialised. Reaching the target count or the container's limits asks the
  // container for a save.
  bool AddValue(Client::TPValue* value);
  // Frame 0 of a growing container ends the container's growth and clears its open byte.
  void EndGrowing();

  // Database thread.
  uint32_t GetValueCount() const { return valueCount_; }
  uint64_t GetByteEstimate() const { return byteEstimate_; }
  int32_t GetTargetCount() const { return targetCount_; }
  bool IsNearFull() const { return nearFull_; }
  bool IsNew() const { return isNew_; }
  int64_t GetSliceBegin() const { return sliceBegin_; }
  int64_t GetLoadTime() const { return loadTime_; }

 protected:
  bool DoStoreToMemStream(int limit) override;
  bool DoLoadFromMemStream() override;
  // 0: a value frame is sized by its first store.
  int GetFrameSize() override;
  void AfterStoreToFile(int result) override;
  void BeforeLoadFromMemStream() override;

 private:
  struct SPValueReleaser {
    void operator()(Client::TPValue* value) const { Client::TPValue::Release(value); }
  };
  using TPValueHold = std::unique_ptr<Client::TPValue, SPValueReleaser>;
  // The values a pending write carries, for the report when it fails.
  struct SPCarriedValues {
    uint32_t count = 0;
    int64_t firstTime = 0;
    int64_t lastTime = 0;
  };
  struct SPEncoding;
  using UnsavedValues = std::vector<Client::TPValue*>;
  struct SPBlock;

  int64_t ChannelId() const { return channelId_; }
  int64_t Clock() const;
  int FileAlignment() const;
  void ReportLost(uint32_t count, int64_t firstTime, int64_t lastTime, const char* reason,
                  TPLossReason cause = TPLossReason::Other) const;
  void AskForSave();

  // Encoding: the store's steps.
  bool Encode(int limit);
  bool ReachFormatVersion();
  void ReserveStream(int limit);
  void EncodeBlock(SPEncoding& run);
  UnsavedValues::iterator CutOut(UnsavedValues::iterator position);
  bool CompressBlock(SPEncoding& run);
  void WriteBlockHeader(const SPEncoding& run);
  void HandOnRemaining(UnsavedValues::iterator from);
  void SizeFrame(double bytesPerValue);
  void ComputeTarget(int64_t limit, double bytesPerValue, uint32_t encoded);
  void ReleaseUnsaved();
  void AfterEncodingFailed();
  Client::TPValue* NewDefaultReference() const;

  // Decoding.
  bool DecodeBlocks(uint32_t& decoded);
  bool DecodeRecords(Common::TPMemoryStream& records, bool packed, TPValueHold& reference, uint32_t& decoded);
  void ComputeLoadedTarget(uint32_t decoded);

  TPValueFrameOwner* const container_;
  const int64_t channelId_;
  const int64_t sliceBegin_;
  const bool listedFull_;  // made by the container as a frame with frames behind it

  // Database thread (the decoding only while the container keeps the frame out of use).
  UnsavedValues unsaved_;  // one reference each, in arrival order
  uint32_t valueCount_ = 0;
  uint64_t byteEstimate_ = 0;     // sum of payload size + 32
  int64_t unsavedMemory_ = 0;     // value memory charged for the unsaved values
  int32_t targetCount_ = 0;       // 0: none
  int64_t lastTime_ = 0;          // of the last value added
  int64_t firstChangeTime_ = 0;   // the clock when the frame last became modified
  int64_t loadTime_ = 0;          // the clock before the last decoding
  TPValueHold referenceValue_;    // the last value of the last packed block
  int formatVersion_;
  bool isNew_;
  bool needsSort_ = false;
  bool nearFull_ = false;
  bool previousBlockCompressed_ = true;
  SPCarriedValues carried_;       // by the pending write
};

}  // namespace HDB
