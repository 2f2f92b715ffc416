#pragma once
// Databases for the WAVE export tests, written through the write path: channels with their
// configuration (type, value type, name, range) and block-time blocks or float values.
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "Config/TPChannel.h"
#include "Morvane/Export/WaveChannelList.h"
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

// The matrix database: three Raw Track channels at 50 kHz on one grid (one at 25 kHz on it, one
// starting late; two reaching back before the start, the 25 kHz one furthest), a float channel
// and a Raw Track channel of floats (no rows); names with quotes, a ";" and non-ASCII letters.
inline constexpr int64_t kMatrixStart = ChannelConfigTest::kT1;
inline constexpr int64_t kMatrixInterval = 20000;
inline constexpr int64_t kMatrixSlots = 90;

inline std::vector<int32_t> Raw(int count, int first, int modulo) {
  std::vector<int32_t> raw;
  for (int n = 0; n < count; ++n) raw.push_back(first + (modulo ? n % modulo : n));
  return raw;
}

inline std::vector<SPChannelData> MatrixChannels() {
  const auto block = Client::TPValueType::BlockTime;
  // Mic1's range is narrower than its samples (saturation) and gives halves (1 and 3 of 0..4).
  return {SPChannelData{0x5200000000000011, "Mic1", Morvane::kWaveChannelTypeMajor, block, 0, 4,
                        {{kMatrixStart - 10 * kMatrixInterval, kMatrixInterval, Raw(kMatrixSlots + 10, 0, 7)}}},
          SPChannelData{0x5200000000000012, "Ger\xC3\xA4t \xC2\xB0" "C", Morvane::kWaveChannelTypeMajor, block, -100, 100,
                        {{kMatrixStart - 16 * kMatrixInterval, 2 * kMatrixInterval, Raw(kMatrixSlots / 2 + 8, 10, 0)}}},
          SPChannelData{0x5200000000000013, "a \"b\"; c", Morvane::kWaveChannelTypeMajor, block, -20, 20,
                        {{kMatrixStart + 60 * kMatrixInterval, kMatrixInterval, Raw(20, -5, 0)}}},
          SPChannelData{0x5200000000000014, "Level", 1, Client::TPValueType::Float, 0, 1, {}, {{kMatrixStart, 0.5f}}},
          SPChannelData{0x5200000000000015, "Raw floats", Morvane::kWaveChannelTypeMajor, Client::TPValueType::Float, 0, 1, {},
                        {{kMatrixStart, 0.25f}}}};
}

// The export's rows in name order: indices into MatrixChannels().
inline constexpr int kMatrixRows[] = {2, 1, 0};

inline std::string BlocksJson(const SPChannelData& data) {
  std::string json;
  for (const SPBlock& block : data.blocks) {
    std::string samples;
    for (int32_t raw : block.raw) samples += (samples.empty() ? "" : ",") + std::to_string(raw);
    json += std::string(json.empty() ? "" : ",") + "{\"start\":" + std::to_string(block.startNs) +
            ",\"interval\":" + std::to_string(block.spacingNs) + ",\"samples\":[" + samples + "]}";
  }
  return json;
}

// The frames reference's case for the matrix database: rows in export order with their
// configured and measured ranges (none given: null). No others: the export's read group holds
// exactly the channels that have rows.
inline std::string FramesCase(int type, int normalization, int64_t fromNs, int64_t toNs,
                              const std::vector<std::pair<double, double>>& measured) {
  const char* types[] = {"float", "int16", "int32"};
  const std::vector<SPChannelData> channels = MatrixChannels();
  std::string rows;
  for (size_t n = 0; n < std::size(kMatrixRows); ++n) {
    const SPChannelData& data = channels[kMatrixRows[n]];
    rows += std::string(rows.empty() ? "" : ",") + "{\"id\":" + std::to_string(data.id) +
            ",\"range_min\":" + std::to_string(data.rangeMin) + ",\"range_max\":" + std::to_string(data.rangeMax) +
            ",\"measured\":" +
            (measured.empty() ? std::string("null")
                              : "[" + std::to_string(measured[n].first) + "," + std::to_string(measured[n].second) + "]") +
            ",\"blocks\":[" + BlocksJson(data) + "]}";
  }
  return std::string("{\"type\":\"") + types[type] + "\",\"normalization\":" + std::to_string(normalization) +
         ",\"rate\":50000,\"from\":" + std::to_string(fromNs) + ",\"to\":" + std::to_string(toNs) +
         ",\"rows\":[" + rows + "]}";
}

}  // namespace WaveTest
