// The ring-data conversion walk into the fake database: the range, carry-in to the range start,
// batches under back-pressure, refusals; and the configurations merged from the folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Common/Values/TPBlockTimeValue.h"
#include "Common/Values/TPValue.h"
#include "Morvane/Import/DeviceSource.h"
#include "Morvane/Import/ImporterMessages.h"
#include "Morvane/Import/RingFileBuilder.h"
#include "Morvane/Import/ZarnRingDataConverter.h"
#include "Morvane/MorvaneMessages.h"
#include "support/DeviceRecordSupport.h"
#include "support/FakeImportDataBase.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"

namespace Morvane {
namespace {

using Client::TPValue;
using Client::TPValueType;
using RingTest::kDevice;
using RingTest::kGroup;
using RingTest::kTen;
using RingTest::ProgramNs;
using RingTest::RingFile;

constexpr int64_t kHigh = int64_t{kDevice} << 32;

TPUTCTime At(int32_t seconds, int64_t plusNs = 0) {
  TPUTCTime time;
  time.count = ProgramNs(seconds) + plusNs;
  time.zone = 0;
  time.daylight = 0;
  time.flags = TPUTCTime::FlagValid;
  return time;
}

// An analog Block_V4 entry body of four samples, one per `interval` seconds; its last sample
// is 2.0 (raw 6 with gain 0.5 and offset -1).
std::vector<uint8_t> AnalogBlock(uint32_t intervalSeconds) {
  using DeviceRecordTest::LittleEndian;
  DeviceRecordTest::BlockV4 block;
  block.type = 1;
  block.fields = LittleEndian(intervalSeconds * 1'000'000u) + LittleEndian(uint32_t{0}) + LittleEndian(0.5f) +
                 LittleEndian(-1.0f) + std::string("\1\0\0\0", 4) + LittleEndian(int32_t{-1}) +
                 LittleEndian(uint32_t{0}) + LittleEndian(7.5f);
  block.dataType = 2;
  for (const int32_t sample : {2, -4, 10, 6}) block.data += LittleEndian(sample);
  const std::string bytes = block.Bytes();
  return {bytes.begin(), bytes.end()};
}

class RingConversionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterMorvaneMessages();
    RegisterImporterMessages();
    device_.ConvertDeviceId = kDevice;
  }

  // Converts the files in order over from..to.
  std::vector<bool> Convert(std::vector<RingFile*> files, const TPUTCTime& from, const TPUTCTime& to,
                            SPRingConversionCounts* counts = nullptr) {
    TPRingConversion conversion(database_, device_, from, to, true);
    std::vector<bool> results;
    int index = 0;
    for (RingFile* file : files) {
      const std::string path = dir_.Path("f" + std::to_string(index++) + ".ring");
      file->Write(path);
      TPRingFile ring;
      EXPECT_TRUE(ring.Open(path, kGroup));
      results.push_back(conversion.ConvertFile(ring));
    }
    if (counts != nullptr) *counts = conversion.Counts();
    return results;
  }

