// The WAVE export's channel rows and its order list.
#include "Morvane/Export/WaveChannelList.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <unordered_set>

#include "Common/Runtime/TPLog.h"
#include "Common/Text/AnsiStrIComp.h"
#include "Common/Values/TPValue.h"
#include "Common/Xml/TPXMLNode.h"
#include "Config/TPChannel.h"
#include "Morvane/Export/WaveExportSettings.h"
#include "Morvane/Export/WaveExportTexts.h"

namespace Morvane {

namespace {

// The state word of a row's first current value.
constexpr uint64_t kDefaultValueState = 0x100;

// The id decides between names that compare equal, so the order does not depend on how the
// channels arrived: two rows "Flow" with ids 7 and 3 come out as 3, 7.
bool CompareWaveRows(const SPWaveChannelInfo& a, const SPWaveChannelInfo& b) {
  const int order = AnsiStrIComp(a.Name, b.Name);
  if (order != 0) return order < 0;
  return a.ChannelId < b.ChannelId;
}

// Sixteen digits and the closing zero fill the 17 bytes. The cast gives negative ids their two's
// complement form: 255 becomes 00000000000000ff, -1 becomes ffffffffffffffff.
std::string HexId(int64_t id) {
  char text[17];
  std::snprintf(text, sizeof text, "%016" PRIx64, static_cast<uint64_t>(id));
  return text;
}

}  // namespace

TPWaveExportContext::~TPWaveExportContext() { ClearRows(); }

// Each row holds a reference on its current value as a plain pointer, so emptying Rows by other
// means would leak it. Index goes too, as it holds positions in Rows.
void TPWaveExportContext::ClearRows() {
  for (SPWaveChannelInfo& row : Rows) {
    if (row.CurrentValue) Client::TPValue::Release(row.CurrentValue);
    row.CurrentValue = nullptr;
  }
  Rows.clear();
  Index.clear();
}

// The answer is only right while Index matches Rows: after rows are added, removed or sorted,
// BuildIndex must run first.
SPWaveChannelInfo* TPWaveExportContext::FindRow(int64_t channelId) {
  const auto found = Index.find(channelId);
  return found == Index.end() ? nullptr : &Rows[found->second];
}

void TPWaveExportContext::BuildIndex() {
  Index.clear();
  for (size_t n = 0; n < Rows.size(); ++n) Index.emplace(Rows[n].ChannelId, n);
}

bool IsWaveChannel(const Client::TPChannel& channel) {
  return channel.TypeMajor == kWaveChannelTypeMajor &&
         channel.ValueType == static_cast<uint16_t>(Client::TPValueType::BlockTime);
}

// The row starts with the channel's default value, dated at the earliest time, so CurrentValue is
// filled before any data is read. The new reference belongs to the row and is given back by
// ClearRows.
SPWaveChannelInfo MakeWaveRow(const Client::TPChannel& channel) {
  SPWaveChannelInfo row;
  row.ChannelId = channel.GetID();
  row.Name = channel.GetName();
  row.Unit = channel.GetUnit();
  row.Description = channel.Description;
  row.Location = channel.GetLocation();
  row.Minimum = channel.RangeMin;
  row.Maximum = channel.RangeMax;
  row.CurrentValue = Client::TPValue::NewDouble(row.ChannelId, TPUTCTime::MinTime(), kDefaultValueState,
                                                Client::TPValueKind::Sample, channel.DefaultValue);
  return row;
}

// Sorts by name, then pulls the listed ids to the front in list order. Rows A(1), B(2), C(3), D(4)
// with ids 4, 2 become D A B C and then D B A C; unlisted rows follow by name.
void OrderWaveRows(std::deque<SPWaveChannelInfo>& rows, const std::vector<int64_t>& orderIds, bool keepNameOrder) {
  std::stable_sort(rows.begin(), rows.end(), CompareWaveRows);
  if (keepNameOrder) return;
  size_t placed = 0;
  for (const int64_t id : orderIds) {
    // The search starts behind the rows already placed, so a repeated id is not found again and
    // moves nothing.
    const auto found = std::find_if(rows.begin() + static_cast<std::ptrdiff_t>(placed), rows.end(),
                                    [id](const SPWaveChannelInfo& row) { return row.ChannelId == id; });
    if (found == rows.end()) continue;
    // Rotating shifts the rows in between back by one and keeps their order, which a swap would
    // not.
    std::rotate(rows.begin() + static_cast<std::ptrdiff_t>(placed), found, found + 1);
    ++placed;
  }
}

// The old rows go first, so a failed collection leaves the context empty. The index is built last
// because ordering changes the positions it records.
bool BuildWaveChannelList(TPExportDatabase& database, int64_t groupId, const std::vector<int64_t>& orderIds,
                          bool keepNameOrder, TPWaveExportContext& context, TPChannelConfigs& configs,
                          const SPCollectWaits& waits) {
  context.ClearRows();
  if (!CollectChannelConfigs(database, groupId, configs, waits)) return false;
  for (const Client::TPChannel* channel : configs.Channels)
    if (IsWaveChannel(*channel)) context.Rows.push_back(MakeWaveRow(*channel));
  OrderWaveRows(context.Rows, orderIds, keepNameOrder);
  context.BuildIndex();
  return true;
}

// Kept entries stay in their places and new channels go to the end: a list of 3, 9 with rows 1, 3
// becomes 3, 1.
void MergeWaveOrderList(Common::TPXMLNode* orderList, const std::deque<SPWaveChannelInfo>& rows) {
  std::unordered_set<int64_t> listed;
  for (Common::TPXMLNode* entry : WaveOrderEntries(orderList)) {
    int64_t id = 0;
    // An entry without a readable id is left in the list and does not count as listed.
    if (!ReadWaveOrderId(entry, id)) continue;
    const bool known = std::any_of(rows.begin(), rows.end(), [id](const auto& row) { return row.ChannelId == id; });
    if (known)
      listed.insert(id);
    else
      orderList->RemoveChild(entry);
  }
  for (const SPWaveChannelInfo& row : rows) {
    if (listed.count(row.ChannelId)) continue;
    Common::TPXMLNode* entry = orderList->InternalAddChild("channel", false);
    entry->InternalSetAttribute("ID", HexId(row.ChannelId), false);
    entry->InternalSetAttribute("Name", row.Name, false);
  }
}

void UpdateWaveOrderList(TPExportDatabase& database, int64_t groupId, Common::TPXMLNode* waveNode,
                         TPWaveExportContext& context, const SPCollectWaits& waits) {
  TPChannelConfigs configs;
  const bool built = BuildWaveChannelList(database, groupId, {}, true, context, configs, waits);
  // Merging an incomplete set would remove the entries of channels that merely failed to answer,
  // so the list stays untouched.
  if (!built) {
    if (configs.Expected >= 0)
      LogFormat(LOG_WARNING, LOG_CLASS_SYSTEM, 0, 0, WaveText(kWaveOrderListKept), static_cast<int>(configs.Missing),
                static_cast<int>(configs.Expected));
    return;
  }
  Common::TPXMLNode* orderList = waveNode->GetChild("Parameter", true)->GetChild("OrderList", true);
  MergeWaveOrderList(orderList, context.Rows);
  // The rows served only for the merge; this gives back their values.
  context.ClearRows();
}

}  // namespace Morvane
