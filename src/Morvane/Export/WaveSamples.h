#pragma once
// The WAVE export's frames and samples: one frame per sample slot that begins at a value's
// time, every row with its current value (sample and hold), each value normalised by its
// row's scale and offset (two double roundings, no fused multiply-add) and saturated to the
// export type. GUI thread, within one export.
#include <cstdint>
#include <functional>
#include <string>

namespace Client {
class TPValue;
}
namespace Common {
class TPValueBuffer;
}

namespace Morvane {

struct SPWaveConfig;
struct SPWaveChannelInfo;
class TPWaveExportContext;

// The frame buffer is written out when it holds more than this.
inline constexpr size_t kWaveFlushBytes = 458752;
// A slot ends this long before the next sample interval would begin.
inline constexpr int64_t kWaveSlotGapNs = 1000;

// The number of a value for the normalised conversions: the payload of a double, float or
// 64-bit integer, else `GetDouble`; a NaN or infinite number counts as 0.
double WaveSampleNumber(const Client::TPValue& value);

// Sets every row's scale and offset for the export type from its minimum and maximum (none
// for normalisation 3). A flat or non-finite range gets one Warning naming the row.
void PrepareWaveScales(const SPWaveConfig& config, TPWaveExportContext& context);

// Appends the little-endian sample of `value` on `row`.
void AppendWaveSample(std::string& out, const Client::TPValue& value, const SPWaveConfig& config,
                      const SPWaveChannelInfo& row);

// Collects frames and hands them to the file in writes of more than kWaveFlushBytes.
class TPWaveFrameWriter {
 public:
  // Writes bytes to the file; false when they were not all written (the sink logs why).
  using TPSink = std::function<bool(const char* bytes, size_t count)>;
  // Runs after each write handed out (the program pumps its messages).
  using TPPump = std::function<void()>;

  // `dataLimit`: the most sample bytes the file may hold.
  TPWaveFrameWriter(const SPWaveConfig& config, TPWaveExportContext& context, TPSink sink, uint64_t dataLimit,
                    TPPump pump = {});

  // Takes every value of the time-sorted buffer not after `handOverNs` into the rows' current
  // values, writing one frame per slot, then hands out what is collected. False when a write
  // failed or the data would pass the limit (`LimitPassed`); the frames are then incomplete.
  bool WriteValues(Common::TPValueBuffer& buffer, int64_t handOverNs);

  // Samples written so far over all channels.
  uint64_t Samples() const { return samples_; }
  bool LimitPassed() const { return limitPassed_; }

 private:
  void TakeValue(Client::TPValue* value);
  bool WriteFrame();
  bool HandOut();

  const SPWaveConfig& config_;
  TPWaveExportContext& context_;
  TPSink sink_;
  TPPump pump_;
  uint64_t dataLimit_;
  uint64_t samples_ = 0;
  uint64_t frameBytes_ = 0;
  bool limitPassed_ = false;
  std::string pending_;
};

}  // namespace Morvane
