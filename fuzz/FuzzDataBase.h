#pragma once
// A database whose threads a fuzz target plays: every due IO step, decoding step and done step
// runs on the calling thread, for a bounded number of passes; the files of a fuzz run; a file's
// bytes with the CRCs of its header frame and of a chain of frames cleared; the body of a target
// that opens its input as a file of a read-only multi-part database.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <unordered_set>
#include <vector>

#include "Config/TPChannel.h"
#include "FuzzSupport.h"
#include "HDB/Engine/THDBDataBase.h"
#include "HDB/Engine/THDBGlobals.h"
#include "HDB/File/THDBFileFrame.h"
#include "HDB/Write/THDBWriteDataBase.h"

namespace FuzzSupport {

// The database class `Base` with its threads played by RunAll.
template <class Base>
class PlayedDataBase : public Base {
 public:
  static constexpr int kMaxPasses = 100000;

  PlayedDataBase() : Base(1) {
    HDB::TPLockHold hold(this->CommandLock);
    this->IOThread.reset(new HDB::TPDataBaseIOThread(this));
    this->UnpackThread.reset(new HDB::TPDataBaseUnpackThread(this));
  }
  ~PlayedDataBase() override { this->EndAndWait(); }

  void RunAll() {
    for (int pass = 0, idle = 0; pass < kMaxPasses && idle < 2; ++pass) {
      HDB::SPCommandTicket step;
      if (this->GetNextIOCommand(step)) {
        this->SetIOCommandComplete(
            HDB::RunCommandStep(step.IOFunc, step, "%s", HDB::HDBERR_IO_STEP_FAILED, nullptr));
        idle = 0;
      } else if (this->GetNextUnpackCommand(step)) {
        this->SetUnpackCommandComplete(
            HDB::RunCommandStep(step.DoneFunc, step, "%s", HDB::HDBERR_UNPACK_STEP_FAILED, nullptr));
        idle = 0;
      } else {
        idle = this->ExecuteOnWakeUp() ? 0 : idle + 1;
      }
    }
  }
};

using FuzzDataBase = PlayedDataBase<HDB::TPHistoricalDataBase>;

// A database with the life cycle's Open and Close, its threads played, counted as started.
class FuzzWriteDataBase : public PlayedDataBase<HDB::TPWriteDataBase> {
 public:
  FuzzWriteDataBase() { Initialized = true; }
  ~FuzzWriteDataBase() override { Initialized = false; }
};

// The same as a multi-part database.
class MultiPartFuzzDataBase : public FuzzDataBase {
 public:
  MultiPartFuzzDataBase() { MultiPart = true; }
};

// Runs `open` on the bytes as they are and, when they hold a header frame, again with its
// payload and header CRCs cleared, so that mutations reach the header's positions.
template <class Open>
void AsIsAndWithoutHeaderCrcs(const uint8_t* data, size_t size, Open&& open) {
  open(data, size);
  constexpr size_t kHeaderCrcs = 32 + 56;
  if (size < kHeaderCrcs + 8) return;
  std::vector<uint8_t> cleared(data, data + size);
  std::memset(cleared.data() + kHeaderCrcs, 0, 8);
  open(cleared.data(), cleared.size());
}

// The body of a target that takes its input as one file of a read-only multi-part database: an
// input of at most `maxSize` bytes is written to `path` and `use`(database) runs with a fresh
// database, as it is and again with the header frame's CRCs cleared.
template <class Use>
void AsFileOfReadOnlyDataBase(const uint8_t* data, size_t size, size_t maxSize, const std::string& path, Use&& use) {
  static const bool started = (HDB::HDBDataBaseStartup(), Client::ChannelModelStartup(), true);
  (void)started;
  if (size > maxSize) return;
  AsIsAndWithoutHeaderCrcs(data, size, [&](const uint8_t* bytes, size_t length) {
    if (!WriteBytes(path, bytes, length)) return;
    MultiPartFuzzDataBase database;
    database.ReadOnly = true;
    use(database);
  });
}

// The bytes of the file at `path`.
inline std::vector<uint8_t> ReadFuzzFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

inline int64_t ReadInt64(const std::vector<uint8_t>& bytes, int64_t offset) {
  int64_t value = 0;
  if (offset >= 0 && offset + 8 <= static_cast<int64_t>(bytes.size())) std::memcpy(&value, &bytes[offset], 8);
  return value;
}

// The file with the header CRC and payload CRC of the header frame at `headerPosition` and of
// every frame along the chain whose first position lies at `chainField` (up to `maxFrames`
// frames) set to 0 (not checked), so that mutations reach the records and the links.
inline std::vector<uint8_t> WithoutChainCrcs(const uint8_t* data, size_t size, int64_t headerPosition,
                                             int64_t chainField, size_t maxFrames) {
  std::vector<uint8_t> repaired(data, data + size);
  const auto clear = [&](int64_t position) {
    if (position < 0 || position + HDB::kFrameHeaderSize > static_cast<int64_t>(size)) return false;
    std::memset(&repaired[position + 56], 0, 8);
    return true;
  };
  clear(headerPosition);
  std::unordered_set<int64_t> seen;
  for (int64_t position = ReadInt64(repaired, chainField);
       position != 0 && seen.insert(position).second && seen.size() <= maxFrames && clear(position);) {
    position = ReadInt64(repaired, position + 16);
  }
  return repaired;
}

}  // namespace FuzzSupport
