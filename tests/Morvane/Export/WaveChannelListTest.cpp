// The WAVE export's channel rows and the order list of its settings, built from the
// configurations of a fake read group.
#include "Morvane/Export/WaveChannelList.h"

#include <gtest/gtest.h>

#include "Common/Values/TPValue.h"
#include "Morvane/Export/WaveExportSettings.h"
#include "Morvane/Export/WaveExportTestSupport.h"
#include "Morvane/Export/WaveExportTexts.h"
#include "support/FakeExportDatabase.h"
#include "support/RecordingLog.h"

using namespace Morvane;
using Client::TPValueType;
using WaveTest::SPOrderEntry;
using WaveTest::WaveNode;

namespace {

// Each test puts channels into db_, builds from group 7 into context_ and then looks at the rows
// there. The fake database, the context and the recorded log are new for each test, so no row or
// log entry is carried over.
class WaveChannelList : public ::testing::Test {
 protected:
  void SetUp() override { RegisterWaveExportMessages(); }

  // A Raw Track channel of block-time values.
  Client::TPChannel& AddWave(int64_t id, const std::string& name) {
    Client::TPChannel& channel = db_.AddChannel(id, name, TPValueType::BlockTime);
    channel.TypeMajor = kWaveChannelTypeMajor;
    return channel;
  }
  // The wait function returns at once, so a test that withholds a configuration uses up its waits
  // without spending real time.
  SPCollectWaits Waits() {
    SPCollectWaits waits;
    waits.waitsPerChannel = 3;
    waits.wait = [](uint16_t) {};
    return waits;
  }
  // The collected configurations are dropped on return. A test that needs them, for instance to
  // see how many are missing, calls BuildWaveChannelList itself.
  bool Build(const std::vector<int64_t>& orderIds, bool keepNameOrder) {
    TPChannelConfigs configs;
    return BuildWaveChannelList(db_, 7, orderIds, keepNameOrder, context_, configs, Waits());
  }
  // The IDs come in row order, so comparing them checks the sorting as well as the selection.
  std::vector<int64_t> Ids() const {
    std::vector<int64_t> ids;
    for (const SPWaveChannelInfo& row : context_.Rows) ids.push_back(row.ChannelId);
    return ids;
  }
  size_t Warnings() {
    size_t count = 0;
    for (const TestSupport::LogEntry& entry : log_.Take()) count += entry.priority == LOG_WARNING;
    return count;
  }

