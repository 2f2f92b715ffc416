// The WAVE header, its patch and the describing CSV text.
#include "Morvane/Export/WaveFileLayout.h"

#include <cstdint>

#include "Common/Runtime/TPLog.h"
#include "Common/Text/FloatText.h"
#include "Morvane/Export/WaveChannelList.h"
#include "Morvane/Export/WaveExportSettings.h"
#include "Morvane/Export/WaveExportTexts.h"

namespace Morvane {

namespace {

// Builds the header bytes, the late count fields and the describing CSV text from one export
// config. SetWaveLayout fills the header fields of the config, and the rate, block align, header
// and patch calculations read them back. CheckWaveFormat and BuildWaveHeader call it themselves,
// but WaveHeaderPatches, WaveByteRate and WaveBlockAlign rely on an earlier call. The checks have
// to pass before a header is built, because the header fields are cut to their width without an
// error.
constexpr uint64_t kMax32 = 0xFFFFFFFFu;
constexpr uint64_t kMax16 = 0xFFFFu;
// The RIFF tag and the size field itself are not counted in the RIFF size, so a 44-byte header
// adds 36 to it.
constexpr int32_t kRiffPreamble = 8;
// The frame count of the fact chunk ends where the 4-byte data tag begins, so it starts at 54 - 8
// = 46.
constexpr int32_t kFactFromDataSize = 8;

class TPHeaderBytes {
 public:
  void Tag(const char* four) { bytes_.insert(bytes_.end(), four, four + 4); }
  void U16(uint64_t value) { Put(value, 2); }
  void U32(uint64_t value) { Put(value, 4); }
  std::vector<uint8_t> Take() { return std::move(bytes_); }

