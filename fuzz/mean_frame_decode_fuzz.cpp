// Arbitrary bytes as a mean frame of channel 1 read from a file: the first 64 bytes are its
// header, the rest its payload, decoded as a load does, as it is and with the payload CRC made
// right. The frame's directory entry names it frame number 2. Whatever header and payload say,
// nothing may crash or read outside the payload, and a decoded frame holds exactly its count of
// records, each entered into the container's map once at most.
#include <cstddef>
#include <cstdint>
#include <map>

#include "FuzzSupport.h"
#include "HDB/Engine/THDBStoreServices.h"
#include "HDB/Stores/THDBMeanValueFrame.h"

namespace {

using Common::TPMeanValue;

constexpr int64_t kChannel = 1;
constexpr int16_t kNumber = 2;

class FuzzContainer : public HDB::TPMeanFrameOwner {
 public:
  int64_t GetChannelId() override { return kChannel; }
  bool InsertMeanValue(TPMeanValue* record) override {
    ++inserted;
    return map.emplace(record->GetIntervalStart(), record).second;
  }
  bool FrameStored(HDB::TPMeanValueFrame*) override { return true; }
  void FrameMoved(HDB::TPMeanValueFrame*) override {}
  void ClearOpenEnd(bool) override {}
  bool IsGrowing() override { return false; }
  void ChangeMemory(int64_t recordBytes, int64_t) override { this->recordBytes += recordBytes; }
  int32_t GetFileVersion() override { return 21; }
  HDB::SPMeanStatistics& GetStatistics() override { return statistics; }

  std::map<int64_t, TPMeanValue*> map;
  uint32_t inserted = 0;
  int64_t recordBytes = 0;
  HDB::SPMeanStatistics statistics;
};

// The frame as its directory entry names it: frame number kNumber, somewhere in the file.
using FuzzFrame = FuzzSupport::FrameFromBytes<HDB::TPMeanValueFrame>;
const HDB::SPStoredMeanFrame kStored{1 << 20, false, kNumber};

void Decode(const HDB::SPFrameHeader& header, const uint8_t* data, size_t size) {
  FuzzContainer container;
  {
    FuzzFrame frame(nullptr, &container, nullptr, kChannel, 0, 5, kStored);
    const bool decoded = frame.Decode(header, data, size);
    if (decoded != frame.HasRecords()) __builtin_trap();
    if (decoded && (container.inserted != frame.GetCount() ||
                    container.recordBytes != int64_t{HDB::TPMeanValueFrame::kRecordSize} * frame.GetCount())) {
      __builtin_trap();
    }
    if (!decoded && container.inserted != 0) __builtin_trap();
  }
  if (container.recordBytes != 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzSupport::DecodeFrameInput<HDB::SPFrameHeader>(data, size, 27, Decode);
  return 0;
}