  TestSupport::FakeExportDatabase db_;
  TPWaveExportContext context_;
  TestSupport::ScopedRecordingLog log_;
};

// Channel 3 has the right major type but float values, channel 4 has block-time values but another
// major type, and channel 2 has neither. That only channel 1 gets a row shows that both conditions
// are needed.
TEST_F(WaveChannelList, TakesOnlyRawTrackChannelsOfBlockTimeValues) {
  AddWave(1, "wave");
  db_.AddChannel(2, "float", TPValueType::Float);
  db_.AddChannel(3, "raw track of floats", TPValueType::Float).TypeMajor = kWaveChannelTypeMajor;
  db_.AddChannel(4, "block of another type", TPValueType::BlockTime).TypeMajor = 1100;
  ASSERT_TRUE(Build({}, false));
  EXPECT_EQ(Ids(), (std::vector<int64_t>{1}));
  EXPECT_EQ(db_.AskedTime, db_.LastTime) << "configurations valid at the database's last time";
}

TEST_F(WaveChannelList, RowCarriesTheConfigurationAndTheDefaultValueAsFirstCurrentValue) {
  // The negative ID shows that the sign survives on the way into the row, into its value and
  // through FindRow.
  Client::TPChannel& channel = AddWave(-9, "Mic1");
  channel.SetUnit("Pa");
  channel.SetLocation("Hall");
  channel.Description = "left";
  channel.RangeMin = -2.5;
  channel.RangeMax = 10;
  channel.DefaultValue = 1.25;
  ASSERT_TRUE(Build({}, false));
  ASSERT_EQ(context_.Rows.size(), 1u);
  const SPWaveChannelInfo& row = context_.Rows[0];
  EXPECT_EQ(row.Name, "Mic1");
  EXPECT_EQ(row.Unit, "Pa");
  EXPECT_EQ(row.Location, "Hall");
  EXPECT_EQ(row.Description, "left");
  EXPECT_EQ(row.Minimum, -2.5);
  EXPECT_EQ(row.Maximum, 10.0);
  // A fatal check, because the next line dereferences the pointer.
  ASSERT_NE(row.CurrentValue, nullptr);
  const Client::TPValue& value = *row.CurrentValue;
  EXPECT_EQ(value.type, TPValueType::Double);
  EXPECT_EQ(value.kind, Client::TPValueKind::Sample);
  EXPECT_EQ(value.channelId, -9);
  EXPECT_EQ(value.state, 0x100u);
  // The default value carries the earliest possible time, so no sample can be older than it.
  EXPECT_EQ(value.timeNs, TPUTCTime::MinTime().count);
  EXPECT_EQ(value.PayloadDouble(), 1.25);
  // FindRow hands out the address of the element in Rows, not a copy, and null for an ID without a
  // row.
  EXPECT_EQ(context_.FindRow(-9), &context_.Rows[0]);
  EXPECT_EQ(context_.FindRow(5), nullptr);
}

// One ordering case. OrderIds may repeat an ID or name one without a channel; Expected lists the
// IDs in final row order, and Why is printed on failure.
struct SPRowOrderCase {
  const char* Why;
  std::vector<std::pair<int64_t, std::string>> Channels;
  std::vector<int64_t> OrderIds;
  bool KeepNameOrder;
  std::vector<int64_t> Expected;
};

class WaveRowOrder : public WaveChannelList, public ::testing::WithParamInterface<SPRowOrderCase> {};

TEST_P(WaveRowOrder, PutsTheRowsInExportOrder) {
  const SPRowOrderCase& c = GetParam();
  for (const auto& [id, name] : c.Channels) AddWave(id, name);
  ASSERT_TRUE(Build(c.OrderIds, c.KeepNameOrder));
  EXPECT_EQ(Ids(), c.Expected) << c.Why;
  // Ordering moves rows within the vector, so an ID index from before the move would lead to the
  // wrong row. The loop looks up each ID and expects the row at its new position.
  for (size_t n = 0; n < context_.Rows.size(); ++n)
    EXPECT_EQ(context_.FindRow(context_.Rows[n].ChannelId), &context_.Rows[n]) << "index after ordering";
}

// No case creates a channel for X, so it stands for a list entry whose channel is gone.
constexpr int64_t P = 0x10, Q = 0x20, R = 0x30, X = 0x99;

// In the first case "Alpha" (2) and "alpha" (1) are equal without case, so the lower ID goes first
// and "beta" follows: 1, 2, 3. In the second the empty name leads, then -5 comes before 5;
// compared as unsigned, -5 would come last. For the list X, R, P the unknown X is passed over, R
// and P take the first places, and the unlisted Q follows.
INSTANTIATE_TEST_SUITE_P(
    Cases, WaveRowOrder,
    ::testing::Values(
        SPRowOrderCase{"name without case, ties by ID", {{3, "beta"}, {2, "Alpha"}, {1, "alpha"}}, {}, false, {1, 2, 3}},
        SPRowOrderCase{"equal names by signed ID", {{5, "same"}, {-5, "same"}, {4, ""}}, {}, false, {4, -5, 5}},
        SPRowOrderCase{"listed rows first in list order, the rest in name order",
                       {{P, "p"}, {Q, "q"}, {R, "r"}}, {X, R, P}, false, {R, P, Q}},
        SPRowOrderCase{"the keep-name-order flag ignores the list",
                       {{P, "p"}, {Q, "q"}, {R, "r"}}, {X, R, P}, true, {P, Q, R}},
        SPRowOrderCase{"a channel listed twice takes its first place",
                       {{P, "p"}, {R, "r"}}, {R, P, R}, false, {R, P}},
        SPRowOrderCase{"a repeat after the others changes nothing",
                       {{P, "p"}, {Q, "q"}, {R, "r"}}, {Q, Q, P, Q}, false, {Q, P, R}}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST_F(WaveChannelList, MissingConfigurationBuildsNothing) {
  AddWave(1, "a");
  AddWave(2, "b");
  // One of the two configurations does not arrive. The result is all or nothing: the channel whose
  // configuration did arrive gets no row either.
  db_.Withheld = 1;
  TPChannelConfigs configs;
  EXPECT_FALSE(BuildWaveChannelList(db_, 7, {}, false, context_, configs, Waits()));
  EXPECT_TRUE(context_.Rows.empty());
  EXPECT_EQ(configs.Missing, 1);
}

TEST_F(WaveChannelList, ClearingReleasesTheCurrentValues) {
  AddWave(1, "a");
  ASSERT_TRUE(Build({}, false));
  // A shared value (a text, so that sharing counts instead of copying) as the row's current value.
  Client::TPValue* text = Client::TPValue::NewText(1, TPUTCTime::MinTime(), 0, Client::TPValueKind::Sample, "held");
  // The row's own default value is released before the pointer is replaced; otherwise its
  // reference would be lost.
  Client::TPValue::Release(context_.Rows[0].CurrentValue);
  context_.Rows[0].CurrentValue = Client::TPValue::Share(text);
  // One reference belongs to the test and one to the row. ClearRows gives back the row's, which
  // leaves 1 for the release at the end.
  ASSERT_EQ(text->RefCount(), 2u);
  context_.ClearRows();
  EXPECT_EQ(text->RefCount(), 1u);
  EXPECT_TRUE(context_.Rows.empty() && context_.Index.empty());
  Client::TPValue::Release(text);
}

// The order list of the settings against the group's WAVE channels.
class WaveOrderListUpdate : public WaveChannelList {
 protected:
  void Update(WaveNode& wave) { UpdateWaveOrderList(db_, 7, wave.Node(), context_, Waits()); }
};

TEST_F(WaveOrderListUpdate, DeletesGoneEntriesKeepsListedOnesAndAppendsNewOnes) {
  // The database has Q and R while the list names P and Q, so one update has to delete P, keep Q
  // and append R.
  AddWave(Q, "Q");
  AddWave(R, "R");
  WaveNode wave({}, {{"channel", "0000000000000010", "P"}, {"channel", "0000000000000020", "old Q"}});
  Update(wave);
  using Entries = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(wave.Entries(), (Entries{{"0000000000000020", "old Q"}, {"0000000000000030", "R"}}))
      << "a kept entry keeps its old name";
  Common::TPXMLNode* appended = wave.OrderList()->InternalGetFirstChild(false)->GetNextSibling();
  EXPECT_EQ(appended->InternalGetAttributeName(0, false), "ID");
  EXPECT_EQ(appended->InternalGetAttributeName(1, false), "Name");
}

TEST_F(WaveOrderListUpdate, EmptyListGetsEveryChannelInNameOrder) {
  // An ID is written as 16 hex digits of its 64-bit pattern, so -1 becomes sixteen times f. Names
  // are ordered without case, which puts "Beta" between "alpha" and "zeta"; channel 4 holds no
  // block-time values and gets no entry.
  AddWave(-1, "zeta");
  AddWave(3, "Beta");
  AddWave(2, "alpha");
  db_.AddChannel(4, "no wave", TPValueType::Double);
  WaveNode wave({}, {}, false);
  Update(wave);
  using Entries = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(wave.Entries(), (Entries{{"0000000000000002", "alpha"}, {"0000000000000003", "Beta"},
                                     {"ffffffffffffffff", "zeta"}}));
}

TEST_F(WaveOrderListUpdate, UnreadableEntriesStayAndDuplicatesKeepBoth) {
  AddWave(Q, "Q");
  // "20" and "0x20" are both read as hexadecimal 0x20, the ID of Q. Q therefore counts as listed
  // and no third entry is appended, while "zz" gives no ID that could be looked up and is left
  // alone.
  WaveNode wave({}, {{"channel", "zz", "junk"}, {"channel", "20", "Q1"}, {"channel", "0x20", "Q2"}});
  Update(wave);
  using Entries = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(wave.Entries(), (Entries{{"zz", "junk"}, {"20", "Q1"}, {"0x20", "Q2"}}));
}

TEST_F(WaveOrderListUpdate, UnknownGroupLeavesTheNodeUntouched) {
  struct UnknownGroup : TestSupport::FakeExportDatabase {
    // A negative count tells the update that the group does not exist. This database has no
    // channels, so an update that treated the group as empty would delete P; the entry that
    // remains shows that it stopped earlier.
    int32_t GroupChannelCount(int64_t) override { return -1; }
  } unknown;
  WaveNode wave({}, {{"channel", "0000000000000010", "P"}});
  UpdateWaveOrderList(unknown, 7, wave.Node(), context_, Waits());
  EXPECT_EQ(wave.Entries().size(), 1u);
  EXPECT_EQ(Warnings(), 0u);
}

TEST_F(WaveOrderListUpdate, MissingConfigurationsLeaveTheNodeWithAWarning) {
  AddWave(Q, "Q");
  AddWave(R, "R");
  // With one of two configurations missing, the update cannot tell a deleted channel from one that
  // has not answered. It changes nothing, so Q is not appended either, and it logs one warning.
  db_.Withheld = 1;
  WaveNode wave({}, {{"channel", "0000000000000030", "R"}});
  Update(wave);
  using Entries = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(wave.Entries(), (Entries{{"0000000000000030", "R"}})) << "R's entry is not deleted";
  EXPECT_EQ(Warnings(), 1u);
}

}  // namespace
