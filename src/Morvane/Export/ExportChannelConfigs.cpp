// Collecting the configurations of an export's read group.
#include "Morvane/Export/ExportChannelConfigs.h"

#include <cinttypes>

#include "Common/Runtime/TPLog.h"
#include "Common/Runtime/WaitProcessingMessages.h"
#include "Common/Values/TPValue.h"
#include "Morvane/Export/AsciiExportTexts.h"
#include "Morvane/Export/TPExportDatabase.h"

namespace Morvane {

namespace {

void Wait(const SPCollectWaits& waits) {
  if (waits.wait)
    waits.wait(waits.waitMilliseconds);
  else
    WaitProcessingMessages(waits.waitMilliseconds);
}

// The next configuration of the buffer, waiting for it; null when the waits ran out. Values
// without a configuration are skipped.
Client::TPChannel* NextChannel(TPExportDatabase& database, int64_t groupId, const SPCollectWaits& waits) {
  // Counts empty polls only, across the whole call: a value without a configuration neither uses
  // up a wait nor resets the count. Each further channel starts again from zero.
  int32_t waited = 0;
  while (waited < waits.waitsPerChannel) {
    Client::TPValue* value = database.ReadNextValue(groupId);
    if (!value) {
      Wait(waits);
      ++waited;
      continue;
    }
    auto* channel = dynamic_cast<Client::TPChannel*>(value->GetChannelConfig());
    if (channel) {
      // Taken before the value is released below, so the channel does not depend on the value's
      // own hold on it. The reference passes to the caller.
      channel->AddReference();
    } else {
      LogFormat(LOG_WARNING, LOG_CLASS_SYSTEM, 0, 0, AsciiText(kAsciiValueWithoutConfig),
                static_cast<long long>(value->channelId));
    }
    Client::TPValue::Release(value);
    if (channel) return channel;
  }
  return nullptr;
}

}  // namespace

TPChannelConfigs::~TPChannelConfigs() {
  for (Client::TPChannel* channel : Channels) channel->ReleaseReference();
}

bool CollectChannelConfigs(TPExportDatabase& database, int64_t groupId, TPChannelConfigs& configs,
                           const SPCollectWaits& waits) {
  configs.Expected = database.GroupChannelCount(groupId);
  if (configs.Expected < 0 || !database.StartChannelConfig(groupId, database.GetLastTime())) {
    // A group that does not exist reports 0 missing, so callers tell that case by the negative
    // Expected.
    configs.Missing = configs.Expected < 0 ? 0 : configs.Expected;
    return false;
  }
  Wait(waits);
  // The count is asked for again on each round, so channels added or removed meanwhile move the
  // goal; a count of -1 ends the loop.
  while (static_cast<int32_t>(configs.Channels.size()) < (configs.Expected = database.GroupChannelCount(groupId))) {
    Client::TPChannel* channel = NextChannel(database, groupId, waits);
    if (!channel) break;
    configs.Channels.push_back(channel);
  }
  const int32_t collected = static_cast<int32_t>(configs.Channels.size());
  // With 10 expected and 7 collected, 3 are missing; a group that shrank below the number
  // collected gives 0, not a negative count.
  configs.Missing = configs.Expected > collected ? configs.Expected - collected : 0;
  // Missing is also 0 when the group vanished during the loop, hence the second test.
  return configs.Missing == 0 && configs.Expected >= 0;
}

bool CollectExportConfigs(TPExportDatabase& database, int64_t groupId, TPChannelConfigs& configs,
                          const SPCollectWaits& waits) {
  const bool complete = CollectChannelConfigs(database, groupId, configs, waits);
  // Tested before `complete`, which is false for a nonexistent group as well; the other message
  // would then report 0 missing of -1.
  if (configs.Expected < 0) {
    LogFormat(LOG_ERROR, LOG_CLASS_SYSTEM, 0, 0, AsciiText(kAsciiGroupMissing), static_cast<long long>(groupId));
    return false;
  }
  if (!complete) {
    LogFormat(LOG_ERROR, LOG_CLASS_SYSTEM, 0, 0, AsciiText(kAsciiConfigsMissing), static_cast<int>(configs.Missing),
              static_cast<int>(configs.Expected));
    return false;
  }
  return true;
}

}  // namespace Morvane
