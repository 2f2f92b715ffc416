// The TDM export's channel rows from the configurations of a fake read group.
#include "Morvane/Export/DIAdemChannelList.h"

#include <gtest/gtest.h>

#include "Morvane/Export/AsciiExportTexts.h"
#include "RecordingTdmLibrary.h"
#include "support/FakeExportDatabase.h"
#include "support/RecordingLog.h"

namespace Morvane {
namespace {

using Client::TPValueType;

// Builds the channel rows of a TDM export from a fake database and checks their order, sample
// types and index. A test adds channels to db_, calls Build, then reads the outcome from context_,
// often through Rows, or the error count from the log through Errors. Two Builds in one test share
// the same database and context_.
class DIAdemChannelList : public ::testing::Test {
 protected:
  void SetUp() override { RegisterAsciiExportMessages(); }

  bool Build() {
    SPCollectWaits waits;
    // The list builder gets three waits per channel; the empty wait function lets a withheld
    // configuration run out of them without delay.
    waits.waitsPerChannel = 3;
    waits.wait = [](uint16_t) {};
    return BuildDIAdemChannelList(db_, 7, context_, waits);
  }
  std::vector<std::pair<int64_t, int>> Rows() const {
    std::vector<std::pair<int64_t, int>> rows;
    for (const SPDIAdemChannelInfo& row : context_.Rows) rows.emplace_back(row.ChannelId, row.SampleType);
    return rows;
  }
  // Take empties the log, so a call counts the errors since the last one; log_ is mutable because
  // this method is const.
  size_t Errors() const {
    size_t count = 0;
    for (const TestSupport::LogEntry& entry : log_.Take()) count += entry.priority == LOG_ERROR;
    return count;
  }

  TestSupport::FakeExportDatabase db_;
  TTdmLibrary library_{RecordingTdm::Functions()};
  // Its initializer uses library_, so it has to be declared after it.
  TPDIAdemContext context_{library_, SPDIAdemConfig{}};
  mutable TestSupport::ScopedRecordingLog log_;
};

TEST_F(DIAdemChannelList, SortsByNameIgnoringCaseThenBySignedId) {
  db_.AddChannel(5, "b", TPValueType::Double);
  db_.AddChannel(9, "A", TPValueType::Int64);
  Client::TPChannel& a = db_.AddChannel(3, "a", TPValueType::Float);
  a.SetUnit("V");
  a.Description = "comment <&>";
  a.RangeMin = -2;
  a.RangeMax = 8;
  ASSERT_TRUE(Build());
  // "A" and "a" are equal without case, so ID 3 comes before 9; "b" follows although its ID 5 is
  // below 9.
  EXPECT_EQ(Rows(), (std::vector<std::pair<int64_t, int>>{{3, 3}, {9, 2}, {5, 4}}));
  const SPDIAdemChannelInfo& first = context_.Rows[0];
  EXPECT_EQ(first.Name, "a");
  EXPECT_EQ(first.Unit, "V");
  EXPECT_EQ(first.Comment, "comment <&>");
  EXPECT_EQ(first.RangeMin, -2);
  EXPECT_EQ(first.RangeMax, 8);
  EXPECT_EQ(first.FirstSample, 1);
  EXPECT_EQ(first.Started, 0);
  EXPECT_EQ(context_.Index.at(9), 1u);
  EXPECT_EQ(db_.AskedTime.count, db_.LastTime.count);
}

TEST_F(DIAdemChannelList, BlockTypesMapAndValuelessChannelsHaveNoRow) {
  db_.AddChannel(1, "block time", TPValueType::BlockTime);
  db_.AddChannel(2, "block bool", TPValueType::BlockBool);
  db_.AddChannel(3, "spectrum", TPValueType::Spectrum);
  db_.AddChannel(4, "none", TPValueType::None);
  db_.AddChannel(5, "text", TPValueType::Utf8String);
  ASSERT_TRUE(Build());
  // Rows follow the names, not the IDs: "block bool" sorts before "block time", so ID 2 leads.
  EXPECT_EQ(Rows(), (std::vector<std::pair<int64_t, int>>{{2, 1}, {1, 3}, {5, 16}}));
  EXPECT_EQ(TdmDataType(context_.Rows[0].SampleType), DDC_Int32);
  EXPECT_EQ(TdmDataType(context_.Rows[1].SampleType), DDC_Float);
  EXPECT_EQ(TdmDataType(context_.Rows[2].SampleType), DDC_String);
}

TEST_F(DIAdemChannelList, DuplicateIdsStayAndTheIndexTakesTheFirst) {
  db_.AddChannel(4, "z", TPValueType::Double);
  db_.AddChannel(4, "y", TPValueType::Double);
  ASSERT_TRUE(Build());
  ASSERT_EQ(context_.Rows.size(), 2u);
  // The first is meant after sorting: "y" was added second but sorts before "z", so the index
  // gives row 0.
  EXPECT_EQ(context_.Rows[context_.Index.at(4)].Name, "y");
}

TEST_F(DIAdemChannelList, AnEmptyGroupGivesNoRows) {
  // Unlike a missing group, an empty one is a success.
  ASSERT_TRUE(Build());
  EXPECT_TRUE(context_.Rows.empty());
  EXPECT_TRUE(context_.Index.empty());
}

TEST_F(DIAdemChannelList, AWithheldConfigurationOrAMissingGroupFails) {
  db_.AddChannel(1, "a", TPValueType::Double);
  db_.AddChannel(2, "b", TPValueType::Double);
  db_.Withheld = 1;
  EXPECT_FALSE(Build());
  EXPECT_EQ(Errors(), 1u);
  db_.Withheld = 0;
  db_.GroupGone = true;
  EXPECT_FALSE(Build());
  EXPECT_EQ(Errors(), 1u);
}

}  // namespace
}  // namespace Morvane
