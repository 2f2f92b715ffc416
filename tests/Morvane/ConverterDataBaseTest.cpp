// Opening and closing the databases of conversions against the real engine: write and read
// opens, multi-part names, read-only files, missing files, the wait's report line.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "Common/Runtime/TPStringTranslator.h"
#include "HDB/Engine/THDBFailureRecord.h"
#include "HDB/Read/THDBReadChannelGroup.h"
#include "HDB/Write/THDBWriteDataBase.h"
#include "Morvane/ConverterLoop.h"
#include "Morvane/MorvaneMessages.h"
#include "support/ChannelConfigTestSupport.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"

namespace Morvane {
namespace {

std::string English(const char* key) { return GlobalTranslator().Translate(key, LANGUAGE_ENGLISH); }

// The entries whose text starts as the key's English text does up to its first argument.
std::vector<TestSupport::LogEntry> EntriesOf(std::vector<TestSupport::LogEntry> entries, const char* key) {
  const std::string format = English(key);
  const std::string head = format.substr(0, format.find('%'));
  std::vector<TestSupport::LogEntry> found;
  for (const auto& entry : entries) {
    if (entry.text.rfind(head, 0) == 0) found.push_back(entry);
  }
  return found;
}

class ConverterDataBase : public ::testing::Test {
 protected:
  void SetUp() override {
    HDB::HDBDataBaseStartup();
    RegisterMorvaneMessages();
    QuietMode = true;
  }
  void TearDown() override {
    if (ConvertDataBase != nullptr) CloseHdsFile();
    SetWaitClock(nullptr);
    QuietMode = false;
  }

  // A new empty single-file database.
  std::string MakeDataBase(const std::string& name) {
    const std::string path = dir_.Path(name);
    EXPECT_TRUE(OpenHdsFile(path, false, 5));
    EXPECT_TRUE(CloseHdsFile());
    return path;
  }

  TestSupport::TempDir dir_;
  TestSupport::ScopedRecordingLog log_;
};

TEST_F(ConverterDataBase, WritesThenReadsAnEmptyDataBase) {
  const std::string path = dir_.Path("x.hds");
  ASSERT_TRUE(OpenHdsFile(path, false, 5));
  ASSERT_NE(ConvertDataBase, nullptr);
  EXPECT_NE(ConvertGroupId, 0);
  EXPECT_FALSE(ConvertDataBase->ReadOnly.load());
  EXPECT_TRUE(CloseHdsFile());
  EXPECT_EQ(ConvertDataBase, nullptr);
  EXPECT_EQ(ConvertGroupId, 0);
  EXPECT_FALSE(CloseHdsFile());
  EXPECT_TRUE(std::filesystem::exists(path));

  // The read open ends on its answer, not after a poll of thousands of passes.
  int64_t passes = 0;
  SetWaitClock([&] { return ++passes; });
  log_.Take();
  ASSERT_TRUE(OpenHdsFile(path, true, 5));
  EXPECT_TRUE(ConvertDataBase->ReadOnly.load());
  const int64_t openPasses = passes;
  EXPECT_TRUE(CloseHdsFile());
  EXPECT_LT(openPasses, 5000);
  const auto info = EntriesOf(log_.Take(), "HDS_FILE_INFO");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].text.rfind("HDS/HDD file contains 0 channels within timerange ", 0), 0u) << info[0].text;
}

// The read open of a three-part database: the conversion's read group holds the last part's
// channels, its wait ending on the list's answer.
TEST_F(ConverterDataBase, ReadModeTakesTheLastPartsChannels) {
  HDB::HDBWriteStartup();
  const std::string path = dir_.Path("parts");
  ChannelConfigTest::WriteThreeParts(path);
  ASSERT_FALSE(HasFatalFailure());
  int64_t passes = 0;
  SetWaitClock([&] { return ++passes; });
  log_.Take();
  ASSERT_TRUE(OpenHdsFile(path + ".hdd", true, 5));
  EXPECT_LT(passes, 5000);
  ASSERT_TRUE(ConvertDataBase->FindReadGroup(ConvertGroupId));
  HDB::TPHDBReadChannelGroup* group = ConvertDataBase->GetReadGroupRef(ConvertGroupId);
  ASSERT_NE(group, nullptr);
  Client::TPChannelIDSet channels;
  group->GetChannelList(channels);
  Client::TPChannelGroup::Release(group);
  EXPECT_EQ(channels, (Client::TPChannelIDSet{ChannelConfigTest::kA, ChannelConfigTest::kD}));
  const auto info = EntriesOf(log_.Take(), "HDS_FILE_INFO");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].text.rfind("HDS/HDD file contains 2 channels within timerange ", 0), 0u) << info[0].text;
  EXPECT_TRUE(CloseHdsFile());
}

