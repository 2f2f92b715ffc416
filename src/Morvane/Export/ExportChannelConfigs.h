#pragma once
// The channel configurations of an export's read group, valid at the database's last time,
// collected from the group's buffer. A missing configuration is waited for at most
// 5,001 x 10 ms while the GUI keeps pumping its messages. GUI thread, within one export.
#include <cstdint>
#include <functional>
#include <vector>

#include "Config/TPChannel.h"

namespace Morvane {

class TPExportDatabase;

// The waits of the collection; tests inject their own.
struct SPCollectWaits {
  int32_t waitsPerChannel = 5001;
  uint16_t waitMilliseconds = 10;
  // Waits while the calling thread goes on with its messages.
  std::function<void(uint16_t)> wait;
};

// The configurations collected, one reference each, given back by the destructor.
class TPChannelConfigs {
 public:
  TPChannelConfigs() = default;
  ~TPChannelConfigs();
  TPChannelConfigs(const TPChannelConfigs&) = delete;
  TPChannelConfigs& operator=(const TPChannelConfigs&) = delete;

  std::vector<Client::TPChannel*> Channels;
  // Channels of the group whose configuration did not arrive.
  int32_t Missing = 0;
  // The group's channel count when the collection ended; -1 when the group does not exist.
  int32_t Expected = 0;
};

// Collects the group's configurations into `configs`. A value without a configuration is
// skipped with a Warning. True when every channel of the group got its configuration; false
// with `Missing` set otherwise (the caller decides how to report it).
bool CollectChannelConfigs(TPExportDatabase& database, int64_t groupId, TPChannelConfigs& configs,
                           const SPCollectWaits& waits = {});

// CollectChannelConfigs for an export's channel list: false, with an Error line naming why,
// for a group that does not exist or configurations that did not arrive.
bool CollectExportConfigs(TPExportDatabase& database, int64_t groupId, TPChannelConfigs& configs,
                          const SPCollectWaits& waits = {});

}  // namespace Morvane
