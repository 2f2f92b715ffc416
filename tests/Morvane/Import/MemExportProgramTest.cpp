// The real program, headless, on the generator's memory-export trees: every scenario's exit
// code and log, and where a database was written, hdbcheck.py and a read-back equal to the
// manifest; the .hdd form; an existing destination that a failing conversion keeps.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "MemExportProgramSupport.h"
#include "support/CampaignSize.h"
#include "support/TempDir.h"

namespace MemExportProgram {
namespace {

using ::testing::HasSubstr;

class MemExportProgram : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    trees = new TestSupport::TempDir();
    generated = Generate({trees->Root() + "/trees", "--seed", "1"});
  }
  static void TearDownTestSuite() {
    delete trees;
    trees = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(generated) << "the generator failed"; }

  static std::string Tree(const std::string& scenario) { return trees->Root() + "/trees/" + scenario; }

  // Generates the sample tree (across a midnight, with a raw-samples track); its source file.
  std::string SampleSource() {
    const std::string tree = home.Root() + "/sample";
    if (!Generate({"sample", tree})) return {};
    return tree + "/" + Manifest(tree)["source"].text;
  }

  // The sample tree converted by the program into a .hds; empty when that failed.
  std::string SampleDataBase() {
    const std::string source = SampleSource();
    const std::string single = home.Root() + "/sample.hds";
    if (source.empty() || RunProgram(home.Root() + "/run", source, single).exitCode != 0) return {};
    return single;
  }

  // Checks a run against its tree's manifest; `dest` the database it wrote into. The count of
  // configurations compared.
  size_t Check(const MiniJson::Value& manifest, const SPRun& run, const std::string& dest) {
    size_t compared = 0;
    const bool multiPart = dest.substr(dest.size() - 4) == ".hdd";
    EXPECT_EQ(run.exitCode, manifest["exit"].Int()) << run.log;
    if (run.exitCode != 0) {
      EXPECT_THAT(run.log, HasSubstr("[Error")) << "a failure names itself";
    }
    if (!manifest["database"].boolean) {
      EXPECT_FALSE(std::filesystem::exists(dest)) << "nothing may be written";
      return compared;
    }
    const bool complete = manifest["exit"].Int() == 0;
    EXPECT_EQ(run.log.find("holds only part of the data of") == std::string::npos, complete) << run.log;
    // Chosen: the whole choice; converted: the files whose values and configurations all went in.
    size_t chosen = 0;
    for (const MiniJson::Value& file : manifest["files"].items) chosen += !file["order"].IsNull();
    size_t converted = 0;
    for (const MiniJson::Value& file : manifest["chosen"].items) {
      bool whole = file["decoded"].text == "ok" && !file["configs"].IsNull();
      for (const MiniJson::Value& config : whole ? file["configs"].items : std::vector<MiniJson::Value>{}) {
        whole = whole && config["ok"].boolean;
      }
      converted += whole;
    }
    const MiniJson::Value& summary = manifest["summary"];
    const std::string counts = std::string(complete ? "complete" : "incomplete") + ": files chosen " +
                               std::to_string(chosen) + ", converted " + std::to_string(converted) + ", records " +
                               summary["records"].text + ", values offered " + summary["offered"].text +
                               ", refused " + summary["refused"].text;
    EXPECT_THAT(run.log, HasSubstr(counts));
    const TestSupport::OracleResult checked = CheckFile(dest);
    EXPECT_EQ(checked.exitCode, 0) << checked.output;
    const SPDataBaseValues read = ReadValues(dest, multiPart);
    EXPECT_TRUE(read.readOk);
    EXPECT_EQ(read.channels, StoredValues(manifest));
    // The configuration read at each file's start is the version the manifest chose for it.
    for (const MiniJson::Value& file : manifest["chosen"].items) {
      if (file["configs"].IsNull()) continue;
      const std::map<uint32_t, std::string> names = ConfigNamesAt(dest, multiPart, file["start"].Int());
      for (const MiniJson::Value& config : file["configs"].items) {
        if (!config["ok"].boolean) continue;
        const uint32_t channel = static_cast<uint32_t>(std::stoul(config["channel"].text, nullptr, 16));
        const auto found = names.find(channel);
        EXPECT_NE(found, names.end()) << file["file"].text << " " << config["channel"].text;
        if (found == names.end()) continue;
        EXPECT_EQ(found->second, config["expected"]["name"].text) << file["file"].text;
        ++compared;
      }
    }
    if (!read.highParts.empty()) {
      const uint32_t high = read.highParts.front();
      for (const uint32_t part : read.highParts) EXPECT_EQ(part, high) << "one device id per run";
      if (!manifest["device_id"].IsNull()) {
        EXPECT_EQ(high, std::stoul(manifest["device_id"].text, nullptr, 16));
      }
    }
    return compared;
  }

