#pragma once
// Databases for the tests of channel lists and configurations read back, written through the
// write path: sessions of one write group with configurations at given times and doubles every
// 30 minutes, and a multi-part database of three day parts with different channels.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Config/TPChannel.h"
#include "support/FileDirTestSupport.h"
#include "support/StoringTestSupport.h"
#include "support/ValueFrameTestSupport.h"

namespace ChannelConfigTest {

using Client::TPValue;
using Client::TPValueKind;
using Client::TPValueState;
using ValueFrameTest::At;

inline constexpr int64_t kSecondNs = 1'000'000'000;
inline constexpr int64_t kHourNs = 3600 * kSecondNs;
inline constexpr int64_t kDayNs = 24 * kHourNs;
inline constexpr int64_t kA = 0x5100000000000001;
inline constexpr int64_t kB = 0x5100000000000002;
inline constexpr int64_t kC = 0x5100000000000003;  // values only, no configuration
inline constexpr int64_t kD = 0x5100000000000004;
inline constexpr int64_t kUnknown = 0x51000000000000FF;
inline constexpr int64_t kDay0 = FileDirTest::kJuly21;
inline constexpr int64_t kT1 = kDay0 + 2 * kHourNs;
inline constexpr int64_t kT2 = kDay0 + 5 * kHourNs;

// A configuration the write path stores: channel, change time, range maximum.
struct SPConfigAt {
  int64_t channel;
  int64_t time;
  double rangeMax;
};

// One writing session: the write group's channels, their configurations, and doubles of every
// channel of the group from `from` every 30 minutes for `hours` hours.
struct SPSession {
  std::vector<int64_t> channels;
  std::vector<SPConfigAt> configs;
  int64_t from;
  int hours;
  // Gives each configuration its further fields before it is filed; empty: none.
  std::function<void(Client::TPChannel&)> shape = {};
};

inline void WriteSession(const std::string& path, bool multiPart, const SPSession& session) {
  StoringTest::RunningDataBase running;
  StoringTest::StoringDataBase& db = running.db;
  ASSERT_TRUE(StoringTest::OpenAndWait(db, path, multiPart));
  const int64_t groupId = StoringTest::MakeGroup(db, session.channels);
  for (const SPConfigAt& config : session.configs) {
    Client::TPChannel* channel = StoringTest::Config(config.channel, 0.0, config.rangeMax);
    channel->ChangeTime = At(config.time);
    if (session.shape) session.shape(*channel);
    ASSERT_TRUE(db.AddChannelConfig(channel, groupId, At(config.time)));
  }
  ASSERT_TRUE(db.StartStorage(groupId, At(session.from - kSecondNs), TPUTCTime::MaxTime(), false));
  for (int step = 0; step <= session.hours * 2; ++step) {
    for (const int64_t channel : session.channels) {
      TPValue* value = TPValue::NewDouble(channel, At(session.from + step * kHourNs / 2), TPValueState::ScalarPayload,
                                          TPValueKind::Sample, step * 1.5);
      ASSERT_TRUE(StoringTest::HandOver(db, value, groupId));
    }
  }
  int64_t flush = 0;
  ASSERT_TRUE(db.StopStorage(groupId, &flush));
  ASSERT_TRUE(db.WaitReport(flush));
  EXPECT_EQ(StoringTest::FlushAndWait(db), 0);
  ASSERT_TRUE(StoringTest::CloseAndWait(db));
  EXPECT_FALSE(db.GetFailureRecord().Failing()) << db.GetFailureRecord().FirstError;
}

// Three day parts: A and B on day 0, A, B and C on day 1, A and D on day 2.
inline void WriteThreeParts(const std::string& path) {
  WriteSession(path, true, {{kA, kB}, {{kA, kDay0 + kHourNs, 10.0}, {kB, kDay0 + kHourNs, 20.0}}, kDay0 + kHourNs, 3});
  WriteSession(path, true, {{kA, kB, kC}, {{kA, kDay0 + kDayNs + kHourNs, 11.0}}, kDay0 + kDayNs + kHourNs, 3});
  WriteSession(path, true,
               {{kA, kD}, {{kA, kDay0 + 2 * kDayNs + kHourNs, 12.0}, {kD, kDay0 + 2 * kDayNs + kHourNs, 40.0}},
                kDay0 + 2 * kDayNs + kHourNs, 3});
}

}  // namespace ChannelConfigTest
