/*
 * Turns the channel configurations of a group into the sorted rows of the TDM export. Rows and
 * index are emptied before the configurations are collected, so a failed collection leaves both
 * empty. Channels are then filtered by type and copied into rows, which are sorted before the
 * index is built.
 */
#include "Morvane/Export/DIAdemChannelList.h"

#include <algorithm>

#include "Common/Text/AnsiStrIComp.h"
#include "Common/Values/TPValue.h"
#include "Config/TPChannel.h"

namespace Morvane {

namespace {

using Client::TPValueType;

// Block-time channels give float rows, block-bool channels boolean rows.
uint8_t SampleTypeOf(uint16_t valueType) {
  switch (static_cast<TPValueType>(valueType)) {
    case TPValueType::BlockTime: return static_cast<uint8_t>(TPValueType::Float);
    case TPValueType::BlockBool: return static_cast<uint8_t>(TPValueType::Bool);
    default: return static_cast<uint8_t>(valueType);
  }
}

// The ID decides between names that compare equal, such as "Temp" and "TEMP", so their order does
// not depend on the configurations' order.
bool RowBefore(const SPDIAdemChannelInfo& a, const SPDIAdemChannelInfo& b) {
  const int order = AnsiStrIComp(a.Name, b.Name);
  return order != 0 ? order < 0 : a.ChannelId < b.ChannelId;
}

}  // namespace

bool BuildDIAdemChannelList(TPExportDatabase& database, int64_t groupId, TPDIAdemContext& context,
                            const SPCollectWaits& waits) {
  context.Rows.clear();
  context.Index.clear();
  TPChannelConfigs configs;
  if (!CollectExportConfigs(database, groupId, configs, waits)) return false;
  for (const Client::TPChannel* channel : configs.Channels) {
    const auto type = static_cast<TPValueType>(channel->ValueType);
    if (type == TPValueType::None || type == TPValueType::Spectrum) continue;
    SPDIAdemChannelInfo row;
    row.ChannelId = channel->GetID();
    row.Name = channel->GetName();
    row.Unit = channel->GetUnit();
    row.Comment = channel->Description;
    row.SampleType = SampleTypeOf(channel->ValueType);
    row.RangeMin = channel->RangeMin;
    row.RangeMax = channel->RangeMax;
    context.Rows.push_back(std::move(row));
  }
  std::stable_sort(context.Rows.begin(), context.Rows.end(), RowBefore);
  // Has to follow the sort, since the first row of an ID wins.
  context.BuildIndex();
  return true;
}

}  // namespace Morvane
