// Reading the WAVE export's settings node.
#include "Morvane/Export/WaveExportSettings.h"

#include "Common/Xml/TPXMLNode.h"

namespace Morvane {

namespace {

// Turns the Converter/WAVE node into an SPWaveConfig. ReadWaveConfig resets the record, reads each
// number with a fallback, turns the type and normalisation numbers into flags, and collects the
// order IDs through the two order-list helpers.
constexpr int64_t kNsPerSecond = 1000000000;

int32_t ReadIntSetting(Common::TPXMLNode* node, const char* name, int32_t fallback) {
  int32_t value = fallback;
  // Returns the fallback itself, since a failed read may have changed the variable.
  return node->GetAttributeInt(name, value) ? value : fallback;
}

void SetIntegerLayout(SPWaveConfig& config) {
  // The 4-byte data size at offset 40 ends the header, so samples start at 44.
  config.HeaderSize = 44;
  config.FmtSize = 16;
  config.FormatTag = 1;
  config.BitsPerSample = 16;
  config.DataSizePos = 40;
}

}  // namespace

TPWaveNormalization SPWaveConfig::Normalization() const {
  if (NormMinMaxChannel) return TPWaveNormalization::MinMaxChannel;
  if (NormMinMaxAll) return TPWaveNormalization::MinMaxAll;
  if (NormNone) return TPWaveNormalization::None;
  return TPWaveNormalization::Scope;
}

std::vector<Common::TPXMLNode*> WaveOrderEntries(Common::TPXMLNode* orderList) {
  std::vector<Common::TPXMLNode*> entries;
  Common::TPXMLNode* first = orderList->InternalGetFirstChild(false);
  for (Common::TPXMLNode* entry = first; entry; entry = entry->GetNextSameSibling()) entries.push_back(entry);
  return entries;
}

bool ReadWaveOrderId(Common::TPXMLNode* entry, int64_t& id) {
  id = 0;
  if (entry->GetAttributeHex64("ID", id)) return true;
  id = 0;
  return false;
}

bool ReadWaveConfig(SPWaveConfig& config, Common::TPXMLNode* waveNode) {
  // IDs already in the record survive the reset, and the node's are appended.
  std::vector<int64_t> orderIds = std::move(config.OrderIds);
  config = SPWaveConfig();
  config.OrderIds = std::move(orderIds);
  Common::TPXMLNode* parameter = waveNode->GetChild("Parameter", true);

  config.SampleRate = ReadIntSetting(parameter, "SampleRate", kWaveDefaultSampleRate);
  if (config.SampleRate >= kWaveMinSampleRate && config.SampleRate <= kWaveMaxSampleRate)
    config.SampleInterval = kNsPerSecond / config.SampleRate;

  const int32_t type = ReadIntSetting(parameter, "ExportType", 0);
  config.TypeInt16 = type == 1;
  config.TypeInt32 = type == 2;
  // Float is the remainder, so unknown numbers such as 7 select it; Scope works likewise below.
  config.TypeFloat = !config.TypeInt16 && !config.TypeInt32;

  const int32_t normalization = ReadIntSetting(parameter, "Normalization", 0);
  config.NormMinMaxChannel = normalization == 1;
  config.NormMinMaxAll = normalization == 2;
  config.NormNone = normalization == 3;
  config.NormScope = !config.NormMinMaxChannel && !config.NormMinMaxAll && !config.NormNone;

  Common::TPXMLNode* orderList = parameter->GetChild("OrderList", true);
  for (Common::TPXMLNode* entry : WaveOrderEntries(orderList)) {
    int64_t id = 0;
    ReadWaveOrderId(entry, id);
    // An unreadable entry still adds its 0, keeping list positions aligned with the document.
    config.OrderIds.push_back(id);
  }
  SetIntegerLayout(config);
  return true;
}

}  // namespace Morvane
