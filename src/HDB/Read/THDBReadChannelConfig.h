#pragma once
// The answers of the channel-list and channel-configuration requests of TPHistoricalDataBase
// (THDBDataBase.h declares the operations; THDBReadChannelConfig.cpp defines them).
#include <cstdint>

namespace HDB {

// GetChannelList's refusals; -1 means queued.
enum : int {
  HDB_CHANNEL_LIST_QUEUED = -1,
  HDB_CHANNEL_LIST_NOT_OPEN = 1,
  HDB_CHANNEL_LIST_NO_GROUP = 3,
  HDB_CHANNEL_LIST_FATAL = 41,
};

// Results of the done steps.
enum : int {
  HDBERR_CHANNEL_LIST = -510,    // no pending request, no such group, or no data file
  HDBERR_CHANNEL_CONFIG = -511,  // no pending request, no such read group, or no data file
};

// The report code of a channel list that found no channel, or no part at its time.
inline constexpr int64_t HDB_NO_DATA = 10102;

// The state word of a configuration value as a read delivers it: owned payload, the read's
// mark (bit 1) and no means.
inline constexpr uint64_t kConfigValueState = 0x7;

}  // namespace HDB
