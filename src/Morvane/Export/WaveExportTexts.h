#pragma once
// The WAVE export's log texts (English and German), registered once at start-up; lookups
// take the current language at the moment of writing.
#include <string>

namespace Morvane {

inline constexpr const char* kWaveNoChannels = "WAVE_NO_CHANNELS";
inline constexpr const char* kWaveOrderListKept = "WAVE_ORDER_LIST_KEPT";
inline constexpr const char* kWaveFlatRange = "WAVE_FLAT_RANGE";
inline constexpr const char* kWaveRateRefused = "WAVE_RATE_REFUSED";
inline constexpr const char* kWaveByteRateRefused = "WAVE_BYTE_RATE_REFUSED";
inline constexpr const char* kWaveBlockAlignRefused = "WAVE_BLOCK_ALIGN_REFUSED";
inline constexpr const char* kWaveSizeLimit = "WAVE_SIZE_LIMIT";

// Registers the table with the process's catalogue. Start-up, last stage.
void RegisterWaveExportMessages();

// The text of `key` in the current language (empty for a key without text).
std::string WaveText(const char* key);

}  // namespace Morvane
