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
inline constexpr const char* kWaveUnknownGroup = "WAVE_UNKNOWN_GROUP";
inline constexpr const char* kWaveConfigsMissing = "WAVE_CONFIGS_MISSING";
inline constexpr const char* kWaveWriteFailed = "WAVE_WRITE_FAILED";
inline constexpr const char* kWaveExportFailed = "WAVE_EXPORT_FAILED";
inline constexpr const char* kWavePlaceFailed = "WAVE_PLACE_FAILED";
inline constexpr const char* kWaveReadStalled = "WAVE_READ_STALLED";
inline constexpr const char* kWaveReadRefused = "WAVE_READ_REFUSED";
inline constexpr const char* kWaveReadFailed = "WAVE_READ_FAILED";
inline constexpr const char* kWaveReadOverflow = "WAVE_READ_OVERFLOW";
inline constexpr const char* kWaveCollectOverflow = "WAVE_COLLECT_OVERFLOW";
inline constexpr const char* kWaveRangeRefused = "WAVE_RANGE_REFUSED";
inline constexpr const char* kWaveRangeFailed = "WAVE_RANGE_FAILED";
inline constexpr const char* kWaveNoRanges = "WAVE_NO_RANGES";

// Registers the table with the process's catalogue. Start-up, last stage.
void RegisterWaveExportMessages();

// The text of `key` in the current language (empty for a key without text).
std::string WaveText(const char* key);

}  // namespace Morvane
