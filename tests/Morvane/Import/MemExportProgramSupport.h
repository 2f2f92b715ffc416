#pragma once
// The program run on generated memory-export trees: the generator's trees and manifests
// (tests/generators/memexport_tree.py), one headless run of the real program per source, the
// database checked by hdbcheck.py and read back as the converter does, compared with the
// manifest value by value.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "Common/Text/Utf8Convert.h"
#include "Common/ValueStreams/TPGroupSettings.h"
#include "Common/Values/TPValue.h"
#include "Config/TPChannel.h"
#include "HDB/Read/THDBReadChannelConfig.h"
#include "Morvane/ConverterLoop.h"
#include "support/HeadlessEnvironment.h"
#include "support/MiniJson.h"
#include "support/Oracle.h"
#include "support/ReadBackSupport.h"

namespace MemExportProgram {

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline MiniJson::Value Manifest(const std::string& tree) { return MiniJson::Parse(ReadText(tree + "/manifest.json")); }

// Runs the generator with `args` (its output folder among them); true when it succeeded.
inline bool Generate(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {MORVANE_PYTHON, MORVANE_GENERATOR_DIR "/memexport_tree.py"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.insert(argv.end(), {"--config-gen", MORVANE_DEVICE_CONFIG_GEN});
  return TestSupport::RunProgram(argv).exitCode == 0;
}

// What one run of the program left.
struct SPRun {
  int exitCode = -1;
  std::string log;  // the log file
  std::string err;  // what the run wrote on stderr
};

// Runs `command` without a display, with its own home below `home` (its log there), under the
// 120 s watchdog; `extraEnvironment` as NAME=VALUE, `globalSettings` more lines of the registry
// file's global settings key.
inline SPRun RunInHome(const std::string& home, const std::vector<std::string>& command,
                       const std::vector<std::string>& extraEnvironment = {},
                       const std::string& globalSettings = {}) {
  namespace fs = std::filesystem;
  fs::create_directories(home + "/reg");
  fs::create_directories(home + "/work");
  std::ofstream(home + "/reg/registry.ini")
      << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Keldrun\\Ostrivo\\GlobalSettings]\nRelPathBase=PERSONAL\n"
      << globalSettings;
  const std::string script = "cd \"$1\"/work && err=\"$1\"/stderr.txt && shift && exec \"$@\" >/dev/null 2>\"$err\"";
  std::vector<std::string> argv = {"sh", "-c", script, "sh", home, "env"};
  const auto unset = TestSupport::UnsetDisplayArguments();
  argv.insert(argv.end(), unset.begin(), unset.end());
  argv.insert(argv.end(), {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/config", "XDG_DATA_HOME=" + home + "/data",
                           "XDG_STATE_HOME=" + home + "/state", "XDG_CACHE_HOME=" + home + "/cache",
                           "KELDRUN_REGISTRY_DIR=" + home + "/reg"});
  argv.insert(argv.end(), extraEnvironment.begin(), extraEnvironment.end());
  argv.insert(argv.end(), {"timeout", "120"});
  argv.insert(argv.end(), command.begin(), command.end());
  SPRun run;
  run.exitCode = TestSupport::RunProgram(argv).exitCode;
  run.log = ReadText(home + "/data/Log/Morvane.000.log");
  run.err = ReadText(home + "/stderr.txt");
  return run;
}

// The program converting `source` into `dest`.
inline SPRun RunProgram(const std::string& home, const std::string& source, const std::string& dest) {
  return RunInHome(home, {MORVANE_PROGRAM, source, "-d", dest});
}

// One value as read back or expected: the fields the comparison uses.
struct SPValueFacts {
  uint32_t channel = 0;
  int64_t ns = 0;
  int type = 0;
  uint64_t state = 0;
  std::string payload;  // a text form of the payload, empty where only type and time are compared

  bool operator==(const SPValueFacts&) const = default;
};

inline void PrintTo(const SPValueFacts& facts, std::ostream* out) {
  *out << std::hex << facts.channel << std::dec << " @" << facts.ns << " type " << facts.type << " state 0x"
       << std::hex << facts.state << std::dec << " " << facts.payload;
}

inline std::string Hex(uint64_t bits, int digits) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%0*llx", digits, static_cast<unsigned long long>(bits));
  return text;
}

inline std::string HexBytes(const std::string& bytes) {
  std::string text;
  char item[3];
  for (const unsigned char byte : bytes) {
    std::snprintf(item, sizeof item, "%02x", byte);
    text += item;
  }
  return text;
}

// The payload text of a read-back value, in the manifest's form.
inline std::string PayloadOf(const Client::TPValue& value) {
  switch (value.type) {
    case Client::TPValueType::Bool:
      return value.GetBool() ? "true" : "false";
    case Client::TPValueType::Int64:
      return std::to_string(value.GetInt64());
    case Client::TPValueType::Float: {
      const float number = value.GetFloat();
      uint32_t bits;
      std::memcpy(&bits, &number, 4);
      return Hex(bits, 8);
    }
    case Client::TPValueType::Double: {
      const double number = value.GetDouble();
      uint64_t bits;
      std::memcpy(&bits, &number, 8);
      return Hex(bits, 16);
    }
    case Client::TPValueType::String:
      return HexBytes(AnsiStringToUtf8(value.GetText()));
    case Client::TPValueType::Utf8String:
      return HexBytes(WideStringToUtf8(value.GetWideText()));
    case Client::TPValueType::BlockTime:
      return "block " + std::to_string(value.GetBlockSampleCount());
    default:
      return "";
  }
}