TEST_F(ConverterDataBase, MultiPartByTheExtensionInAnyCase) {
  struct Row {
    const char* name;
    bool multiPart;
  };
  for (const Row& row : {Row{"m.HdD", true}, Row{"s.hDs", false}}) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(OpenHdsFile(dir_.Path(row.name), false, 5));
    EXPECT_EQ(ConvertDataBase->DirectoryFile() != nullptr, row.multiPart);
    EXPECT_EQ(ConvertDataBase->StoreLongtimeMeanValues.load(), row.multiPart);
    EXPECT_TRUE(CloseHdsFile());
  }
}

TEST_F(ConverterDataBase, ReadOnlyFileRefusesTheWriteOpen) {
  const std::string path = MakeDataBase("r.hds");
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  for (bool quiet : {true, false}) {
    SCOPED_TRACE(quiet);
    QuietMode = quiet;
    log_.Take();
    EXPECT_FALSE(OpenHdsFile(path, false, 5));
    ASSERT_NE(ConvertDataBase, nullptr);
    const auto refused = EntriesOf(log_.Take(), "FILE_READONLY");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].priority, LOG_ERROR);
    EXPECT_EQ((refused[0].flags & LOG_FLAG_MSGBOX) != 0, !quiet);
    EXPECT_TRUE(CloseHdsFile());
    EXPECT_EQ(ConvertDataBase, nullptr);
    EXPECT_FALSE(CloseHdsFile());
  }
}

TEST_F(ConverterDataBase, MissingFileOrOtherNameIsNotOpened) {
  EXPECT_FALSE(OpenHdsFile(dir_.Path("none.hds"), true, 5));
  EXPECT_EQ(EntriesOf(log_.Take(), "FILE_NOT_OPENED").size(), 1u);
  EXPECT_TRUE(CloseHdsFile());
  // A writer opens only database names.
  EXPECT_FALSE(OpenHdsFile(dir_.Path("x.txt"), false, 5));
  EXPECT_EQ(ConvertDataBase, nullptr);
  EXPECT_FALSE(std::filesystem::exists(dir_.Path("x.txt")));
}

TEST_F(ConverterDataBase, ALongWaitIsReported) {
  int64_t now = 0;
  SetWaitClock([&] { return now += kWaitReportMs; });
  ASSERT_TRUE(OpenHdsFile(dir_.Path("w.hds"), false, 5));
  EXPECT_TRUE(CloseHdsFile());
  EXPECT_GE(EntriesOf(log_.Take(), kDataBaseWait).size(), 1u);
}

}  // namespace
}  // namespace Morvane

namespace Morvane {
namespace {

TEST_F(ConverterDataBase, FailureRecordDecidesTheClose) {
  struct Row {
    const char* name;
    uint64_t values, configs, means;
    bool kept;
    const char* key;  // the line logged, or null
    int priority;
  };
  const Row rows[] = {{"nothing lost", 0, 0, 0, true, nullptr, 0},
                      {"raw values lost", 3, 0, 0, false, kValuesLost, LOG_ERROR},
                      {"configurations lost", 0, 2, 5, false, kValuesLost, LOG_ERROR},
                      {"derived data only", 0, 0, 7, true, kDerivedLost, LOG_WARNING}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HDB::SPFailureRecord record;
    record.FirstError = "disk full";
    record.LostValues[0] = row.values;
    record.LostConfigs[1] = row.configs;
    record.LostMeans = row.means;
    log_.Take();
    EXPECT_EQ(CheckFailureRecord(record, "f.hds"), row.kept);
    const auto entries = log_.Take();
    if (row.key == nullptr) {
      EXPECT_TRUE(entries.empty());
      continue;
    }
    const auto lines = EntriesOf(entries, row.key);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].priority, row.priority);
    if (row.priority == LOG_ERROR) {
      EXPECT_NE(lines[0].text.find("disk full"), std::string::npos) << lines[0].text;
    }
  }
}

}  // namespace
}  // namespace Morvane
