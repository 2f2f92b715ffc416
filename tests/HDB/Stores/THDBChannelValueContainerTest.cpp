// Value containers on their own: which values a slice takes, equal times, compact and full
// entries, the size limit, values that arrive while the container loads, saving, unloading,
// aborting a load, the frame size and the memory every step counts. The test plays the
// database's threads.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Common/Values/TPBlockTimeValue.h"
#include "Common/Values/TPSpectrumValue.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"
#include "support/ValueContainerTestSupport.h"

namespace {

using namespace ValueContainerTest;
using Client::TPValueKind;
using Client::TPValueType;
using EngineTest::TicketWatch;

constexpr int64_t kChannel = 0x501;
constexpr int64_t kNoArgument = 0;

class Containers : public testing::Test {
 protected:
  Containers() { part = CreatePart(db, dir.Path("part.hds")); }
  // What the test left is saved, and the file goes through the checker.
  void TearDown() override {
    if (!part) return;
    FlushPart(db, *part);
    CloseChecked(part);
  }

  // The write container of a value of the channel at `ns`.
  TPChannelValueContainer* Container(int64_t channel, int64_t ns) {
    TPValue* probe = Float(channel, ns, 0);
    TPChannelValueContainer* container = part->Index().GetWriteContainer(channel, probe);
    TPValue::Release(probe);
    return container;
  }
  // `count` floats of the channel one second apart from `from`, each taken.
  TPChannelValueContainer* AddSeries(int64_t channel, int64_t from, int count) {
    for (int i = 0; i < count; ++i) EXPECT_TRUE(part->Add(Float(channel, from + i * kSecond, static_cast<float>(i))));
    return Container(channel, from);
  }
  // The number the entry at `ns` holds; NAN without one.
  float NumberAt(const TPChannelValueContainer& container, int64_t ns) {
    for (const HDB::TPPackedValue& entry : container.GetValues()) {
      if (entry.timeNs != ns) continue;
      TPValue* scratch = Float(kChannel, 0, 0);
      TPValue* value = entry.GetValue(scratch);
      const float number = value ? value->GetFloat() : NAN;
      TPValue::Release(value);
      if (value != scratch) TPValue::Release(scratch);
      return number;
    }
    return NAN;
  }
  int Watch(int ticket) {
    const int id = db.CreateCommand(ticket > 0 ? ticket : 0, 0, HDB::CommandStep<&TicketWatch::Step>(&watch),
                                    &kNoArgument);
    EXPECT_GT(id, 0);
    db.RunAll();
    EXPECT_TRUE(watch.done.load());
    watch.done = false;
    return ticket < 0 ? ticket : watch.result.load();
  }

