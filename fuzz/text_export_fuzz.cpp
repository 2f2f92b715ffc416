// Random row formats, doubles, texts and state words through the text exports' format check,
// number texts, CSV text cells, state texts and XML texts. The first byte picks the file type
// and the decimal separator; the rest is split at zero bytes into a format, a text, and the
// bytes of a double and of a state word. Every result is valid UTF-8, a CSV cell's quotes are
// balanced, and an XML text holds no character XML 1.0 forbids nor a raw markup character.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Common/Text/Utf8Convert.h"
#include "FuzzSupport.h"
#include "Morvane/Export/AsciiChannelList.h"
#include "Morvane/Export/AsciiExportSettings.h"
#include "Morvane/Export/AsciiExportTexts.h"
#include "Morvane/Export/AsciiFormat.h"

namespace {

void RequireValidUtf8(const std::string& text) {
  for (size_t at = 0; at < text.size();) {
    const Utf8Char c = DecodeUtf8Char(text.data() + at, text.size() - at);
    if (!c.valid) FuzzSupport::Fail();
    at += c.length;
  }
}

// Between the outer quotes every quote is one of a doubled pair.
void RequireBalancedCell(const std::string& cell) {
  if (cell.size() < 2 || cell.front() != '"' || cell.back() != '"') FuzzSupport::Fail();
  for (size_t at = 1; at + 1 < cell.size(); ++at) {
    if (cell[at] != '"') continue;
    if (at + 2 >= cell.size() || cell[at + 1] != '"') FuzzSupport::Fail();
    ++at;
  }
}

void RequireXmlText(const std::string& text) {
  RequireValidUtf8(text);
  for (size_t at = 0; at < text.size();) {
    const Utf8Char c = DecodeUtf8Char(text.data() + at, text.size() - at);
    if (c.codePoint < 0x20 || c.codePoint == 0xFFFE || c.codePoint == 0xFFFF) FuzzSupport::Fail();
    if (c.codePoint == '<' || c.codePoint == '>' || c.codePoint == '"' || c.codePoint == '\'') FuzzSupport::Fail();
    at += c.length;
  }
}

Morvane::SPAsciiConfig Settings(uint8_t choice) {
  static const char* const kDecimals[] = {".", ",", "", "<.>"};
  Morvane::SPAsciiConfig config;
  config.TypeCsv = (choice & 1) != 0;
  config.TypeAscii = !config.TypeCsv;
  config.ModeEquidistant = true;
  config.DecimalSeparator = kDecimals[(choice >> 1) & 3];
  config.DecimalNotDot = config.DecimalSeparator != ".";
  config.DecimalSingleChar = config.DecimalSeparator.size() == 1;
  config.ColumnSeparator = config.TypeCsv ? ";" : "\t";
  config.TextPrefix = config.TextSuffix = config.TypeCsv ? "\"" : "";
  config.HasTextAffix = config.TypeCsv;
  if (choice & 8) {
    config.NumberPrefix = "P";
    config.HasNumberAffix = true;
  }
  return config;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool registered = (Morvane::RegisterAsciiExportMessages(), true);
  (void)registered;
  if (size == 0) return 0;
  const Morvane::SPAsciiConfig config = Settings(data[0]);
  std::vector<std::string> parts(2);
  size_t part = 0;
  size_t at = 1;
  for (; at < size && part < parts.size(); ++at) {
    if (data[at] == 0) {
      ++part;
    } else {
      parts[part].push_back(static_cast<char>(data[at]));
    }
  }
  double number = 0;
  uint64_t state = 0;
  if (at + sizeof number <= size) std::memcpy(&number, data + at, sizeof number);
  if (at + sizeof number + sizeof state <= size) std::memcpy(&state, data + at + sizeof number, sizeof state);

  const std::string format = Morvane::ValidUtf8(parts[0]);
  const std::string usable = Morvane::IsUsableNumberFormat(format, config) ? format : "%f";
  RequireValidUtf8(Morvane::FormatNumber(number, usable, config));

  const std::string& text = parts[1];
  const std::string cell = Morvane::TextCell(text, config);
  RequireValidUtf8(cell);
  if (config.TypeCsv) RequireBalancedCell(cell);
  RequireXmlText(Morvane::FormatXmlText(text));

  const std::string states = Morvane::FormatValueState(static_cast<uint32_t>(state), static_cast<uint32_t>(state >> 32), config);
  RequireValidUtf8(states);
  if (config.TypeCsv) RequireBalancedCell(states);
  return 0;
}
