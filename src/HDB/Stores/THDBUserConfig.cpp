#include "HDB/Stores/THDBUserConfig.h"

#include <cstring>
#include <mutex>

#include "Common/Bytes/SwapAndConvert.h"
#include "Common/Runtime/TPException.h"
#include "Common/Streams/LzoBlock.h"
#include "Common/Streams/ZipStream.h"
#include "HDB/Engine/THDBDataBase.h"
#include "HDB/Engine/THDBGlobals.h"
#include "HDB/File/THDBHeaderFrame.h"

namespace HDB {

namespace {

// Header bytes of the frame type, as indexes into the type-specific bytes.
constexpr size_t kLzoIndex = TPUserConfigFrame::kLzoByte - 24;
constexpr size_t kLengthIndex = TPUserConfigFrame::kLengthByte - 24;
constexpr size_t kZlibIndex = TPUserConfigFrame::kZlibByte - 24;
// Older writers counted the header in the length field.
constexpr uint32_t kHeaderCounted = kFrameHeaderSize;
constexpr int64_t kNoArgument = 0;

}  // namespace

// --- The frame.

TPUserConfigFrame::TPUserConfigFrame(TPHistoricalDataBase* database, Common::TPFileStream* stream, int64_t position)
    : TPFileFrame(database, stream, ftUserConfig, position) {
  HDBObjectMemory.fetch_add(kObjectBytes);
  SetDecodeFailureFatal(false);
}

TPUserConfigFrame::~TPUserConfigFrame() {
  GuardCall("TPUserConfigFrame::~TPUserConfigFrame", [this] {
    EndCommands();
    document_.reset();
  });
  HDBObjectMemory.fetch_sub(kObjectBytes);
}

void TPUserConfigFrame::BeforeLoadFromMemStream() {
  SetDecoded(false);
  loadTime_ = DataBase() ? DataBase()->LastTimerTime.load(std::memory_order_acquire) : TPUTCTime::NowNs(false);
}

bool TPUserConfigFrame::DoLoadFromMemStream() {
  document_.reset();
  decodeCause_.clear();
  const bool decoded = GuardCall("TPUserConfigFrame::DoLoadFromMemStream", false, [this] { return Decode(); });
  if (!decoded) {
    if (document_) decodeCause_ = document_->LastReadError();
    document_.reset();
    return false;
  }
  SetInitialised();
  SetDecoded(true);
  return true;
}

bool TPUserConfigFrame::DocumentBytes(int64_t& length) {
  const SPFrameHeader header = GetHeader();
  // The field lies unaligned; it is lowered here only, never in the header.
  uint32_t field = 0;
  std::memcpy(&field, header.TypeSpecific + kLengthIndex, sizeof field);
  const Common::TPMemoryStream& payload = Payload();
  for (int pass = 0; pass < 2; ++pass) {
    length = field != 0 && field < payload.Size() ? field : payload.Size();
    if (header.PayloadCrc == 0 ||
        header.PayloadCrc == Crc32Update(payload.Memory(), static_cast<int32_t>(length), kCrc32Start)) {
      return true;
    }
    if (field <= kHeaderCounted) return false;
    field -= kHeaderCounted;
  }
  return false;
}

bool TPUserConfigFrame::Decode() {
  int64_t length = 0;
  if (!DocumentBytes(length)) return false;
  Common::TPMemoryStream& payload = Payload();
  payload.SetSize(length);
  const SPFrameHeader header = GetHeader();
  Common::TPMemoryStream unpacked;
  Common::TPMemoryStream* text = &payload;
  if (header.TypeSpecific[kZlibIndex] != 0) {
    if (!Common::UnzipStream(payload, unpacked, 0, length)) return false;
    text = &unpacked;
  } else if (header.TypeSpecific[kLzoIndex] != 0) {
    if (!Common::ReadLzoBlock(payload, unpacked, 0, length)) return false;
    text = &unpacked;
  }
  text->SetPosition(0);
  // The frame's failure line carries the parser's message: the store's own goes to the log only.
  Common::SPXMLConfigSettings settings;
  settings.callerReports = true;
  document_ = std::make_unique<Common::TPXMLConfig>(settings);
  return document_->LoadFromStream(nullptr, text, 0);
}

// --- The store.

void TPUserConfig::Startup() {
  static std::once_flag registered;
  std::call_once(registered, [] {
    RegisterCommandStep<&TPUserConfig::LoadFromFileDone>(TPCommandStepTag::UserConfig_LoadFromFileDone);
  });
}

TPUserConfig::TPUserConfig(TPHistoricalDataBase* database, TPPartServices* part) : dataBase_(database), part_(part) {
  Startup();
  HDBObjectMemory.fetch_add(kObjectBytes);
}

TPUserConfig::~TPUserConfig() {
  GuardCall("TPUserConfig::~TPUserConfig", [this] {
    if (dataBase_) dataBase_->AbortObjectCommands(this);
    frame_.reset();
  });
  HDBObjectMemory.fetch_sub(kObjectBytes);
}

int TPUserConfig::LoadFromFile(int wait) {
  if (loaded_ || frame_) return wait;
  const int64_t position = part_->GetHeader()->Fields().UserConfigPosition;
  if (position == 0) {
    loaded_ = true;
    return wait;
  }
  frame_ = std::make_unique<TPUserConfigFrame>(dataBase_, part_->GetIndexStream(), position);
  const int loading = frame_->LoadFromFile(wait);
  if (loading < 0) return loading;
  return dataBase_->CreateCommand(loading, 0, CommandStep<&TPUserConfig::LoadFromFileDone>(this), &kNoArgument);
}

int TPUserConfig::LoadFromFileDone(int result, SPCommandTicket*, int64_t) {
  // A frame that decodes to no document was reported and leaves the open going; an earlier
  // failure of the open or a frame that could not be read is handed on.
  loaded_ = true;
  return result;
}

}  // namespace HDB