 private:
  // Writes the low byte first and drops what lies above the width: 0x1234 in two bytes becomes 34
  // 12.
  void Put(uint64_t value, int width) {
    for (int n = 0; n < width; ++n) bytes_.push_back(static_cast<uint8_t>(value >> (8 * n)));
  }
  std::vector<uint8_t> bytes_;
};

// A text field: the text between quotes, inner quotes doubled.
std::string Quoted(const std::string& text) {
  std::string field = "\"";
  for (const char c : text) {
    if (c == '"') field += '"';
    field += c;
  }
  return field + "\"";
}

// Empty for no time (the range of a database that holds no value).
std::string UtcText(const TPUTCTime& time) {
  if (!time.IsValid()) return {};
  // The display mode is changed on a copy, so the caller's time keeps its own.
  TPUTCTime utc = time;
  utc.displayMode = TPUTCTime::DisplayUTC;
  return utc.DateToString() + " " + utc.TimeToStringFrac(TPUTCTime::PrecisionMs, true, nullptr);
}

const char* TypeText(const SPWaveConfig& config) {
  if (config.TypeFloat) return "float";
  return config.TypeInt16 ? "int16" : "int32";
}

const char* NormalizationText(const SPWaveConfig& config) {
  switch (config.Normalization()) {
    case TPWaveNormalization::Scope: return "scope (per channel)";
    case TPWaveNormalization::MinMaxChannel: return "min/max (per channel)";
    case TPWaveNormalization::MinMaxAll: return "min/max (all channels)";
    case TPWaveNormalization::None: return "none";
  }
  return "";
}

}  // namespace

// For a 44-byte header this gives 4294967295 - 36 = 4294967259 bytes, for the 58-byte one
// 4294967245.
uint64_t WaveDataLimit(int32_t headerSize) { return kMax32 - static_cast<uint64_t>(headerSize - kRiffPreamble); }

void SetWaveLayout(SPWaveConfig& config) {
  if (config.TypeFloat) {
    config.HeaderSize = 58;
    config.FmtSize = 18;
    config.FormatTag = 3;
    config.BitsPerSample = 32;
    config.DataSizePos = 54;
    return;
  }
  config.HeaderSize = 44;
  config.FmtSize = 16;
  config.FormatTag = 1;
  config.BitsPerSample = config.TypeInt16 ? 16 : 32;
  config.DataSizePos = 40;
}

// 16 bits at 44100 Hz on 2 channels give 44100 x 16 / 8 x 2 = 176400. A negative rate would turn
// huge in the cast, so CheckWaveSampleRate belongs before this.
uint64_t WaveByteRate(const SPWaveConfig& config, uint64_t channels) {
  return static_cast<uint64_t>(config.SampleRate) * static_cast<uint64_t>(config.BitsPerSample) / 8 * channels;
}

uint64_t WaveBlockAlign(const SPWaveConfig& config, uint64_t channels) {
  return channels * static_cast<uint64_t>(config.BitsPerSample) / 8;
}

bool CheckWaveSampleRate(const SPWaveConfig& config) {
  if (config.SampleRate >= kWaveMinSampleRate && config.SampleRate <= kWaveMaxSampleRate) return true;
  LogFormat(LOG_ERROR, LOG_CLASS_SYSTEM, 0, 0, WaveText(kWaveRateRefused), static_cast<long long>(config.SampleRate));
  return false;
}

bool CheckWaveFormat(SPWaveConfig& config, uint64_t channels) {
  SetWaveLayout(config);
  const uint64_t byteRate = WaveByteRate(config, channels);
  if (byteRate > kMax32) {
    LogFormat(LOG_ERROR, LOG_CLASS_SYSTEM, 0, 0, WaveText(kWaveByteRateRefused), static_cast<long long>(byteRate));
    return false;
  }
  const uint64_t blockAlign = WaveBlockAlign(config, channels);
  // Two-byte samples pass up to 32767 channels (65534) and fail at 32768. A channel count that
  // passes therefore also fits the 16-bit channel field.
  if (blockAlign > kMax16) {
    LogFormat(LOG_ERROR, LOG_CLASS_SYSTEM, 0, 0, WaveText(kWaveBlockAlignRefused), static_cast<long long>(blockAlign));
    return false;
  }
  return true;
}

std::vector<uint8_t> BuildWaveHeader(SPWaveConfig& config, uint16_t channels, uint64_t samples) {
  SetWaveLayout(config);
  const uint64_t dataSize = samples * static_cast<uint64_t>(config.BytesPerSample());
  TPHeaderBytes header;
  header.Tag("RIFF");
  header.U32(static_cast<uint64_t>(config.HeaderSize - kRiffPreamble) + dataSize);
  header.Tag("WAVE");
  header.Tag("fmt ");
  header.U32(static_cast<uint64_t>(config.FmtSize));
  header.U16(static_cast<uint64_t>(config.FormatTag));
  header.U16(channels);
  header.U32(static_cast<uint64_t>(config.SampleRate));
  header.U32(WaveByteRate(config, channels));
  header.U16(WaveBlockAlign(config, channels));
  header.U16(static_cast<uint64_t>(config.BitsPerSample));
  if (config.TypeFloat) {
    // Length of the format extension, here none; these 2 bytes make the fmt chunk 18 long instead
    // of 16.
    header.U16(0);
    header.Tag("fact");
    header.U32(4);
    // Counts frames, not samples: 1000 samples over 4 channels are 250. The zero test avoids a
    // division by zero.
    header.U32(channels ? samples / channels : 0);
  }
  header.Tag("data");
  header.U32(dataSize);
  return header.Take();
}

std::vector<SPWavePatch> WaveHeaderPatches(const SPWaveConfig& config, uint16_t channels, uint64_t samples) {
  const uint64_t dataSize = samples * static_cast<uint64_t>(config.BytesPerSample());
  std::vector<SPWavePatch> patches;
  // Offset 4 is the RIFF size, right after the tag. The casts keep only the low 32 bits, so the
  // data must stay within WaveDataLimit.
  patches.push_back({4, static_cast<uint32_t>(static_cast<uint64_t>(config.HeaderSize - kRiffPreamble) + dataSize)});
  patches.push_back({config.DataSizePos, static_cast<uint32_t>(dataSize)});
  if (config.TypeFloat)
    patches.push_back({config.DataSizePos - kFactFromDataSize, static_cast<uint32_t>(channels ? samples / channels : 0)});
  return patches;
}

std::string WaveDescriptionPath(const std::string& wavePath) {
  const size_t slash = wavePath.find_last_of('/');
  const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = wavePath.find_last_of('.');
  // A dot in a folder name is no extension: /a.b/run becomes /a.b/run.csv, while /a/run.wav
  // becomes /a/run.csv.
  if (dot == std::string::npos || dot < nameStart) return wavePath + ".csv";
  return wavePath.substr(0, dot) + ".csv";
}

std::string WaveDescriptionText(const SPWaveConfig& config, const std::deque<SPWaveChannelInfo>& rows,
                                const TPUTCTime& from, const TPUTCTime& to) {
  const std::string eol = "\r\n";
  std::string text = Quoted("sep=;") + eol;
  text += Quoted("Type of Export") + ";" + Quoted("Normalization") + ";" + Quoted("From (UTC)") + ";" +
          Quoted("To (UTC)") + eol;
  text += Quoted(TypeText(config)) + ";" + Quoted(NormalizationText(config)) + ";" + Quoted(UtcText(from)) + ";" +
          Quoted(UtcText(to)) + eol + eol;
  text += Quoted("Name") + ";" + Quoted("Unit") + ";" + Quoted("Comment") + ";" + Quoted("MinValue") + ";" +
          Quoted("MaxValue") + eol;
  // Names, units and comments are quoted, the two limits are bare numbers; without rows the text
  // ends after the title line above.
  for (const SPWaveChannelInfo& row : rows)
    text += Quoted(row.Name) + ";" + Quoted(row.Unit) + ";" + Quoted(row.Description) + ";" + FloatToStr(row.Minimum) +
            ";" + FloatToStr(row.Maximum) + eol;
  return text;
}

}  // namespace Morvane
