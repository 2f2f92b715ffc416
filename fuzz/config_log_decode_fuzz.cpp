// Arbitrary bytes as the payload of a configuration-log frame: the first byte sets header byte
// 32 (UTF-8 texts, bit 0) and byte 33 (packed, bit 1), the rest is decoded as a load does, as
// it is and with the CRC of its first record made right. Whatever the records say, nothing may
// crash, read outside the payload or leak; every configuration the log took must write a
// record that reads back to an equal configuration.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Config/TPChannel.h"
#include "FuzzSupport.h"
#include "HDB/File/THDBHeaderFrame.h"
#include "HDB/Stores/THDBConfigLog.h"
#include "support/NoValuePart.h"

namespace {

constexpr int64_t kSomewhere = 1 << 20;
// Unpacking zero-fills the announced length first; larger claims only slow the runs down.
constexpr uint32_t kMaxFuzzUnpackLength = 1 << 20;

// Header byte 32 (UTF-8 texts) from bit 0 of `flags`, byte 33 (packed) from bit 1.
auto FlagBytes(uint8_t flags) {
  return [flags](HDB::SPFrameHeader& header) {
    header.TypeSpecific[HDB::TPConfigLogFrame::kUtf8Byte - 24] = flags & 1;
    header.TypeSpecific[HDB::TPConfigLogFrame::kPackedByte - 24] = (flags >> 1) & 1;
  };
}

// The newest configuration of each channel the log took writes a record that reads back and
// writes the same bytes again.
void CheckStored(const HDB::TPConfigLog& log) {
  for (int i = 0; i < log.GetChannelCount(); ++i) {
    Client::TPChannel* config = log.GetChannelConfig(log.GetChannelId(static_cast<unsigned>(i)), TPUTCTime::MaxTime());
    if (!config) FuzzSupport::Fail();
    constexpr Client::TPTextEncoding kUtf8 = Client::TPTextEncoding::Utf8;
    Common::TPMemoryStream written;
    if (!config->Write(written, kUtf8) || written.Size() != config->GetStreamSize(kUtf8)) FuzzSupport::Fail();
    written.SetPosition(0);
    Client::TPChannel again(0, 0);
    Common::TPMemoryStream rewritten;
    if (!again.Read(written, kUtf8) || !again.Write(rewritten, kUtf8) || rewritten.Size() != written.Size() ||
        std::memcmp(rewritten.Memory(), written.Memory(), static_cast<size_t>(written.Size())) != 0) {
      FuzzSupport::Fail();
    }
    config->ReleaseReference();
  }
}

void Decode(uint8_t flags, const uint8_t* data, size_t size) {
  // A part without a chain: the log starts empty and ready, and the frame decodes into it.
  TestSupport::NoValuePart<> part;
  HDB::TPConfigLog log(nullptr, &part);
  if (log.LoadFromFile(0) != 0 || !log.IsReady()) FuzzSupport::Fail();
  {
    FuzzSupport::FrameFromBytes<HDB::TPConfigLogFrame> frame(nullptr, &log, nullptr, kSomewhere);
    frame.Decode(FlagBytes(flags), data, size);
  }
  CheckStored(log);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = (Client::ChannelModelStartup(), true);
  (void)started;
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  uint32_t announced = 0;
  if ((flags & 2) && size >= 5) std::memcpy(&announced, data + 1, sizeof announced);
  if (announced > kMaxFuzzUnpackLength) return 0;
  Decode(flags, data + 1, size - 1);
  const std::vector<uint8_t> repaired = FuzzSupport::WithRightCrc(data + 1, size - 1);
  if (!repaired.empty()) Decode(flags, repaired.data(), repaired.size());
  return 0;
}
