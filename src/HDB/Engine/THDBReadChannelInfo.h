#pragma once
// What the stores and parts see of a read group: the read position of one channel, the table
// of positions, and the copies a read step takes of its group. The group itself
// (TPHDBReadChannelGroup) and its buffer live with the read path; the database hands them out
// by group ID.
#include <cstdint>
#include <unordered_map>

#include "Common/Memory/TPMemManagerAllocator.h"
#include "Config/TPChannelGroup.h"

namespace HDB {

class TPHDBReadChannelGroup;
class TPReadValueBuffer;

// Outcomes of a read by range besides 0 (everything read) and the failures: the read was
// stopped first by its reader, by its maximum value count or by the close of the database.
enum : int32_t {
  HDB_READ_STOPPED_BY_READER = 1,
  HDB_READ_STOPPED_BY_COUNT = 2,
  HDB_READ_STOPPED_BY_CLOSE = 3,
};
// The outcome of a read some of whose steps were ended unrun because what they read went away
// (a part or store deleted under them), unless a stop had ended the read before.
inline constexpr int32_t HDB_READ_STEPS_DROPPED = -515;

// One channel of a running read.
struct SPReadChannelInfo {
  int64_t NextTime = 0;        // where reading the channel starts; a search for earlier values moves it back
  int32_t RemainingCount = 0;  // earlier values a search still wants; 0 or less: none
};

using TPReadChannelInfoList =
    std::unordered_map<int64_t, SPReadChannelInfo, std::hash<int64_t>, std::equal_to<int64_t>,
                       Common::TPMemManagerAllocator<std::pair<const int64_t, SPReadChannelInfo>>>;

// A read's copy of its group: the request, the channel set and the read positions, and for a
// read (not a search) the earliest channel time.
struct SPReadGroupSnapshot {
  static constexpr size_t kBuckets = 100;

  Client::SPDataRequest Request;
  Client::TPChannelIDSet Channels{kBuckets};
  TPReadChannelInfoList ReadChannelInfo{kBuckets};
  int64_t EarliestChannelTime = 0;
};

// A container step's copy of its group's request and of its channel's read position.
struct SPReadChannelSnapshot {
  Client::SPDataRequest Request;
  int64_t Flags = 0;
  bool HasPosition = false;
  SPReadChannelInfo Position;
};

// The pending channel-list request of a read group.
struct SPConfigSearchTimeList {
  int64_t Time = 0;
  int64_t RequestId = 0;
};

}  // namespace HDB