  // `count` seeded single-bit flips of the scalar tree, from seed `first`: each run ends as the
  // generator's reading of the flipped tree says, with a read-back equal to it.
  void Flips(int first, int count) {
    for (int seed = first; seed < first + count; ++seed) {
      SCOPED_TRACE("flip seed " + std::to_string(seed));
      const std::string tree = home.Root() + "/flip" + std::to_string(seed);
      std::filesystem::copy(Tree("scalar"), tree, std::filesystem::copy_options::recursive);
      ASSERT_EQ(TestSupport::RunProgram({MORVANE_PYTHON, MORVANE_GENERATOR_DIR "/memexport_tree.py", "flip", tree,
                                         std::to_string(seed)})
                    .exitCode,
                0);
      const MiniJson::Value manifest = Manifest(tree);
      const std::string dest = tree + ".hds";
      Check(manifest, RunProgram(tree + "-run", tree + "/" + manifest["source"].text, dest), dest);
      std::filesystem::remove_all(tree);
      std::filesystem::remove_all(tree + "-run");
      std::filesystem::remove(dest);
    }
  }

  static inline TestSupport::TempDir* trees = nullptr;
  static inline bool generated = false;
  TestSupport::TempDir home;
};

TEST_F(MemExportProgram, EveryScenario) {
  const MiniJson::Value all = MiniJson::Parse(ReadText(trees->Root() + "/trees/manifest.json"));
  ASSERT_GT(all["scenarios"].members.size(), 10u);
  int number = 0;
  for (const auto& [scenario, entry] : all["scenarios"].members) {
    SCOPED_TRACE(scenario);
    const MiniJson::Value manifest = Manifest(Tree(scenario));
    const std::string dest = home.Root() + "/" + std::to_string(++number) + ".hds";
    const SPRun run = RunProgram(home.Root() + "/run" + std::to_string(number), Tree(scenario) + "/" +
                                 manifest["source"].text, dest);
    Check(manifest, run, dest);
    if (scenario == "group3") {
      EXPECT_THAT(run.log, HasSubstr("holds several storage groups"));
      // A Warning of the log reaches the user on stderr too.
      EXPECT_THAT(run.err, HasSubstr("Warning: '" + Tree(scenario) + "/" + manifest["source"].text +
                                     "' holds several storage groups"));
      for (const MiniJson::Value& group : manifest["groups"].items) {
        EXPECT_THAT(run.log, HasSubstr(group["id"].text + " " + group["name"].text));
      }
    }
  }
}

TEST_F(MemExportProgram, AcrossMidnightIntoAMultiPartDatabase) {
  const MiniJson::Value manifest = Manifest(Tree("group1"));
  const std::string dest = home.Root() + "/group1.hdd";
  EXPECT_EQ(Check(manifest, RunProgram(home.Root() + "/run", Tree("group1") + "/MemExportConfig.xml", dest), dest),
            manifest["summary"]["configurations"].UInt());
}

// A multi-part database keeps the part means a single file keeps: the sample tree (across a
// midnight: two parts, with a raw-samples track) converted by the program into a .hds and a .hdd;
// every .hdm part file holds means, so does every long-time mean file, and the 1 min interval
// values read through the engine are equal value for value.
TEST_F(MemExportProgram, MultiPartMeansEqualTheSingleFile) {
  constexpr uint8_t kOneMinute = 5;
  constexpr uintmax_t kSignatureBytes = 32;
  const std::string source = SampleSource();
  ASSERT_FALSE(source.empty());
  const std::string single = home.Root() + "/sample.hds";
  const std::string folder = home.Root() + "/parts";
  std::filesystem::create_directories(folder);
  const std::string multi = folder + "/sample.hdd";
  ASSERT_EQ(RunProgram(home.Root() + "/run-hds", source, single).exitCode, 0);
  ASSERT_EQ(RunProgram(home.Root() + "/run-hdd", source, multi).exitCode, 0);
  std::map<std::string, size_t> meanFiles;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string extension = entry.path().extension().string();
    if (extension != ".hdm" && extension != ".hdl") continue;
    ++meanFiles[extension];
    EXPECT_GT(entry.file_size(), kSignatureBytes) << entry.path();
  }
  EXPECT_EQ(meanFiles[".hdm"], 2u);
  EXPECT_GE(meanFiles[".hdl"], 1u);
  const SPIntervalRead fromSingle = ReadIntervalValues(single, kOneMinute);
  const SPIntervalRead fromMulti = ReadIntervalValues(multi, kOneMinute);
  ASSERT_TRUE(fromSingle.readOk);
  EXPECT_TRUE(fromMulti.readOk);
  EXPECT_FALSE(fromSingle.channels.empty());
  EXPECT_EQ(fromMulti.channels, fromSingle.channels);
}

