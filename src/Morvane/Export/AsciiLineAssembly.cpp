// Lines of the CSV, plain-text and XML export from the values of a read window.
#include "Morvane/Export/AsciiLineAssembly.h"

#include <cmath>

#include "Common/Runtime/WaitProcessingMessages.h"
#include "Common/Streams/TPMemoryStream.h"
#include "Common/Values/TPValue.h"
#include "Common/ValueStreams/TPValueBuffer.h"
#include "Morvane/Export/AsciiChannelList.h"
#include "Morvane/Export/AsciiExportSettings.h"
#include "Morvane/Export/AsciiFormat.h"
#include "Morvane/Export/AsciiValueLines.h"
#include "Morvane/Export/ExportGrid.h"
#include "Morvane/Export/XmlExportWriter.h"

namespace Morvane {

namespace {

using Client::TPValue;
using Client::TPValueKind;
using Client::TPValueState;
using Client::TPValueType;

constexpr uint64_t kIncomplete = TPValueState::Incomplete;
constexpr uint64_t kHeldOfflineMask = 0xC0000000;    // bit 31 and Intermittent
constexpr uint64_t kHeldOfflineKept = 0x80000000;    // bit 31 alone: the value is kept
constexpr uint64_t kHeldOfflineClear = 0x7FFFDFFF;   // bit 31 and Offline cleared
constexpr uint64_t kLow32 = 0xFFFFFFFF;

// The number two values are compared by.
double Reading(const TPValue& value) {
  if (value.state & TPValueState::UnusableMask) return value.GetDouble();
  switch (value.type) {
    case TPValueType::Double:
    case TPValueType::Float:
    case TPValueType::Int64:
      return value.GetDouble();
    case TPValueType::Bool:
      return value.kind == TPValueKind::Mean ? value.GetFloat() : (value.GetBool() ? 1.0 : 0.0);
    default:
      return value.GetDouble();
  }
}

bool IsText(const TPValue& value) {
  return value.type == TPValueType::String || value.type == TPValueType::Utf8String;
}

// Different readings, or equal ones (unordered counts as equal) with different state words.
// Two texts differ by their texts: their readings (the numbers they spell) would hide a change.
bool Differ(const TPValue& a, const TPValue& b) {
  if (IsText(a) && IsText(b)) return a.GetText() != b.GetText() || a.state != b.state;
  const double x = Reading(a);
  const double y = Reading(b);
  if (!std::isunordered(x, y) && x != y) return true;
  return a.state != b.state;
}

void Replace(TPValue*& reference, TPValue* value) {
  if (reference) TPValue::Release(reference);
  reference = value;
}

// A copy of `value` with a new state, the value released.
TPValue* WithState(TPValue* value, uint64_t state) {
  TPValue* copy = TPValue::NewCopy(*value, value->timeNs, state);
  TPValue::Release(value);
  return copy;
}

void StoreStatistic(SPASCIIChannelInfo& row, TPValue*& reference, TPValue* value, const SPAsciiConfig& config) {
  if (config.OnlyChanges) {
    const TPValue* previous = reference ? reference : row.CurrentValue;
    if (!previous || Differ(*value, *previous)) row.Changed = true;
  }
  Replace(reference, value);
}

// The row takes over the value's reference.
void StoreValue(SPASCIIChannelInfo& row, TPValue* value, const SPAsciiConfig& config) {
  switch (value->kind) {
    case TPValueKind::Sample:
    case TPValueKind::Last:
      if (config.OnlyChanges && (!row.CurrentValue || Differ(*value, *row.CurrentValue))) row.Changed = true;
      Replace(row.CurrentValue, value);
      return;
    case TPValueKind::Mean:
      return StoreStatistic(row, row.MeanValue, value, config);
    case TPValueKind::Minimum:
      return StoreStatistic(row, row.MinValue, value, config);
    case TPValueKind::Maximum:
      return StoreStatistic(row, row.MaxValue, value, config);
    default:
      TPValue::Release(value);
  }
}

// The row has no value at the new time: statistics dropped, the held value's Incomplete
// cleared, an Offline or Intermittent one kept only with bit 31 alone.
void AdvanceRow(SPASCIIChannelInfo& row, const SPAsciiConfig& config) {
  for (TPValue** statistic : {&row.MeanValue, &row.MinValue, &row.MaxValue}) {
    if (!*statistic) continue;
    if (config.OnlyChanges && row.CurrentValue && Differ(*row.CurrentValue, **statistic)) row.Changed = true;
    Replace(*statistic, nullptr);
  }
  if (!row.CurrentValue) return;
  if (row.CurrentValue->state & kIncomplete)
    row.CurrentValue = WithState(row.CurrentValue, row.CurrentValue->state & ~kIncomplete);
  if (!row.CurrentValue) return;
  const uint64_t state = row.CurrentValue->state;
  if (!(state & (TPValueState::Intermittent | TPValueState::Offline))) return;
  if ((state & kLow32 & kHeldOfflineMask) == kHeldOfflineKept)
    row.CurrentValue = WithState(row.CurrentValue, (state & ~kLow32) | (state & kLow32 & kHeldOfflineClear));
  else
    Replace(row.CurrentValue, nullptr);
}

// The last value of the interval that ends at begin loses its Incomplete mark.
TPValue* StartValueFix(TPValue* value, const TPUTCTime& begin, const SPAsciiConfig& config) {
  if (!config.ValueState || !config.StartValue || value->kind != TPValueKind::Last || !(value->state & kIncomplete))
    return value;
  if (value->timeNs + config.TimebaseOrigin.count - begin.count != -1) return value;
  return WithState(value, value->state & ~kIncomplete);
}

bool WriteOut(Common::TPStream& file, Common::TPMemoryStream& lines) {
  if (lines.Size() == 0) return true;
  const int64_t size = lines.Size();
  const bool written = file.Write(lines.Memory(), size) == size;
  lines.Clear();
  return written;
}

bool WriteOutWhenFull(Common::TPStream& file, Common::TPMemoryStream& lines) {
  if (lines.Size() <= kLineFlushBytes) return true;
  const bool written = WriteOut(file, lines);
  WaitProcessingMessages(0);
  return written;
}

void WriteXmlLine(Common::TPMemoryStream& lines, const TPUTCTime& time, const SPAsciiConfig& config,
                  const TPAsciiExportContext& context) {
  WriteXmlMeasurementBegin(lines, time, config);
  for (const SPASCIIChannelInfo& row : context.Rows) {
    if (!row.CurrentValue || (config.OnlyChanges && !row.Changed)) continue;
    auto orCurrent = [&row](const TPValue* value) { return value ? value : row.CurrentValue; };
    const auto write = [&](const TPValue* value, const char* kind) {
      WriteXmlValue(lines, value, row.ValueType, kind, config.ValueState, false);
    };
    if (config.UsesMean()) write(orCurrent(row.MeanValue), "Avg");
    if (config.UsesMinMax()) {
      write(orCurrent(row.MinValue), "Min");
      write(orCurrent(row.MaxValue), "Max");
    }
    if (!config.UsesMean() && !config.UsesMinMax()) write(row.CurrentValue, nullptr);
  }
  WriteXmlMeasurementEnd(lines);
}

bool LineAt(const TPUTCTime& t, const SPAsciiConfig& config) {
  if (config.ModeAdaptive) return true;
  if (t > config.RelativeStart) return true;
  return config.StartValue && t >= config.RelativeStart.MinusNs(1);
}

void WriteBlockItem(Common::TPMemoryStream& lines, const TPValue* value, const SPASCIIChannelInfo& row,
                    const SPAsciiConfig& config) {
  if (config.TypeXml)
    WriteXmlValue(lines, value, row.ValueType, nullptr, config.ValueState, true);
  else
    WriteValueLine(lines, value, row.NumberFormat, config);
}

// The gap lines at the grid points after `gridPoint` and before `t`, the rows advanced once
// before the first of them; moves the grid point. False when a write failed (`written`) or the
// run is to stop, asked every kStopCheckLines lines of the call (`gridLines`).
bool WriteGapLines(Common::TPStream& file, Common::TPMemoryStream& lines, const TPUTCTime& t, TPUTCTime& gridPoint,
                   const SPAsciiConfig& config, TPAsciiExportContext& context, const std::function<bool()>& stopped,
                   uint32_t& gridLines, bool& written) {
  bool advanced = false;
  // Stepped within the 64-bit range, so that the gaps end for an Interval of any length.
  while (t > GridStep(gridPoint, config.Interval)) {
    gridPoint = GridStep(gridPoint, config.Interval);
    if (!advanced) {
      for (SPASCIIChannelInfo& row : context.Rows) {
        row.Changed = false;
        AdvanceRow(row, config);
      }
      advanced = true;
    }
    // Like the line at a value's own time, a gap line before the export begin is not
    // written (the pre-values of a section would otherwise fill the grid up to begin).
    if (LineAt(gridPoint, config)) WriteAsciiLine(lines, gridPoint, config, context);
    written = WriteOutWhenFull(file, lines) && written;
    if (!written || (++gridLines % kStopCheckLines == 0 && stopped())) return false;
  }
  return true;
}

}  // namespace

bool WriteAsciiLine(Common::TPMemoryStream& lines, const TPUTCTime& time, const SPAsciiConfig& config,
                    const TPAsciiExportContext& context) {
  if (config.TypeXml) {
    WriteXmlLine(lines, time, config, context);
    return true;
  }
  return WriteAsciiRow(lines, time, config, context);
}

bool WriteAsciiLines(Common::TPStream& file, const TPUTCTime& begin, const TPUTCTime& flushLimit,
                     TPUTCTime& gridPoint, const SPAsciiConfig& config, TPAsciiExportContext& context,
                     Common::TPValueBuffer& values, const std::function<bool()>& stopped) {
  Common::TPMemoryStream lines;
  lines.SetMinCapacity(kLineBufferCapacity);
  bool written = true;
  uint32_t gridLines = 0;
  while (TPValue* first = values.GetNextValueUntil(flushLimit.count)) {
    TPValue* value = StartValueFix(first, begin, config);
    if (!value) continue;
    const TPUTCTime t = value->GetStamp();
    if (config.ModeEquidistant &&
        !WriteGapLines(file, lines, t, gridPoint, config, context, stopped, gridLines, written)) {
      TPValue::Release(value);
      return WriteOut(file, lines) && written;
    }
    bool stored = false;
    for (SPASCIIChannelInfo& row : context.Rows) {
      row.Changed = false;
      if (!stored && row.ChannelId == value->channelId) {
        StoreValue(row, value, config);
        stored = true;
      } else {
        AdvanceRow(row, config);
      }
    }
    if (!stored) TPValue::Release(value);
    while (TPValue* same = values.GetNextValueAtTime(t.count)) {
      TPValue* fixed = StartValueFix(same, begin, config);
      if (!fixed) continue;
      if (SPASCIIChannelInfo* row = context.FindRow(fixed->channelId))
        StoreValue(*row, fixed, config);
      else
        TPValue::Release(fixed);
    }
    if (LineAt(t, config)) WriteAsciiLine(lines, t, config, context);
    gridPoint = t;
    written = WriteOutWhenFull(file, lines) && written;
  }
  return WriteOut(file, lines) && written;
}

bool WriteAsciiGapLinesUntil(Common::TPStream& file, const TPUTCTime& until, TPUTCTime& gridPoint,
                             const SPAsciiConfig& config, TPAsciiExportContext& context,
                             const std::function<bool()>& stopped) {
  Common::TPMemoryStream lines;
  lines.SetMinCapacity(kLineBufferCapacity);
  bool written = true;
  uint32_t gridLines = 0;
  WriteGapLines(file, lines, GridStep(until, 1), gridPoint, config, context, stopped, gridLines, written);
  return WriteOut(file, lines) && written;
}

bool WriteAsciiBlock(Common::TPStream& file, unsigned rowIndex, const TPUTCTime& begin, const TPUTCTime& end,
                     const SPAsciiConfig& config, const TPAsciiExportContext& context,
                     Common::TPValueBuffer& values) {
  if (rowIndex >= context.Rows.size()) return false;
  const SPASCIIChannelInfo& row = context.Rows[rowIndex];
  Common::TPMemoryStream lines;
  lines.SetMinCapacity(kLineBufferCapacity);
  const int64_t rangeStart = begin.count - config.TimebaseOrigin.count;
  const int64_t rangeEnd = end.count - config.TimebaseOrigin.count;
  bool written = true;
  while (TPValue* value = values.GetNextValue(false)) {
    if (value->timeNs + value->GetAnyBlockDuration() >= rangeStart) {
      if (value->type == TPValueType::BlockTime || value->type == TPValueType::BlockBool) {
        Common::ForEachBlockSample(*value, [&](TPValue* sample) {
          if (!sample) return;
          if (sample->timeNs <= rangeEnd) WriteBlockItem(lines, sample, row, config);
          TPValue::Release(sample);
        });
      } else {
        WriteBlockItem(lines, value, row, config);
      }
    }
    TPValue::Release(value);
    written = WriteOutWhenFull(file, lines) && written;
  }
  return WriteOut(file, lines) && written;
}

}  // namespace Morvane
