/*
 * Exercises a channel group in memory and as a binary record. Channels are added and removed
 * between Lock and Unlock, and the outermost Unlock reports a change through the group's callback.
 * Fill builds a group with many parts set, which the record, damage and assignment tests then
 * write, read back, corrupt or copy. Records of older and newer versions come from an external
 * generator that also states the expected fields.
 */
#include "Config/TPChannelGroup.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/ConfigTestSupport.h"

namespace {

using Client::TPChannelGroup;
using Client::TPTextEncoding;
using ConfigTest::TestGroup;

TEST(TPChannelGroup, NewGroupDefaults) {
  const TestGroup group(7);
  EXPECT_EQ(group.Name, "unknown");
  EXPECT_EQ(group.Tolerance, -1.0);
  EXPECT_EQ(group.Request.TypeMask, 523967);
  EXPECT_EQ(group.Request.KindMask, 1);
  EXPECT_EQ(group.Request.IntervalCode, 1);
  EXPECT_EQ(group.Request.Finished, 1);
  EXPECT_EQ(group.Version, 17u);
  EXPECT_EQ(group.RefCount.load(), 1);
  EXPECT_EQ(group.GetChannelCount(), 0);
  EXPECT_EQ(group.ToleranceMap(), nullptr);
}

// One row of the preset table: the two constructor arguments, then the flags, storage options and
// class they must lead to.
struct PresetCase {
  int8_t preset;
  bool defaultFixed;
  int64_t flags;
  int64_t storageOptions;
  int16_t groupClass;
};

class TPChannelGroupPresets : public ::testing::TestWithParam<PresetCase> {};

// Fixed lists (flags bits 1 and 2) refuse AddChannel even inside a bracket.
TEST_P(TPChannelGroupPresets, SetFlagsOptionsAndClass) {
  const PresetCase c = GetParam();
  TestGroup group(1, c.preset, c.defaultFixed);
  EXPECT_EQ(group.Flags, c.flags);
  EXPECT_EQ(group.StorageOptions, c.storageOptions);
  EXPECT_EQ(group.GroupClass, c.groupClass);
  group.Lock();
  // One of the two bits is enough to refuse: 0x422 has bit 1 but not bit 2. 0xC1 has neither, so
  // there the ID is accepted.
  EXPECT_EQ(group.AddChannel(5), (c.flags & TPChannelGroup::FlagFixedList) == 0);
  group.Unlock();
}

// defaultFixed shows in the rows for preset 0 and for the values 15 and -1, which end up like
// preset 0: false gives flags 0, true gives 0x6. Preset 3 gets 0x28 although defaultFixed is true.
INSTANTIATE_TEST_SUITE_P(
    Table, TPChannelGroupPresets,
    ::testing::Values(PresetCase{0, false, 0, 0, 0}, PresetCase{0, true, 0x6, 0, 0},
                      PresetCase{1, false, 0xC1, 0, 4}, PresetCase{3, true, 0x28, 1, 3},
                      PresetCase{4, false, 0x8000, 0, 4}, PresetCase{5, false, 0x26, 13, 1},
                      PresetCase{9, false, 0x422, 0, 2}, PresetCase{10, false, 0x806, 13, 1},
                      PresetCase{12, false, 0x2026, 5, 1}, PresetCase{14, false, 0x40000, 0, 6},
                      PresetCase{15, false, 0, 0, 0}, PresetCase{-1, true, 0x6, 0, 0}));

// Counts the change callbacks of a group.
struct Changes {
  std::vector<int64_t> ids;
  void Attach(TPChannelGroup& group) {
    // The callback holds a pointer to this object, so it must stay in place for as long as the
    // group may call it.
    group.OnGroupChanged = [this](int64_t id) { ids.push_back(id); };
  }
};

TEST(TPChannelGroup, ChangesOnlyInsideBracket) {
  TestGroup group(42);
  Changes changes;
  changes.Attach(group);
  EXPECT_FALSE(group.AddChannel(5));  // no bracket
  group.Lock();
  // 0 is refused as a channel ID even inside the bracket, which leaves 0 free as GetChannelID's
  // answer for "no such index".
  EXPECT_FALSE(group.AddChannel(0));
  EXPECT_TRUE(group.AddChannel(5));
  group.Unlock();
  // One call with the group's own ID, made by Unlock, since AddChannel succeeded in this bracket.
  EXPECT_EQ(changes.ids, std::vector<int64_t>{42});
  EXPECT_EQ(group.Flags & TPChannelGroup::FlagChanged, TPChannelGroup::FlagChanged);

  group.Lock();
  EXPECT_TRUE(group.AddChannel(5));    // present: true, no change
  EXPECT_FALSE(group.DelChannel(6));   // absent: false, no change
  group.Unlock();
  EXPECT_EQ(changes.ids.size(), 1u);

  group.Lock();
  group.Lock();  // nested
  EXPECT_TRUE(group.DelChannel(5));
  group.Unlock();
  EXPECT_EQ(changes.ids.size(), 1u);  // the inner Unlock calls nothing
  EXPECT_TRUE(group.AddChannel(6));   // the bracket is still open
  group.Unlock();
  // The removal of 5 in the inner bracket and the addition of 6 in the outer one are reported
  // together, by one call.
  EXPECT_EQ(changes.ids.size(), 2u);
  EXPECT_EQ(group.GetChannelCount(), 1);
}

TEST(TPChannelGroup, ChannelIdWalksTheSetOnce) {
  TestGroup group(1);
  group.Lock();
  for (int64_t id : {11, 12, 13, 14}) group.AddChannel(id);
  group.Unlock();
  // Asks for the indexes in ascending order, the way a caller lists the whole set.
  const auto walk = [&group] {
    std::vector<int64_t> ids;
    for (unsigned i = 0; i < static_cast<unsigned>(group.GetChannelCount()); ++i) ids.push_back(group.GetChannelID(i));
    return ids;
  };
  const std::vector<int64_t> first = walk();
  // Compared as a set because the order of the IDs is not promised; four calls giving four
  // different IDs also rules out repeats.
  EXPECT_EQ(std::set<int64_t>(first.begin(), first.end()), (std::set<int64_t>{11, 12, 13, 14}));
  EXPECT_EQ(walk(), first);
  // Index 4 is one past the last of the four channels.
  EXPECT_EQ(group.GetChannelID(4), 0);
  EXPECT_EQ(group.GetChannelID(2), first[2]);  // a jump walks from the start
  EXPECT_EQ(group.GetChannelID(3), first[3]);
  group.Lock();
  group.AddChannel(15);
  group.Unlock();
  // Adding a channel must not leave the walk at an outdated position: five calls have to give all
  // five IDs again.
  const std::vector<int64_t> after = walk();
  EXPECT_EQ(std::set<int64_t>(after.begin(), after.end()), (std::set<int64_t>{11, 12, 13, 14, 15}));
}

TEST(TPChannelGroup, Tolerances) {
  TestGroup group(1);
  // Without an entry of its own a channel gets -1.0, the Tolerance of a new group. Channel 4 below
  // shows the same once a map exists but does not list it.
  EXPECT_EQ(group.GetChannelTolerance(3), -1.0);
  group.SetTolerances({{3, 0.25}});
  EXPECT_EQ(group.GetChannelTolerance(3), 0.25);
  EXPECT_EQ(group.GetChannelTolerance(4), -1.0);
}

// A group with every part filled.
void Fill(TestGroup& group) {
  group.Name = "Kessel \xc3\xbc";  // ü
  group.Text1 = "eins";
  group.DatabasePath = "/data/db.hds";
  group.Param4 = 4;
  group.Param7 = 7;
  group.DatabaseId = 99;
  group.StartTrigger = {1, TPUTCTime::FromParts(2024, 5, 6, 7, 8, 9, 0, 0, 0, true), 123};
  group.StorageInterval = TPUTCTime::FromDuration(0, 0, 10, 0, 0, 0);
  group.PreStartTime = TPUTCTime::FromDuration(0, 1, 0, 0, 0, 0);
  group.Limit2 = 1 << 20;
  group.FirstTime = TPUTCTime::FromParts(2023, 1, 1, 0, 0, 0, 0, 0, 0, true);
  group.Request.Active = 1;
  group.Request.Flag2 = 1;
  group.Request.Option3 = 3;
  // The bracket is required: outside it AddChannel would return false, and the loop ignores its
  // result.
  group.Lock();
  for (int64_t id : {101, 102, 103}) group.AddChannel(id);
  group.Unlock();
  // Channel 102 is left out on purpose, so the map does not cover the whole channel list.
  group.SetTolerances({{101, 0.5}, {103, 2.0}});
  group.Rights[2] = Client::TPIDSet{8, 9};
}

TEST(TPChannelGroup, RecordRoundTrip) {
  TestGroup group(0x77);
  Fill(group);
  for (const TPTextEncoding encoding : {TPTextEncoding::Cp1252, TPTextEncoding::Utf8}) {
    Common::TPMemoryStream stream;
    ASSERT_TRUE(group.Write(stream, encoding));
    // The size depends on the encoding: the one "ü" in the name takes one byte in Windows-1252 and
    // two in UTF-8.
    EXPECT_EQ(stream.Size(), group.GetStreamSize(encoding));
    stream.Seek(0, Common::soBeginning);
    // Starts with ID 0, so the comparison succeeds only if the ID 0x77 comes out of the record.
    TestGroup copy(0);
    ASSERT_TRUE(copy.Read(stream, encoding));
    EXPECT_TRUE(copy == group);
    EXPECT_EQ(ConfigTest::Fields(copy), ConfigTest::Fields(group));
    EXPECT_EQ(stream.Position(), stream.Size());
  }
}

TEST(TPChannelGroup, NewGroupRecordIs380BytesPlusTextsAndRights) {
  const TestGroup group(1);
  Common::TPMemoryStream stream;
  ASSERT_TRUE(group.Write(stream, TPTextEncoding::Cp1252));
  EXPECT_EQ(stream.Size(), 380 + 2 + 7);  // rights mask, "unknown"
}

class TPChannelGroupVersions : public ::testing::TestWithParam<int> {};

TEST_P(TPChannelGroupVersions, ReadsGeneratorRecord) {
  // The last argument chooses the texts' encoding; false means Windows-1252, matching the Read
  // below.
  const ConfigTest::OracleRecord record = ConfigTest::GenerateRecord("group", GetParam(), false);
  ASSERT_FALSE(record.bytes.empty());
  Common::TPMemoryStream stream;
  ConfigTest::Load(stream, record.bytes);
  TestGroup group(0);
  ASSERT_TRUE(group.Read(stream, TPTextEncoding::Cp1252));
  EXPECT_EQ(ConfigTest::Fields(group), record.fields);
  EXPECT_EQ(stream.Position(), static_cast<int64_t>(record.bytes.size()));
  EXPECT_EQ(group.GetChannelCount(), 3);
}

// Range leaves out its end, so this covers versions 1 to 18. Version 18 is one above the 17 of a
// new group, and such a record must still be consumed to its end.
INSTANTIATE_TEST_SUITE_P(Versions, TPChannelGroupVersions, ::testing::Range(1, 19));

TEST(TPChannelGroup, DamagedRecordsAreRefused) {
  TestGroup group(5);
  Fill(group);
  Common::TPMemoryStream stream;
  ASSERT_TRUE(group.Write(stream, TPTextEncoding::Cp1252));
  const std::string bytes = ConfigTest::Content(stream);
  for (size_t offset : {size_t{2}, size_t{40}, bytes.size() - 1}) {
    std::string damaged = bytes;
    // Flips a single bit; the offsets reach the head, byte 40 and the very last byte of the
    // record.
    damaged[offset] = static_cast<char>(damaged[offset] ^ 0x10);
    Common::TPMemoryStream in;
    ConfigTest::Load(in, damaged);
    TestGroup copy(0);
    EXPECT_FALSE(copy.Read(in, TPTextEncoding::Cp1252)) << offset;
    // The written group has another name, so "unknown" shows that the refused record did not
    // overwrite the target's.
    EXPECT_EQ(copy.Name, "unknown") << offset;
  }
  Common::TPMemoryStream cut;
  ConfigTest::Load(cut, bytes.substr(0, bytes.size() - 1));
  TestGroup copy(0);
  EXPECT_FALSE(copy.Read(cut, TPTextEncoding::Cp1252));
}

TEST(TPChannelGroup, AssignmentKeepsLocalState) {
  TestGroup source(1);
  Fill(source);
  // Source and target set different bits here. After the assignment the target's part under
  // LocalFlags must be its own 0x200000 alone.
  source.Flags |= 0x400000;
  TestGroup target(2, 0, false);
  Changes changes;
  changes.Attach(target);
  target.RefCount.store(4);
  target.Flags = 0x200000;
  target.SetTolerances({{1, 1.0}});
  target = source;
  EXPECT_TRUE(target == source);
  EXPECT_EQ(target.Flags & TPChannelGroup::LocalFlags, 0x200000);
  EXPECT_EQ(target.RefCount.load(), 4);
  EXPECT_EQ(target.OwnerId, 0);
  // Assignment changes the content without reporting it. The check that OnGroupChanged is still
  // set makes sure the silence does not come from a lost callback.
  EXPECT_TRUE(changes.ids.empty());
  ASSERT_TRUE(target.OnGroupChanged);
  TestGroup plain(3);
  target = plain;
  // A source without a tolerance map removes the target's map: assignment replaces the content and
  // does not merge it.
  EXPECT_EQ(target.ToleranceMap(), nullptr);
  EXPECT_EQ(target.GetChannelCount(), 0);
  EXPECT_FALSE(target != plain);
}

}  // namespace
