// Arbitrary bytes as a long-time mean file (.hdl), opened read-only: the open chain loads the
// header frame, the mean class's directory and the no-mean store through the engine's tickets
// (played by this program), then the file is unloaded and closed; as it is and with the header
// frame's CRCs cleared. Whatever the file holds, the open, unload and close end; nothing
// crashes, hangs or leaks.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "Config/TPChannel.h"
#include "FuzzDataBase.h"
#include "FuzzSupport.h"
#include "HDB/Engine/THDBGlobals.h"
#include "HDB/Parts/THDBMeanValueFile.h"

namespace {

constexpr size_t kMaxFileSize = 32 + 320 + 65536;
constexpr int64_t kDay = 86'400'000'000'000;
constexpr uint8_t kHourCode = 8;

void Open(const uint8_t* data, size_t size) {
  const std::string base = "/tmp/morvane-meanfuzz-" + std::to_string(getpid());
  if (!FuzzSupport::WriteBytes(base + ".hdl", data, size)) return;
  FuzzSupport::MultiPartFuzzDataBase database;
  database.ReadOnly = true;
  HDB::TPMeanValueFile file(&database, base, 11'508 * kDay, 11'536 * kDay - 1, kHourCode);
  if (file.Open(0) > 0) {
    database.RunAll();
    file.SearchPreValues(0, 1);
    file.Unload(0);
    database.RunAll();
    file.Close(0, true);
    database.RunAll();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = (HDB::HDBDataBaseStartup(), Client::ChannelModelStartup(), true);
  (void)started;
  if (size > kMaxFileSize) return 0;
  FuzzSupport::AsIsAndWithoutHeaderCrcs(data, size, Open);
  return 0;
}
