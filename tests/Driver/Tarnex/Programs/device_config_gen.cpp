// device_config_gen: writes device channel-configuration files through the
// settings store, one per channel and version, and a JSON of the channel the
// builder must make of each. The memory-export and ring-data generators call it.
//
//   device_config_gen --seed N --device-id N --channel ID:TYPE [--channel ...]
//                     --version SECONDS[:template] [--version ...] --out DIR
//                     [--names PATTERN] [--json FILE] [--tree]
//
// ID: the channel number (hexadecimal, with or without 0x); TYPE: Float,
// Integer, Boolean, String, DateTime, StatusOnly or RawTrack (a raw-samples
// track of block-time values at 50 kHz). SECONDS: the version's
// `LastModified`, seconds after 2000-01-01 00:00 UTC; ":template" writes
// `Template` "true" on that version's root. PATTERN names the files, with
// {id} (8 upper-case hexadecimal digits) and {version} (from 1); default
// "{id}_v{version}.xml". The JSON (default DIR/expected.json) lists every
// version's expected channel. --tree also writes the generated device tree,
// its channels one per file, and the hostile files into DIR.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "../DeviceConfigGenerator.h"

namespace {

struct Version {
  int64_t seconds = 0;
  bool templateMark = false;
};

struct Kind {
  const char* name;
  uint16_t valueType;
  const char* format;
  double minimum;
  double maximum;
  uint64_t extraFlags;
  const char* dataType = nullptr;  // the Datatypes path (default: the name)
  const char* typePath = "Variable";
  uint16_t typeMajor = 1059;
  const char* sampleFrequency = "";
};

// Each data type as the builder makes it of a `Variable` channel (flags 1110,
// listed in the copy rules: 0x200000 | 0x1000 | 0x8000 | 0x10 | 0x80000).
constexpr uint64_t kVariableFlags = 0x200000 | 0x1000 | 0x8000 | 0x10 | 0x80000;
constexpr Kind kKinds[] = {
    {"Float", 3, "%f", 0, 100, 0},     {"Integer", 2, "%.0f", 0, 100, 0}, {"Boolean", 1, "%.0f", 0, 1, 0x2},
    {"String", 7, "%f", 0, 0, 0},      {"DateTime", 5, "%f", 0, 100, 0}, {"StatusOnly", 11, "%f", 0, 0, 0},
    // A raw-samples track: block-time values at 50 kHz.
    {"RawTrack", 12, "%f", 0, 100, 0, "Block/Time", "CaldorVibroTrack/RawSamples/true", 1101, "50000"},
};

const char* const kUnits[] = {"°C", "bar", "m/s", "kWh", "%", "mV", "Hz"};

int Usage(const char* message) {
  std::fprintf(stderr, "device_config_gen: %s\n", message);
  return 2;
}

std::string JsonText(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string FileName(std::string pattern, const std::string& id, int version) {
  for (size_t at; (at = pattern.find("{id}")) != std::string::npos;) pattern.replace(at, 4, id);
  for (size_t at; (at = pattern.find("{version}")) != std::string::npos;) pattern.replace(at, 9, std::to_string(version));
  return pattern;
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t seed = 1;
  uint32_t deviceId = 0x0012AB34;
  std::vector<std::pair<uint32_t, const Kind*>> channels;
  std::vector<Version> versions;
  std::string out;
  std::string names = "{id}_v{version}.xml";
  std::string json;
  bool tree = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--tree") {
      tree = true;
      continue;
    }
    if (!hasValue) return Usage(("missing value after " + arg).c_str());
    const std::string value = argv[++i];
    if (arg == "--seed") {
      seed = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 0));
    } else if (arg == "--device-id") {
      deviceId = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 0));
    } else if (arg == "--channel") {
      const size_t colon = value.find(':');
      if (colon == std::string::npos) return Usage("--channel wants ID:TYPE");
      const Kind* kind = nullptr;
      for (const Kind& k : kKinds) {
        if (value.substr(colon + 1) == k.name) kind = &k;
      }
      if (!kind) return Usage("unknown data type");
      channels.emplace_back(static_cast<uint32_t>(std::strtoul(value.substr(0, colon).c_str(), nullptr, 16)), kind);
    } else if (arg == "--version") {
      const size_t colon = value.find(':');
      versions.push_back({std::strtoll(value.substr(0, colon).c_str(), nullptr, 10),
                          colon != std::string::npos && value.substr(colon + 1) == "template"});
    } else if (arg == "--out") {
      out = value;
    } else if (arg == "--names") {
      names = value;
    } else if (arg == "--json") {
      json = value;
    } else {
      return Usage(("unknown option " + arg).c_str());
    }
  }
  if (out.empty()) return Usage("--out is required");
  if (json.empty()) json = out + "/expected.json";
  if (tree && TarnexTest::WriteGeneratedFiles(seed, out).empty()) return Usage("the device tree was not written");

  std::string report = "[\n";
  bool first = true;
  for (const auto& [id, kind] : channels) {
    for (size_t v = 0; v < versions.size(); ++v) {
      const int version = static_cast<int>(v) + 1;
      const std::string hex = TarnexTest::HexId(id);
      const std::string file = FileName(names, hex, version);
      const std::string name = "Channel " + hex + " v" + std::to_string(version) + " s" + std::to_string(seed);
      const std::string unit = kUnits[(seed + id + v) % (sizeof kUnits / sizeof kUnits[0])];
      if (!TarnexTest::WriteSingleChannelFile(out + "/" + file, id, kind->dataType ? kind->dataType : kind->name,
                                              name, unit, versions[v].seconds, versions[v].templateMark,
                                              kind->typePath, kind->sampleFrequency)) {
        return Usage(("cannot write " + file).c_str());
      }
      char line[512];
      std::snprintf(line, sizeof line,
                    "%s  {\"file\": %s, \"version\": %d, \"lastModified\": %lld, \"template\": %s, "
                    "\"id\": \"%08X%08X\", \"name\": %s, \"unit\": %s, \"typeMajor\": %u, \"typeMinor\": 0, "
                    "\"valueType\": %u, \"min\": %.17g, \"max\": %.17g, \"format\": %s, \"flags\": %llu}",
                    first ? "" : ",\n", JsonText(file).c_str(), version,
                    static_cast<long long>(versions[v].seconds), versions[v].templateMark ? "true" : "false",
                    deviceId, id, JsonText(name).c_str(), JsonText(unit).c_str(), kind->typeMajor, kind->valueType,
                    kind->minimum,
                    kind->maximum, JsonText(kind->format).c_str(),
                    static_cast<unsigned long long>(kVariableFlags | kind->extraFlags));
      report += line;
      first = false;
    }
  }
  report += "\n]\n";
  std::ofstream(json) << report;
  return 0;
}
