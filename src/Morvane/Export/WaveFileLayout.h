#pragma once
// The bytes of the WAVE export's two files: the RIFF/WAVE header (integer PCM in 44 bytes,
// IEEE float with a fact chunk in 58), the count fields patched after the samples, and the
// describing CSV text. Header fields are computed in 64 bits and checked against their widths
// before a file is made. Pure functions; any thread.
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "Common/Time/UTCTime.h"

namespace Morvane {

struct SPWaveConfig;
struct SPWaveChannelInfo;

// The widest data chunk the 32-bit size fields hold for a header of `headerSize` bytes (the
// RIFF size counts the header less 8 bytes).
uint64_t WaveDataLimit(int32_t headerSize);

// Sets the header values of `config` by its export type (44, 16, 1, 16 or 32, 40 for the
// integer types; 58, 18, 3, 32, 54 for float).
void SetWaveLayout(SPWaveConfig& config);

// The byte rate and block align of `channels` rows, in 64 bits.
uint64_t WaveByteRate(const SPWaveConfig& config, uint64_t channels);
uint64_t WaveBlockAlign(const SPWaveConfig& config, uint64_t channels);

// True when the rate lies in 1 .. 10^9; else an Error naming it.
bool CheckWaveSampleRate(const SPWaveConfig& config);
// True when the byte rate fits 32 bits and the block align 16; else an Error naming the value.
// Sets the layout first.
bool CheckWaveFormat(SPWaveConfig& config, uint64_t channels);

// The header for `samples` samples over all channels (the fact chunk holds the frames).
// Sets the layout first. The counts must fit (see WaveDataLimit).
std::vector<uint8_t> BuildWaveHeader(SPWaveConfig& config, uint16_t channels, uint64_t samples);

// One 4-byte field that the final patch writes.
struct SPWavePatch {
  int64_t Offset = 0;
  uint32_t Value = 0;
};

// The count fields after `samples` samples: RIFF size, data size and, for float, the frames.
std::vector<SPWavePatch> WaveHeaderPatches(const SPWaveConfig& config, uint16_t channels, uint64_t samples);

// The describing file's name: the WAVE path with the extension of its file name (from its last
// ".") replaced by ".csv", or ".csv" appended when the file name has none.
std::string WaveDescriptionPath(const std::string& wavePath);

// The describing file in UTF-8 (no BOM), lines ending CR LF, text fields quoted with inner
// quotes doubled; times in UTC in the regional short date and long time formats.
std::string WaveDescriptionText(const SPWaveConfig& config, const std::deque<SPWaveChannelInfo>& rows,
                                const TPUTCTime& from, const TPUTCTime& to);

}  // namespace Morvane
