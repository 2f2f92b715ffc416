// Writes the text-export fixtures: text_export_fixture OUTDIR [--seed N] [--only NAME]
// (OUTDIR/NAME.hds and OUTDIR/NAME.jsonl per fixture; layout in tests/generators/README.md);
// text_export_fixture bench PATH.hds CHANNELS VALUES: the benchmark's database of float
// channels, one value a second.
// text_export_fixture unconfigured PATH.hds CHANNELS VALUES: the same without any channel
// configuration stored (a killed import's database).
// text_export_fixture configvalue PATH.hds: a text channel holding a channel configuration as a
// value (ExportFixture::WriteConfigValueDataBase).
// text_export_fixture times PATH.hds TIMES...: a float channel per TIMES argument, a value at
// each of its comma-separated times (ns since the time origin, ascending).
// The WAVE export's matrix database (WaveDataBaseSupport.h):
//   text_export_fixture wave BASE   writes BASE.hds, prints its first and last time (ns)
//   text_export_fixture wave-case TYPE NORMALISATION FROM TO
//                                   prints the frames reference's case (no measured ranges)
//   text_export_fixture wave-export DB.hds SETTINGS.xml DEST.wav
//                                   the driver's export of the whole database with the
//                                   settings file's document as its node; exit 0 or 1
//   text_export_fixture wave-long BASE BLOCKS
//                                   writes BASE.hds: one Raw Track channel at 50 kHz in BLOCKS
//                                   consecutive blocks of 10,000 samples
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Common/Xml/TPXMLConfig.h"
#include "Morvane/Export/ExportFixture.h"
#include "Morvane/Export/WaveDataBaseSupport.h"
#include "Morvane/Export/WaveExportMain.h"
#include "Morvane/Export/WaveExportTexts.h"
#include "Morvane/MorvaneMessages.h"
#include "support/ReadBackSupport.h"

