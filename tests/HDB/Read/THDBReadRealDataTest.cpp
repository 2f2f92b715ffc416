// A written part read back through tiny read buffers: every value arrives once and unchanged,
// in time order per channel, whatever the full count and however the reader drains; while the
// reader does not drain, no step of the read runs.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/DataFileTestSupport.h"
#include "support/ReadGroupTestSupport.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"

namespace {

using namespace DataFileTest;
using HDB::TPDataFile;

constexpr int64_t kGroup = 0x7101;
constexpr int64_t kDoubles[] = {0x41, 0x42, 0x43};
constexpr int64_t kTexts = 0x44;
constexpr int64_t kMarkers = 0x45;
constexpr int kValues = 100'000;
constexpr int64_t kSpacing = 1'000'000;  // 1 ms
constexpr int kTextEvery = 100;
constexpr int kMarkerEvery = 1000;
constexpr int kFlushEvery = 25'000;

// What the test compares of a value.
std::string Text(const TPValue& value) {
  return std::to_string(value.timeNs) + " " + std::to_string(static_cast<int>(value.type)) + " " +
         std::to_string(static_cast<int>(value.kind)) + " " + std::to_string(value.state) + " " + value.GetText();
}

using TPChannelTexts = std::map<int64_t, std::vector<std::string>>;

// Writes the part: three channels of doubles, one of texts and one of markers; the texts of
// every value handed over, by channel, in time order.
TPChannelTexts WritePart(const std::string& name) {
  TPChannelTexts written;
  MakePart({}, name, 0, [&](FrameTest::PumpedDataBase& db, TPDataFile& part) {
    const auto add = [&](TPValue* value) {
      written[value->channelId].push_back(Text(*value));
      ASSERT_TRUE(part.AddValue(value));
    };
    for (int i = 0; i < kValues; ++i) {
      const int64_t ns = kStart + i * kSpacing;
      for (const int64_t channel : kDoubles) {
        add(TPValue::NewDouble(channel, At(ns), Client::TPValueState::ScalarPayload, Client::TPValueKind::Sample,
                               i * 0.25 + static_cast<double>(channel)));
      }
      if (i % kTextEvery == 0) {
        add(TPValue::NewText(kTexts, At(ns), 0, Client::TPValueKind::Sample, "text " + std::to_string(i)));
      }
      if (i % kMarkerEvery == 0) add(Marker(kMarkers, ns, "marker " + std::to_string(i)));
      if ((i + 1) % kFlushEvery == 0) {
        ASSERT_EQ(Flush(db, part).result, 0);
      }
    }
  });
  return written;
}

struct SPReadRow {
  int32_t fullCount;
  bool oneByOne;  // drained by ReadNextValue, else by ReadValueBuffer
};

TEST(ReadRealData, TinyBuffersDeliverEveryValueOnce) {
  TestSupport::TempDir dir;
  const TPChannelTexts written = WritePart(dir.Path("data"));
  ASSERT_FALSE(HasFailure());
  static constexpr SPReadRow kRows[] = {
      {1, false}, {1, true}, {100, false}, {100, true}, {26'214, false}, {26'214, true}, {0x5FFFF, false},
  };
  for (const SPReadRow& row : kRows) {
    SCOPED_TRACE(std::to_string(row.fullCount) + (row.oneByOne ? " ReadNextValue" : " ReadValueBuffer"));
    TestSupport::ScopedRecordingLog log;
    PartDataBase db({.readOnly = true});
    std::unique_ptr<TPDataFile> part = NewPart(db, dir.Path("data"));
    ASSERT_EQ(Open(db, *part).result, 0);
    ValueContainerTest::AddReadGroup(db, kGroup, {kDoubles[0], kDoubles[1], kDoubles[2], kTexts, kMarkers},
                                     {.begin = kStart, .end = kStart + kValues * kSpacing, .fullCount = row.fullCount});
    TPChannelTexts read;
    const auto take = [&](TPValue* value) {
      read[value->channelId].push_back(Text(*value));
      TPValue::Release(value);
    };
    EngineTest::TicketWatch watch;
    const int answer = part->ReadValues(0, kGroup);
    ASSERT_GT(answer, 0);
    EngineTest::WatchTicket(db, answer, watch);
    int pauses = 0;
    for (;;) {
      db.RunAll();
      if (watch.done.load()) break;
      // Paused: the buffer holds back the chain, and running again moves nothing.
      ASSERT_TRUE(db.CheckReadBufferFull(kGroup)) << "the chain stopped without a full buffer";
      const int32_t held = db.BufferedValues(kGroup);
      db.RunAll();
      ASSERT_EQ(db.BufferedValues(kGroup), held);
      ASSERT_FALSE(watch.done.load());
      // Every ticket left waits for the buffer's gate, directly or through the ones it waits for.
      const int gate = db.IsReadBufferFull(kGroup);
      ASSERT_GT(gate, 0);
      for (const int id : db.TicketIds()) {
        if (id == gate) continue;
        ASSERT_TRUE(db.WaitsFor(id, gate)) << "ticket " << id << " does not wait for the gate";
      }
      ++pauses;
      if (row.oneByOne) {
        while (TPValue* value = db.ReadNextValue(kGroup, false)) take(value);
      } else {
        Common::TPValueList drained;
        ASSERT_TRUE(db.ReadValueBuffer(kGroup, drained));
        for (TPValue* value : drained) take(value);
      }
    }
    EXPECT_EQ(watch.result.load(), 0);
    Common::TPValueList rest;
    db.ReadValueBuffer(kGroup, rest);
    for (TPValue* value : rest) take(value);
    EXPECT_EQ(read, written);
    for (const std::string& line : log.Texts()) EXPECT_EQ(line.find("overflow"), std::string::npos) << line;
    if (row.fullCount < kValues) {
      EXPECT_GT(pauses, 0);
    }
    RecordProperty("pauses" + std::to_string(row.fullCount) + (row.oneByOne ? "next" : "buffer"), pauses);
    std::printf("full count %d, %s: %d pauses\n", row.fullCount, row.oneByOne ? "ReadNextValue" : "ReadValueBuffer",
                pauses);
  }
}

}  // namespace