// Reading the same database again gives the same interval values, entry for entry: the sample
// tree's bool channel repeats its last value over many minutes, whose results the read leaves
// out whenever the reader takes values out.
TEST_F(MemExportProgram, IntervalReadsRepeatEntryForEntry) {
  constexpr uint8_t kOneMinute = 5;
  constexpr int kReads = 12;
  const std::string single = SampleDataBase();
  ASSERT_FALSE(single.empty());
  const SPIntervalRead first = ReadIntervalValues(single, kOneMinute);
  ASSERT_TRUE(first.readOk);
  ASSERT_FALSE(first.channels.empty());
  for (int read = 1; read < kReads; ++read) {
    SCOPED_TRACE(read);
    const SPIntervalRead again = ReadIntervalValues(single, kOneMinute);
    EXPECT_TRUE(again.readOk);
    ASSERT_EQ(again.channels, first.channels);
  }
}

// A failing conversion into an existing database keeps what it held and what it stored.
TEST_F(MemExportProgram, ExistingDestinationKeepsItsValues) {
  const std::string dest = home.Root() + "/kept.hds";
  const MiniJson::Value first = Manifest(Tree("single"));
  ASSERT_EQ(RunProgram(home.Root() + "/run1", Tree("single") + "/" + first["source"].text, dest).exitCode, 0);
  const SPRun failing =
      RunProgram(home.Root() + "/run2", Tree("cut-payload") + "/" + Manifest(Tree("cut-payload"))["source"].text, dest);
  EXPECT_EQ(failing.exitCode, 1);
  EXPECT_THAT(failing.log, HasSubstr("holds only part of the data of"));
  EXPECT_EQ(CheckFile(dest).exitCode, 0);
  const SPDataBaseValues read = ReadValues(dest, false);
  ASSERT_TRUE(read.readOk);
  for (const auto& [channel, values] : StoredValues(first)) {
    SCOPED_TRACE(channel);
    const auto found = read.channels.find(channel);
    ASSERT_NE(found, read.channels.end());
    for (const SPValueFacts& value : values) {
      EXPECT_NE(std::find(found->second.begin(), found->second.end(), value), found->second.end());
    }
  }
}

TEST_F(MemExportProgram, BitFlips) { Flips(1, 6); }

// The sample job of the job list: the sample tree into sample.hds, equal to its manifest.
TEST_F(MemExportProgram, SampleJob) {
  const std::string samples = home.Root() + "/samples";
  const std::string out = home.Root() + "/out";
  const SPRun run = RunInHome(home.Root() + "/run",
                              {MORVANE_SOURCE_DIR "/scripts/run-samples.sh", MORVANE_SOURCE_DIR "/samples/jobs.txt",
                               MORVANE_PROGRAM},
                              {"MORVANE_SAMPLES=" + samples, "MORVANE_SAMPLE_OUT=" + out,
                               "MORVANE_DEVICE_CONFIG_GEN=" MORVANE_DEVICE_CONFIG_GEN});
  ASSERT_EQ(run.exitCode, 0) << run.log;
  const MiniJson::Value manifest = Manifest(samples + "/memexport");
  EXPECT_GE(manifest["values"].items.size(), 2000u);
  EXPECT_GT(Check(manifest, run, out + "/sample.hds"), 0u);
}

// The seeded flips in shards that run side by side.
constexpr int kFlipShards = 5;

class MemExportProgramSlow : public MemExportProgram, public ::testing::WithParamInterface<int> {};

// 250 flips at full size, 25 bounded, a fifth in each shard; MORVANE_FLIPS sets another count
// for a longer run by hand.
TEST_P(MemExportProgramSlow, SeededBitFlips) {
  const char* count = std::getenv("MORVANE_FLIPS");
  const int flips = count != nullptr ? std::atoi(count) : TestSupport::CampaignCount(250, 25);
  const int shard = GetParam();
  const int first = flips * shard / kFlipShards;
  Flips(1000 + first, flips * (shard + 1) / kFlipShards - first);
}

INSTANTIATE_TEST_SUITE_P(Shards, MemExportProgramSlow, ::testing::Range(0, kFlipShards));

}  // namespace
}  // namespace MemExportProgram
