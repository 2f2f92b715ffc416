// The directory file of a multi-part database, its steps run by this program on one thread:
// GetWritePart and GetReadPart calls/s over 10,000 listed parts (hits of the current part, and
// cold look-ups of listed parts without files), the time to open a directory file of 10,000
// parts (its chains read and decoded), and parts created/s with 1 s three-file parts (three
// files made, headers and first store frames written, the part listed).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "BenchSupport.h"
#include "HDB/Engine/THDBDataBase.h"
#include "HDB/Engine/THDBGlobals.h"
#include "HDB/Parts/THDBFileDirFile.h"

namespace {

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kDay = 86'400 * kSecond;
constexpr int64_t kStart = 11'526 * kDay;  // 2011-07-21
constexpr int kListedParts = 10'000;

// A multi-part database whose ticket steps this program runs.
class PumpedDataBase : public HDB::TPHistoricalDataBase {
 public:
  PumpedDataBase() : TPHistoricalDataBase(1) {
    HDB::HDBDataBaseStartup();
    MultiPart = true;
    HDB::TPLockHold hold(CommandLock);
    IOThread.reset(new HDB::TPDataBaseIOThread(this));
    UnpackThread.reset(new HDB::TPDataBaseUnpackThread(this));
  }
  ~PumpedDataBase() override { EndAndWait(); }

  void RunAll() {
    for (int idle = 0; idle < 2;) {
      HDB::SPCommandTicket step;
      if (GetNextIOCommand(step)) {
        SetIOCommandComplete(HDB::RunCommandStep(step.IOFunc, step, "%s", HDB::HDBERR_IO_STEP_FAILED, nullptr));
        idle = 0;
      } else if (GetNextUnpackCommand(step)) {
        SetUnpackCommandComplete(HDB::RunCommandStep(step.DoneFunc, step, "%s", HDB::HDBERR_UNPACK_STEP_FAILED, nullptr));
        idle = 0;
      } else {
        idle = ExecuteOnWakeUp() ? 0 : idle + 1;
      }
    }
  }
};

// A fresh folder with the directory file "line1" of `parts` listed 1-day parts (no part files).
std::string MakeDirectory(const char* name, int parts) {
  const std::string folder = BenchSupport::BenchPath(name);
  if (std::filesystem::exists(folder + "/line1.hdd")) std::filesystem::remove_all(folder);
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  PumpedDataBase db;
  HDB::TPFileDirFile file(&db, folder + "/line1", false);
  file.Open(0);
  db.RunAll();
  for (int part = 0; part < parts; ++part) {
    const int64_t begin = kStart + part * kDay;
    file.AddDataPartEntry(0, begin, begin + kDay - 1, nullptr);
    if (part % 200 == 199) db.RunAll();
  }
  file.Close(0, false);
  db.RunAll();
  return folder;
}

// The directory file of `folder` opened, its last part made the current one; that part's time.
int64_t OpenWithCurrentPart(PumpedDataBase& db, HDB::TPFileDirFile& file) {
  file.Open(0);
  db.RunAll();
  const int64_t time = kStart + (kListedParts - 1) * kDay + kSecond;
  HDB::TPDataFile* part = nullptr;
  file.GetWritePart(&time, &part);
  db.RunAll();
  return time;
}

void BM_GetWritePartCurrentHit(benchmark::State& state) {
  const std::string folder = MakeDirectory("dir-write", kListedParts);
  PumpedDataBase db;
  HDB::TPFileDirFile file(&db, folder + "/line1", false);
  const int64_t time = OpenWithCurrentPart(db, file);
  HDB::TPDataFile* part = nullptr;
  int64_t offset = 0;
  for (auto _ : state) {
    const int64_t at = time + (offset++ & 0xFFFF);
    file.GetWritePart(&at, &part);
    benchmark::DoNotOptimize(part);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetWritePartCurrentHit);

void BM_GetReadPartCurrentHit(benchmark::State& state) {
  const std::string folder = MakeDirectory("dir-read-hit", kListedParts);
  PumpedDataBase db;
  HDB::TPFileDirFile file(&db, folder + "/line1", false);
  const int64_t time = OpenWithCurrentPart(db, file);
  HDB::TPDataFile* part = nullptr;
  for (auto _ : state) {
    benchmark::DoNotOptimize(file.GetReadPart(0, &time, &time, &time, &part));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetReadPartCurrentHit);

// Look-ups spread over all listed parts, none of which has a file or an object.
void BM_GetReadPartColdListed(benchmark::State& state) {
  const std::string folder = MakeDirectory("dir-read-cold", kListedParts);
  PumpedDataBase db;
  db.ReadOnly = true;
  HDB::TPFileDirFile file(&db, folder + "/line1", false);
  file.Open(0);
  db.RunAll();
  uint64_t next = 0;
  HDB::TPDataFile* part = nullptr;
  for (auto _ : state) {
    const int64_t time = kStart + static_cast<int64_t>((next++ * 7919) % kListedParts) * kDay + kSecond;
    benchmark::DoNotOptimize(file.GetReadPart(0, &time, &time, &time, &part));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetReadPartColdListed);

void BM_OpenDirectoryOf10000Parts(benchmark::State& state) {
  const std::string folder = MakeDirectory("dir-open", kListedParts);
  for (auto _ : state) {
    PumpedDataBase db;
    db.ReadOnly = true;
    HDB::TPFileDirFile file(&db, folder + "/line1", false);
    file.Open(0);
    db.RunAll();
    if (file.DataParts().Entries.size() != kListedParts) state.SkipWithError("parts missing");
  }
}
BENCHMARK(BM_OpenDirectoryOf10000Parts)->Unit(benchmark::kMillisecond);

void BM_CreateOneSecondThreeFileParts(benchmark::State& state) {
  const std::string folder = BenchSupport::BenchPath("dir-create");
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  PumpedDataBase db;
  auto file = std::make_unique<HDB::TPFileDirFile>(&db, folder + "/line1", false);
  file->Open(0);
  db.RunAll();
  file->SetFileTimeRange(kSecond);
  int64_t time = kStart;
  for (auto _ : state) {
    HDB::TPDataFile* part = nullptr;
    file->GetWritePart(&time, &part);
    db.RunAll();
    if (!part || !part->IsReady()) state.SkipWithError("no part");
    time += kSecond;
  }
  state.SetItemsProcessed(state.iterations());
  file->Close(0, false);
  db.RunAll();
  file.reset();
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_CreateOneSecondThreeFileParts)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace
