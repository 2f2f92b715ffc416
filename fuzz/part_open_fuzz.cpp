// Arbitrary bytes as the file of a single-file part, opened read-only: the part's open chain
// loads the header frame and every store the header names through the engine's tickets
// (played by this program), then every channel of the part is read and the part closed; as it
// is and with the CRCs of the header frame and of the value directory chain cleared, so that
// mutations reach the positions and entries. Whatever the file holds, the open, the read and
// the close end; nothing crashes, hangs or leaks.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Common/ValueStreams/TPValueBuffer.h"
#include "Config/TPChannel.h"
#include "FuzzDataBase.h"
#include "FuzzSupport.h"
#include "ValueIndexFuzz.h"
#include "HDB/Engine/THDBGlobals.h"
#include "HDB/Parts/THDBDataFile.h"
#include "HDB/Read/THDBReadChannelGroup.h"

namespace {

using FuzzSupport::FuzzDataBase;

constexpr int64_t kGroup = 0x6001;
constexpr int32_t kFullCount = 1 << 30;
constexpr size_t kExtension = 4;  // ".hds"
// The signature, the header frame and up to 64 KiB of frames.
constexpr size_t kMaxFileSize = 32 + 320 + 65536;
constexpr size_t kMaxChainFrames = 64;

// A read of every channel of the part over all times.
void ReadAll(FuzzDataBase& database, HDB::TPDataFile& part) {
  database.CreateReadGroup(HDB::TPHDBReadChannelGroup::kPreset, kGroup);
  HDB::TPHDBReadChannelGroup* group = database.GetReadGroupRef(kGroup);
  if (!group) return;
  part.GetChannelList(group);
  group->Lock();
  group->Request.BeginTime.count = TPUTCTime::LowLimitTime().count;
  group->Request.EndTime = TPUTCTime::MaxTime();
  group->Request.TypeMask = ~int64_t{0};
  group->Request.Active = 1;
  group->UnlockQuiet();
  Client::TPChannelGroup::Release(group);
  database.StartReadBuffer(kGroup);
  database.SetReadBufferFullCount(kGroup, kFullCount);
  part.ReadValues(0, kGroup);
  database.RunAll();
  Common::TPValueList values;
  database.ReadValueBuffer(kGroup, values);
  for (Client::TPValue* value : values) Client::TPValue::Release(value);
  database.DeleteReadGroup(kGroup);
}

void OpenAndRead(const uint8_t* data, size_t size) {
  const std::string path = FuzzSupport::WriteFuzzFile("part-open", data, size);
  if (path.empty()) return;
  FuzzDataBase database;
  database.ReadOnly = true;
  auto part = std::make_unique<HDB::TPDataFile>(&database, path.substr(0, path.size() - kExtension),
                                                TPUTCTime::LowLimitTime().count, TPUTCTime::MaxTime().count, 0);
  if (part->Open(0) > 0) {
    database.RunAll();
    if (part->IsReady()) ReadAll(database, *part);
    part->Close(0, true);
    database.RunAll();
  }
  part.reset();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = (HDB::HDBDataBaseStartup(), Client::ChannelModelStartup(), true);
  (void)started;
  if (size > kMaxFileSize) return 0;
  OpenAndRead(data, size);
  const std::vector<uint8_t> repaired = FuzzSupport::WithoutChainCrcs(data, size, FuzzSupport::kHeaderPosition,
                                                                      FuzzSupport::kValueDirField, kMaxChainFrames);
  OpenAndRead(repaired.data(), repaired.size());
  return 0;
}
