// Arbitrary bytes as a mean directory frame read from a file: the first 64 bytes are its
// header, the rest its payload, decoded as a load does, as it is and with the payload CRC made
// right. Whatever header and payload say, nothing may crash or read outside the payload, and
// a decoded frame's entries up to its count can be read.
#include <cstddef>
#include <cstdint>

#include "FuzzSupport.h"
#include "HDB/Stores/THDBMeanFrameDirFrame.h"

namespace {

void Decode(const HDB::SPFrameHeader& header, const uint8_t* data, size_t size) {
  FuzzSupport::FrameFromBytes<HDB::TPMeanFrameDirFrame> frame(nullptr, nullptr, nullptr, int64_t{1} << 20, 0);
  const bool decoded = frame.Decode(header, data, size);
  if (!decoded && frame.GetCount() != 0) __builtin_trap();
  uint64_t sum = 0;
  for (int i = 0; i < frame.GetCount(); ++i) {
    const HDB::SPFrameDirEntry* entry = frame.GetEntry(i);
    if (!entry) __builtin_trap();
    sum += static_cast<uint64_t>(entry->ChannelId ^ entry->Position);
  }
  if (frame.GetEntry(frame.GetCount()) != nullptr) __builtin_trap();
  (void)sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzSupport::DecodeFrameInput<HDB::SPFrameHeader>(data, size, 17, Decode);
  return 0;
}
