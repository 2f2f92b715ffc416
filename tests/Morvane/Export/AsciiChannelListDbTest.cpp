// The channel rows of a database written through the engine and reopened read-only, reached
// through the export database seam as the export reaches it.
#include <gtest/gtest.h>

#include <vector>

#include "Config/TPChannel.h"
#include "HDB/Read/THDBReadChannelGroup.h"
#include "Morvane/Export/AsciiChannelList.h"
#include "Morvane/Export/AsciiExportTexts.h"
#include "Morvane/Export/ExportTestSupport.h"
#include "Morvane/Export/TPExportDatabase.h"
#include "support/ChannelConfigTestSupport.h"
#include "support/ReadBackSupport.h"
#include "support/StoringTestSupport.h"
#include "support/TempDir.h"

using namespace Morvane;
using Client::TPValueType;
using ChannelConfigTest::At;

namespace {

// Six channels are written to a real database, which is then reopened and asked for its export
// rows through TPHdbExportDatabase, so the row rules are checked against stored configurations.
// One table feeds WriteDataBase, and the order, types and formats expected in the test are worked
// out from it by hand, so a changed entry needs changed expectations. The steps depend on each
// other: the write ends before the open, the open is waited for before the read group is created,
// and the group is deleted before the database closes.
struct ChannelRowData {
  int64_t id;
  const char* name;
  TPValueType type;
  const char* format;
};

const ChannelRowData kChannels[] = {
    {5, "b", TPValueType::Double, "%.3f"},      {9, "A", TPValueType::BlockTime, "%f"},
    {3, "a", TPValueType::BlockBool, "%.1f"},   {-1, "same", TPValueType::Spectrum, "%s kg"},
    {1, "same", TPValueType::String, "%n"},     {0x40, "none", TPValueType::None, "%d"},
};

// Writes one session of the channels' configurations and doubles of each.
void WriteDataBase(const std::string& path) {
  ChannelConfigTest::SPSession session;
  for (const ChannelRowData& row : kChannels) {
    session.channels.push_back(row.id);
    session.configs.push_back({row.id, ChannelConfigTest::kT1, 1.0});
  }
  session.from = ChannelConfigTest::kT1;
  session.hours = 1;
  // The callback gets nothing but the channel, so it finds its table entry by id; a channel with
  // an id outside the table stays as it came.
  session.shape = [](Client::TPChannel& channel) {
    for (const ChannelRowData& row : kChannels) {
      if (row.id != channel.GetID()) continue;
      channel.SetName(row.name);
      channel.ValueType = static_cast<uint16_t>(row.type);
      channel.ValueFormat = row.format;
      channel.RangeMin = -1.0;
    }
  };
  ChannelConfigTest::WriteSession(path, false, session);
}

TEST(AsciiChannelListDataBase, RowsOfAReopenedDataBase) {
  HDB::HDBWriteStartup();
  RegisterAsciiExportMessages();
  TestSupport::TempDir dir;
  const std::string path = dir.Path("plant");
  WriteDataBase(path);
  // A fatal assertion inside WriteDataBase leaves only that function, so it is asked for here;
  // otherwise the test would go on to open a half-written database.
  ASSERT_FALSE(::testing::Test::HasFatalFailure());

  StoringTest::RunningDataBase running;
  StoringTest::StoringDataBase& db = running.db;
  ASSERT_TRUE(db.Open(path, true, false, false, false));
  ASSERT_TRUE(EngineTest::WaitUntil([&] { return db.State.load() == HDB::dsOpen; }));
  const int64_t groupId = ReadBack::CreateListedReadGroup(db, ReadBack::SPSleepPump());
  ASSERT_NE(groupId, 0);

  TestSupport::ScopedRecordingLog log;
  TPHdbExportDatabase exportDb(db);
  EXPECT_EQ(exportDb.GroupChannelCount(groupId), 6);
  // An unknown group counts as -1, which keeps it apart from a group without channels.
  EXPECT_EQ(exportDb.GroupChannelCount(groupId + 1000), -1);
  EXPECT_EQ(exportDb.GetBasePath(), path);
  EXPECT_FALSE(exportDb.IsMultiPart());
  EXPECT_EQ(exportDb.StoresMeans(), db.StoreMeanMinMaxValues.load());
  EXPECT_EQ(exportDb.GetMeanCode(), db.GetMeanPrecision());
  EXPECT_EQ(exportDb.GetLastTime(), db.GetLastTime());
  EXPECT_LT(exportDb.GetFirstTime(), exportDb.GetLastTime());
  SPAsciiConfig config = ExportTest::TextSettings({{"Parameter/StartValue", "true"}});
  TPAsciiExportContext context;
  ASSERT_TRUE(BuildAsciiChannelList(exportDb, groupId, config, context));
  std::vector<int64_t> order;
  for (const SPASCIIChannelInfo& row : context.Rows) order.push_back(row.ChannelId);
  // "a" and "A" are equal without case, so the id decides and 3 precedes 9; "b" and "none" follow.
  // The two "same" rows are ordered by signed id, hence -1 before 1; an unsigned comparison would
  // put -1 last.
  EXPECT_EQ(order, (std::vector<int64_t>{3, 9, 5, 0x40, -1, 1}));
  const SPASCIIChannelInfo* a = context.FindRow(3);
  const SPASCIIChannelInfo* blockTime = context.FindRow(9);
  const SPASCIIChannelInfo* spectrum = context.FindRow(-1);
  ASSERT_TRUE(a && blockTime && spectrum);
  EXPECT_EQ(a->ValueType, 1);
  EXPECT_EQ(a->NumberFormat, "%.1f");
  EXPECT_EQ(blockTime->ValueType, 3);
  EXPECT_EQ(spectrum->ValueType, 13);
  EXPECT_TRUE(spectrum->IsSpectrum);
  // Building the rows also writes to the settings: one spectrum channel among the six sets this
  // flag for the whole export.
  EXPECT_TRUE(config.HasSpectrum);
  EXPECT_EQ(context.FindRow(5)->NumberFormat, "%.3f");
  EXPECT_EQ(context.FindRow(1)->ValueType, 7);
  EXPECT_EQ(context.FindRow(0x40)->ValueType, 11);
  EXPECT_FALSE(a->StartValueDone) << "Equidistant with StartValue";
  EXPECT_EQ(a->RangeMin, -1.0);
  size_t warnings = 0;
  for (const TestSupport::LogEntry& entry : log.Take()) warnings += entry.priority == LOG_WARNING;
  EXPECT_EQ(warnings, 3u) << "\"%s kg\", \"%n\" and \"%d\"";
  // A refused format is replaced as a whole, so "%s kg" loses its " kg" too.
  for (const int64_t id : {-1, 1, 0x40}) EXPECT_EQ(context.FindRow(id)->NumberFormat, "%f") << id;

  db.DeleteReadGroup(groupId);
  ASSERT_TRUE(StoringTest::CloseAndWait(db));
}

}  // namespace
