// Arbitrary bytes as the directory file (.hdd) of a multi-part database, opened read-only
// beside a fixed listing of part files (empty files named like parts, one of them copied in,
// one with an upper-case extension): the open reads the header, both chains as outside input
// and computes the time range; as it is and with the header frame's CRCs cleared, so that
// mutations reach the chain positions. Whatever the file holds, the open and the close end;
// nothing crashes, hangs or leaks.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "FuzzDataBase.h"
#include "HDB/Parts/THDBFileDirFile.h"

namespace {

constexpr size_t kMaxFileSize = 32 + 320 + 4 * 65600;

// The folder of this process with its fixed part files.
const std::string& Folder() {
  static const std::string folder = [] {
    const std::string path = FuzzSupport::FuzzFolder() + "/morvane-dirfuzz-" + std::to_string(getpid());
    std::filesystem::create_directories(path);
    for (const char* name : {"line1.2011-07-21_00-00-00.hdi", "line1.2011-07-22_00-00-00.HDI",
                             "line1.2011-07-03_00-00-00.hdl", "line1.2011-08-10_00-00-00.hdi", "line1.bad.hdi"}) {
      std::ofstream(path + "/" + name) << "part";
    }
    return path;
  }();
  return folder;
}

void OpenAndClose(FuzzSupport::MultiPartFuzzDataBase& database) {
  HDB::TPFileDirFile file(&database, Folder() + "/line1", false);
  if (file.Open(0) > 0) database.RunAll();
  file.GetFirstTime();
  file.Close(0, true);
  database.RunAll();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzSupport::AsFileOfReadOnlyDataBase(data, size, kMaxFileSize, Folder() + "/line1.hdd", OpenAndClose);
  return 0;
}