  TestSupport::TempDir dir;
  FrameTest::PumpedDataBase db;
  TicketWatch watch;
  std::unique_ptr<TestPart> part;
};

// A closed slice takes values from its begin to its end, both included; an open-ended one
// also later ones, which move its end and its directory entry's end.
TEST_F(Containers, SliceTakesItsRangeAndAGrowingSliceTakesLaterTimes) {
  TPChannelValueContainer* closed = AddSeries(kChannel, kStart, 11);
  closed->StopGrowing();
  const int64_t begin = kStart;
  const int64_t end = kStart + 10 * kSecond;
  ASSERT_EQ(closed->GetSliceBegin(), begin);
  ASSERT_EQ(closed->GetSliceEnd(), end);
  const struct {
    const char* why;
    int64_t time;
    bool taken;
  } cases[] = {
      {"at the begin", begin, true},
      {"at the end", end, true},
      {"1 ns before the begin", begin - 1, false},
      {"1 ns after the end", end + 1, false},
  };
  for (const auto& test : cases) {
    TPValue* value = Float(kChannel, test.time, 77.0f);
    EXPECT_EQ(closed->AddValue(value), test.taken) << test.why;
    if (!test.taken) TPValue::Release(value);
  }
  EXPECT_EQ(NumberAt(*closed, end), 77.0f);

  // A growing slice; once frame 0 is in the file, a later value is queued for its entry too.
  TPChannelValueContainer* growing = AddSeries(kChannel + 1, kStart, 11);
  AdvanceClock(db, 20 * kSecond);
  EXPECT_EQ(FlushPart(db, *part), 0);
  ASSERT_TRUE(growing->IsGrowing());
  ASSERT_GE(growing->GetInfo()->DirectoryIndex, 0);
  TPValue* later = Float(kChannel + 1, end + kSecond, 1.0f);
  EXPECT_TRUE(growing->AddValue(later));
  EXPECT_EQ(growing->GetSliceEnd(), end + kSecond);
  EXPECT_EQ(growing->GetInfo()->End, end + kSecond);
  EXPECT_EQ(part->Index().GetQueuedDirUpdates(), 1u);
  EXPECT_EQ(FlushPart(db, *part), 0);
  EXPECT_EQ(part->Index().GetQueuedDirUpdates(), 0u);
}

// An equal time replaces the stored value (value memory changes by the payload difference); an
// identical value is dropped but answered with true; an identical value of type 254 is not
// stored again but still goes to the means and the frame.
TEST_F(Containers, EqualTimesReplaceIdenticalValuesAreDropped) {
  const int64_t time = kStart;
  ASSERT_TRUE(part->Add(Text(kChannel, time, "0123456789")));
  TPChannelValueContainer* container = Container(kChannel, time);
  const uint32_t bytes = container->GetValueBytes();
  const int32_t delta = db.ValueMemoryDelta;
  const uint32_t frameValues = container->GetCurrentFrame()->GetValueCount();
  ASSERT_TRUE(part->Add(Text(kChannel, time, "0123456789abcdefghij")));
  EXPECT_EQ(container->GetValueCount(), 1u);
  EXPECT_EQ(container->GetValueBytes(), bytes + 10);
  EXPECT_EQ(db.ValueMemoryDelta, delta + 10);
  EXPECT_EQ(container->GetCurrentFrame()->GetValueCount(), frameValues + 1);
  const size_t means = part->means.size();

  ASSERT_TRUE(part->Add(Text(kChannel, time, "0123456789abcdefghij")));  // identical
  EXPECT_EQ(container->GetValueCount(), 1u);
  EXPECT_EQ(container->GetValueBytes(), bytes + 10);
  EXPECT_EQ(part->means.size(), means);
  EXPECT_EQ(container->GetCurrentFrame()->GetValueCount(), frameValues + 1);

  const auto noPayload = [&](int64_t ns) {
    TPValue* value = TPValue::NewNone(kChannel, At(ns), 0, TPValueKind::Sample);
    value->type = TPValueType::NoPayload;
    return value;
  };
  ASSERT_TRUE(part->Add(noPayload(time + kSecond)));
  ASSERT_TRUE(part->Add(noPayload(time + kSecond)));
  EXPECT_EQ(container->GetValueCount(), 2u);
  EXPECT_EQ(part->means.size(), means + 2);
  EXPECT_EQ(container->GetCurrentFrame()->GetValueCount(), frameValues + 3);
}

// Late values land in time order wherever they fall: one entry behind the end, runs further
// back than the entries looked at from the end, equal times near the end and far back, next to
// the first entry; the list keeps one entry per time with the latest number.
TEST_F(Containers, LateValuesLandInTimeOrder) {
  constexpr int kSeries = 40;
  TPChannelValueContainer* container = AddSeries(kChannel, kStart, kSeries);
  std::map<int64_t, float> expected;
  for (int i = 0; i < kSeries; ++i) expected[kStart + i * kSecond] = static_cast<float>(i);
  const int64_t kMs = kSecond / 1000;
  const struct {
    int64_t ms;
    float number;
  } late[] = {{38'500, 100}, {38'700, 101}, {20'500, 102}, {20'700, 103}, {21'500, 104}, {20'600, 105},
              {37'000, 106}, {5'000, 107},  {20'700, 108}, {38'600, 109}, {500, 110},   {10'000, 111},
              {300, 112},    {39'000, 113}, {21'000, 114}, {38'500, 115}, {2'000, 116}};
  for (const auto& value : late) {
    const int64_t time = kStart + value.ms * kMs;
    EXPECT_TRUE(container->AddValue(Float(kChannel, time, value.number))) << value.ms;
    expected[time] = value.number;
  }
  std::vector<int64_t> times;
  for (const HDB::TPPackedValue& entry : container->GetValues()) times.push_back(entry.timeNs);
  std::vector<int64_t> wanted;
  for (const auto& [time, number] : expected) wanted.push_back(time);
  EXPECT_EQ(times, wanted);
  for (const auto& [time, number] : expected) EXPECT_EQ(NumberAt(*container, time), number) << time - kStart;
}

// Plain samples with packable states are compact entries; a state bit or a kind the compact
// form does not keep makes a full entry. Each reads back with its state.
TEST_F(Containers, SamplesAreCompactOthersFull) {
  const struct {
    const char* why;
    TPValueKind kind;
    uint64_t state;
    bool compact;
  } cases[] = {
      {"double sample, Forced", TPValueKind::Sample, Client::TPValueState::Forced, true},
      {"double sample, ConfigError", TPValueKind::Sample, Client::TPValueState::ConfigError, false},
      {"double mean", TPValueKind::Mean, Client::TPValueState::Forced, false},
  };
  int64_t time = kStart;
  for (const auto& test : cases) {
    TPValue* made = TPValue::NewDouble(kChannel, At(time), test.state, test.kind, 2.5);
    const uint64_t state = made->state;
    ASSERT_TRUE(part->Add(made));
    TPChannelValueContainer* container = Container(kChannel, time);
    const HDB::TPPackedValue& entry = container->GetValues().back();
    EXPECT_EQ(entry.type != 0, test.compact) << test.why;
    TPValue* scratch = Float(kChannel, 0, 0);
    TPValue* back = entry.GetValue(scratch);
    ASSERT_NE(back, nullptr) << test.why;
    EXPECT_EQ(back->state, state) << test.why;
    EXPECT_NE(back->state & test.state, 0u) << test.why;
    EXPECT_EQ(back->kind, test.kind) << test.why;
    EXPECT_EQ(back->GetDouble(), 2.5) << test.why;
    TPValue::Release(back);
    if (back != scratch) TPValue::Release(scratch);
    time += kSecond;
  }
}

// Above 4 MiB of value bytes every further value is refused; the line is logged once per
// container, also after an unload and a reload; the refusal ends a growing slice, so that a
// later value goes to a new container while one inside the slice is refused again.
TEST_F(Containers, FullContainerRefusesLogsOnceAndEndsItsGrowth) {
  // Frames large enough that nothing but the limit ends the slice's growth.
  ScopedTuning<uint32_t> frameSize(HDB::HDBValueFrameSize, 8u << 20);
  TestSupport::ScopedRecordingLog log;
  const std::string big(100'000, 'x');
  int64_t time = kStart;
  TPChannelValueContainer* container = nullptr;
  for (int i = 0; i < 42; ++i, time += kSecond) ASSERT_TRUE(part->Add(Text(kChannel, time, big))) << i;
  container = Container(kChannel, kStart);
  ASSERT_GT(container->GetValueBytes(), HDB::TPChannelValueContainer::kValueLimit);
  ASSERT_TRUE(container->IsGrowing());

  TPValue* refused = Text(kChannel, time, big);
  EXPECT_FALSE(container->AddValue(refused));
  TPValue::Release(refused);
  EXPECT_FALSE(container->IsGrowing());
  EXPECT_EQ(ValueFrameTest::CountStarting(log, "Value container limit exceeded: "), 1u);
  EXPECT_EQ(db.ContainerStatistics.ValuesRefused.load(), 1u);

  // Behind the slice: a new container; inside it: refused again, without a further line.
  TPChannelValueContainer* next = Container(kChannel, time + kSecond);
  EXPECT_NE(next, container);
  TPValue* inside = Text(kChannel, kStart + kSecond / 2, "small");
  EXPECT_EQ(Container(kChannel, inside->timeNs), container);
  EXPECT_FALSE(container->AddValue(inside));
  TPValue::Release(inside);

  EXPECT_EQ(FlushPart(db, *part), 0);
  ASSERT_TRUE(container->UnloadFromMemory(false));
  EXPECT_GT(container->LoadFromFile(0), 0);
  db.RunAll();
  ASSERT_TRUE(container->IsInMemory());
  TPValue* again = Text(kChannel, kStart + kSecond / 2, "small");
  EXPECT_FALSE(container->AddValue(again));
  TPValue::Release(again);
  EXPECT_EQ(ValueFrameTest::CountStarting(log, "Value container limit exceeded: "), 1u);
  EXPECT_EQ(db.ContainerStatistics.ValuesRefused.load(), 3u);
}

// Values that arrive while a container loads wait, and go in after the load in time order
// (stable for equal times); a value at the end of a closed slice feeds the means at once,
// unless a later slice of the channel begins right behind it, and only once.
TEST_F(Containers, QueuedValuesGoInAfterTheLoadInTimeOrder) {
  for (const bool coveredBehind : {false, true}) {
    SCOPED_TRACE(coveredBehind ? "a later slice covers the next time" : "nothing behind the slice");
    const int64_t channel = kChannel + (coveredBehind ? 1 : 0);
    TPChannelValueContainer* container = AddSeries(channel, kStart, 10);
    container->StopGrowing();
    const int64_t end = container->GetSliceEnd();
    // Within 2 s behind the closed slice: the next slice begins 1 ns after its end.
    if (coveredBehind) {
      ASSERT_TRUE(part->Add(Float(channel, end + kSecond, 50.0f)));
    }
    EXPECT_EQ(FlushPart(db, *part), 0);
    ASSERT_TRUE(container->UnloadFromMemory(false));

    const size_t meansBefore = part->means.size();
    const struct {
      int64_t time;
      float number;
    } queued[] = {
        {kStart + 5 * kSecond + kSecond / 2, 1.0f},
        {end, 40.0f},
        {kStart + 2 * kSecond + kSecond / 2, 2.0f},
        {kStart + 2 * kSecond + kSecond / 2, 3.0f},
    };
    for (const auto& value : queued) EXPECT_TRUE(container->AddValue(Float(channel, value.time, value.number)));
    EXPECT_FALSE(container->IsInMemory());
    EXPECT_GT(container->GetLoadTicket(), 0);
    EXPECT_EQ(container->GetQueuedCount(), 4u);
    EXPECT_TRUE(container->IsModified());
    EXPECT_EQ(part->means.size(), meansBefore + (coveredBehind ? 0 : 1));
    db.RunAll();
    ASSERT_TRUE(container->IsInMemory());
    EXPECT_EQ(container->GetQueuedCount(), 0u);
    EXPECT_EQ(container->GetValueCount(), 12u);
    EXPECT_EQ(NumberAt(*container, kStart + 2 * kSecond + kSecond / 2), 3.0f);
    EXPECT_EQ(NumberAt(*container, end), 40.0f);
    int64_t previous = INT64_MIN;
    for (const HDB::TPPackedValue& entry : container->GetValues()) {
      EXPECT_LT(previous, entry.timeNs);
      previous = entry.timeNs;
    }
    // The means: the slice-end value once, the others in time order, stable.
    std::vector<float> fed;
    for (size_t i = meansBefore; i < part->means.size(); ++i) fed.push_back(part->means[i]->GetFloat());
    const std::vector<float> expected =
        coveredBehind ? std::vector<float>{2.0f, 3.0f, 1.0f, 40.0f} : std::vector<float>{40.0f, 2.0f, 3.0f, 1.0f};
    EXPECT_EQ(fed, expected);
  }
  EXPECT_EQ(db.ContainerStatistics.ValuesQueued.load(), 8u);
  EXPECT_EQ(db.ContainerStatistics.QueuedReplayed.load(), 8u);
}

// Nothing to save answers the wait; three requests behind a wait give the save, the next save
// and a join of the next save; both count as pending container saves until they are done.
TEST_F(Containers, ThreeSaveRequestsGiveSaveNextSaveAndJoin) {
  TPChannelValueContainer* container = AddSeries(kChannel, kStart, 5);
  int gate = db.CreateCommand(HDB::HDB_INFINITE_WAIT, 0, {}, &kNoArgument);
  const int save = container->SaveToFile(gate);
  const int next = container->SaveToFile(gate);
  const int join = container->SaveToFile(gate);
  EXPECT_EQ(container->GetSaveTicket(), save);
  EXPECT_EQ(container->GetNextSaveTicket(), next);
  EXPECT_GT(join, 0);
  EXPECT_NE(join, save);
  EXPECT_NE(join, next);
  EXPECT_EQ(db.PendingContainerSaves.load(), 2);
  EXPECT_TRUE(container->IsSavePending());
  EXPECT_TRUE(container->IsBusy());
  db.SetCommandDone(&gate);
  EXPECT_EQ(Watch(join), 0);
  EXPECT_EQ(db.PendingContainerSaves.load(), 0);
  EXPECT_FALSE(container->IsSavePending());
  EXPECT_FALSE(container->IsModified());
  EXPECT_EQ(container->SaveToFile(4711), 4711);
  EXPECT_EQ(db.ContainerStatistics.SaveRequests.load(), 3u);
  EXPECT_EQ(db.ContainerStatistics.SavesRun.load(), 2u);
}

// A container never stored stays in memory; once its frame is in the file it unloads when
// idle, and not while modified. With unload-after-use a closed container unloads itself
// after each save.
TEST_F(Containers, OnlyStoredIdleContainersUnload) {
  TPChannelValueContainer* container = AddSeries(kChannel, kStart, 5);
  EXPECT_FALSE(container->UnloadFromMemory(false));
  EXPECT_EQ(FlushPart(db, *part), 0);
  ASSERT_TRUE(container->GetInfo()->Stored);
  ASSERT_TRUE(part->Add(Float(kChannel, kStart + kSecond / 2, 1.0f)));
  EXPECT_FALSE(container->UnloadFromMemory(false));  // modified
  EXPECT_EQ(FlushPart(db, *part), 0);
  EXPECT_TRUE(container->UnloadFromMemory(false));
  EXPECT_FALSE(container->IsInMemory());
  EXPECT_EQ(container->GetMemorySize(), HDB::TPChannelValueContainer::kObjectBytes);

  db.UnloadAfterUse = true;
  TPChannelValueContainer* closed = AddSeries(kChannel + 1, kStart, 5);
  closed->StopGrowing();
  EXPECT_EQ(FlushPart(db, *part), 0);
  EXPECT_FALSE(closed->IsInMemory());
  db.UnloadAfterUse = false;
}

// Value bytes and object bytes follow every entry and frame: 24 per compact entry (24 + payload
// + 40 per full one), 248 + 251 per frame + 8 per entry; teardown gives everything back.
TEST_F(Containers, MemoryIsCountedThroughoutAndGivenBack) {
  part.reset();
  const Counters start;
  {
    part = CreatePart(db, dir.Path("memory.hds"));
    TPChannelValueContainer* container = AddSeries(kChannel, kStart, 100);
    ASSERT_TRUE(part->Add(Text(kChannel, kStart + 100 * kSecond, "twelve bytes")));
    const auto check = [&](const char* when) {
      const size_t entries = container->GetValueCount();
      EXPECT_EQ(container->GetObjectBytes(), 248 + 251 * static_cast<int32_t>(container->GetFrameCount()) +
                                                 8 * static_cast<int32_t>(entries))
          << when;
      const uint32_t values = container->IsInMemory() ? 24 * static_cast<uint32_t>(entries) + 12 + 40 : 0;
      EXPECT_EQ(container->GetValueBytes(), values) << when;
      EXPECT_EQ(container->GetMemorySize(), static_cast<int>(container->GetValueBytes()) + container->GetObjectBytes())
          << when;
    };
    check("after the adds");
    AdvanceClock(db, 200 * kSecond);
    EXPECT_EQ(FlushPart(db, *part), 0);
    check("after the save");
    ASSERT_TRUE(container->UnloadFromMemory(false));
    check("unloaded");
    EXPECT_GT(container->LoadFromFile(0), 0);
    db.RunAll();
    check("loaded again");
    EXPECT_EQ(container->GetValueCount(), 101u);
    db.PublishValueMemoryDeltas();
    part.reset();
  }
  db.PublishValueMemoryDeltas();
  EXPECT_EQ(Counters(), start);
}

// The frame size while the slice has no frame in the file: by the write channels for single
// values (32 MiB cache: 131,072 for 0 channels, 13,421 for 1,000), by the block for block
// values (a 10,000-byte spectrum: 524,288 for 100 channels, 160,000 for 1,000; a block-time
// payload always has an odd size, 10,001 bytes gives 160,016).
TEST(ContainerFrameSize, FollowsTheWriteChannelsAndTheBlockSize) {
  ScopedTuning<uint32_t> cacheSize(HDB::HDBCacheSize, 32u << 20);
  // Spectrum: 76 + 4 bytes per line; block-time of coding 10: 79 + 2 bytes per sample.
  std::vector<int32_t> lines(2481, 1);
  const float largest = 1.0f;
  TPValue* spectrum = TPValue::NewSpectrum(
      kChannel, At(kStart), 0,
      new Client::TPSpectrumValue(false, 0, 1500, &largest, nullptr, nullptr, nullptr, 0, 2.5f,
                                  static_cast<uint32_t>(lines.size()), 1.0f, 1.0f, lines.data(), nullptr));
  std::vector<int32_t> samples(4961, 1);
  TPValue* block = TPValue::NewBlockTime(
      kChannel, At(kStart), 0,
      new Client::TPBlockTimeValue(10, 0, nullptr, 0, -1, static_cast<uint32_t>(samples.size()), kSecond << 16, 1.0f,
                                   0.0f, samples.data()));
  ASSERT_EQ(spectrum->GetPayloadSize(), 10'000);
  ASSERT_EQ(block->GetPayloadSize(), 10'001);
  TPValue* sample = Float(kChannel, kStart, 1.0f);
  const struct {
    int channels;
    TPValue* value;
    uint32_t size;
  } cases[] = {
      {0, sample, 131'072},     {1'000, sample, 13'421}, {100, spectrum, 524'288}, {1'000, spectrum, 160'000},
      {100, block, 524'288},    {1'000, block, 160'016}, {300, block, 262'144},    {500, block, 160'016},
      {0, nullptr, 131'072},
  };
  TestSupport::TempDir dir;
  for (const auto& test : cases) {
    FrameTest::PumpedDataBase db;
    if (test.channels > 0) AddWriteGroup(db, test.channels);
    auto part = CreatePart(db, dir.Path("size.hds"));
    TPValue* probe = Float(kChannel, kStart, 0);
    TPChannelValueContainer* container = part->Index().GetWriteContainer(kChannel, probe);
    TPValue::Release(probe);
    container->ComputeFrameSize(test.value);
    EXPECT_EQ(container->GetFrameSize(), test.size) << test.channels;
    EXPECT_EQ(container->GetMemoryThreshold(), static_cast<int32_t>(test.size * 3 / 2)) << test.channels;
    part.reset();
    std::remove(dir.Path("size.hds").c_str());
  }
  TPValue::Release(sample);
  TPValue::Release(spectrum);
  TPValue::Release(block);
}

// A load that nothing has started is given up by its abort step: its tickets end, the
// container is not in memory; once a frame's read has run, the abort is refused and the load
// completes.
TEST_F(Containers, AbortEndsALoadOnlyBeforeAnyFrameWasRead) {
  TPChannelValueContainer* container = AddSeries(kChannel, kStart, 20);
  EXPECT_EQ(FlushPart(db, *part), 0);
  for (const bool readFirst : {false, true}) {
    SCOPED_TRACE(readFirst ? "a frame was read" : "nothing started");
    ASSERT_TRUE(container->UnloadFromMemory(false));
    int gate = db.CreateCommand(HDB::HDB_INFINITE_WAIT, 0, {}, &kNoArgument);
    const int load = container->LoadFromFile(gate);
    ASSERT_GT(load, 0);
    ASSERT_GT(container->GetFrameCount(), 0u);
    if (readFirst) {
      HDB::SPCommandTicket step;
      ASSERT_GT(db.GetNextIOCommand(step), 0);
      db.SetIOCommandComplete(HDB::RunCommandStep(step.IOFunc, step, "%s", HDB::HDBERR_IO_STEP_FAILED, nullptr));
    }
    const uint32_t aborted = db.FrameStatistics.LoadsAborted.load();
    const auto frames = static_cast<uint32_t>(container->GetFrameCount());
    EXPECT_EQ(container->DoAbortLoadFromFile(0, nullptr, 0), readFirst ? 0 : 1);
    EXPECT_EQ(container->GetLoadTicket() != 0, readFirst);
    EXPECT_EQ(db.FrameStatistics.LoadsAborted.load() - aborted, readFirst ? 0u : frames);
    db.SetCommandDone(&gate);
    db.RunAll();
    EXPECT_EQ(container->IsInMemory(), readFirst);
    EXPECT_EQ(container->GetValueCount(), readFirst ? 20u : 0u);
  }
}

// A frame write refused through the frame layer: the container's save answers the code and
// the container stays modified; the next save writes what is still unsaved.
TEST_F(Containers, RefusedFrameWriteFailsTheSaveAndKeepsTheContainerModified) {
  TPChannelValueContainer* container = AddSeries(kChannel, kStart, 5);
  container->GetCurrentFrame()->RefuseNextWrite(HDB::HDBERR_FRAME_NO_TARGET);
  EXPECT_EQ(Watch(container->SaveToFile(0)), HDB::HDBERR_FRAME_NO_TARGET);
  EXPECT_TRUE(container->IsModified());
  EXPECT_FALSE(container->IsSavePending());
  EXPECT_EQ(Watch(container->SaveToFile(0)), 0);
  EXPECT_FALSE(container->IsModified());
}

}  // namespace
