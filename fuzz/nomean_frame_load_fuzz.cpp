// Arbitrary bytes as the payload of a no-mean frame: the first byte picks the variant (bit 0)
// and the UTF-8 flag (bit 1), the rest is decoded into a store as a load does, as it is and,
// in variant 1, with the CRC of each block made right. Whatever the records say, nothing may
// crash, read outside the payload or leak, and the store counts what it keeps.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Common/Bytes/SwapAndConvert.h"
#include "Config/TPChannel.h"
#include "FuzzSupport.h"
#include "HDB/Engine/THDBDataBase.h"
#include "HDB/File/THDBHeaderFrame.h"
#include "HDB/Stores/THDBNoMeanValueContainer.h"

namespace {

constexpr int64_t kSomewhere = 1 << 20;

class FuzzOwner : public HDB::TPNoMeanOwner {
 public:
  int32_t GetFormatVersion() override { return 23; }
  bool RaiseFileVersion(int32_t) override { return false; }
  std::string GetPartName() override { return "fuzz.hds"; }
};

// The header's variant from bit 0 of `flags`, its UTF-8 byte from bit 1.
auto FlagBytes(uint8_t flags) {
  return [flags](HDB::SPFrameHeader& header) {
    header.Variant = flags & 1;
    header.TypeSpecific[HDB::TPNoMeanValueFrame::kUtf8Byte - 24] = (flags >> 1) & 1;
  };
}

// The payload with the CRC of each block it holds made right, as far as the blocks reach.
std::vector<uint8_t> WithBlockCrcs(const uint8_t* data, size_t size) {
  std::vector<uint8_t> repaired(data, data + size);
  for (size_t offset = 0; offset + 8 <= size;) {
    uint32_t length = 0;
    std::memcpy(&length, &repaired[offset + 4], sizeof length);
    if (length > size - offset - 8) break;
    std::memset(&repaired[offset], 0, 4);
    const uint32_t crc = Crc32Update(&repaired[offset], static_cast<int32_t>(8 + length), kCrc32Start);
    std::memcpy(&repaired[offset], &crc, sizeof crc);
    offset += 8 + length;
  }
  return repaired;
}

void Decode(HDB::TPHistoricalDataBase* database, uint8_t flags, const uint8_t* data, size_t size) {
  FuzzOwner owner;
  HDB::TPHeaderFrame header(nullptr, nullptr);
  HDB::TPNoMeanValueContainer store(database, &header, nullptr, &owner);
  if (store.LoadFromFile(0) != 0 || !store.IsReady()) FuzzSupport::Fail();
  {
    FuzzSupport::FrameFromBytes<HDB::TPNoMeanValueFrame> frame(database, &store, nullptr, kSomewhere, int16_t{1});
    frame.Decode(FlagBytes(flags), data, size);
  }
  // Every record takes a byte at least, and every value kept is charged.
  const auto kept = static_cast<int64_t>(store.GetValueCount());
  if (kept > static_cast<int64_t>(size) || store.GetMemorySize() < kept * HDB::TPNoMeanValueContainer::kValueBytes) {
    FuzzSupport::Fail();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static HDB::TPHistoricalDataBase* const database =
      (HDB::HDBDataBaseStartup(), Client::ChannelModelStartup(), new HDB::TPHistoricalDataBase(1));
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  Decode(database, flags, data + 1, size - 1);
  if (flags & 1) {
    const std::vector<uint8_t> repaired = WithBlockCrcs(data + 1, size - 1);
    Decode(database, flags, repaired.data(), repaired.size());
  }
  return 0;
}
