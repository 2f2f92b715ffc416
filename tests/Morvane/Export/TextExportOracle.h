#pragma once
// Cases that the independent reference (tests/oracles/text_export.py) and our writers answer
// alike: each case is a JSON object for the reference and a function that makes our bytes
// under the same regional formats, local zone and language. All cases go to the reference in
// one run.
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Common/Runtime/TPStringTranslator.h"
#include "Common/Text/FormatSettings.h"
#include "Common/Xml/XMLText.h"
#include "Morvane/Export/AsciiFormat.h"
#include "Morvane/Export/ExportTestSupport.h"
#include "support/MiniJson.h"
#include "support/Oracle.h"

namespace ExportTest {

inline std::string JsonString(const std::string& text) {
  if (Morvane::ValidUtf8(text) != text) {
    std::string hex;
    for (const unsigned char c : text) {
      char digits[3];
      std::snprintf(digits, sizeof digits, "%02x", c);
      hex += digits;
    }
    return "{\"hex\":\"" + hex + "\"}";
  }
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

inline std::string JsonTime(const TPUTCTime& time) {
  return "{\"ns\":" + std::to_string(time.count) + ",\"zone\":" + std::to_string(time.zone * 10) +
         ",\"dst\":" + std::to_string(time.daylight * 10) + ",\"duration\":" + (time.IsDuration() ? "true" : "false") +
         ",\"valid\":" + (time.IsValid() ? "true" : "false") + "}";
}

// The settings node as XML text, attribute values escaped.
inline std::string NodeXml(const SettingsMap& settings) {
  std::map<std::string, std::string> children;
  for (const auto& [key, value] : settings) {
    const size_t slash = key.find('/');
    children[key.substr(0, slash)] += " " + key.substr(slash + 1) + "=\"" +
                                      Common::EscapeXmlText(value.data(), value.size()) + "\"";
  }
  std::string xml = "<ASCII>";
  for (const auto& [child, attributes] : children) xml += "<" + child + attributes + "/>";
  return xml + "</ASCII>";
}

enum class FileType { Csv, Ascii, Xml };

struct OracleSettings {
  SettingsMap map;
  FileType type = FileType::Ascii;

  Morvane::SPAsciiConfig Read() const {
    return ReadSettings(map, type == FileType::Csv, type == FileType::Ascii, type == FileType::Xml);
  }
  std::string Json() const {
    const char* name = type == FileType::Csv ? "csv" : (type == FileType::Xml ? "xml" : "ascii");
    return "{\"node\":" + JsonString(NodeXml(map)) + ",\"type\":\"" + name + "\"}";
  }
};

struct OracleCase {
  std::string name;
  std::string json;  // the case's fields after name, kind and the environment
  TPFormatSettings formats = UsFormats();
  bool berlin = false;  // the local zone Europe/Berlin (else UTC)
  int language = LANGUAGE_ENGLISH;
  std::function<std::string()> ours;
};

inline std::string EnvironmentJson(const OracleCase& c) {
  const TPFormatSettings& f = c.formats;
  return "\"system\":{\"short_date\":" + JsonString(f.shortDateFormat) + ",\"long_time\":" +
         JsonString(f.longTimeFormat) + ",\"decimal\":" + JsonString(f.decimalSeparator) + ",\"am\":" +
         JsonString(f.timeAMString) + ",\"pm\":" + JsonString(f.timePMString) + "},\"local_zone\":" +
         (c.berlin ? "{\"tz\":\"Europe/Berlin\"}" : "{\"offset_minutes\":0}") +
         ",\"language\":" + std::to_string(c.language);
}

inline std::vector<uint8_t> HexBytes(const std::string& hex) {
  std::vector<uint8_t> bytes;
  for (size_t at = 0; at + 1 < hex.size(); at += 2) bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(at, 2), nullptr, 16)));
  return bytes;
}

// The reference's bytes of every case, in case order; an answer that is not bytes (a failed
// run, a case the reference could not read) goes into `errors` and leaves an empty text.
inline std::vector<std::string> ReferenceTexts(const std::vector<OracleCase>& cases, std::vector<std::string>& errors) {
  std::string input;
  for (const OracleCase& c : cases) input += "{\"name\":" + JsonString(c.name) + "," + EnvironmentJson(c) + "," + c.json + "}\n";
  const TestSupport::OracleResult result = TestSupport::RunOracle("text_export.py", {}, input);
  std::vector<std::string> texts(cases.size());
  if (result.exitCode != 0) {
    errors.push_back("the reference failed: " + result.output);
    return texts;
  }
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = result.output.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(result.output.substr(start, end - start));
  if (lines.size() != cases.size()) {
    errors.push_back("the reference answered " + std::to_string(lines.size()) + " cases");
    return texts;
  }
  for (size_t n = 0; n < cases.size(); ++n) {
    const MiniJson::Value answer = MiniJson::Parser(lines[n]).Parse();
    if (answer.Has("error")) {
      errors.push_back(cases[n].name + ": reference error " + answer["error"].text);
      continue;
    }
    const std::vector<uint8_t> bytes = HexBytes(answer["hex"].text);
    texts[n].assign(bytes.begin(), bytes.end());
  }
  return texts;
}

// Our bytes of a case, under its regional formats, local zone and language.
inline std::string OurText(const OracleCase& c) {
  const TimeTest::ScopedFormatSettings formats(c.formats);
  const TimeTest::ScopedTimeZone zone(c.berlin ? "Europe/Berlin" : "UTC");
  GlobalTranslator().SetLanguage(c.language);
  const std::string ours = c.ours();
  GlobalTranslator().SetLanguage(LANGUAGE_ENGLISH);
  return ours;
}

// Runs every case through the reference and ours; the cases that differ, with both texts, and
// the reference's errors. An empty list when all agree.
inline std::vector<std::string> CompareWithOracle(const std::vector<OracleCase>& cases) {
  std::vector<std::string> differences;
  const std::vector<std::string> expected = ReferenceTexts(cases, differences);
  if (!differences.empty()) return differences;
  for (size_t n = 0; n < cases.size(); ++n) {
    const std::string ours = OurText(cases[n]);
    if (expected[n] != ours)
      differences.push_back(cases[n].name + "\n  reference: " + JsonString(expected[n]) + "\n  ours:      " + JsonString(ours));
  }
  return differences;
}

}  // namespace ExportTest
