#pragma once
// The read position of one channel in a read group, as the stores' search steps write it
// back: where the channel's read starts and how many earlier values are still wanted.
#include <cstdint>

namespace HDB {

class TPHistoricalDataBase;

// Sets the channel's next time and remaining count in read group `groupId` under the lock
// "DataBase" (held exclusively); nothing when the group or the channel's entry is gone.
// `function` names the caller in a report of a failure.
void WriteReadPosition(TPHistoricalDataBase* database, int64_t groupId, int64_t channelId, int64_t nextTime,
                       int32_t remaining, const char* function);

}  // namespace HDB
