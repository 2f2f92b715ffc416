// The channel rows of the text exports.
#include "Morvane/Export/AsciiChannelList.h"

#include <algorithm>
#include <cctype>

#include "Common/Runtime/TPLog.h"
#include "Common/Text/AnsiStrIComp.h"
#include "Common/Values/TPValue.h"
#include "Morvane/Export/AsciiExportSettings.h"
#include "Morvane/Export/AsciiExportTexts.h"
#include "Morvane/Export/AsciiFormat.h"

namespace Morvane {

namespace {

// Turns the channel configurations of a read group into sorted export rows and decides which
// printf-style format each row may use for its numbers. The settings must be read first, because
// building a row depends on the mode, the file type and the column separator. Rows are collected,
// sorted and only then indexed, since the index holds positions in the row vector; reordering the
// rows later would make FindRow return the wrong channel.
constexpr size_t kMaxFormatDigits = 3;
constexpr const char* kFallbackFormat = "%f";

size_t SkipDigits(const std::string& text, size_t at, size_t& count) {
  count = 0;
  // The cast matters for UTF-8 bytes: isdigit is undefined for negative char values.
  while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
    ++at;
    ++count;
  }
  return at;
}

// The end of the conversion that begins at `at` (just past its "%"); npos when it is none of
// the accepted forms.
size_t ConversionEnd(const std::string& format, size_t at) {
  while (at < format.size() && std::string_view("-+ #0").find(format[at]) != std::string_view::npos) ++at;
  size_t digits = 0;
  // No width digits are fine here, but a "*" ends in refusal because it would consume a second
  // argument.
  at = SkipDigits(format, at, digits);
  if (digits > kMaxFormatDigits) return std::string::npos;
  if (at < format.size() && format[at] == '.') {
    at = SkipDigits(format, at + 1, digits);
    // A bare point is refused, so "%.f" fails while "%8.3f" passes and returns 5, the position
    // after the "f".
    if (digits == 0 || digits > kMaxFormatDigits) return std::string::npos;
  }
  if (at < format.size() && format[at] == 'l') ++at;
  if (at < format.size() && std::string_view("fFeEgGaA").find(format[at]) != std::string_view::npos) return at + 1;
  return std::string::npos;
}

bool IsCsvLiteralSafe(char c, const std::string& separator) {
  return c != '"' && c != '\r' && c != '\n' && separator.find(c) == std::string::npos;
}

void ReleaseValue(Client::TPValue*& value) {
  if (value) Client::TPValue::Release(value);
  // Nulling the caller's pointer keeps a second Clear from releasing the same reference twice.
  value = nullptr;
}

SPASCIIChannelInfo MakeRow(const Client::TPChannel& channel, const SPAsciiConfig& config) {
  SPASCIIChannelInfo row;
  row.ChannelId = channel.GetID();
  row.Name = channel.GetName();
  row.Unit = channel.GetUnit();
  row.Comment = channel.Description;
  row.Location = channel.GetLocation();
  row.RangeMin = channel.RangeMin;
  row.RangeMax = channel.RangeMax;
  const auto type = static_cast<Client::TPValueType>(channel.ValueType);
  row.ValueType = static_cast<uint8_t>(channel.ValueType);
  // Block types are written as their scalar counterparts, while IsSpectrum below still looks at
  // the channel's original type.
  if (type == Client::TPValueType::BlockTime) row.ValueType = static_cast<uint8_t>(Client::TPValueType::Float);
  if (type == Client::TPValueType::BlockBool) row.ValueType = static_cast<uint8_t>(Client::TPValueType::Bool);
  row.IsSpectrum = type == Client::TPValueType::Spectrum;
  // A start value is pending only in Equidistant mode with StartValue set; otherwise the row
  // counts as done from the start.
  row.StartValueDone = !(config.ModeEquidistant && config.StartValue);
  row.NumberFormat = RowNumberFormat(channel, config);
  return row;
}

}  // namespace

TPAsciiExportContext::~TPAsciiExportContext() { Clear(); }

void TPAsciiExportContext::Clear() {
  for (SPASCIIChannelInfo& row : Rows) {
    ReleaseValue(row.MinValue);
    ReleaseValue(row.MaxValue);
    ReleaseValue(row.MeanValue);
    ReleaseValue(row.CurrentValue);
  }
  Rows.clear();
  Index.clear();
  EmptyChannelColumns.clear();
}

SPASCIIChannelInfo* TPAsciiExportContext::FindRow(int64_t channelId) {
  const auto found = Index.find(channelId);
  // The pointer leads into the vector, so it is valid only until Rows grows, is reordered or is
  // cleared.
  return found == Index.end() ? nullptr : &Rows[found->second];
}

bool CompareAsciiChannelInfo(const SPASCIIChannelInfo& a, const SPASCIIChannelInfo& b) {
  const int order = AnsiStrIComp(a.Name, b.Name);
  if (order != 0) return order < 0;
  return a.ChannelId < b.ChannelId;
}

bool IsUsableNumberFormat(const std::string& format, const SPAsciiConfig& config) {
  int conversions = 0;
  for (size_t at = 0; at < format.size();) {
    if (format[at] != '%') {
      if (config.TypeCsv && !IsCsvLiteralSafe(format[at], config.ColumnSeparator)) return false;
      ++at;
      continue;
    }
    // "%%" prints a percent sign and takes no argument, so "%.1f %%" still counts one conversion.
    if (at + 1 < format.size() && format[at + 1] == '%') {
      at += 2;
      continue;
    }
    const size_t end = ConversionEnd(format, at + 1);
    // A second conversion would read an argument that is not passed; a lone "%" at the end is
    // refused here too.
    if (end == std::string::npos || ++conversions > 1) return false;
    at = end;
  }
  return conversions == 1;
}

std::string RowNumberFormat(const Client::TPChannel& channel, const SPAsciiConfig& config) {
  // FractionalDigits 2 gives "%.2f"; -1 gives "%.-1f", which has no precision digits and so falls
  // back to "%f".
  const std::string format = config.FractionalDigitsFixed ? CFormat("%%.%df", config.FractionalDigits)
                                                          : ValidUtf8(channel.ValueFormat);
  if (IsUsableNumberFormat(format, config)) return format;
  LogFormat(LOG_WARNING, LOG_CLASS_SYSTEM, 0, 0, AsciiText(kAsciiFormatRefused), ValidUtf8(channel.GetName()).c_str(),
            format.c_str());
  return kFallbackFormat;
}

bool BuildAsciiChannelList(TPExportDatabase& database, int64_t groupId, SPAsciiConfig& config,
                           TPAsciiExportContext& context, const SPCollectWaits& waits) {
  context.Clear();
  TPChannelConfigs configs;
  if (!CollectExportConfigs(database, groupId, configs, waits)) return false;
  for (const Client::TPChannel* channel : configs.Channels) {
    context.Rows.push_back(MakeRow(*channel, config));
    // The flag is only ever raised here; ReadAsciiConfig resets it for each export.
    if (context.Rows.back().IsSpectrum) config.HasSpectrum = true;
  }
  std::stable_sort(context.Rows.begin(), context.Rows.end(), CompareAsciiChannelInfo);
  // emplace keeps the first position if a channel ID occurs twice.
  for (size_t n = 0; n < context.Rows.size(); ++n) context.Index.emplace(context.Rows[n].ChannelId, n);
  return true;
}

}  // namespace Morvane
