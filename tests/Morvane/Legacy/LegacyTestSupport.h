#pragma once
// Channels of the databases the legacy tests write through the converter's destination.
#include <cstdint>
#include <string>

#include "Common/Time/UTCTime.h"
#include "Config/TPChannel.h"
#include "Morvane/Import/ImportDataBase.h"

namespace Morvane::LegacyTest {

// A channel's configuration; the rest keeps the channel's defaults.
struct SPChannelPlan {
  int64_t id;
  uint16_t type;
  std::string name, unit, description;
  std::string format = "%.3f";
  double minimum = 0.0, maximum = 1.0, tolerance = -1.0;
};

// Adds the channel and files its configuration at `time`.
inline void AddPlannedChannel(TPImportDataBase& db, const SPChannelPlan& plan, const TPUTCTime& time) {
  auto* channel = new Client::TPChannel(plan.id, 0);
  channel->SetName(plan.name);
  channel->SetUnit(plan.unit);
  channel->Description = plan.description;
  channel->ValueType = plan.type;
  channel->ValueFormat = plan.format;
  channel->RangeMin = plan.minimum;
  channel->RangeMax = plan.maximum;
  channel->StoreTolerance = plan.tolerance;
  db.AddChannel(plan.id);
  db.AddChannelConfig(channel, time);
}

}  // namespace Morvane::LegacyTest
