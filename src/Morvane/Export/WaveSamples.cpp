// The WAVE export's frames and samples. Built with -ffp-contract=off: a sample is
// number x scale + offset in two double roundings, as the reference computes it.
#include "Morvane/Export/WaveSamples.h"

#include <bit>
#include <cmath>

#include "Common/Bytes/SwapAndConvert.h"
#include "Common/Runtime/TPLog.h"
#include "Common/Text/FloatText.h"
#include "Common/ValueStreams/TPValueBuffer.h"
#include "Common/Values/TPValue.h"
#include "Morvane/Export/WaveChannelList.h"
#include "Morvane/Export/WaveExportSettings.h"
#include "Morvane/Export/WaveExportTexts.h"

namespace Morvane {

namespace {

// Turns time-sorted values into interleaved little-endian samples. PrepareWaveScales works out
// each row's scale and offset and has to run before the first frame unless normalisation is off.
// WriteValues then moves values into the rows through TakeValue, WriteFrame appends one sample per
// row to pending_, and HandOut passes the collected bytes to the sink. Every row needs a current
// value before the first frame, because WriteFrame dereferences it.
struct SPWaveTypeRange {
  double Numerator;
  double Term;
};

// The numerator is the negated width of the target range and the term its low end. Int16 therefore
// runs from -32767 to 32767, leaving -32768 out of the scaling.
SPWaveTypeRange TypeRange(const SPWaveConfig& config) {
  if (config.TypeInt16) return {-65534.0, -32767.0};
  if (config.TypeInt32) return {-4294967294.0, -2147483647.0};
  return {-2.0, -1.0};
}

void AppendLittleEndian(std::string& out, uint32_t bits, int width) {
  for (int n = 0; n < width; ++n) out.push_back(static_cast<char>(bits >> (8 * n)));
}

void AppendFloat(std::string& out, float sample) { AppendLittleEndian(out, std::bit_cast<uint32_t>(sample), 4); }

void AppendInt16(std::string& out, int16_t sample) {
  AppendLittleEndian(out, static_cast<uint16_t>(sample), 2);
}

void AppendInt32(std::string& out, int32_t sample) { AppendLittleEndian(out, static_cast<uint32_t>(sample), 4); }

void AppendNormalised(std::string& out, double sample, const SPWaveConfig& config) {
  if (config.TypeInt16) return AppendInt16(out, DoubleToInt16Sat(&sample));
  if (config.TypeInt32) return AppendInt32(out, DoubleToInt32Sat(&sample));
  AppendFloat(out, DoubleToFloatSat(&sample));
}

// Normalisation 3: the value itself, limited to the type.
void AppendPlain(std::string& out, const Client::TPValue& value, const SPWaveConfig& config) {
  if (config.TypeFloat) {
    // A NaN or infinite double counts 0 as well, not the float range's end.
    const double number = WaveSampleNumber(value);
    return AppendFloat(out, DoubleToFloatSat(&number));
  }
  int64_t number = 0;
  // A 64-bit integer is taken from its payload, since a double cannot hold every integer above
  // 2^53. Other values must be finite before the conversion, else 0 stays.
  if (value.type == Client::TPValueType::Int64)
    number = value.PayloadInt64();
  else if (std::isfinite(value.GetDouble()))
    number = value.GetInt64();
  if (config.TypeInt16) return AppendInt16(out, Int64ToInt16Sat(&number));
  AppendInt32(out, Int64ToInt32Sat(&number));
}

}  // namespace

double WaveSampleNumber(const Client::TPValue& value) {
  double number = value.GetDouble();
  // With an unusable state the payload is left alone and the GetDouble result stands.
  if ((value.state & Client::TPValueState::UnusableMask) == 0) {
    switch (value.type) {
      case Client::TPValueType::Double: number = value.PayloadDouble(); break;
      case Client::TPValueType::Float: number = value.FloatB(); break;
      case Client::TPValueType::Int64: number = static_cast<double>(value.PayloadInt64()); break;
      case Client::TPValueType::Bool: number = value.GetFloat(); break;
      default: break;
    }
  }
  return std::isfinite(number) ? number : 0.0;
}

void PrepareWaveScales(const SPWaveConfig& config, TPWaveExportContext& context) {
  if (config.NormNone) return;
  const SPWaveTypeRange range = TypeRange(config);
  for (SPWaveChannelInfo& row : context.Rows) {
    // Numerator and difference are both negative when the minimum is below the maximum, so the
    // scale is positive. For float and a range of -10 to 10 it is -2 / -20 = 0.1 with offset -1 +
    // 10 x 0.1 = 0, and the value 5 becomes 0.5.
    const double scale = range.Numerator / (row.Minimum - row.Maximum);
    const double offset = range.Term - row.Minimum * scale;
    // The difference is tested by itself because an overflow to infinity gives a scale of 0, which
    // is finite and would put every sample at the low end.
    row.FlatRange = row.Minimum == row.Maximum || !std::isfinite(row.Maximum - row.Minimum) || !std::isfinite(scale) ||
                    !std::isfinite(offset);
    row.Scale = row.FlatRange ? 0.0 : scale;
    row.Offset = row.FlatRange ? 0.0 : offset;
    if (row.FlatRange)
      LogFormat(LOG_WARNING, LOG_CLASS_SYSTEM, 0, 0, WaveText(kWaveFlatRange), row.Name.c_str(),
                FloatToStr(row.Minimum).c_str(), FloatToStr(row.Maximum).c_str());
  }
}

void AppendWaveSample(std::string& out, const Client::TPValue& value, const SPWaveConfig& config,
                      const SPWaveChannelInfo& row) {
  if (config.NormNone) return AppendPlain(out, value, config);
  if (row.FlatRange) return AppendNormalised(out, 0.0, config);
  const double product = WaveSampleNumber(value) * row.Scale;
  AppendNormalised(out, product + row.Offset, config);
}

TPWaveFrameWriter::TPWaveFrameWriter(const SPWaveConfig& config, TPWaveExportContext& context, TPSink sink,
                                     uint64_t dataLimit, TPPump pump)
    : config_(config),
      context_(context),
      sink_(std::move(sink)),
      pump_(std::move(pump)),
      dataLimit_(dataLimit),
      frameBytes_(context.Rows.size() * static_cast<uint64_t>(config.BytesPerSample())) {
  pending_.reserve(kWaveFlushBytes + frameBytes_);
}

void TPWaveFrameWriter::TakeValue(Client::TPValue* value) {
  SPWaveChannelInfo* row = context_.FindRow(value->channelId);
  if (!row) {
    Client::TPValue::Release(value);
    return;
  }
  if (row->CurrentValue) Client::TPValue::Release(row->CurrentValue);
  row->CurrentValue = value;
}

bool TPWaveFrameWriter::WriteFrame() {
  const uint64_t written = samples_ * static_cast<uint64_t>(config_.BytesPerSample());
  // Tested before anything is appended, so no part of a frame is left behind: with a limit of 10
  // and 4-byte frames, the third is refused at 12.
  if (written + frameBytes_ > dataLimit_) {
    limitPassed_ = true;
    return false;
  }
  for (const SPWaveChannelInfo& row : context_.Rows) AppendWaveSample(pending_, *row.CurrentValue, config_, row);
  samples_ += context_.Rows.size();
  return pending_.size() <= kWaveFlushBytes || HandOut();
}

bool TPWaveFrameWriter::HandOut() {
  if (pending_.empty()) return true;
  const bool written = sink_(pending_.data(), pending_.size());
  pending_.clear();
  if (pump_) pump_();
  return written;
}

bool TPWaveFrameWriter::WriteValues(Common::TPValueBuffer& buffer, int64_t handOverNs) {
  while (Client::TPValue* value = buffer.GetNextValueUntil(handOverNs)) {
    // Read before TakeValue, which may release the value. With an interval of 1000000 ns, a value
    // at 5000000 opens a slot up to 5999000; later values in it overwrite earlier ones of the same
    // row before the single frame is written.
    const int64_t slotEnd = value->timeNs + config_.SampleInterval - kWaveSlotGapNs;
    TakeValue(value);
    while (Client::TPValue* next = buffer.GetNextValueUntil(std::min(slotEnd, handOverNs))) TakeValue(next);
    if (!WriteFrame()) return false;
  }
  // Hands out the rest that never reached the flush limit.
  return HandOut();
}

}  // namespace Morvane
