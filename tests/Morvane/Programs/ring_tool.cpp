// ring_tool: the ring-data conversion in process over a chosen range, and the read-back of a
// database as the converter reads it, for the end-to-end tests (tests/Morvane/ring_test.py).
//
//   ring_tool convert DESCRIPTION DEST FROM TO [compact|plain [CACHE_BYTES]]
//       registers the description's files and converts them into DEST (".hds" or ".hdd") over
//       FROM..TO ("min", "max" or ns since 1979-12-30), with the engine's cache budget of
//       CACHE_BYTES when given; exit 0 when ConvertRingData succeeded.
//   ring_tool readback DATABASE [CHANNEL...]
//       opens DATABASE read-only and prints {"opened", "listed", "result", "fatal", "values"}
//       as JSON; each value: channel, ns, zone, daylight, flags, type, state, text, number and
//       for blocks count, duration and (block-time values) coding. With channel IDs (hexadecimal) the values of one read per
//       channel, else those of the read of all listed channels.
//   ring_tool values DATABASE
//       the reads of each listed channel in turn as lines "channel ns state number" (channel and
//       state hexadecimal), then a last line "end opened listed complete result fatal"; for databases
//       too large for the JSON of readback. Exit code as readback.
//   ring_tool configs DATABASE TIME
//       prints {"<channel number, 8 hexadecimal digits>": name} of the configurations in force
//       at TIME (ns since 1979-12-30) as the read path answers them.
// Log lines go to stderr.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Common/Runtime/TPLog.h"
#include "Common/Values/TPBlockBoolValue.h"
#include "Common/Values/TPBlockTimeValue.h"
#include "Common/Values/TPValue.h"
#include "HDB/Engine/THDBDataBase.h"
#include "HDB/Engine/THDBGlobals.h"
#include "Morvane/ConverterLoop.h"
#include "Morvane/Import/ConvertRingData.h"
#include "Morvane/Import/ImporterMessages.h"
#include "Morvane/MorvaneMessages.h"
#include "support/ReadBackSupport.h"

