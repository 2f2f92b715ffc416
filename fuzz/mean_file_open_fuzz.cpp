// Arbitrary bytes as a long-time mean file (.hdl), opened read-only: the open chain loads the
// header frame, the mean class's directory and the no-mean store through the engine's tickets
// (played by this program), the means and markers of two channels are read and searched, then
// the file is unloaded and closed; as it is and with the header frame's CRCs cleared. Whatever
// the file holds, the open, reads, unload and close end; nothing crashes, hangs or leaks.
// Seed: fuzz/corpus/mean_file_open/hourly-means.hdl, an image the engine wrote (made by the test
// MeanValueFile.SeedOfTheFuzzTargetReadsBack with MORVANE_WRITE_FUZZ_SEEDS set to the folder).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzDataBase.h"
#include "HDB/Engine/THDBGlobals.h"
#include "HDB/Read/THDBReadChannelGroup.h"
#include "HDB/Parts/THDBMeanValueFile.h"

namespace {

// A header, a mean directory, mean frames and a full no-mean frame.
constexpr size_t kMaxFileSize = 128 * 1024;
constexpr int64_t kDay = 86'400'000'000'000;
constexpr int64_t kBegin = 11'508 * kDay;
constexpr int64_t kEnd = 11'536 * kDay - 1;
constexpr uint8_t kHourCode = 8;
constexpr int64_t kGroup = 1;
constexpr int64_t kAllTypes = 0x7FFFF;

// A read group of channels 1 and 2 over the file's range, all types, one earlier value wanted.
void AddReadGroup(HDB::TPHistoricalDataBase& database) {
  database.CreateReadGroup(HDB::TPHDBReadChannelGroup::kPreset, kGroup);
  HDB::TPHDBReadChannelGroup* group = database.GetReadGroupRef(kGroup);
  if (!group) return;
  group->Lock();
  for (const int64_t channel : {1, 2}) group->AddChannel(channel);
  group->Request.BeginTime.count = kBegin;
  group->Request.EndTime.count = kEnd;
  group->Request.TypeMask = kAllTypes;
  group->Request.IntervalCode = kHourCode;
  group->Request.Option1 = 1;
  group->Request.Active = 1;
  group->UnlockQuiet();
  {
    HDB::TPLockHold hold(database.GetDataBaseLock());
    group->InitChannelReadInfo(kBegin, 1);
  }
  Client::TPChannelGroup::Release(group);
  database.StartReadBuffer(kGroup);
}

const std::string& Base() {
  static const std::string base = FuzzSupport::FuzzFolder() + "/morvane-meanfuzz-" + std::to_string(getpid());
  return base;
}

void OpenAndRead(FuzzSupport::MultiPartFuzzDataBase& database) {
  HDB::TPMeanValueFile file(&database, Base(), kBegin, kEnd, kHourCode);
  if (file.Open(0) <= 0) return;
  AddReadGroup(database);
  file.ReadValues(0, kGroup);
  file.SearchPreValues(0, kGroup);
  database.RunAll();
  Common::TPValueList read;
  database.ReadValueBuffer(kGroup, read);
  for (Client::TPValue* value : read) Client::TPValue::Release(value);
  file.Unload(0);
  database.RunAll();
  file.Close(0, true);
  database.RunAll();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzSupport::AsFileOfReadOnlyDataBase(data, size, kMaxFileSize, Base() + HDB::TPMeanValueFile::kExtension,
                                        OpenAndRead);
  return 0;
}
