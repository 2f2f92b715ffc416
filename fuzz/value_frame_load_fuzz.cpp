// Arbitrary bytes as the payload of a value frame of channel 1: the first byte picks the part's
// format version (20 to 23, by its two low bits), the rest is decoded block by block as a load
// does, as it is and with the CRC of each block made right. The container keeps a reference of
// every value it is handed; whatever the blocks say, nothing may crash or read outside the
// payload, and no value the container keeps may change afterwards (the decoding goes on in
// copies).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Common/Bytes/SwapAndConvert.h"
#include "Config/TPChannel.h"
#include "FuzzSupport.h"
#include "HDB/Stores/THDBChannelValueFrame.h"
#include "support/DecodeOnlyContainer.h"

namespace {

using Client::TPValue;

constexpr int64_t kChannel = 1;
constexpr int64_t kSomewhere = 1 << 20;
// Unpacking zero-fills the length a packed block announces first; larger claims only slow the
// runs down.
constexpr uint32_t kMaxFuzzUnpackLength = 1 << 20;

// The fields of a value that nobody may change once the container holds it.
struct SPValueFields {
  int64_t timeNs;
  uint8_t stamp[4];
  uint8_t kind;
  uint8_t type;
  int64_t channelId;
  uint64_t state;
  uint8_t payload[8];
  uint32_t payloadSize;

  explicit SPValueFields(const TPValue& value)
      : timeNs(value.timeNs),
        stamp{static_cast<uint8_t>(value.timeZone), static_cast<uint8_t>(value.timeDaylight), value.timeReserved,
              value.timeFlags},
        kind(static_cast<uint8_t>(value.kind)),
        type(static_cast<uint8_t>(value.type)),
        channelId(value.channelId),
        state(value.state),
        payloadSize(value.payloadSize) {
    std::memcpy(payload, value.payload, sizeof payload);
  }
  bool operator==(const SPValueFields&) const = default;
};

class FuzzContainer : public TestSupport::DecodeOnlyContainer {
 public:
  FuzzContainer() : DecodeOnlyContainer(kChannel, 0x20000, 0x30000) {}
  ~FuzzContainer() {
    for (TPValue* value : kept_) TPValue::Release(value);
  }
  bool InsertValue(TPValue* value, SPInsertCounts& counts) override {
    kept_.push_back(TPValue::Share(value));
    fields_.emplace_back(*kept_.back());
    counts.memory += 32;
    return true;
  }

  // Every kept value as it was handed over.
  bool Unchanged() const {
    for (size_t i = 0; i < kept_.size(); ++i) {
      if (!(SPValueFields(*kept_[i]) == fields_[i])) return false;
    }
    return true;
  }

 private:
  std::vector<TPValue*> kept_;
  std::vector<SPValueFields> fields_;
};

// Calls `visit`(offset, header bytes, data length) for each block of the payload that lies
// inside it, in order, until it answers false.
template <class Visit>
void ForEachBlock(const uint8_t* data, size_t size, Visit&& visit) {
  for (size_t offset = 0; size - offset >= 4;) {
    size_t header = 4;
    size_t length = data[offset + 3];
    if (length == 0) {
      if (size - offset < 8) return;
      uint32_t announced = 0;
      std::memcpy(&announced, data + offset + 4, sizeof announced);
      header = 8;
      length = announced;
    }
    if (length > size - offset - header || !visit(offset, header, length)) return;
    offset += header + length;
  }
}

// Whether a packed block of the payload announces more than the runs should unpack.
bool AnnouncesMuch(const uint8_t* data, size_t size) {
  bool much = false;
  ForEachBlock(data, size, [&](size_t offset, size_t header, size_t length) {
    if ((data[offset + 2] & (HDB::VB_ZLIB | HDB::VB_LZO)) == 0 || length < 4) return true;
    uint32_t unpacked = 0;
    std::memcpy(&unpacked, data + offset + header, sizeof unpacked);
    much = unpacked > kMaxFuzzUnpackLength;
    return !much;
  });
  return much;
}

// The payload with the CRC of every block made right, so that mutations reach the records.
std::vector<uint8_t> WithRightCrcs(const uint8_t* data, size_t size) {
  std::vector<uint8_t> repaired(data, data + size);
  ForEachBlock(repaired.data(), size, [&](size_t offset, size_t header, size_t length) {
    uint8_t* block = repaired.data() + offset;
    block[0] = 0;
    block[1] = 0;
    const uint16_t crc = Crc16Update(block, static_cast<int32_t>(header + length), kCrc16Start);
    std::memcpy(block, &crc, sizeof crc);
    return true;
  });
  return repaired;
}

// Decodes the payload into a fresh container; traps when a value the container kept changed.
void Decode(int version, const uint8_t* data, size_t size) {
  FuzzContainer container;
  container.version = version;
  {
    FuzzSupport::FrameFromBytes<HDB::TPChannelValueFrame> frame(nullptr, &container, nullptr, 0, kSomewhere, false,
                                                               version);
    frame.Decode(FuzzSupport::ValueFrameHeader(kChannel), data, size);
  }
  if (!container.Unchanged()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = (Client::ChannelModelStartup(), true);
  (void)started;
  if (size == 0 || AnnouncesMuch(data + 1, size - 1)) return 0;
  const int version = 20 + (data[0] & 3);
  Decode(version, data + 1, size - 1);
  const std::vector<uint8_t> repaired = WithRightCrcs(data + 1, size - 1);
  Decode(version, repaired.data(), repaired.size());
  return 0;
}
