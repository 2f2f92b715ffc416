// Arbitrary bytes as a single-file part: the header frame is loaded and the value index opens
// the directory chain the header names, frame by frame through the engine's tickets (played by
// this program), as it is and with the CRC fields of the header frame and of every frame along
// the chain cleared, so that mutations reach the entries and the links. Whatever the chain
// does (loops, links outside the file, wrong numbers, too many frames, damaged entries), the
// open ends; what the index rebuilt is used (containers found, loaded, written, saved);
// nothing crashes, hangs or leaks.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Config/TPChannel.h"
#include "HDB/Engine/THDBGlobals.h"
#include "ValueIndexFuzz.h"

namespace {

using FuzzSupport::FuzzDataBase;
using FuzzSupport::ValuePart;

constexpr int kMaxRepairs = 64;
// Larger files only slow the runs down.
constexpr size_t kMaxFileSize = 1 << 20;

void Open(const uint8_t* data, size_t size) {
  const std::string path = FuzzSupport::WriteFuzzFile("value-index-open", data, size);
  if (path.empty()) return;
  FuzzDataBase database;
  Common::TPFileStream stream(path, Common::TPFileStreamOptions{});
  ValuePart part(&database, &stream);
  if (part.Open(database)) {
    if (database.State.load() == HDB::dsFatalError) __builtin_trap();
    FuzzSupport::UseIndex(database, part);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = (HDB::HDBDataBaseStartup(), Client::ChannelModelStartup(), true);
  (void)started;
  if (size > kMaxFileSize) return 0;
  Open(data, size);
  const std::vector<uint8_t> repaired = FuzzSupport::WithoutChainCrcs(
      data, size, FuzzSupport::kHeaderPosition, FuzzSupport::kValueDirField, kMaxRepairs);
  Open(repaired.data(), repaired.size());
  return 0;
}
