#pragma once
// The WAVE export's settings: the node Converter/WAVE read into the settings record, with a
// fixed default for every missing key. The record lives for one export. GUI thread.
#include <cstdint>
#include <vector>

namespace Common {
class TPXMLNode;
}

namespace Morvane {

inline constexpr int32_t kWaveDefaultSampleRate = 50000;
// The rates an export accepts (the settings take any integer).
inline constexpr int32_t kWaveMinSampleRate = 1;
inline constexpr int32_t kWaveMaxSampleRate = 1000000000;

enum class TPWaveNormalization : uint8_t { Scope = 0, MinMaxChannel = 1, MinMaxAll = 2, None = 3 };

struct SPWaveConfig {
  // The order list's channel IDs in document order (0 for an unreadable ID).
  std::vector<int64_t> OrderIds;
  // Exactly one of each group is set after reading.
  bool TypeFloat = false;
  bool TypeInt16 = false;
  bool TypeInt32 = false;
  bool NormScope = false;
  bool NormMinMaxChannel = false;
  bool NormMinMaxAll = false;
  bool NormNone = false;
  int32_t SampleRate = 0;
  // The header values; the integer layout after reading, set by the type when a header is built.
  int32_t HeaderSize = 0;
  int32_t FmtSize = 0;
  int32_t FormatTag = 0;
  int32_t BitsPerSample = 0;
  int32_t DataSizePos = 0;
  // Nanoseconds between two samples; 0 for a rate outside 1 .. 10^9.
  int64_t SampleInterval = 0;

  TPWaveNormalization Normalization() const;
  int32_t BytesPerSample() const { return TypeInt16 ? 2 : 4; }
};

// Fills `config` (its order IDs appended) from the Converter/WAVE node, leaving "Parameter" and
// its "OrderList" behind when they were missing. Always true.
bool ReadWaveConfig(SPWaveConfig& config, Common::TPXMLNode* waveNode);

// The entries of an order list: its first child, whatever its name, and that child's later
// siblings of the same name.
std::vector<Common::TPXMLNode*> WaveOrderEntries(Common::TPXMLNode* orderList);

// The channel ID of an order entry: its "ID" as a hexadecimal number, with or without "0x"
// (empty: 0). False when missing or unreadable.
bool ReadWaveOrderId(Common::TPXMLNode* entry, int64_t& id);

}  // namespace Morvane