namespace {

bool Failed() { return ::testing::UnitTest::GetInstance()->ad_hoc_test_result().Failed(); }

int WriteWave(const std::string& base) {
  HDB::HDBWriteStartup();
  WaveTest::WriteWaveDataBase(base, WaveTest::kMatrixStart, WaveTest::MatrixChannels());
  if (Failed()) return 1;
  bool fatal = false;
  int64_t first = 0, last = 0;
  const bool opened = ReadBack::WithDataBase(base + ".hds", false, fatal, [&](HDB::TPWriteDataBase& db, auto&) {
    first = db.GetFirstTime().count;
    last = db.GetLastTime().count;
  });
  if (!opened) return 1;
  std::printf("%lld %lld\n", static_cast<long long>(first), static_cast<long long>(last));
  return 0;
}

int WriteLongWave(const std::string& base, int blocks) {
  constexpr int kBlockSamples = 10'000;
  constexpr int64_t kSpacingNs = 20'000;
  HDB::HDBWriteStartup();
  WaveTest::SPChannelData channel{0x5200000000000021, "Mic", Morvane::kWaveChannelTypeMajor,
                                  Client::TPValueType::BlockTime, -100, 100, {}};
  for (int b = 0; b < blocks; ++b)
    channel.blocks.push_back({WaveTest::kMatrixStart + b * kBlockSamples * kSpacingNs, kSpacingNs,
                              WaveTest::Raw(kBlockSamples, -100, 200)});
  WaveTest::WriteWaveDataBase(base + ".hds", WaveTest::kMatrixStart, {channel});
  return Failed() ? 1 : 0;
}

int ExportWave(const std::string& source, const std::string& settingsFile, const std::string& dest) {
  Morvane::RegisterMorvaneMessages();
  Morvane::RegisterWaveExportMessages();
  Common::SPXMLConfigSettings settings;
  settings.fileName = settingsFile;
  settings.readOnly = true;
  Common::TPXMLConfig loaded(settings);
  Common::TPXMLConfig document({});
  Common::TPXMLNode* node = document.GetNode(nullptr, "Converter/WAVE", true);
  if (loaded.Error() || loaded.Root() == nullptr || !Common::TPXMLNode::CopyFromNode(node, loaded.Root(), false))
    return 1;
  node->SetMyName("WAVE");
  bool done = false, fatal = false;
  ReadBack::WithDataBase(source, false, fatal, [&](HDB::TPWriteDataBase& db, ReadBack::SPSleepPump& pump) {
    const int64_t groupId = ReadBack::CreateListedReadGroup(db, pump);
    if (groupId == 0) return;
    TPUTCTime from = db.GetFirstTime(), to = db.GetLastTime();
    from.SetZone(0, 0);
    to.SetZone(0, 0);
    Morvane::UpdateWaveOrderList(&db, groupId, node);
    done = Morvane::ConvertToWave(dest, &db, groupId, from, to, node, 0);
    db.DeleteReadGroup(groupId);
  });
  return done ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s OUTDIR [--seed N] [--only NAME]\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  if (mode == "wave" && argc == 3) return WriteWave(argv[2]);
  if (mode == "wave-case" && argc == 6) {
    std::printf("%s\n", WaveTest::FramesCase(std::atoi(argv[2]), std::atoi(argv[3]), std::atoll(argv[4]),
                                            std::atoll(argv[5]), {})
                            .c_str());
    return 0;
  }
  if (mode == "wave-export" && argc == 5) return ExportWave(argv[2], argv[3], argv[4]);
  if (mode == "wave-long" && argc == 4) return WriteLongWave(argv[2], std::atoi(argv[3]));
  if ((mode == "bench" || mode == "unconfigured") && argc == 5) {
    std::string error;
    const auto write = mode == "bench" ? ExportFixture::WriteBenchDataBase : ExportFixture::WriteUnconfiguredDataBase;
    if (write(argv[2], std::atoi(argv[3]), std::atoll(argv[4]), error)) return 0;
    std::fprintf(stderr, "%s: %s\n", mode.c_str(), error.c_str());
    return 1;
  }
  if (mode == "configvalue" && argc == 3) {
    std::string error;
    if (ExportFixture::WriteConfigValueDataBase(argv[2], error)) return 0;
    std::fprintf(stderr, "configvalue: %s\n", error.c_str());
    return 1;
  }
  if (mode == "times" && argc >= 4) {
    std::vector<std::vector<int64_t>> times;
    for (int n = 3; n < argc; ++n) {
      times.emplace_back();
      for (const char* text = argv[n]; *text != '\0';) {
        char* next = nullptr;
        const long long ns = std::strtoll(text, &next, 10);
        if (next == text || (*next != ',' && *next != '\0')) {
          std::fprintf(stderr, "times: '%s' is no list of times\n", argv[n]);
          return 2;
        }
        times.back().push_back(ns);
        text = *next == ',' ? next + 1 : next;
      }
    }
    std::string error;
    if (ExportFixture::WriteTimesDataBase(argv[2], times, error)) return 0;
    std::fprintf(stderr, "times: %s\n", error.c_str());
    return 1;
  }
  uint32_t seed = 1;
  std::string only;
  for (int n = 2; n + 1 < argc; n += 2) {
    const std::string option = argv[n];
    if (option == "--seed") seed = static_cast<uint32_t>(std::strtoul(argv[n + 1], nullptr, 10));
    if (option == "--only") only = argv[n + 1];
  }
  for (const ExportFixture::SPFixture& fixture : {ExportFixture::SPFixture{"means", true},
                                                  ExportFixture::SPFixture{"nomeans", false},
                                                  ExportFixture::SPFixture{"tdmtypes", true, true}}) {
    if (!only.empty() && fixture.name != only) continue;
    std::string error;
    if (!ExportFixture::WriteFixture(argv[1], fixture, seed, error)) {
      std::fprintf(stderr, "%s: %s\n", fixture.name.c_str(), error.c_str());
      return 1;
    }
  }
  return 0;
}
