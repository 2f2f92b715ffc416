#pragma once
// A frame of any type that decodes given bytes as the decoding step of a load does, without a
// file. Shared by the tests, the fuzz targets and the benchmarks: it needs only the engine.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "HDB/File/THDBFileFrame.h"

namespace TestSupport {

// `Frame`, made with its own constructors.
template <class Frame>
class FrameFromBytes : public Frame {
 public:
  using Frame::Frame;
  ~FrameFromBytes() override { this->EndCommands(); }

  // Changes the header with `change`(header), takes the `size` bytes at `data` as the payload
  // read and decodes them; whether the frame took them.
  template <std::invocable<HDB::SPFrameHeader&> Change>
  bool Decode(Change&& change, const void* data, size_t size) {
    this->ChangeHeader(std::forward<Change>(change));
    this->Payload().SetSize(static_cast<int64_t>(size));
    if (size > 0) std::memcpy(this->Payload().Memory(), data, size);
    this->BeforeLoadFromMemStream();
    return this->DoLoadFromMemStream();
  }
  // The same with the header `given` as read.
  bool Decode(const HDB::SPFrameHeader& given, const void* data, size_t size) {
    return Decode([&](HDB::SPFrameHeader& header) { header = given; }, data, size);
  }
};

// The header change of a value frame (type 3) read from a file: it names channel `channel`,
// and `open` says whether the frame was still open when written.
inline auto ValueFrameHeader(int64_t channel, uint8_t open = 1) {
  return [channel, open](HDB::SPFrameHeader& header) {
    std::memcpy(header.TypeSpecific + 8, &channel, sizeof channel);
    header.TypeSpecific[16] = open;
  };
}

}  // namespace TestSupport
