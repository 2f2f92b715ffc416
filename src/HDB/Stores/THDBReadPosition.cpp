/*
 * Hands a channel's new read position straight to the database object and keeps no state of its
 * own.
 */
#include "HDB/Stores/THDBReadPosition.h"

#include "Common/Runtime/TPException.h"
#include "HDB/Engine/THDBDataBase.h"
#include "HDB/Engine/THDBGlobals.h"

namespace HDB {

void WriteReadPosition(TPHistoricalDataBase* database, int64_t groupId, int64_t channelId, int64_t nextTime,
                       int32_t remaining, const char* function) {
  // `database` must not be null.
  database->SetReadChannelPosition(groupId, channelId, nextTime, remaining, function);
}

}  // namespace HDB
