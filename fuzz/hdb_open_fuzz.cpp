// Arbitrary bytes as a database opened read-only through the database's Open: with the first
// byte even, the rest is a single file (.hds); odd, the next 4 bytes (little-endian) give the
// length of a directory file (.hdd) that follows, and the rest is its one single-file part
// (.hdp). The open database is read as the converter reads it, through a read group (the
// channel list of the last time, a read of all channels, one read per channel listed), and
// closed. Whatever the files hold, the open, the reads and the close end; nothing crashes,
// hangs or leaks.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "FuzzDataBase.h"
#include "support/ReadBackSupport.h"

namespace {

constexpr size_t kMaxInputSize = 256 * 1024;
constexpr size_t kLengthPrefix = 4;
// The rounds of played steps a wait may take before the target gives up on it.
constexpr int kMaxRounds = 1000;
// The name of the one part of the directory inputs (the seeds' part).
constexpr char kPartName[] = "line1.1990-01-01_00-00-00.hdp";

const std::string& Folder() {
  static const std::string folder = [] {
    const std::string path = FuzzSupport::FuzzFolder() + "/morvane-hdbopen-" + std::to_string(getpid());
    std::filesystem::create_directories(path);
    return path;
  }();
  return folder;
}

// Leaves the folder holding the files of this input only; false when one could not be written.
bool PlaceFiles(const uint8_t* data, size_t size, bool& multiPart) {
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(Folder(), ignored)) {
    std::filesystem::remove_all(entry.path(), ignored);
  }
  multiPart = size > 0 && (data[0] & 1) != 0;
  if (size == 0) return FuzzSupport::WriteBytes(Folder() + "/line1.hds", data, 0);
  ++data;
  --size;
  if (!multiPart) return FuzzSupport::WriteBytes(Folder() + "/line1.hds", data, size);
  uint32_t length = 0;
  if (size >= kLengthPrefix) std::memcpy(&length, data, kLengthPrefix);
  const size_t prefix = std::min(size, kLengthPrefix);
  data += prefix;
  size -= prefix;
  const size_t directory = std::min<size_t>(length, size);
  return FuzzSupport::WriteBytes(Folder() + "/line1.hdd", data, directory) &&
         FuzzSupport::WriteBytes(Folder() + "/" + kPartName, data + directory, size - directory);
}

void OpenReadAndClose(bool multiPart) {
  FuzzSupport::FuzzWriteDataBase database;
  int rounds = 0;
  const auto pump = [&] {
    database.RunAll();
    return ++rounds < kMaxRounds;
  };
  if (database.Open(Folder() + (multiPart ? "/line1.hdd" : "/line1.hds"), true, false, multiPart, false)) {
    database.RunAll();
    if (database.State.load() == HDB::dsOpen) {
      ReadBack::ReadAsConverter(database, {}, pump,
                                [](int, Client::TPValue* value) { Client::TPValue::Release(value); });
    }
  }
  database.Close();
  database.RunAll();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = (HDB::HDBWriteStartup(), Client::ChannelModelStartup(), true);
  (void)started;
  if (size > kMaxInputSize) return 0;
  bool multiPart = false;
  if (PlaceFiles(data, size, multiPart)) OpenReadAndClose(multiPart);
  return 0;
}
