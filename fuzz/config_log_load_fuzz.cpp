// Arbitrary bytes as a part file: the header frame is loaded and the configuration log loads
// the chain the header names, frame by frame through the engine's tickets (played by this
// program), as it is and with the CRC fields of the header frame and of each frame along the
// chain cleared, so that mutations reach the records and the links. Whatever the chain does
// (loops, links outside the file, damaged frames), the load ends, nothing crashes, reads
// outside the file or leaks.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "Common/Streams/TPFileStream.h"
#include "Config/TPChannel.h"
#include "FuzzDataBase.h"
#include "HDB/Engine/THDBDataBase.h"
#include "HDB/Engine/THDBGlobals.h"
#include "HDB/File/THDBHeaderFrame.h"
#include "HDB/Stores/THDBConfigLog.h"

namespace {

constexpr int64_t kHeaderPosition = HDB::TPHeaderFrame::kPosition;
constexpr int64_t kChainField = kHeaderPosition + HDB::kFrameHeaderSize + 32;
constexpr int kMaxRepairs = 64;

using FuzzSupport::FuzzDataBase;

class FuzzPart : public HDB::TPPartServices {
 public:
  FuzzPart(HDB::TPHistoricalDataBase* database, Common::TPFileStream* stream)
      : stream_(stream), header_(database, stream, kHeaderPosition) {}
  Common::TPFileStream* GetIndexStream() override { return stream_; }
  Common::TPFileStream* GetValueStream() override { return stream_; }
  Common::TPFileStream* GetMeanStream() override { return stream_; }
  HDB::TPHeaderFrame* GetHeader() override { return &header_; }
  int32_t GetFormatVersion() override { return 21; }
  bool RaiseFileVersion(int32_t) override { return false; }
  int64_t GetBegin() override { return 0; }
  int64_t GetEnd() override { return 0; }
  // No value side.
  HDB::TPValueFrameManager* GetValueIndex() override { return nullptr; }
  void AddValueContainerCount(int32_t) override {}
  void AddToMeanValues(Client::TPValue*) override {}
  int SearchContainerPreValues(int wait, int64_t, int64_t, int64_t) override { return wait; }

 private:
  Common::TPFileStream* const stream_;
  HDB::TPHeaderFrame header_;
};

const std::string& FuzzFile() {
  static const std::string path = "/tmp/morvane-config-log-fuzz-" + std::to_string(getpid()) + ".hdp";
  return path;
}

void Load(const uint8_t* data, size_t size) {
  {
    std::ofstream file(FuzzFile(), std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  FuzzDataBase database;
  Common::TPFileStream stream(FuzzFile(), Common::TPFileStreamOptions{.readOnly = true});
  FuzzPart part(&database, &stream);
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
