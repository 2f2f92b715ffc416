// Value frames stored, sized and read back through the tickets of a database whose threads the
// test plays; every file made here goes through the independent checker, which decodes the
// values of each frame for comparison with the values stored.
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>
#include <bit>
#include <map>
#include <random>

#include "Common/Time/UTCTimeText.h"
#include "Common/Values/TPCharacteristicValue.h"
#include "support/EngineTestSupport.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"
#include "support/ValueFrameTestSupport.h"
#include "support/ValueListSupport.h"

namespace {

using namespace FrameTest;
using namespace ValueFrameTest;

constexpr int64_t kClockStart = 500 * kSecond;

// "form flags length" of each block line of the checker, in order; of one frame only when a
// position is given.
std::vector<std::string> BlockForms(const std::vector<std::string>& lines, int64_t frame = 0) {
  std::vector<std::string> forms;
  for (const std::string& line : LinesOf(lines, "block")) {
    std::istringstream words(line);
    std::vector<std::string> word{std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
    if (frame != 0 && word.at(1) != std::to_string(frame)) continue;
    forms.push_back(word.at(5) + " " + word.at(7) + " " + word.at(9));
  }
  return forms;
}

// The checker's line of each value frame: "open <b> blocks <n> values <count>".
std::vector<std::string> FrameSummaries(const std::vector<std::string>& lines) {
  std::vector<std::string> summaries;
  for (const std::string& line : LinesOf(lines, "valueframe")) summaries.push_back(line.substr(line.find(" open") + 1));
  return summaries;
}

// The values of all frames, in file order.
std::vector<std::string> AllValues(const std::map<int64_t, std::vector<std::string>>& frames) {
  std::vector<std::string> all;
  for (const auto& [position, values] : frames) all.insert(all.end(), values.begin(), values.end());
  return all;
}


TPValue* Text(int64_t ns, size_t length) {
  return TPValue::NewText(kChannel, At(ns), Client::TPValueState::ScalarPayload, TPValueKind::Sample,
                          std::string(length, 'a'));
}

// A value of a type that only packed records hold.
TPValue* PackedOnly(TPValueType type, int64_t ns) {
  const TPUTCTime time = At(ns);
  constexpr uint64_t kState = 0x100;
  TPValue* value = nullptr;
  switch (type) {
    case TPValueType::BlockBool:
      return ValueList::BlockBoolValue(kChannel, time, 1'000'000, {{0, 1}, {250, 0}, {900, 1}});
    case TPValueType::Complex:
      return TPValue::NewComplex(kChannel, time, kState, TPValueKind::Sample, 1.5f, -2.25f);
    case TPValueType::Float24:
      value = TPValue::NewFloat(kChannel, time, kState, TPValueKind::Sample, 0);
      value->payload[4] = 0x12;
      value->payload[5] = 0x34;
      value->payload[6] = 0x3F;
      break;
    case TPValueType::ComplexDouble:
      value = TPValue::NewComplex(kChannel, time, kState, TPValueKind::Sample, 0.125f, 512.0f);
      break;
    case TPValueType::Characteristic: {
      const double number = 17.5;
      const int64_t deviceTime = 123456789;
      return TPValue::NewCharacteristic(
          kChannel, time, 0, new Client::TPCharacteristicValue(&number, 42, &deviceTime, nullptr, &deviceTime));
    }
    default:
      value = TPValue::NewNone(kChannel, time, kState, TPValueKind::Sample);
      break;
  }
  value->type = type;
  return value;
}

class ValueFrames : public testing::Test {
 protected:
  void SetUp() override { db.LastTimerTime = kClockStart; }

  // Adds the values (the clock standing) and saves the container `elapsed` later: the frame's
  // values arrived at a tenth of real time, so a new frame keeps room for more. The lines of
  // the values are appended to `lines`.
  void Store(TestContainer& container, const std::vector<TPValue*>& values, std::vector<std::string>* lines = nullptr,
             int64_t elapsed = 10 * kSecond) {
    for (TPValue* value : values) {
      if (lines) lines->push_back(EncodingTest::Line(*value));
      container.Add(value);
    }
    db.LastTimerTime = db.LastTimerTime + elapsed;
    container.Save();
    db.RunAll();
  }
  // `count` floats 1.0, one second apart from `first` on.
  static std::vector<TPValue*> Floats(int count, int64_t first) {
    std::vector<TPValue*> values;
    for (int i = 0; i < count; ++i) values.push_back(Float(first + i * kSecond, 1.0f));
    return values;
  }

  TestSupport::TempDir dir;
  const std::string path = dir.Path("plant.hds");
  PumpedDataBase db;
};

// Ten floats 1.0, one second apart: 116 bytes in the stream (52 of records and block header,
// 5.2 per value). Stored ten seconds after the first arrived, a multi-part database reserves an
// hour of such values, a single file ten minutes; stored two seconds after, the values came
// faster than real time and the frame takes what it holds.
TEST_F(ValueFrames, FirstStoreSizesTheFrameByTheArrivalRate) {
  struct Case {
    const char* why;
    bool multiPart;
    int64_t storedAfter;
    uint32_t maximum;
    int32_t target;
    bool full;
  };
  const Case cases[] = {
      {"multi-part, ten seconds", true, 10 * kSecond, 18'720, 2'844, false},
      {"single file, ten seconds", false, 10 * kSecond, 3'120, 444, false},
      {"two seconds", true, 2 * kSecond, 128, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    db.SetMultiPart(c.multiPart);
    db.LastTimerTime = kClockStart;
    const uint32_t writes = db.ValueFrameStatistics.Writes.load();
    NewHdbFile made(dir.Path(std::string(c.why) + ".hds"), &db);
    std::vector<std::string> stored;
    {
      TestContainer container(&db, made.stream.get());
      container.frameSize = 131'072;
      Store(container, Floats(10, kStart), &stored, c.storedAfter);
      const TPChannelValueFrame& frame = *container.frames.at(0);
      EXPECT_EQ(frame.GetCurrentSize(), 116);
      EXPECT_EQ(frame.GetMaximumSize(), c.maximum);
      EXPECT_EQ(frame.GetTargetCount(), c.target);
      EXPECT_EQ(frame.IsFull(), c.full);
      EXPECT_FALSE(frame.IsNearFull());
      EXPECT_EQ(container.Positions(), std::vector<int64_t>{frame.GetPosition()});
      EXPECT_EQ(db.ValueFrameStatistics.Writes.load(), writes + 1);
    }
    const auto values = made.CloseWithValues();
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values.begin()->second, stored);
  }
}

// The block header's form follows the format and the data length, and the flags the format
// and whether the block continues the store before.
TEST_F(ValueFrames, BlockFormsAndFlagsFollowTheFormatVersion) {
  struct Case {
    const char* why;
    int version;
    std::vector<std::vector<TPValue*>> stores;
    std::vector<std::string> blocks;  // form, flags, data length
  };
  const Case cases[] = {
      {"255 data bytes at version 23", 23, {{Text(kStart, 229)}}, {"short 02 255"}},
      {"256 data bytes at version 23", 23, {{Text(kStart, 230)}}, {"long 02 256"}},
      {"255 data bytes at version 22", 22, {{Text(kStart, 229)}}, {"long 02 255"}},
      {"version 22", 22, {Floats(2, kStart), Floats(2, kStart + 2 * kSecond)}, {"long 02 28", "long 06 4"}},
      {"version 20: flag-byte records, no block continues",
       20,
       {Floats(2, kStart), Floats(2, kStart + 2 * kSecond)},
       {"long 00 23", "long 00 23"}},
  };
  db.SetMultiPart(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    NewHdbFile made(dir.Path(std::string(c.why) + ".hds"), &db, {}, c.version);
    std::vector<std::string> stored;
    {
      TestContainer container(&db, made.stream.get(), c.version);
      for (const std::vector<TPValue*>& values : c.stores) Store(container, values, &stored);
      EXPECT_EQ(container.frames.size(), 1u);
    }
    const std::vector<std::string> lines = made.Close();
    EXPECT_EQ(BlockForms(lines), c.blocks);
    EXPECT_EQ(CheckedValues(made.path).begin()->second, stored);
  }
}

TEST_F(ValueFrames, StoreWithoutValuesWritesNothing) {
  NewHdbFile made(path, &db);
  {
    TestContainer container(&db, made.stream.get());
    TPChannelValueFrame& frame = container.NewFrame();
    const int64_t size = made.stream->Size();
    EXPECT_EQ(frame.SaveToFile(7), 7);
    db.RunAll();
    EXPECT_EQ(made.stream->Size(), size);
    EXPECT_EQ(db.ValueFrameStatistics.Writes.load(), 0u);
    EXPECT_EQ(frame.GetPosition(), 0);
  }
  EXPECT_TRUE(LinesOf(made.Close(), "valueframe").empty());
}

// A store's block continues from the last value of the store before; after a reload the frame
// knows no such value, and its next block starts from the default reference again.
TEST_F(ValueFrames, BlocksContinueAcrossStoresButNotAfterAReload) {
  db.SetMultiPart(true);
  NewHdbFile made(path, &db);
  std::vector<std::string> stored;
  std::vector<int64_t> positions;
  {
    TestContainer container(&db, made.stream.get());
    Store(container, Floats(3, kStart), &stored);
    Store(container, Floats(3, kStart + 3 * kSecond), &stored);
    positions = container.Positions();
  }
  {
    TestContainer container(&db, made.stream.get());
    container.Load(positions);
    db.RunAll();
    EXPECT_EQ(Lines(container.kept), stored);
    Store(container, Floats(3, kStart + 6 * kSecond), &stored);
    EXPECT_EQ(container.frames.size(), 1u);
  }
  const std::vector<std::string> lines = made.Close();
  EXPECT_EQ(BlockForms(lines), (std::vector<std::string>{"long 02 30", "long 06 6", "long 02 30"}));
  EXPECT_EQ(CheckedValues(path).begin()->second, stored);
}

// A part of format 20 meets a value that only packed records hold: before the value's block is
// written the part is raised to 21 (its signature rewritten) and the frame writes packed blocks
// from then on; a reload reads the flag-byte blocks before and the packed ones after.
TEST_F(ValueFrames, FormatTwentyIsRaisedForTypesOnlyPackedRecordsHold) {
  db.SetMultiPart(true);
  for (const int code : {0, 14, 15, 17, 18, 19}) {
    SCOPED_TRACE(code);
    const std::string file = dir.Path("raised" + std::to_string(code) + ".hds");
    ValueTest::Values keep;
    std::vector<TPValue*> stored;
    auto kept = [&](std::vector<TPValue*> values) {
      for (TPValue* value : values) stored.push_back(keep(TPValue::Share(value)));
      return values;
    };
    std::vector<int64_t> positions;
    {
      NewHdbFile made(file, &db, {}, 20);
      made.checkOptions = {"--raised-from", "20"};
      {
        TestContainer container(&db, made.stream.get(), 20);
        Store(container, kept(Floats(2, kStart)));
        EXPECT_TRUE(container.raises.empty());
        Store(container, kept({PackedOnly(static_cast<TPValueType>(code), kStart + 2 * kSecond),
                               Float(kStart + 3 * kSecond, 2.0f)}));
        EXPECT_EQ(container.raises, std::vector<int32_t>{21});
        EXPECT_EQ(container.frames.size(), 1u);
        positions = container.Positions();
      }
      const std::vector<std::string> lines = made.Close();
      EXPECT_EQ(lines.front().rfind("signature 21 ", 0), 0u) << lines.front();
      const std::vector<std::string> forms = BlockForms(lines);
      ASSERT_EQ(forms.size(), 2u);
      EXPECT_EQ(forms[0].rfind("long 00 ", 0), 0u) << forms[0];
      EXPECT_EQ(forms[1].rfind("long 02 ", 0), 0u) << forms[1];
    }
    TPFileStream stream(file, TPFileStreamOptions{.readOnly = true});
    EXPECT_EQ(HDB::ReadFileSignature(stream), 21);
    TestContainer container(&db, &stream, 21);
    container.Load(positions);
    db.RunAll();
    ASSERT_EQ(container.kept.size(), stored.size());
    for (size_t i = 0; i < stored.size(); ++i) {
      EXPECT_TRUE(EncodingTest::RoundTripEqual(*container.kept[i], *stored[i])) << i;
    }
  }
}

// A raise that fails (the part's signatures could not be written, which the part reports as
// fatal) fails the encoding: the frame is full, its values are reported lost, nothing is written.
TEST_F(ValueFrames, FailedRaiseFailsTheEncoding) {
  TestSupport::ScopedRecordingLog log;
  NewHdbFile made(path, &db, {}, 20);
  {
    TestContainer container(&db, made.stream.get(), 20);
    container.refuseRaise = true;
    container.Add(Float(kStart, 1.0f));
    container.Add(PackedOnly(TPValueType::Complex, kStart + kSecond));
    container.Save();
    db.RunAll();
    EXPECT_EQ(container.lastResults, std::vector<int>{HDB::HDBERR_FRAME_ENCODE});
    EXPECT_EQ(container.raises, std::vector<int32_t>{21});
    const TPChannelValueFrame& frame = *container.frames.at(0);
    EXPECT_TRUE(frame.IsFull());
    EXPECT_EQ(frame.GetValueCount(), 0u);
    EXPECT_EQ(frame.GetPosition(), 0);
  }
  EXPECT_EQ(log.Count("Values lost: channel 1000000000000007, 2 raw values from " + NsToLocalString(kStart) + " to " +
                      NsToLocalString(kStart + kSecond) + ": the encoding failed"),
            1u);
  EXPECT_EQ(CountStarting(log, kFatalReport), 1u);
  const std::vector<std::string> lines = made.Close();
  EXPECT_EQ(lines.front().rfind("signature 20 ", 0), 0u);
  EXPECT_TRUE(LinesOf(lines, "valueframe").empty());
}

// A store whose values do not all fit: the frame takes what fits and becomes full, the rest
// goes to a new frame of the container; none is lost or stored twice.
TEST_F(ValueFrames, StoreThatDoesNotFitHandsTheRestToANewFrame) {
  NewHdbFile made(path, &db);
  std::vector<std::string> stored;
  {
    TestContainer container(&db, made.stream.get());
    Store(container, Floats(10, kStart), &stored);
    ASSERT_EQ(container.frames.at(0)->GetMaximumSize(), 3'120u);
    Store(container, Floats(2'000, kStart + 10 * kSecond), &stored);
    ASSERT_EQ(container.frames.size(), 2u);
    EXPECT_TRUE(container.frames[0]->IsFull());
    EXPECT_EQ(container.stopGrowingCalls, 1);
    EXPECT_EQ(container.Positions().size(), 2u);
  }
  const std::vector<std::string> lines = made.Close();
  const std::vector<std::string> frames = FrameSummaries(lines);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].rfind("open 0 blocks 2 ", 0), 0u) << frames[0];  // the frame ended its container's growth
  EXPECT_EQ(AllValues(CheckedValues(path)), stored);
}

// A later frame whose first store holds more than the container's frame size still takes all
// of it.
TEST_F(ValueFrames, LaterFrameTakesAtLeastWhatItsFirstStoreHolds) {
  NewHdbFile made(path, &db);
  std::vector<std::string> stored;
  {
    TestContainer container(&db, made.stream.get());
    container.frameSize = 1'024;
    container.growing = false;
    Store(container, {Float(kStart, 1.0f)}, &stored);
    ASSERT_TRUE(container.frames.at(0)->IsFull());
    std::vector<TPValue*> texts;
    for (int i = 1; i <= 10; ++i) texts.push_back(Text(kStart + i * kSecond, 180));
    Store(container, texts, &stored);
    ASSERT_EQ(container.frames.size(), 2u);
    const TPChannelValueFrame& later = *container.frames[1];
    EXPECT_GT(later.GetCurrentSize(), 1'900);
    EXPECT_GE(later.GetMaximumSize(), static_cast<uint32_t>(later.GetCurrentSize()));
    EXPECT_EQ(container.Positions().size(), 2u);
  }
  EXPECT_EQ(AllValues(made.CloseWithValues()), stored);
}

// A value that no record can hold costs only itself: it is left out with one error line and
// one loss report, and the values around it are stored.
TEST_F(ValueFrames, ValueNoRecordHoldsIsLeftOutAlone) {
  db.SetMultiPart(true);
  for (const int version : {21, 20}) {
    SCOPED_TRACE(version);
    TestSupport::ScopedRecordingLog log;
    NewHdbFile made(dir.Path("left out " + std::to_string(version)), &db, {}, version);
    std::vector<std::string> stored;
    {
      TestContainer container(&db, made.stream.get(), version);
      TPValue* counter = TPValue::NewNone(kChannel, At(kStart + kSecond), 0, TPValueKind::Sample);
      counter->type = TPValueType::ClassificationCounter;
      TPValue* emptyBlock = TPValue::NewNone(kChannel, At(kStart + 3 * kSecond), 0, TPValueKind::Sample);
      emptyBlock->type = TPValueType::BlockTime;
      emptyBlock->state |= Client::TPValueState::HeapPayload;
      const std::string texts[] = {counter->GetDebugText(), emptyBlock->GetDebugText()};
      TPValue* floats[] = {Float(kStart, 1.0f), Float(kStart + 2 * kSecond, 2.0f), Float(kStart + 4 * kSecond, 3.0f)};
      for (TPValue* value : floats) stored.push_back(EncodingTest::Line(*value));
      Store(container, {floats[0], counter, floats[1], emptyBlock, floats[2]});
      for (const std::string& text : texts) {
        EXPECT_EQ(log.Count("Value frame: a value no value record can hold is not stored: " + text), 1u);
      }
      EXPECT_EQ(CountStarting(log, "Values lost: channel 1000000000000007, 1 raw values from "), 2u);
      EXPECT_EQ(CountStarting(log, kFatalReport), 0u);
      EXPECT_TRUE(container.raises.empty());
    }
    EXPECT_EQ(made.CloseWithValues().begin()->second, stored);
  }
}

// An exception inside the encoding: the frame layer reports the encoding failure as fatal, the
// unsaved values are reported as lost and stay counted, and nothing reaches the file.
TEST_F(ValueFrames, ExceptionWhileEncodingIsFatalAndReportsTheValues) {
  TestSupport::ScopedRecordingLog log;
  NewHdbFile made(path, &db);
  {
    TestContainer container(&db, made.stream.get());
    for (TPValue* value : Floats(5, kStart)) container.Add(value);
    container.throwFromFrameSize = true;
    container.Save();
    db.RunAll();
    EXPECT_EQ(container.lastResults, std::vector<int>{HDB::HDBERR_FRAME_ENCODE});
    EXPECT_EQ(db.State.load(), HDB::dsFatalError);
    const TPChannelValueFrame& frame = *container.frames.at(0);
    EXPECT_EQ(frame.GetValueCount(), 5u);
    EXPECT_EQ(frame.GetByteEstimate(), 5u * 32);
    EXPECT_EQ(frame.GetPosition(), 0);
    EXPECT_EQ(db.FrameStatistics.EncodeErrors.load(), 1u);
  }
  EXPECT_EQ(CountStarting(log, kFatalReport), 1u);
  EXPECT_EQ(log.Count("Values lost: channel 1000000000000007, 5 raw values from " + NsToLocalString(kStart) + " to " +
                      NsToLocalString(kStart + 4 * kSecond) + ": the encoding failed"),
            1u);
  EXPECT_EQ(CountStarting(log, "Exception in File: "), 1u);
  EXPECT_TRUE(LinesOf(made.Close(), "valueframe").empty());
}

// A write that does not happen costs the values it carried, reported with their count and
// span; the frame stays new until a write succeeds, and the next block never continues from a
// block that did not reach the file.
TEST_F(ValueFrames, FailedWriteReportsItsValuesAndTheNextBlockStartsAfresh) {
  TestSupport::ScopedRecordingLog log;
  db.SetMultiPart(true);
  NewHdbFile made(path, &db);
  std::vector<std::string> stored;
  {
    TestContainer container(&db, made.stream.get());
    TPChannelValueFrame& frame = container.NewFrame();
    frame.RefuseNextWrite(HDB::HDBERR_FRAME_NO_TARGET);
    Store(container, Floats(3, kStart));
    EXPECT_TRUE(frame.IsNew());
    EXPECT_EQ(frame.GetPosition(), 0);
    EXPECT_TRUE(container.written.empty());
    EXPECT_EQ(log.Count("Values lost: channel 1000000000000007, 3 raw values from " + NsToLocalString(kStart) + " to " +
                        NsToLocalString(kStart + 2 * kSecond) + ": the write failed (-110)"),
              1u);
    Store(container, Floats(3, kStart + 3 * kSecond), &stored);
    EXPECT_FALSE(frame.IsNew());
    EXPECT_EQ(container.Positions(), std::vector<int64_t>{frame.GetPosition()});
    frame.RefuseNextWrite(HDB::HDBERR_FRAME_APPEND);
    Store(container, Floats(3, kStart + 6 * kSecond));
    EXPECT_EQ(CountStarting(log, "Values lost: channel 1000000000000007, 3 raw values from "), 2u);
    Store(container, Floats(3, kStart + 9 * kSecond), &stored);
    EXPECT_EQ(container.frames.size(), 1u);
  }
  const std::vector<std::string> lines = made.Close();
  EXPECT_EQ(BlockForms(lines), (std::vector<std::string>{"long 02 30", "long 02 30"}));
  EXPECT_EQ(CheckedValues(path).begin()->second, stored);
  EXPECT_EQ(CountStarting(log, kFatalReport), 0u);
}

TEST_F(ValueFrames, FrameNotDecodedYetTakesNoValue) {
  TestContainer container(&db, nullptr);
  TPChannelValueFrame frame(&db, &container, nullptr, kSliceBegin, 4'096, false, 21);
  TPValue* value = Float(kStart, 1.0f);
  EXPECT_FALSE(frame.AddValue(value));
  EXPECT_EQ(frame.GetValueCount(), 0u);
  TPValue::Release(value);
}

// The values that reach the target count of a frame ask for a save; a target that marks the
// frame nearly full also ends the growth of frame 0, whose open byte the file then shows as 0.
TEST_F(ValueFrames, ReachingTheTargetAsksForASave) {
  NewHdbFile made(path, &db);
  {
    TestContainer container(&db, made.stream.get());
    Store(container, Floats(10, kStart));
    const TPChannelValueFrame& frame = *container.frames.at(0);
    ASSERT_EQ(frame.GetTargetCount(), 444);
    ASSERT_FALSE(frame.IsNearFull());
    const std::vector<TPValue*> more = Floats(444, kStart + 10 * kSecond);
    for (size_t i = 0; i + 1 < more.size(); ++i) container.Add(more[i]);
    EXPECT_EQ(container.saveRequests, 0);
    container.Add(more.back());
    EXPECT_EQ(container.saveRequests, 1);
    EXPECT_EQ(frame.GetTargetCount(), 0);
    EXPECT_EQ(container.stopGrowingCalls, 0);
  }
  EXPECT_EQ(FrameSummaries(made.Close()).at(0).rfind("open 1 ", 0), 0u);
}

TEST_F(ValueFrames, NearlyFullTargetEndsTheGrowthOfFrameZero) {
  db.SetMultiPart(true);
  NewHdbFile made(path, &db);
  std::vector<std::string> stored;
  {
    TestContainer container(&db, made.stream.get());
    container.frameSize = 1'000;
    Store(container, {Text(kStart, 200), Text(kStart + kSecond, 200)}, &stored);
    const TPChannelValueFrame& frame = *container.frames.at(0);
    ASSERT_EQ(frame.GetMaximumSize(), 880u);
    ASSERT_EQ(frame.GetTargetCount(), 1);
    ASSERT_TRUE(frame.IsNearFull());
    Store(container, {Text(kStart + 2 * kSecond, 200)}, &stored);
    EXPECT_EQ(container.saveRequests, 1);
    EXPECT_EQ(container.stopGrowingCalls, 1);
    EXPECT_FALSE(container.growing);
  }
  const std::vector<std::string> lines = made.Close();
  EXPECT_EQ(FrameSummaries(lines), std::vector<std::string>{"open 0 blocks 2 values 3"});
  EXPECT_EQ(CheckedValues(path).begin()->second, stored);
}

// Beyond the container's memory threshold while it grows, or beyond its frame size, every
// further value asks for a save and ends the growth.
TEST_F(ValueFrames, ContainerLimitsAskForASaveAndEndTheGrowth) {
  struct Case {
    const char* why;
    uint32_t valueBytes;
    uint32_t frameSize;
    int saves;
  };
  const Case cases[] = {
      {"within the limits", 100, 1'000, 0},
      {"value bytes above the memory threshold", 1'501, 100'000, 1},
      {"byte estimate above the frame size", 0, 16, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    TestContainer container(&db, nullptr);
    container.valueBytes = c.valueBytes;
    container.memoryThreshold = 1'500;
    container.frameSize = c.frameSize;
    container.Add(Float(kStart, 1.0f));
    EXPECT_EQ(container.saveRequests, c.saves);
    EXPECT_EQ(container.stopGrowingCalls, c.saves);
  }
}

// With packed value blocks a first store packs its block with zlib, at level 6 or, for high
// throughput, level 4; one-file parts keep their blocks plain.
TEST_F(ValueFrames, CompressedFormatPacksBlocksWithZlib) {
  struct Case {
    const char* why;
    bool highThroughput;
    bool onePartFiles;
    std::string flags;
    uint8_t zlibFlags;  // the second byte of the zlib stream; 0: none
  };
  const Case cases[] = {
      {"level 6", false, false, "0a", 0x9C},
      {"high throughput", true, false, "0a", 0x5E},
      {"one-file parts", false, true, "02", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    db.CompressedFormat = true;
    db.HighThroughput = c.highThroughput;
    db.OnePartFiles = c.onePartFiles;
    NewHdbFile made(dir.Path(c.why), &db);
    made.checkOptions = {"--compressed"};
    std::vector<std::string> stored;
    int64_t position = 0;
    {
      TestContainer container(&db, made.stream.get());
      std::vector<TPValue*> values;
      for (int i = 0; i < 200; ++i) values.push_back(Float(kStart + i * kSecond, 1.0f + static_cast<float>(i / 8)));
      Store(container, values, &stored);
      position = container.frames.at(0)->GetPosition();
      const std::string zlibHead = ReadBytes(*made.stream, position + 64 + 8 + 4, 2);
      if (c.zlibFlags != 0) {
        EXPECT_EQ(static_cast<uint8_t>(zlibHead[0]), 0x78);
        EXPECT_EQ(static_cast<uint8_t>(zlibHead[1]), c.zlibFlags);
      }
    }
    const std::vector<std::string> lines = made.Close();
    const std::vector<std::string> forms = BlockForms(lines);
    ASSERT_EQ(forms.size(), 1u);
    EXPECT_EQ(forms[0].substr(5, 2), c.flags) << forms[0];
    EXPECT_EQ(CheckedValues(made.path, {"--compressed"}).begin()->second, stored);
  }
  db.CompressedFormat = false;
  db.HighThroughput = false;
  db.OnePartFiles = false;
}

// A store whose packed block does not fit is encoded again value by value up to the room
// left, in as many packed blocks as fit, each continuing the one before; the values that do
// not fit go to a new frame.
TEST_F(ValueFrames, PackedStoreThatDoesNotFitIsEncodedAgainBlockByBlock) {
  db.CompressedFormat = true;
  NewHdbFile made(path, &db);
  made.checkOptions = {"--compressed"};
  std::vector<std::string> stored;
  int64_t first = 0;
  {
    TestContainer container(&db, made.stream.get());
    Store(container, Floats(10, kStart), &stored);
    std::mt19937 random(7);
    std::vector<TPValue*> walk;
    uint32_t bits = std::bit_cast<uint32_t>(10.0f);
    for (int i = 0; i < 5'000; ++i) {
      bits += static_cast<uint32_t>(static_cast<int32_t>(random() % 6'001) - 3'000);
      walk.push_back(Float(kStart + (10 + i) * kSecond, std::bit_cast<float>(bits)));
    }
    Store(container, walk, &stored);
    ASSERT_GE(container.frames.size(), 2u);
    EXPECT_TRUE(container.frames[0]->IsFull());
    first = container.frames[0]->GetPosition();
  }
  const std::vector<std::string> lines = made.Close();
  const std::vector<std::string> forms = BlockForms(lines, first);
  ASSERT_GE(forms.size(), 4u);  // the first store's block, then at least three
  EXPECT_EQ(forms[1].substr(5, 2), "0a") << forms[1];  // encoded again: starts afresh
  EXPECT_EQ(forms[2].substr(5, 2), "0e") << forms[2];
  EXPECT_EQ(forms[3].substr(5, 2).back(), 'e') << forms[3];
  EXPECT_EQ(AllValues(CheckedValues(path, {"--compressed"})), stored);
  db.CompressedFormat = false;
}

// Value memory rises by each frame and by its unsaved values as they come (through the
// database's frame delta), falls by the values a store takes, rises by what the container
// keeps of a load, and is back at its start once everything is gone.
TEST_F(ValueFrames, ValueMemoryIsBackAtItsStartAfterAddsStoresLoadsAndDestruction) {
  EngineTest::SavedCacheValues saved;
  db.PublishValueMemoryDeltas();
  const int64_t start = HDB::HDBValueMemory.load();
  NewHdbFile made(path, &db);
  {
    TestContainer container(&db, made.stream.get());
    std::vector<TPValue*> values = Floats(5, kStart);
    values.push_back(Text(kStart + 5 * kSecond, 10));
    values.push_back(Text(kStart + 6 * kSecond, 20));
    for (TPValue* value : values) container.Add(value);
    EXPECT_EQ(db.FrameMemoryDelta, 5 * 56 + (10 + 56) + (20 + 56));
    EXPECT_EQ(HDB::HDBValueMemory.load(), start + 251);
    EXPECT_EQ(container.objectBytes, 251);
    db.PublishValueMemoryDeltas();
    EXPECT_EQ(HDB::HDBValueMemory.load(), start + 251 + 5 * 56 + 66 + 76);
    db.LastTimerTime = db.LastTimerTime + 10 * kSecond;
    container.Save();
    db.RunAll();
    EXPECT_EQ(HDB::HDBValueMemory.load(), start + 251);
    container.Load(container.Positions());
    db.RunAll();
    EXPECT_EQ(container.kept.size(), 7u);
    EXPECT_EQ(HDB::HDBValueMemory.load(), start + 251 + container.keptMemory);
    EXPECT_EQ(container.objectBytes, 251);
  }
  db.PublishValueMemoryDeltas();
  EXPECT_EQ(HDB::HDBValueMemory.load(), start);
  EXPECT_EQ(db.ValueMemoryDelta, 0);
  EXPECT_EQ(db.FrameMemoryDelta, 0);
}

}  // namespace
