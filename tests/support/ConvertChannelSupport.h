#pragma once
// A channel for the conversion's write group of the driver's open database (OpenHdsFile),
// for tests that write a database through the driver.
#include <cstdint>

#include "Config/TPChannel.h"
#include "HDB/Write/THDBWriteDataBase.h"
#include "Morvane/ConverterLoop.h"

namespace TestSupport {

// Adds `channel` to ConvertGroupId with a configuration valid from `changeTime`; false when
// the configuration is refused.
inline bool AddConvertChannel(HDB::TPWriteDataBase& database, int64_t channel, const TPUTCTime& changeTime) {
  HDB::TPHDBWriteChannelGroup* group = database.GetWriteGroupRef(Morvane::ConvertGroupId);
  if (group == nullptr) return false;
  group->Lock();
  group->AddChannel(channel);
  group->Unlock();
  Client::TPChannelGroup::Release(group);
  auto* config = new Client::TPChannel(channel, 0);
  config->ChangeTime = changeTime;
  return database.AddChannelConfig(config, Morvane::ConvertGroupId, changeTime);
}

}  // namespace TestSupport