namespace {

class StderrLog : public TPLog {
 public:
  void Log(int priority, int logClass, long, uint32_t, const std::string& text) override {
    std::fprintf(stderr, "[%d/%d] %s\n", priority, logClass, text.c_str());
  }
};

TPUTCTime Bound(const std::string& text) {
  if (text == "min") return TPUTCTime::MinTime();
  if (text == "max") return TPUTCTime::MaxTime();
  TPUTCTime time = TPUTCTime::MinTime();
  time.count = std::strtoll(text.c_str(), nullptr, 10);
  return time;
}

std::string Escaped(const std::string& text) {
  std::string out;
  for (const unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char code[8];
      std::snprintf(code, sizeof(code), "\\u%04x", c);
      out += code;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void PrintValue(const Client::TPValue* value, bool first) {
  std::printf("%s\n  {\"channel\": \"0x%016" PRIx64 "\", \"ns\": \"%" PRId64 "\", \"zone\": %d, \"daylight\": %d, "
              "\"flags\": %u, \"type\": %d, \"state\": \"0x%" PRIx64 "\", \"text\": \"%s\", \"number\": \"%.17g\"",
              first ? "" : ",", static_cast<uint64_t>(value->channelId), value->timeNs, value->timeZone,
              value->timeDaylight, value->timeFlags, static_cast<int>(value->type), value->state,
              Escaped(value->GetText()).c_str(), value->GetDouble());
  if (const Client::TPBlockTimeValue* block = value->GetBlockTime()) {
    std::printf(", \"count\": %u, \"duration\": \"%" PRId64 "\", \"coding\": %d", block->SampleCount,
                block->Duration, static_cast<int>(block->Coding));
  }
  if (value->type == Client::TPValueType::BlockBool) {
    std::printf(", \"count\": %u, \"duration\": \"%" PRId64 "\"", value->GetBoolBlockSampleCount(),
                value->GetBoolBlockDuration());
  }
  std::printf("}");
}

bool IsMultiPart(const std::string& path) { return path.size() > 4 && path.compare(path.size() - 4, 4, ".hdd") == 0; }

int ReadBackResult(const ReadBack::SPReadBack& back) {
  return back.opened && (back.Complete() || back.listedChannels.empty()) && !back.Damaged() ? 0 : 1;
}

int ValuesMain(const std::string& path) {
  const ReadBack::SPReadBack back = ReadBack::ReadDataBase(path, IsMultiPart(path), {}, [&](int pass, Client::TPValue* value) {
    if (pass != ReadBack::kAllChannels) std::printf("0x%016" PRIx64 " %" PRId64 " 0x%" PRIx64 " %.17g\n", static_cast<uint64_t>(value->channelId),
                value->timeNs, value->state, value->GetDouble());
    Client::TPValue::Release(value);
  });
  std::printf("end %d %d %d %d %d\n", back.opened, back.listed, back.Complete(), back.all.result, back.fatal);
  return ReadBackResult(back);
}

int ReadBackMain(const std::string& path, const std::vector<std::string>& channelTexts) {
  const bool multiPart = IsMultiPart(path);
  std::vector<int64_t> channels;
  for (const std::string& text : channelTexts) channels.push_back(std::strtoull(text.c_str(), nullptr, 16));
  const int wanted = channels.empty() ? ReadBack::kAllChannels : 0;
  bool first = true;
  std::printf("{\"values\": [");
  const ReadBack::SPReadBack back = ReadBack::ReadDataBase(path, multiPart, channels, [&](int pass, Client::TPValue* value) {
    if ((pass == ReadBack::kAllChannels) == (wanted == ReadBack::kAllChannels)) {
      PrintValue(value, first);
      first = false;
    }
    Client::TPValue::Release(value);
  });
  std::printf("\n], \"opened\": %s, \"listed\": %s, \"complete\": %s, \"result\": %d, \"fatal\": %s}\n",
              back.opened ? "true" : "false", back.listed ? "true" : "false", back.Complete() ? "true" : "false",
              back.all.result, back.fatal ? "true" : "false");
  return ReadBackResult(back);
}

int ConfigsMain(const std::string& path, const std::string& time) {
  const bool multiPart = IsMultiPart(path);
  const auto names = ReadBack::ConfigNamesAt(path, multiPart, std::strtoll(time.c_str(), nullptr, 10));
  std::printf("{");
  bool first = true;
  for (const auto& [channel, name] : names) {
    std::printf("%s\"%08x\": \"%s\"", first ? "" : ", ", channel, Escaped(name).c_str());
    first = false;
  }
  std::printf("}\n");
  return 0;
}

int ConvertMain(const std::string& description, const std::string& dest, const std::string& from,
                const std::string& to, bool compact) {
  Morvane::TPRingDataSet set;
  TPUTCTime first, last;
  if (!Morvane::RegisterRingDataSet(description, compact, set, first, last)) return 1;
  return Morvane::ConvertRingData(set, description, dest, Bound(from), Bound(to), 5, compact) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  StderrLog log;
  GlobalLog.store(&log);
  HDB::HDBDataBaseStartup();
  Morvane::RegisterMorvaneMessages();
  Morvane::RegisterImporterMessages();
  Morvane::QuietMode = true;
  const std::vector<std::string> args(argv + 1, argv + argc);
  int code = 2;
  if (args.size() >= 2 && args[0] == "readback") code = ReadBackMain(args[1], {args.begin() + 2, args.end()});
  if (args.size() == 2 && args[0] == "values") code = ValuesMain(args[1]);
  if (args.size() == 3 && args[0] == "configs") code = ConfigsMain(args[1], args[2]);
  if (args.size() >= 5 && args.size() <= 7 && args[0] == "convert") {
    if (args.size() == 7) HDB::HDBCacheSize = static_cast<uint32_t>(std::strtoul(args[6].c_str(), nullptr, 10));
    code = ConvertMain(args[1], args[2], args[3], args[4], args.size() == 5 || args[5] != "plain");
  }
  GlobalLog.store(nullptr);
  if (code == 2) std::fprintf(stderr, "usage: ring_tool convert DESC DEST FROM TO [compact|plain [CACHE]] | readback DB [CHANNEL...] | values DB | configs DB TIME\n");
  return code;
}
