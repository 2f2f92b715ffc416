#include "HDB/Stores/THDBReadPosition.h"

#include "Common/Runtime/TPException.h"
#include "HDB/Engine/THDBDataBase.h"
#include "HDB/Engine/THDBGlobals.h"

namespace HDB {

void WriteReadPosition(TPHistoricalDataBase* database, int64_t groupId, int64_t channelId, int64_t nextTime,
                       int32_t remaining, const char* function) {
  GuardCall(function, [&] {
    TPLockHold hold(database->GetDataBaseLock());
    TPHDBReadChannelGroup* group = database->GetReadGroupRef(groupId);
    if (!group) return;
    const auto position = group->ReadChannelInfo.find(channelId);
    if (position != group->ReadChannelInfo.end()) {
      position->second.NextTime = nextTime;
      position->second.RemainingCount = remaining;
    }
    Client::TPChannelGroup::Release(group);
  });
}

}  // namespace HDB
