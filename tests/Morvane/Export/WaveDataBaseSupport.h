#pragma once
// Databases for the WAVE export tests, written through the write path: channels with their
// configuration (type, value type, name, range) and block-time blocks or float values.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Config/TPChannel.h"
#include "support/ChannelConfigTestSupport.h"
#include "support/StoringTestSupport.h"
#include "support/ValueListSupport.h"

namespace WaveTest {

// One block of raw samples `spacingNs` apart from `startNs`.
struct SPBlock {
  int64_t startNs;
  int64_t spacingNs;
  std::vector<int32_t> raw;
};

struct SPChannelData {
  int64_t id;
  std::string name;
  uint16_t typeMajor;
  Client::TPValueType valueType;
  double rangeMin = 0;
  double rangeMax = 10;
  std::vector<SPBlock> blocks;                          // block-time values
  std::vector<std::pair<int64_t, float>> floats = {};   // float values
};

// Writes one session: the configurations an hour before `startNs`, then every value.
inline void WriteWaveDataBase(const std::string& path, int64_t startNs, const std::vector<SPChannelData>& channels) {
  using ChannelConfigTest::At;
  StoringTest::RunningDataBase running;
  StoringTest::StoringDataBase& db = running.db;
  ASSERT_TRUE(StoringTest::OpenAndWait(db, path, false));
  std::vector<int64_t> ids;
  for (const SPChannelData& data : channels) ids.push_back(data.id);
  const int64_t groupId = StoringTest::MakeGroup(db, ids);
  const TPUTCTime configTime = At(startNs - ChannelConfigTest::kHourNs);
  for (const SPChannelData& data : channels) {
    Client::TPChannel* channel = StoringTest::Config(data.id, data.rangeMin, data.rangeMax);
    channel->SetName(data.name);
    channel->SetUnit("Pa");
    channel->TypeMajor = data.typeMajor;
    channel->ValueType = static_cast<uint16_t>(data.valueType);
    channel->ChangeTime = configTime;
    ASSERT_TRUE(db.AddChannelConfig(channel, groupId, configTime));
  }
  ASSERT_TRUE(db.StartStorage(groupId, At(startNs - ChannelConfigTest::kSecondNs), TPUTCTime::MaxTime(), false));
  for (const SPChannelData& data : channels) {
    for (const SPBlock& block : data.blocks)
      ASSERT_TRUE(StoringTest::HandOver(
          db, ValueList::BlockTimeValue(data.id, At(block.startNs), block.spacingNs, block.raw), groupId));
    for (const auto& [time, number] : data.floats)
      ASSERT_TRUE(StoringTest::HandOver(
          db, Client::TPValue::NewFloat(data.id, At(time), 0, Client::TPValueKind::Sample, number), groupId));
  }
  int64_t flush = 0;
  ASSERT_TRUE(db.StopStorage(groupId, &flush));
  ASSERT_TRUE(db.WaitReport(flush));
  EXPECT_EQ(StoringTest::FlushAndWait(db), 0);
  ASSERT_TRUE(StoringTest::CloseAndWait(db));
}

}  // namespace WaveTest
