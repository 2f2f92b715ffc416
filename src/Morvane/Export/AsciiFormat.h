#pragma once
// The texts of the CSV, plain-text and XML exports: time stamps, numbers, values, value
// states, text cells and XML texts, all pure functions of their arguments and the export's
// settings. Numbers are formatted in the C locale whatever the process's locale; written texts
// are valid UTF-8 (an invalid byte becomes U+FFFD). Any thread.
#include <cstdint>
#include <string>
#include <string_view>

#include "Common/Time/UTCTime.h"

namespace Common {
class TPMemoryStream;
}
namespace Client {
class TPValue;
}

namespace Morvane {

struct SPAsciiConfig;

// printf in the C locale, sized to the text (no length cap).
std::string CFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Appends the bytes of `text` at the stream's position.
void AppendText(Common::TPMemoryStream& stream, const std::string& text);

// The text with every byte that does not begin a valid UTF-8 sequence replaced by U+FFFD.
std::string ValidUtf8(std::string_view text);

// A text cell: text prefix, the text, text suffix. In CSV every double quote of the text is
// doubled, so the forced quote affixes hold it whole (RFC 4180).
std::string TextCell(std::string_view text, const SPAsciiConfig& config);
void AppendTextCell(std::string& out, std::string_view text, const SPAsciiConfig& config);

// Time stamps: up to three columns (date, time, sub-second) by the settings.
std::string FormatTimeStamp(TPUTCTime time, const SPAsciiConfig& config);
bool WriteTimeStamp(Common::TPMemoryStream& stream, TPUTCTime time, const SPAsciiConfig& config);
// The column separators standing for the time columns of a line without a time stamp.
std::string FormatEmptyTimeColumns(const SPAsciiConfig& config);

// A number in the row's format (checked by the channel list) with the decimal separator and
// the number affixes.
std::string FormatNumber(const double& value, const std::string& format, const SPAsciiConfig& config);
bool WriteNumber(Common::TPMemoryStream& stream, const double& value, const std::string& format,
                 const SPAsciiConfig& config);
// The value column's text: a string as a text cell, anything else as a number; nothing for null.
bool WriteValueText(Common::TPMemoryStream& stream, const Client::TPValue* value, const std::string& format,
                    const SPAsciiConfig& config);
// The number a non-text value is written as.
double ValueNumber(const Client::TPValue& value);

// The names of the state bits ("Ok" without any), as a text cell.
std::string FormatValueState(uint32_t low, uint32_t high, const SPAsciiConfig& config);

// XML text: valid UTF-8, the characters XML 1.0 forbids as U+FFFD, then escaped.
std::string FormatXmlText(std::string_view text);
// ISO 8601 in the time's stored zone, durations in the ISO duration form.
std::string FormatXmlTime(const TPUTCTime& time);

}  // namespace Morvane
