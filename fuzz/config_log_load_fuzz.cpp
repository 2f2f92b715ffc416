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
#include <unordered_set>
#include <vector>

#include "Common/Streams/TPFileStream.h"
#include "Config/TPChannel.h"
#include "HDB/Engine/THDBDataBase.h"
#include "HDB/Engine/THDBGlobals.h"
#include "HDB/File/THDBHeaderFrame.h"
#include "HDB/Stores/THDBConfigLog.h"

namespace {

constexpr int64_t kHeaderPosition = HDB::TPHeaderFrame::kPosition;
constexpr int64_t kChainField = kHeaderPosition + HDB::kFrameHeaderSize + 32;
constexpr int kMaxRepairs = 64;
constexpr int kMaxPasses = 100000;

// A database whose threads this program plays: every due IO step, decoding step and done step
// runs on the calling thread.
class FuzzDataBase : public HDB::TPHistoricalDataBase {
 public:
  FuzzDataBase() : TPHistoricalDataBase(1) {
    HDB::TPLockHold hold(CommandLock);
    IOThread.reset(new HDB::TPDataBaseIOThread(this));
    UnpackThread.reset(new HDB::TPDataBaseUnpackThread(this));
  }
  ~FuzzDataBase() override { EndAndWait(); }

  void RunAll() {
    for (int pass = 0, idle = 0; pass < kMaxPasses && idle < 2; ++pass) {
      HDB::SPCommandTicket step;
      if (GetNextIOCommand(step)) {
        SetIOCommandComplete(HDB::RunCommandStep(step.IOFunc, step, "%s", HDB::HDBERR_IO_STEP_FAILED, nullptr));
        idle = 0;
      } else if (GetNextUnpackCommand(step)) {
        SetUnpackCommandComplete(
            HDB::RunCommandStep(step.DoneFunc, step, "%s", HDB::HDBERR_UNPACK_STEP_FAILED, nullptr));
        idle = 0;
      } else {
        idle = ExecuteOnWakeUp() ? 0 : idle + 1;
      }
    }
  }
};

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

 private:
  Common::TPFileStream* const stream_;
  HDB::TPHeaderFrame header_;
};

const std::string& FuzzFile() {
  static const std::string path = "/tmp/morvane-config-log-fuzz-" + std::to_string(getpid()) + ".hdp";
  return path;
}

int64_t ReadInt64(const std::vector<uint8_t>& bytes, int64_t offset) {
  int64_t value = 0;
  if (offset >= 0 && offset + 8 <= static_cast<int64_t>(bytes.size())) std::memcpy(&value, &bytes[offset], 8);
  return value;
}

// The file with the header CRC and payload CRC of the header frame and of every frame along
// the chain set to 0 (not checked).
std::vector<uint8_t> WithoutCrcs(const uint8_t* data, size_t size) {
  std::vector<uint8_t> repaired(data, data + size);
  const auto clear = [&](int64_t position) {
    if (position < 0 || position + HDB::kFrameHeaderSize > static_cast<int64_t>(size)) return false;
    std::memset(&repaired[position + 56], 0, 8);
    return true;
  };
  clear(kHeaderPosition);
  std::unordered_set<int64_t> seen;
  for (int64_t position = ReadInt64(repaired, kChainField); position != 0 && seen.insert(position).second &&
                                                            seen.size() <= kMaxRepairs && clear(position);) {
    position = ReadInt64(repaired, position + 16);
  }
  return repaired;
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
  const std::vector<uint8_t> repaired = WithoutCrcs(data, size);
  Load(repaired.data(), repaired.size());
  return 0;
}
