// Obligation storage: a new data part of a multi-part database starts with a value of every
// channel, the latest one stored again at the part's begin and marked Forced.
#include <memory>
#include <vector>

#include "Common/Runtime/TPCriticalSection.h"
#include "Common/Runtime/TPException.h"
#include "HDB/Engine/THDBGlobals.h"
#include "HDB/Write/THDBWriteDataBase.h"

namespace HDB {

using Client::TPValue;
using Client::TPValueState;

void TPWriteDataBase::ObligationStorage() {
  GuardCall("TPHistoricalDataBase::ObligationStorage", [this] {
    TPFileDirFile* const directory = DirectoryFile();
    if (!directory) return;
    const int64_t now = LastTimerTime.load(std::memory_order_acquire);
    const int64_t lowest = TPUTCTime::MinTime().count;
    TPDataFile* part = nullptr;
    directory->GetReadPart(0, &now, &lowest, &now, &part);
    if (!part) return;
    const int64_t begin = part->GetBegin();
    TPLockHold hold(DataBaseLock);
    CheckPreviousValues();
    std::vector<int64_t> channels;
    channels.reserve(LastValueListMap.size());
    for (const auto& [channel, list] : LastValueListMap) channels.push_back(channel);
    for (const int64_t channel : channels) {
      const std::unique_ptr<TPValue, void (*)(TPValue*)> latest(SearchLatestValue(channel), &TPValue::Release);
      if (!latest || (latest->state & (TPValueState::Offline | TPValueState::Intermittent)) != 0) continue;
      // The newest by time (not a late value the latest-value list restarted at): a channel
      // with a value at or after the begin needs no copy there.
      if (latest->timeNs >= begin) continue;
      TPValue* copy = CopyValue(*latest, begin, latest->state | TPValueState::Forced);
      if (!copy) {
        ReportLostCopy(*latest, begin);
        continue;
      }
      AddValue(copy, 0);
    }
  });
}

}  // namespace HDB