  // "channel@seconds+ns:type=text" of every value the database took, in order.
  std::vector<std::string> Taken() const {
    std::vector<std::string> taken;
    for (const TPValue* value : database_.values) {
      const int64_t offset = value->timeNs - ProgramNs(kTen);
      taken.push_back(std::to_string(value->channelId - kHigh) + "@" + std::to_string(offset / 1'000'000'000) + "+" +
                      std::to_string(offset % 1'000'000'000) + ":" + std::to_string(static_cast<int>(value->type)) +
                      "=" + value->GetText());
    }
    return taken;
  }

  TestSupport::TempDir dir_;
  FakeImportDataBase database_;
  TPDeviceSource device_;
};

// 10:00 to 10:03: the last value before the range is carried to 10:00 when the channel has a
// value inside; a complex pair is not carried; a value on `to` is kept; every channel joins.
TEST_F(RingConversionTest, RangeAndCarryIn) {
  RingFile file;
  file.Double(1, kTen - 60, 1.0).Double(1, kTen + 60, 2.0);
  file.Double(2, kTen - 120, 5.0).Double(2, kTen - 30, 6.0).Double(2, kTen + 120, 7.0);
  file.Double(3, kTen - 60, 9.0);  // held, never carried
  file.Entry(4, kTen - 60, 14, {0x3F, 0x80, 0, 0, 0x40, 0, 0, 0}, true).Double(4, kTen + 60, 4.0);
  file.Double(5, kTen + 180, 8.0);   // on to
  file.Double(5, kTen + 181, 8.5);   // after to
  SPRingConversionCounts counts;
  EXPECT_EQ(Convert({&file}, At(kTen), At(kTen + 180), &counts), std::vector<bool>{true});
  EXPECT_EQ(Taken(), (std::vector<std::string>{"1@0+0:4=1", "1@60+0:4=2", "2@0+0:4=6", "2@120+0:4=7", "4@60+0:4=4",
                                               "5@180+0:4=8"}));
  EXPECT_EQ(counts.inRange, 4);
  EXPECT_EQ(counts.carried, 2);
  EXPECT_EQ(counts.dropped, 3);  // channel 2's first value, channel 3's value and channel 4's pair
  EXPECT_EQ(counts.outside, 1);
  EXPECT_EQ(database_.addedChannels, (std::vector<int64_t>{kHigh | 1, kHigh | 2, kHigh | 3, kHigh | 4, kHigh | 5}));
  EXPECT_EQ(device_.ConvertChannelIds().size(), 5u);
}

// A value one nanosecond after `to` is left out; the whole range carries nothing.
TEST_F(RingConversionTest, Bounds) {
  RingFile file;
  file.Double(1, kTen, 1.0, 1);
  Convert({&file}, At(kTen - 60), At(kTen, 999));
  EXPECT_TRUE(database_.values.empty());
  RingFile whole;
  whole.Double(1, kTen - 60, 1.0).Double(1, kTen, 2.0);
  SPRingConversionCounts counts;
  Convert({&whole}, TPUTCTime::MinTime(), TPUTCTime::MaxTime(), &counts);
  EXPECT_EQ(Taken(), (std::vector<std::string>{"1@-60+0:4=1", "1@0+0:4=2"}));
  EXPECT_EQ(counts.carried, 0);
}

// Held values live for one file: the previous file's value before the range is not carried.
TEST_F(RingConversionTest, NoCarryAcrossFiles) {
  RingFile first;
  first.Double(1, kTen - 60, 1.0);
  RingFile second;
  second.Double(1, kTen + 60, 2.0);
  SPRingConversionCounts counts;
  EXPECT_EQ(Convert({&first, &second}, At(kTen), At(kTen + 600), &counts), (std::vector<bool>{true, true}));
  EXPECT_EQ(Taken(), std::vector<std::string>{"1@60+0:4=2"});
  EXPECT_EQ(counts.dropped, 1);
  EXPECT_EQ(counts.filesRead, 2);
}

// A held block contributes its last sample at the range start; a block that starts before
// `from` and reaches it is passed whole with its own stamp.
TEST_F(RingConversionTest, Blocks) {
  RingFile file;
  file.Entry(1, kTen - 60, 19, AnalogBlock(1), false, 0, {0x80, 0, 0, 0});
  file.Double(1, kTen + 60, 3.0);
  file.Entry(2, kTen - 3, 19, AnalogBlock(1), false, 0, {0x80, 0, 0, 0});
  file.Entry(3, kTen - 30, 19, AnalogBlock(1), false, 0, {0x80, 0, 0, 0});  // ends before from
  SPRingConversionCounts counts;
  Convert({&file}, At(kTen), At(kTen + 600), &counts);
  ASSERT_EQ(database_.values.size(), 3u);
  EXPECT_EQ(Taken()[0], "1@0+0:3=2");
  EXPECT_EQ(Taken()[1], "1@60+0:4=3");
  EXPECT_EQ(database_.values[2]->type, TPValueType::BlockTime);
  EXPECT_EQ(database_.values[2]->timeNs, ProgramNs(kTen - 3));
  EXPECT_EQ(database_.values[2]->GetBlockTime()->SampleCount, 4u);
  EXPECT_EQ(counts.carried, 1);
  EXPECT_EQ(counts.dropped, 1);
}

// More values than one batch holds: several hand-overs, each sorted by channel, none lost;
// a full database is waited for.
TEST_F(RingConversionTest, BatchesUnderBackPressure) {
  RingFile file;
  const int count = Common::TPValueBuffer::DefaultValueLimit + 100;
  for (int i = 0; i < count; ++i) file.Double(static_cast<uint32_t>(1 + i % 2), kTen + i, i);
  database_.fullAnswers = 3;
  SPRingConversionCounts counts;
  EXPECT_EQ(Convert({&file}, TPUTCTime::MinTime(), TPUTCTime::MaxTime(), &counts), std::vector<bool>{true});
  ASSERT_EQ(database_.values.size(), static_cast<size_t>(count));
  EXPECT_EQ(database_.buffers, 2);
  EXPECT_EQ(counts.batches, 2);
  EXPECT_EQ(counts.fullWaits, 3);
  // The first batch: channel 1's values, then channel 2's, each in time order.
  const size_t first = Common::TPValueBuffer::DefaultValueLimit + 1;
  for (size_t i = 1; i < first; ++i) {
    const TPValue* a = database_.values[i - 1];
    const TPValue* b = database_.values[i];
    EXPECT_TRUE(a->channelId < b->channelId || (a->channelId == b->channelId && a->timeNs < b->timeNs)) << i;
  }
}

// A database that stops storing ends the walk with false; what it took before stays.
TEST_F(RingConversionTest, RefusedBatchStopsTheWalk) {
  RingFile file;
  for (int i = 0; i < Common::TPValueBuffer::DefaultValueLimit + 10; ++i) file.Double(1, kTen + i, i);
  database_.stopAfter = 0;
  TPRingConversion conversion(database_, device_, TPUTCTime::MinTime(), TPUTCTime::MaxTime(), true);
  const std::string path = dir_.Path("f.ring");
  file.Write(path);
  TPRingFile ring;
  ASSERT_TRUE(ring.Open(path, kGroup));
  EXPECT_FALSE(conversion.ConvertFile(ring));
  EXPECT_TRUE(conversion.Refused());
  EXPECT_EQ(database_.buffers, 1);
  EXPECT_EQ(conversion.Counts().walk.values, Common::TPValueBuffer::DefaultValueLimit + 1);
}

// A walk cut by a damaged entry still hands over what it met and answers false; a few bytes
// behind the last entry are no entry and the file converts whole.
TEST_F(RingConversionTest, FileEnds) {
  RingFile cut;
  cut.Double(1, kTen, 1.0).RawEntry(1, kTen, 10, 8);
  RingFile tail;
  tail.Double(1, kTen + 1, 2.0).Tail(10, 0);
  TestSupport::ScopedRecordingLog log;
  EXPECT_EQ(Convert({&cut, &tail}, TPUTCTime::MinTime(), TPUTCTime::MaxTime()), (std::vector<bool>{false, true}));
  EXPECT_EQ(Taken(), (std::vector<std::string>{"1@0+0:4=1", "1@1+0:4=2"}));
}

class RingConfigTest : public RingConversionTest {
 protected:
  void SetUp() override {
    RingConversionTest::SetUp();
    folder_ = dir_.Path("config") + "/";
    std::filesystem::create_directories(folder_);
  }
  std::string folder_;
};

// Every "????????.xml" is merged: two files for one channel give it one configuration; a
// channel without one is named in 8 upper-case digits and the answer is false.
TEST_F(RingConfigTest, MergedConfigurations) {
  RingTest::WriteText(folder_ + "0000000A.xml", RingTest::ChannelConfig(0xA, "First"));
  RingTest::WriteText(folder_ + "0000000b.xml", RingTest::ChannelConfig(0xA, "Second"));
  RingTest::WriteText(folder_ + "0000000C.xml", RingTest::ChannelConfig(0xC, "Cee"));
  RingTest::WriteText(folder_ + "notes.xml", RingTest::ChannelConfig(0xD, "Decoy"));
  device_.NoteChannel(kHigh | 0xA);
  device_.NoteChannel(kHigh | 0xC);
  device_.NoteChannel(kHigh | 0xDEAD);
  TestSupport::ScopedRecordingLog log;
  int64_t configured = 0;
  EXPECT_FALSE(ReadRingChannelConfigs(folder_, At(kTen), database_, device_, "src", configured));
  EXPECT_EQ(configured, 2);
  ASSERT_EQ(database_.configs.size(), 2u);
  EXPECT_EQ(database_.configs[0].channelId, kHigh | 0xA);
  EXPECT_EQ(database_.configs[0].name, "First");
  EXPECT_EQ(database_.configs[0].time.count, ProgramNs(kTen));
  EXPECT_EQ(database_.configs[1].name, "Cee");
  EXPECT_EQ(log.Count("Missing channel configuration for channel 0x0000DEAD"), 1u);
}

TEST_F(RingConfigTest, NoChannelsAndRefusals) {
  int64_t configured = 0;
  EXPECT_TRUE(ReadRingChannelConfigs(folder_, At(kTen), database_, device_, "src", configured));
  RingTest::WriteText(folder_ + "0000000A.xml", RingTest::ChannelConfig(0xA, "First"));
  device_.NoteChannel(kHigh | 0xA);
  database_.refuseConfigs = true;
  TestSupport::ScopedRecordingLog log;
  EXPECT_FALSE(ReadRingChannelConfigs(folder_, At(kTen), database_, device_, "src", configured));
  EXPECT_EQ(configured, 0);
  EXPECT_EQ(log.Count("The database refused the configuration of channel 0x00C0FFEE0000000A of 'src'."), 1u);
}

}  // namespace
}  // namespace Morvane
