// Arbitrary bytes as a database file: the signature is read, the header frame and every frame
// found where the layout places frames (each behind its predecessor's maximum size, rounded
// up to 16) are loaded, and each payload is unpacked as a zlib section and as an LZO block,
// whole and behind an 8-byte block header. Whatever the headers claim, nothing may crash,
// read outside the file or allocate beyond the readers' limits.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "Common/Streams/LzoBlock.h"
#include "Common/Streams/TPFileStream.h"
#include "Common/Streams/ZipStream.h"
#include "FuzzSupport.h"
#include "HDB/File/THDBFileFrame.h"
#include "HDB/File/THDBFileSignature.h"
#include "HDB/File/THDBHeaderFrame.h"

namespace {

constexpr int kMaxFrames = 64;
constexpr int64_t kBlockHeaderSize = 8;
// Unpacking zero-fills the announced length first; larger claims only slow the runs down.
constexpr uint32_t kMaxFuzzUnpackLength = 1 << 20;

bool AnnouncesLittle(const Common::TPMemoryStream& payload, int64_t offset) {
  uint32_t length = 0;
  if (payload.Size() - offset < static_cast<int64_t>(sizeof length)) return true;
  std::memcpy(&length, payload.Memory() + offset, sizeof length);
  return length <= kMaxFuzzUnpackLength;
}

// A frame of whatever type its header names, which unpacks its payload every way there is.
class FuzzFrame : public HDB::TPFileFrame {
 public:
  FuzzFrame(Common::TPFileStream* stream, uint8_t type, int64_t position)
      : TPFileFrame(nullptr, stream, static_cast<HDB::TFrameType>(type), position) {}
  ~FuzzFrame() override { EndCommands(); }

 protected:
  bool DoLoadFromMemStream() override {
    const Common::TPMemoryStream& payload = Payload();
    Common::TPMemoryStream target;
    for (const int64_t offset : {int64_t{0}, kBlockHeaderSize}) {
      if (!AnnouncesLittle(payload, offset)) continue;
      Common::UnzipStream(payload, target, offset, payload.Size() - offset);
      Common::ReadLzoBlock(payload, target, offset, payload.Size() - offset);
    }
    return true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = FuzzSupport::WriteFuzzFile("frame-fuzz", data, size);
  if (path.empty()) return 0;
  Common::TPFileStream stream(path, Common::TPFileStreamOptions{.readOnly = true});
  HDB::ReadFileSignature(stream);
  HDB::TPHeaderFrame header(nullptr, &stream, HDB::TPHeaderFrame::kPosition);
  header.LoadFromFile(0);
  int64_t position = HDB::TPHeaderFrame::kPosition;
  for (int frames = 0; frames < kMaxFrames && position + HDB::kFrameHeaderSize <= stream.Size(); ++frames) {
    uint8_t type = 0;
    stream.ReadAt(position + 1, &type, 1);
    FuzzFrame frame(&stream, type, position);
    frame.LoadFromFile(0);
    if (frame.GetMaximumSize() == 0) break;
    const int64_t end = position + frame.GetMaximumSize();
    position = (end + HDB::kFramePlacement - 1) / HDB::kFramePlacement * HDB::kFramePlacement;
  }
  return 0;
}
