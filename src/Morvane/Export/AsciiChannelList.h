#pragma once
// The channel rows of a CSV, plain-text or XML export: one row per channel of the read group,
// sorted by name (case-insensitive, the user's collation), equal names by signed ID, with an
// index by channel ID. Rows, index and the empty channel columns of the rows live in one
// context per export that every writer takes. GUI thread, within one export; no lock.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "Morvane/Export/ExportChannelConfigs.h"

namespace Client {
class TPValue;
}

namespace Morvane {

class TPExportDatabase;
struct SPAsciiConfig;

struct SPASCIIChannelInfo {
  int64_t ChannelId = 0;
  std::string Name;
  std::string Unit;
  std::string Comment;
  std::string Location;
  std::string NumberFormat;
  uint8_t ValueType = 0;
  bool StartValueDone = true;
  bool Changed = false;
  bool IsSpectrum = false;
  double RangeMin = 0.0;
  double RangeMax = 0.0;
  // References the line assembly takes and gives back; null when built.
  Client::TPValue* MinValue = nullptr;
  Client::TPValue* MaxValue = nullptr;
  Client::TPValue* MeanValue = nullptr;
  Client::TPValue* CurrentValue = nullptr;
};

// The rows, their index and the empty channel columns of one export. Clear (and the
// destructor) gives back the value references the rows still hold.
class TPAsciiExportContext {
 public:
  TPAsciiExportContext() = default;
  ~TPAsciiExportContext();
  TPAsciiExportContext(const TPAsciiExportContext&) = delete;
  TPAsciiExportContext& operator=(const TPAsciiExportContext&) = delete;

  void Clear();
  // The row of the channel; null when the channel has none.
  SPASCIIChannelInfo* FindRow(int64_t channelId);

  std::vector<SPASCIIChannelInfo> Rows;
  std::unordered_map<int64_t, size_t> Index;  // channel ID -> position in Rows
  std::string EmptyChannelColumns;
};

// The spectral line numbers' format.
inline constexpr const char* IndexNumberFormat = "%0.0f";

// True when `a` sorts before `b`.
bool CompareAsciiChannelInfo(const SPASCIIChannelInfo& a, const SPASCIIChannelInfo& b);

// Whether a channel's number format is safe to give one double to: literal text around exactly
// one %[-+ #0]*W?(.P)?l?[fFeEgGaA] (W and P of 1 to 3 digits, "%%" allowed); for CSV the
// literal text holds no double quote, column separator, CR or LF.
bool IsUsableNumberFormat(const std::string& format, const SPAsciiConfig& config);

// The number format of a row: the fixed digits of the settings or the channel's own format;
// a format that is not usable becomes "%f" with a Warning.
std::string RowNumberFormat(const Client::TPChannel& channel, const SPAsciiConfig& config);

// Fills the context's rows and index from the group's configurations (the context emptied
// first) and sets HasSpectrum. False, with an Error line, when configurations are missing.
bool BuildAsciiChannelList(TPExportDatabase& database, int64_t groupId, SPAsciiConfig& config,
                           TPAsciiExportContext& context, const SPCollectWaits& waits = {});

}  // namespace Morvane
