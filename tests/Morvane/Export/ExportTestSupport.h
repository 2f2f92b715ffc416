#pragma once
// Helpers of the text-export tests: pinned regional formats, settings records read from a
// node of attributes, and a memory stream's content as text.
#include <map>
#include <string>

#include "Common/Streams/TPMemoryStream.h"
#include "Common/Text/FormatSettings.h"
#include "Common/Xml/TPXMLConfig.h"
#include "Morvane/Export/AsciiExportSettings.h"
#include "support/TimeTestSupport.h"

namespace ExportTest {

// The three pinned regional formats of the tests.
inline TPFormatSettings UsFormats() { return {"%m/%d/%y", "%H:%M:%S", ".", "AM", "PM"}; }
inline TPFormatSettings GermanFormats() { return {"%d.%m.%Y", "%H:%M:%S", ",", "AM", "PM"}; }
inline TPFormatSettings TwelveHourFormats() { return {"%m/%d/%y", "%I:%M:%S %p", ".", "AM", "PM"}; }

// Pins the regional formats for the scope.
using ScopedFormats = TimeTest::ScopedFormatSettings;

// Attributes of the Parameter, Format and ExtFormat children, keyed "Parameter/Mode".
using SettingsMap = std::map<std::string, std::string>;

// A settings node built from `settings` (and a FileType child value when given), read as the
// conversion would read it with the given file type flags.
inline Morvane::SPAsciiConfig ReadSettings(const SettingsMap& settings, bool csv, bool ascii, bool xml,
                                           const std::string* fileType = nullptr,
                                           TPUTCTime fileStart = TPUTCTime::MinTime(),
                                           TPUTCTime rangeStart = TPUTCTime::MinTime()) {
  Common::TPXMLConfig document({});
  Common::TPXMLNode* node = document.GetNode(nullptr, "Converter/ASCII", true);
  if (fileType) node->NewChild("FileType", fileType->c_str());
  for (const auto& [key, value] : settings) {
    const size_t slash = key.find('/');
    Common::TPXMLNode* child = node->GetChild(key.substr(0, slash).c_str(), true);
    child->InternalSetAttribute(key.substr(slash + 1).c_str(), value, false);
  }
  Morvane::SPAsciiConfig config;
  Morvane::ReadAsciiConfig(config, node, csv, ascii, xml, fileStart, rangeStart);
  return config;
}

// Settings of a plain-text export.
inline Morvane::SPAsciiConfig TextSettings(const SettingsMap& settings) {
  return ReadSettings(settings, false, true, false);
}
inline Morvane::SPAsciiConfig CsvSettings(const SettingsMap& settings) {
  return ReadSettings(settings, true, false, false);
}
inline Morvane::SPAsciiConfig XmlSettings(const SettingsMap& settings) {
  return ReadSettings(settings, false, false, true);
}

inline std::string StreamText(const Common::TPMemoryStream& stream) {
  return std::string(reinterpret_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.Size()));
}

}  // namespace ExportTest
