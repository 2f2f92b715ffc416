// The writer that the part file's crash test starts and kills: it makes a new single-file part
// and stores the seeded stream into it through a database that runs its own threads, with a
// flush behind every 20,000 values. Through the descriptor it is given it reports each flush
// twice: "F <n>" when it asks for the flush, "D <n>" when the flush is done; n counts the
// values offered before the flush was asked for.
//   THDBPartCrashWriter <base name> <seed> <report descriptor>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "Config/TPChannel.h"
#include "HDB/Engine/THDBDataBase.h"
#include "HDB/Parts/THDBDataFile.h"
#include "support/CrashStreamSupport.h"
#include "support/CrashWriterSupport.h"

namespace {

using CrashWriter::Report;
using CrashWriter::RunAndWait;

constexpr int kValuesPerStep = 1000;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string base = argv[1];
  const uint64_t seed = std::strtoull(argv[2], nullptr, 10);
  const int descriptor = std::atoi(argv[3]);
  HDB::HDBDataBaseStartup();
  Client::ChannelModelStartup();
  HDB::TPHistoricalDataBase db(1);
  db.Resume();
  while (!db.Initialized.load()) std::this_thread::yield();
  std::unique_ptr<HDB::TPDataFile> part;
  RunAndWait(db, [&] {
    part = std::make_unique<HDB::TPDataFile>(&db, base, TPUTCTime::LowLimitTime().count, TPUTCTime::MaxTime().count,
                                             CrashStream::kMeanCode);
    return part->Open(0);
  });
  bool ready = false;
  RunAndWait(db, [&] {
    ready = part->IsReady();
    return 0;
  });
  if (!ready) return 3;
  for (int64_t offered = 0; offered < CrashStream::kMaxValues;) {
    RunAndWait(db, [&] {
      for (int i = 0; i < kValuesPerStep; ++i, ++offered) {
        Client::TPValue* value = CrashStream::Make(seed, offered);
        if (!part->AddValue(value)) std::_Exit(5);
      }
      db.PublishValueMemoryDeltas();
      return 0;
    });
    if (offered % CrashStream::kValuesPerFlush != 0) continue;
    Report(descriptor, 'F', offered);
    RunAndWait(db, [&] { return part->Flush(0); });
    Report(descriptor, 'D', offered);
  }
  RunAndWait(db, [&] { return part->Close(0, true); });
  RunAndWait(db, [&] {
    part.reset();
    return 0;
  });
  db.Stop();
  db.WaitFor();
  return 0;
}
