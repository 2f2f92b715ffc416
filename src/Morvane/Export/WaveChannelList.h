#pragma once
// The WAVE export's channel rows: one row per Raw Track channel of block-time values in the
// read group, in export order (name order, then the settings' order list), with an index by
// channel ID. Rows and index live in one context per export (the program keeps one, tests
// make their own), which `UpdateWaveOrderList` uses too. GUI thread; no lock.
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "Morvane/Export/ExportChannelConfigs.h"

namespace Client {
class TPValue;
class TPChannel;
}
namespace Common {
class TPXMLNode;
}

namespace Morvane {

class TPExportDatabase;

// The channel type ("Raw Track") and value type (block-time) a WAVE channel has.
inline constexpr uint16_t kWaveChannelTypeMajor = 1101;

struct SPWaveChannelInfo {
  int64_t ChannelId = 0;
  std::string Name;
  std::string Unit;
  std::string Description;
  std::string Location;
  // The range that scales the samples: the configured one, or the measured one.
  double Minimum = 0.0;
  double Maximum = 0.0;
  // The scale and offset of the normalised samples, computed once per export (PrepareWaveScales);
  // a flat range (minimum = maximum, or not finite) writes the midpoint.
  double Scale = 0.0;
  double Offset = 0.0;
  bool FlatRange = false;
  // One reference, held from the build until the rows are cleared: the channel's default
  // value (a double at MinTime, state 0x100) until a sample replaces it.
  Client::TPValue* CurrentValue = nullptr;
};

class TPWaveExportContext {
 public:
  TPWaveExportContext() = default;
  ~TPWaveExportContext();
  TPWaveExportContext(const TPWaveExportContext&) = delete;
  TPWaveExportContext& operator=(const TPWaveExportContext&) = delete;

  // Gives back every row's current value and empties rows and index.
  void ClearRows();
  // The row of the channel; null when the channel has none.
  SPWaveChannelInfo* FindRow(int64_t channelId);
  // Enters every row under its channel ID (after the rows have their final order).
  void BuildIndex();

  std::deque<SPWaveChannelInfo> Rows;
  std::unordered_map<int64_t, size_t> Index;  // channel ID -> position in Rows
};

// True for a Raw Track channel of block-time values.
bool IsWaveChannel(const Client::TPChannel& channel);

// A row for the channel with its configured range and first current value.
SPWaveChannelInfo MakeWaveRow(const Client::TPChannel& channel);

// Sorts the rows stably by name (case-insensitive, the user's collation), equal names by
// signed ID; then, unless `keepNameOrder`, the rows the order IDs name come first in list
// order. An ID naming no row, or a row already placed, changes nothing.
void OrderWaveRows(std::deque<SPWaveChannelInfo>& rows, const std::vector<int64_t>& orderIds, bool keepNameOrder);

// Empties the context and builds the rows of the group in export order. False, with nothing
// built, when the group is unknown or a configuration did not arrive (`configs` says which).
bool BuildWaveChannelList(TPExportDatabase& database, int64_t groupId, const std::vector<int64_t>& orderIds,
                          bool keepNameOrder, TPWaveExportContext& context, TPChannelConfigs& configs,
                          const SPCollectWaits& waits = {});

// Brings an order list into line with rows in name order: entries naming no row go, kept
// entries stay in place with their old name, every row not listed is appended ("ID", then
// "Name"). Entries with an unreadable ID stay.
void MergeWaveOrderList(Common::TPXMLNode* orderList, const std::deque<SPWaveChannelInfo>& rows);

// Brings the order list of the Converter/WAVE node into line with the group's WAVE channels.
// An unknown group, or configurations that did not all arrive (Warning), leave the node as it was.
// The rows are cleared again afterwards.
void UpdateWaveOrderList(TPExportDatabase& database, int64_t groupId, Common::TPXMLNode* waveNode,
                         TPWaveExportContext& context, const SPCollectWaits& waits = {});

}  // namespace Morvane