// The payload text of a manifest value.
inline std::string PayloadOf(const MiniJson::Value& value) {
  switch (value["type"].Int()) {
    case 1:
      return value["value"].boolean ? "true" : "false";
    case 2:
      return value["value"].text;
    case 3:
      return Hex(value["bits"].UInt(), 8);
    case 4:
      return Hex(value["bits"].UInt(), 16);
    case 7:
    case 16:
      return value["utf8"].text;
    case 12:
      return "block " + value["count"].text;
    default:
      return "";
  }
}

inline SPValueFacts FactsOf(const Client::TPValue& value) {
  return {static_cast<uint32_t>(value.channelId), value.timeNs, static_cast<int>(value.type), value.state & ~uint64_t{1},
          PayloadOf(value)};
}

inline SPValueFacts FactsOf(const MiniJson::Value& value) {
  return {static_cast<uint32_t>(std::strtoul(value["channel"].text.c_str(), nullptr, 16)), value["time"]["ns"].Int(),
          static_cast<int>(value["type"].Int()), value["state"].UInt() & ~uint64_t{1}, PayloadOf(value)};
}

// The state of a channel's closing value that the storing rule appends.
inline constexpr uint64_t kClosingState = 0x40000010;

// The database read back: its values per channel (low 32 bits) in read order, without closing
// values; the high 32 bits of every channel ID met.
struct SPDataBaseValues {
  bool readOk = false;
  std::map<uint32_t, std::vector<SPValueFacts>> channels;
  std::vector<uint32_t> highParts;
};

inline SPDataBaseValues ReadValues(const std::string& path, bool multiPart) {
  SPDataBaseValues read;
  std::map<int, std::vector<Client::TPValue*>> passes;
  const ReadBack::SPReadBack back = ReadBack::ReadDataBase(
      path, multiPart, {}, [&](int pass, Client::TPValue* value) { passes[pass].push_back(value); });
  read.readOk = back.opened && back.Complete() && !back.Damaged() && back.all.result == 0;
  for (size_t n = 0; n < back.listedChannels.size(); ++n) {
    const int64_t id = back.listedChannels[n];
    read.highParts.push_back(static_cast<uint32_t>(static_cast<uint64_t>(id) >> 32));
    std::vector<SPValueFacts>& facts = read.channels[static_cast<uint32_t>(id)];
    for (Client::TPValue* value : passes[static_cast<int>(n)]) {
      if ((value->state & kClosingState) != kClosingState) facts.push_back(FactsOf(*value));
    }
  }
  for (auto& [pass, values] : passes) {
    for (Client::TPValue* value : values) Client::TPValue::Release(value);
  }
  return read;
}

// One value of an interval read: its kind and its facts.
struct SPIntervalValue {
  int kind = 0;
  SPValueFacts facts;

  bool operator==(const SPIntervalValue&) const = default;
};

inline void PrintTo(const SPIntervalValue& value, std::ostream* out) {
  *out << "kind " << value.kind << " ";
  PrintTo(value.facts, out);
}

// The interval values of a database per channel (low 32 bits) in read order.
struct SPIntervalRead {
  bool readOk = false;
  std::map<uint32_t, std::vector<SPIntervalValue>> channels;
};

// The means, minima, maxima and last values of every channel at time-base code `code` over the
// whole time range, read through the engine from the database opened as the converter opens a
// source (read-only, with its mean code for exports, 1 min).
inline SPIntervalRead ReadIntervalValues(const std::string& path, uint8_t code) {
  constexpr uint8_t kExportMeanCode = 5;
  using Client::TPKindOptions;
  constexpr uint64_t kIntervalKinds =
      TPKindOptions::Means | TPKindOptions::Minima | TPKindOptions::Maxima | TPKindOptions::LastValues;
  SPIntervalRead read;
  HDB::HDBWriteStartup();
  if (Morvane::OpenHdsFile(path, true, kExportMeanCode)) {
    HDB::TPWriteDataBase& db = *Morvane::ConvertDataBase;
    db.SetReadBufferFullCount(Morvane::ConvertGroupId, ReadBack::kFullCount);
    ReadBack::SPSleepPump pump;
    const ReadBack::SPRead done =
        ReadBack::ReadGroupAt(db, Morvane::ConvertGroupId, code, kIntervalKinds, pump, [&](Client::TPValue* value) {
          read.channels[static_cast<uint32_t>(value->channelId)].push_back(
              {static_cast<int>(value->kind), FactsOf(*value)});
          Client::TPValue::Release(value);
        });
    read.readOk = done.started && done.finished && done.result == 0;
  }
  if (Morvane::ConvertDataBase != nullptr) read.readOk = Morvane::CloseHdsFile() && read.readOk;
  return read;
}

// The stored values of a manifest per channel, in time order (offering order on equal times).
inline std::map<uint32_t, std::vector<SPValueFacts>> StoredValues(const MiniJson::Value& manifest) {
  std::map<uint32_t, std::vector<SPValueFacts>> channels;
  for (const MiniJson::Value& value : manifest["values"].items) {
    if (!value["stored"].boolean) continue;
    const SPValueFacts facts = FactsOf(value);
    channels[facts.channel].push_back(facts);
  }
  for (auto& [channel, facts] : channels) {
    std::stable_sort(facts.begin(), facts.end(), [](const auto& a, const auto& b) { return a.ns < b.ns; });
  }
  return channels;
}

using ReadBack::ConfigNamesAt;

// hdbcheck.py's verdict on the database (a .hds file or a .hdd database).
inline TestSupport::OracleResult CheckFile(const std::string& path) {
  const bool multiPart = path.size() > 4 && path.compare(path.size() - 4, 4, ".hdd") == 0;
  return TestSupport::RunOracle("hdbcheck.py", multiPart ? std::vector<std::string>{"--database", path}
                                                         : std::vector<std::string>{path});
}

}  // namespace MemExportProgram
