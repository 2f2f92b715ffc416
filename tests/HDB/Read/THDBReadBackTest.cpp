// Reading back as the converter does (ReadBackSupport): a single file and a database of day
// parts, written through the write path, read through a read group with all channels and with
// one channel at a time give every value once, the closing values included, with result 0, on
// the database's own threads and with its threads played by the caller.
// The seeds of the fuzz target hdb_open are made here: a single file, and a directory file with
// its one single-file part; with MORVANE_WRITE_FUZZ_SEEDS naming a folder, they are written
// there in the target's input form (the seeds under fuzz/corpus/hdb_open/ are made so).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/DataFileTestSupport.h"
#include "support/FileDirTestSupport.h"
#include "support/ReadBackSupport.h"
#include "support/ReadRangeTestSupport.h"
#include "support/TempDir.h"

namespace {

using ReadRangeTest::SPPasses;
using ReadRangeTest::TPChannelValues;

constexpr int64_t kHourNs = 3'600'000'000'000;
constexpr size_t kMaxSeedSize = 64 * 1024;
// A directory file of single-file parts holds frames of 64 KiB of slots (mostly zeros).
constexpr size_t kMaxDirectorySeedSize = 160 * 1024;
// The one part of the directory seed, as the fuzz target names it.
constexpr char kSeedPartName[] = "line1.1990-01-01_00-00-00.hdp";

// Reads the database and expects `expected` from every pass, each read ended with result 0.
void ExpectReadBack(const std::string& path, bool multiPart, const std::vector<int64_t>& channels,
                    const TPChannelValues& expected) {
  SPPasses passes(channels.size());
  const ReadBack::SPReadBack read = ReadBack::ReadDataBase(
      path, multiPart, channels, [&](int pass, Client::TPValue* value) { passes.Take(pass, value); });
  ASSERT_TRUE(read.opened);
  EXPECT_TRUE(read.Complete());
  EXPECT_FALSE(read.Damaged());
  EXPECT_EQ(read.all.result, 0);
  std::vector<int64_t> listed = read.listedChannels;
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, channels);
  EXPECT_EQ(passes.values[0], expected);
  for (size_t n = 0; n < channels.size(); ++n) {
    SCOPED_TRACE("channel " + std::to_string(channels[n]));
    EXPECT_EQ(read.single.at(n).result, 0);
    const auto found = expected.find(channels[n]);
    ASSERT_NE(found, expected.end());
    EXPECT_EQ(passes.values[n + 1], (TPChannelValues{{channels[n], found->second}}));
  }
  // The same values with the database's threads played by the caller, as the fuzz target plays
  // them. Its steps do not run on the database thread, so ReadDataDone leaves the read's end to
  // IsReadFinished, which takes it for a dropped one: the results are not compared.
  StoringTest::PumpedStoringDataBase played;
  ASSERT_TRUE(played.Open(path, true, false, multiPart, false));
  played.RunAll();
  ASSERT_EQ(played.State.load(), HDB::dsOpen);
  SPPasses again(channels.size());
  int rounds = 0;
  const ReadBack::SPReadBack playedRead = ReadBack::ReadAsConverter(
      played, channels,
      [&] {
        played.RunAll();
        return ++rounds < 1000;
      },
      [&](int pass, Client::TPValue* value) { again.Take(pass, value); });
  EXPECT_TRUE(playedRead.Complete());
  EXPECT_EQ(again.values, passes.values);
  played.Close();
  played.RunAll();
}

// Three channels (double, int64, text), a value every two hours over three days.
std::vector<Client::TPValue*> ThreeDays() {
  std::vector<Client::TPValue*> values;
  const int64_t begin = FileDirTest::kJan1990 + 5 * kHourNs;
  for (int64_t n = 0; n < 36; ++n) {
    const TPUTCTime at = ValueFrameTest::At(begin + n * 2 * kHourNs);
    const auto sample = Client::TPValueKind::Sample;
    values.push_back(Client::TPValue::NewDouble(1, at, 0, sample, static_cast<double>(n) / 7));
    values.push_back(Client::TPValue::NewInt64(2, at, 0, sample, n * 1'000'003));
    values.push_back(Client::TPValue::NewText(3, at, 0, sample, "value " + std::to_string(n)));
  }
  return values;
}

// Writes the seed `name` (the target's input: a kind byte, then the files) into the folder that
// MORVANE_WRITE_FUZZ_SEEDS names, if any.
void WriteSeed(const std::string& name, const std::string& input, size_t maxSize) {
  EXPECT_LT(input.size(), maxSize) << name;
  const char* folder = std::getenv("MORVANE_WRITE_FUZZ_SEEDS");
  if (folder != nullptr) DataFileTest::WriteFile(std::string(folder) + "/" + name, input);
}

TEST(ReadBack, SingleFileAndDayPartsReadAsTheConverterReads) {
  const std::vector<int64_t> channels{1, 2, 3};
  for (const ReadRangeTest::SPDataBaseKind kind : {ReadRangeTest::SPDataBaseKind{"single", false, false},
                                                   ReadRangeTest::SPDataBaseKind{"parts", true, false}}) {
    SCOPED_TRACE(kind.name);
    TestSupport::TempDir dir;
    const std::string path = dir.Path(kind.multiPart ? "line1.hdd" : "line1.hds");
    const TPChannelValues expected = ReadRangeTest::WriteDataBase(path, kind, ThreeDays(), channels);
    ExpectReadBack(path, kind.multiPart, channels, expected);
    if (!kind.multiPart) WriteSeed("single", std::string(1, '\0') + DataFileTest::ReadFile(path), kMaxSeedSize);
  }
}

// A directory file with one single-file part, written through the directory file's parts: read
// back as the converter reads it, and the fuzz target's seed.
TEST(ReadBack, DirectorySeedWithOneSingleFilePartReadsBack) {
  const std::vector<int64_t> channels{1, 2};
  TestSupport::TempDir dir;
  TPChannelValues expected;
  {
    FileDirTest::DirDataBase db({.singleFileParts = true}, dir.Root());
    ASSERT_EQ(db.Open().result, 0);
    for (int64_t n = 0; n < 24; ++n) {
      for (const int64_t channel : channels) {
        const int64_t time = FileDirTest::kJan1990 + n * kHourNs + channel;
        const float number = static_cast<float>(channel * 100 + n);
        ASSERT_TRUE(db.Store(channel, time, number));
        Client::TPValue* value = ValueContainerTest::Float(channel, time, number);
        StoringTest::ReadValue read = StoringTest::Describe(*value);
        read.state &= ~ReadRangeTest::kHoldingBits;
        expected[channel].push_back(read);
        Client::TPValue::Release(value);
      }
    }
    ASSERT_EQ(db.Close().result, 0);
  }
  const std::string part = dir.Path(kSeedPartName);
  ASSERT_TRUE(std::filesystem::exists(part)) << "the seed's part is named as the fuzz target names it";
  ExpectReadBack(dir.Path("line1.hdd"), true, channels, expected);
  const std::string directory = DataFileTest::ReadFile(dir.Path("line1.hdd"));
  const uint32_t length = static_cast<uint32_t>(directory.size());
  WriteSeed("parts", std::string(1, '\1') + std::string(reinterpret_cast<const char*>(&length), sizeof length) +
                         directory + DataFileTest::ReadFile(part),
            kMaxDirectorySeedSize);
}

}  // namespace
