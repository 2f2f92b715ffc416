// Channel configurations of a new data part: the latest configuration of every channel a write
// group holds comes over from the part before it, part after part; the part before is opened for
// it when it has no object; a part before whose files are gone gives nothing; the step's results.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Config/TPChannelGroup.h"
#include "HDB/Engine/THDBDataBase.h"
#include "support/ConfigLogTestSupport.h"
#include "support/FileDirTestSupport.h"

namespace {

using namespace FileDirTest;

// The name of the channel's latest configuration in the part, "-" for none.
std::string LatestName(TPDataFile& part, int64_t channel) {
  const TPUTCTime latest = TPUTCTime::MaxTime();
  Client::TPChannel* config = part.GetChannelConfig(channel, &latest);
  if (!config) return "-";
  const std::string name = config->Name;
  ConfigLogTest::Release(config);
  return name;
}

// A write group of channels 1 and 2 (channel 3 is in none).
void AddWriteGroup(DirDataBase& db) {
  auto* group = new Client::TPChannelGroup(0x5717, false, 1, db.GetDataBaseId(), 21);
  group->Lock();
  for (const int64_t channel : {1, 2}) group->AddChannel(channel);
  group->UnlockQuiet();
  db.AddWriteGroup(group);
}

// Makes the data part of `time` for writing: the result its chain ended with (the configuration
// step's), and the part.
std::pair<int, TPDataFile*> MakePart(DirDataBase& db, int64_t time) {
  TPDataFile* part = nullptr;
  const Outcome made = RunChain(db, [&] { return db.file->GetDataPart(0, &time, &time, &time, true, &part); });
  return {made.result, part};
}

// The part of the first day with configurations of channels 1 (twice), 2 and 3.
void FirstPartWithConfigurations(DirDataBase& db) {
  const auto [result, first] = MakePart(db, kJuly21 + Clock(8, 0, 0));
  ASSERT_EQ(result, 0) << "no part before the first";
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(first->AddChannelConfig(ConfigLogTest::NewChannel(1, kJuly21 + Clock(8, 0, 0), "one")));
  ASSERT_TRUE(first->AddChannelConfig(ConfigLogTest::NewChannel(1, kJuly21 + Clock(9, 0, 0), "one later")));
  ASSERT_TRUE(first->AddChannelConfig(ConfigLogTest::NewChannel(2, kJuly21 + Clock(8, 0, 0), "two")));
  ASSERT_TRUE(first->AddChannelConfig(ConfigLogTest::NewChannel(3, kJuly21 + Clock(8, 0, 0), "three")));
}

// Each new part takes the latest configurations of the write group's channels from the part
// before it, so they travel on from part to part; other channels stay behind.
TEST(FileDirConfigs, NewPartsTakeTheLatestConfigurationsOfThePartBefore) {
  TestSupport::TempDir dir;
  DirDataBase db({}, dir.Root());
  ASSERT_EQ(db.Open().result, 0);
  AddWriteGroup(db);
  FirstPartWithConfigurations(db);
  for (const int day : {1, 3}) {
    SCOPED_TRACE(day);
    const auto [result, part] = MakePart(db, kJuly21 + day * kDayNs + Clock(1, 0, 0));
    EXPECT_EQ(result, 0);
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(LatestName(*part, 1), "one later");
    EXPECT_EQ(LatestName(*part, 2), "two");
    EXPECT_EQ(LatestName(*part, 3), "-");
  }
  ASSERT_EQ(db.Close().result, 0);
  ExpectGoodDatabase(db.name + ".hdd");
}

// After a reopen the part before has no object: it is opened for reading and then copied from;
// when its files are gone nothing comes over and the step still ends with 0.
TEST(FileDirConfigs, ThePartBeforeIsOpenedForItOrGivesNothingWhenGone) {
  for (const bool gone : {false, true}) {
    SCOPED_TRACE(gone);
    TestSupport::TempDir dir;
    {
      DirDataBase db({}, dir.Root());
      ASSERT_EQ(db.Open().result, 0);
      AddWriteGroup(db);
      FirstPartWithConfigurations(db);
      ASSERT_EQ(db.Close().result, 0);
    }
    if (gone) {
      for (const char* extension : {".hdi", ".hdv", ".hdm"}) {
        std::filesystem::remove(dir.Path("line1.2011-07-21_00-00-00") + extension);
      }
    }
    DirDataBase db({}, dir.Root());
    ASSERT_EQ(db.Open().result, 0);
    AddWriteGroup(db);
    const auto [result, part] = MakePart(db, kJuly21 + 2 * kDayNs);
    EXPECT_EQ(result, 0);
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(LatestName(*part, 1), gone ? "-" : "one later");
    EXPECT_EQ(LatestName(*part, 2), gone ? "-" : "two");
    EXPECT_EQ(db.DataPartStatistics.Read.load(), gone ? 0u : 1u);
    EXPECT_EQ(db.file->DataParts().Entries.at(kJuly21).Missing, gone);
    ASSERT_EQ(db.Close().result, 0);
  }
}

// The step's results: a failed wait is handed on, no begin is -608, a begin without a part 0.
TEST(FileDirConfigs, StepResults) {
  TestSupport::TempDir dir;
  DirDataBase db({}, dir.Root());
  ASSERT_EQ(db.Open().result, 0);
  EXPECT_EQ(db.file->DoAddChannelConfig(-5, nullptr, kJuly21), -5);
  EXPECT_EQ(db.file->DoAddChannelConfig(0, nullptr, 0), HDB::HDBERR_DIR_NO_BEGIN);
  EXPECT_EQ(db.file->DoAddChannelConfig(0, nullptr, kJuly21), 0);
  EXPECT_TRUE(db.file->DataParts().Entries.empty());
}

}  // namespace
