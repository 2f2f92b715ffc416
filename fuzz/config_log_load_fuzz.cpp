// Arbitrary bytes as a part file: the header frame is loaded and the configuration log loads
// the chain the header names, frame by frame through the engine's tickets (played by this
// program), as it is and with the CRC fields of the header frame and of each frame along the
// chain cleared, so that mutations reach the records and the links. Whatever the chain does
// (loops, links outside the file, damaged frames), the load ends, nothing crashes, reads
// outside the file or leaks.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Common/Streams/TPFileStream.h"
#include "Config/TPChannel.h"
#include "FuzzDataBase.h"
#include "FuzzSupport.h"
#include "HDB/Engine/THDBDataBase.h"
#include "HDB/Engine/THDBGlobals.h"
#include "HDB/File/THDBHeaderFrame.h"
#include "HDB/Stores/THDBConfigLog.h"
#include "support/NoValuePart.h"

namespace {

constexpr int64_t kHeaderPosition = HDB::TPHeaderFrame::kPosition;
constexpr int64_t kChainField = kHeaderPosition + HDB::kFrameHeaderSize + 32;
constexpr int kMaxRepairs = 64;

using FuzzSupport::FuzzDataBase;

void Load(const uint8_t* data, size_t size) {
  const std::string path = FuzzSupport::WriteFuzzFile("config-log-fuzz", data, size);
  if (path.empty()) return;
  FuzzDataBase database;
  TestSupport::NoValuePart<> part(&database, path, false, Common::TPFileStreamOptions{.readOnly = true});
  part.GetHeader()->LoadFromFile(0);
  database.RunAll();
  if (!part.GetHeader()->IsDecoded()) return;
  HDB::TPConfigLog log(&database, &part);
  log.LoadFromFile(0);
  database.RunAll();
  if (log.IsReady() && database.State.load() == HDB::dsFatalError) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = (HDB::HDBDataBaseStartup(), Client::ChannelModelStartup(), true);
  (void)started;
  Load(data, size);
  const std::vector<uint8_t> repaired =
      FuzzSupport::WithoutChainCrcs(data, size, kHeaderPosition, kChainField, kMaxRepairs);
  Load(repaired.data(), repaired.size());
  return 0;
}
