// Mean containers: the capacity of their frames and the end of a new one, values landing in
// the records of their intervals (carried in, incomplete, refused), frames written, listed and
// read back through the checker, reads of mean, minimum, maximum and last value, and searches
// for earlier records.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <cmath>
#include <map>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "Common/Values/TimeBase.h"
#include "HDB/File/THDBHeaderFrame.h"
#include "HDB/Stores/THDBChannelMeanValueContainer.h"
#include "HDB/Stores/THDBMeanFrameDirFrame.h"
#include "support/FrameTestSupport.h"
#include "support/MeanTestSupport.h"
#include "support/Oracle.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"
#include "support/ValueContainerTestSupport.h"

namespace {

using Client::TPValue;
using Client::TPValueState;
using Common::TPMeanValue;
using HDB::TPChannelMeanValueContainer;
using ValueFrameTest::At;
using ValueFrameTest::kSecond;

constexpr int64_t kChannel = 0x51;
constexpr int64_t kMinute = 60 * kSecond;
constexpr int64_t kMiB = 1 << 20;
constexpr uint8_t kCode = 5;  // one minute
constexpr uint64_t kScalar = TPValueState::ScalarPayload;

TPValue* Double(int64_t ns, double number, uint64_t state = kScalar) {
  return TPValue::NewDouble(kChannel, At(ns), state, Client::TPValueKind::Sample, number);
}

// A database whose latest kept value before any time is `previous` (none while null).
class SeamDataBase : public FrameTest::PumpedDataBase {
 public:
  ~SeamDataBase() override { TPValue::Release(previous); }
  TPValue* SearchPreviousValue(int64_t, int64_t) override {
    return previous ? TPValue::NewCopy(*previous) : nullptr;
  }
  // Derived values handed on to other parts and to the long-time means: their times.
  void AddToPartMeanValues(TPValue* value) override { partValues.push_back(value->timeNs); }
  void AddToLongMeanValues(TPValue* value) override { longValues.push_back(value->timeNs); }
  TPValue* previous = nullptr;
  std::vector<int64_t> partValues;
  std::vector<int64_t> longValues;
};

// A mean file with its index and one container of kChannel from `begin` (to `end`; 0: the
// first interval's end).
struct Fixture {
  explicit Fixture(int16_t number = 4, int64_t begin = 0, bool openEnd = true, int64_t end = 0)
      : file(dir.Path("means.hds"), &db), index(&db, file.stream.get()) {
    info.Begin = begin;
    info.End = end != 0 ? end : begin + kMinute - 1;
    info.OpenEnd = openEnd;
    container = std::make_unique<TPChannelMeanValueContainer>(&db, &index, file.stream.get(), kCode, 0, number, kChannel,
                                                              &info, 0, 0);
  }
  ~Fixture() {
    container.reset();
    index.directory.reset();
  }
  bool Add(int64_t ns, double number, uint64_t state = kScalar) {
    TPValue* value = Double(ns, number, state);
    const bool taken = container->AddValue(value);
    TPValue::Release(value);
    return taken;
  }
  const TPMeanValue* Record(int64_t start) const {
    const auto found = container->GetRecords().find(start);
    return found == container->GetRecords().end() ? nullptr : found->second;
  }

  TestSupport::TempDir dir;
  SeamDataBase db;
  FrameTest::NewHdbFile file;
  MeanTest::TestIndex index;
  HDB::SPMeanValueContainerInfo info;
  std::unique_ptr<TPChannelMeanValueContainer> container;
};

// Records per frame (32 MiB cache, no write groups, a single-file database): scaled down for
// the first containers of a channel, up with the file size for intervals of a second or less.
TEST(MeanContainers, FrameCapacityByCodeNumberAndFileSize) {
  FrameTest::PumpedDataBase db;
  const struct {
    uint8_t code;
    int16_t number;
    int64_t fileBytes;
    uint32_t capacity;
  } cases[] = {
      {5, 0, kMiB, 22},  {5, 2, kMiB, 45},  {5, 3, kMiB, 45},          {5, 4, kMiB, 180},
      {2, 0, kMiB, 90},  {2, 4, kMiB, 180}, {2, 4, 100 * kMiB, 1800}, {12, 4, kMiB, 180},
      {19, 0, 4 * kMiB, 800},  // 800 / 2 / 2 = 200, then times 2
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TPChannelMeanValueContainer::FrameCapacity(&db, c.code, c.number, c.fileBytes), c.capacity)
        << "code " << int{c.code} << " number " << c.number << " bytes " << c.fileBytes;
  }
}

// A new container's end reaches as far as its first frame holds records (in 128 bits: the
// 28-day code near the end of time), bounded by the end bound, and stays put with debug bit 2.
TEST(MeanContainers, NewContainerEndFollowsCapacityAndBound) {
  const int64_t late = Client::AlignTimeToTimeBase(INT64_MAX - 40 * 24 * 3600 * kSecond, 12);
  const struct {
    uint8_t code;
    int64_t begin;
    int64_t bound;
    uint32_t debug;
    int64_t end;
  } cases[] = {
      {5, 0, 0, 0, 22 * kMinute - 1},
      {5, 0, 0, HDB::kDebugKeepMeanEnd, kMinute - 1},
      {5, 0, 10 * kMinute, 0, 10 * kMinute - 1},
      {12, late, 0, 0, INT64_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.end);
    TestSupport::TempDir dir;
    FrameTest::PumpedDataBase db;
    FrameTest::NewHdbFile file(dir.Path("means.hds"), &db);
    MeanTest::TestIndex index(&db, file.stream.get());
    HDB::HDBDebugFlags = c.debug;
    HDB::SPMeanValueContainerInfo info;
    info.Begin = c.begin;
    info.End = c.begin + Client::TimeBaseIntervals[c.code] - 1;
    info.OpenEnd = true;
    {
      TPChannelMeanValueContainer container(&db, &index, file.stream.get(), c.code, 0, 0, kChannel, &info, c.bound, 0);
      EXPECT_EQ(container.GetEnd(), c.end);
      EXPECT_EQ(info.End, c.end);
      EXPECT_TRUE(container.HasContents());
      EXPECT_EQ(container.LoadFromFile(HDB::HDB_ORDERED_LOAD_ID), HDB::HDBERR_MEAN_NEVER_STORED);
    }
    HDB::HDBDebugFlags = 0;
  }
}

// Values land in the records of their intervals: one record per minute; a new interval starts
// with the clean last value before it (state bit 0x8), or marks its first value incomplete
// after an intermittent one; values outside the slice are refused.
TEST(MeanContainers, ValuesLandInTheirIntervals) {
  struct Step {
    int64_t time;
    double number;
    uint64_t state;
    bool taken;
  };
  struct Expected {
    int64_t start;
    int32_t count;
    uint64_t bits;  // state bits the record must have
    double minimum;
    double maximum;
  };
  const struct {
    const char* name;
    int64_t begin;
    bool openEnd;
    uint64_t previousState;  // of the database's value before (1.5 at 50 s); 0: none
    std::vector<Step> steps;
    std::vector<Expected> records;
    int64_t end;  // of the container afterwards
  } cases[] = {
      {"same minute", 0, true, 0, {{10 * kSecond, 1, kScalar, true}, {20 * kSecond, 3, kScalar, true}},
       {{0, 2, 0, 1, 3}}, 180 * kMinute - 1},
      {"carried from the record before",
       0,
       true,
       0,
       {{10 * kSecond, 1, kScalar, true}, {81 * kSecond, 5, kScalar, true}},
       {{0, 1, 0, 1, 1}, {kMinute, 2, TPMeanValue::CarriedMark, 1, 5}},
       180 * kMinute - 1},
      {"carried from the database", kMinute, true, kScalar, {{70 * kSecond, 2, kScalar, true}},
       {{kMinute, 2, TPMeanValue::CarriedMark, 1.5, 2}}, 181 * kMinute - 1},
      {"no carry at the interval start", kMinute, true, kScalar, {{kMinute, 2, kScalar, true}},
       {{kMinute, 1, 0, 2, 2}}, 181 * kMinute - 1},
      {"incomplete after intermittent", kMinute, true, kScalar | TPValueState::Intermittent,
       {{70 * kSecond, 2, kScalar, true}}, {{kMinute, 1, TPValueState::Incomplete, 2, 2}}, 181 * kMinute - 1},
      {"incomplete without a value before", kMinute, true, 0, {{70 * kSecond, 2, kScalar, true}},
       {{kMinute, 1, TPValueState::Incomplete, 2, 2}}, 181 * kMinute - 1},
      {"before the begin", kMinute, true, 0, {{30 * kSecond, 1, kScalar, false}}, {}, 181 * kMinute - 1},
      {"after a closed end", 0, false, 0, {{200 * kMinute, 1, kScalar, false}}, {}, 180 * kMinute - 1},
      {"after an open end", 0, true, 0, {{200 * kMinute + kSecond, 1, kScalar, true}},
       {{200 * kMinute, 1, 0, 1, 1}}, 201 * kMinute - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(4, c.begin, c.openEnd);
    if (c.previousState != 0) f.db.previous = Double(50 * kSecond, 1.5, c.previousState);
    for (const Step& step : c.steps) EXPECT_EQ(f.Add(step.time, step.number, step.state), step.taken) << step.time;
    ASSERT_EQ(f.container->GetRecords().size(), c.records.size());
    for (const Expected& expected : c.records) {
      const TPMeanValue* record = f.Record(expected.start);
      ASSERT_NE(record, nullptr) << expected.start;
      EXPECT_EQ(record->count, expected.count) << expected.start;
      EXPECT_EQ(record->state & expected.bits, expected.bits) << expected.start;
      EXPECT_EQ(record->minimum, expected.minimum);
      EXPECT_EQ(record->maximum, expected.maximum);
    }
    EXPECT_EQ(f.container->GetEnd(), c.end);
    EXPECT_EQ(f.container->IsModified(), !c.records.empty());
  }
}

// Beyond 4 MiB of records every further value is refused and counted; an Offline value ends
// the container's growth.
TEST(MeanContainers, RecordLimitAndOffline) {
  Fixture f;
  HDB::SPMeanStatistics& statistics = f.db.MeanStatistics[0];
  EXPECT_TRUE(f.Add(10 * kSecond, 1));
  f.container->ChangeMemory(TPChannelMeanValueContainer::kRecordLimit, 0);
  const uint32_t refused = statistics.ValuesRefused.load();
  EXPECT_FALSE(f.Add(20 * kSecond, 2));
  EXPECT_FALSE(f.Add(5 * kMinute, 2));
  EXPECT_EQ(statistics.ValuesRefused.load(), refused + 2);
  f.container->ChangeMemory(-TPChannelMeanValueContainer::kRecordLimit, 0);
  EXPECT_TRUE(f.info.OpenEnd);
  EXPECT_TRUE(f.Add(30 * kSecond, 3, kScalar | TPValueState::Offline));
  EXPECT_FALSE(f.info.OpenEnd);
  EXPECT_FALSE(f.container->IsGrowing());
}

// Closes the fixture's file through the checker (after naming the directory in the header)
// and answers its lines.
std::vector<std::string> PublishAndClose(struct Fixture& f);

// Record bytes of every record of a container, by interval start.
std::map<int64_t, std::string> StoredRecords(const TPChannelMeanValueContainer& container) {
  std::map<int64_t, std::string> records;
  for (const auto& [start, record] : container.GetRecords()) {
    uint8_t bytes[TPMeanValue::StoredSize];
    record->PrepareForStore(bytes, TPMeanValue::ExactSumVariant);
    records[start] = std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
  }
  return records;
}

// A closed slice of 50 minutes whose container takes 22 records a frame (the first of its
// channel) fills three frames; the save writes and lists all three, the checker reads them
// through the directory, and a container of the stored slice loads every record back.
TEST(MeanContainers, FramesWrittenListedAndLoadedBack) {
  Fixture f(0, 0, false, 50 * kMinute - 1);
  EXPECT_EQ(f.container->GetCapacity(), 22u);
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(f.Add(i * kMinute + 15 * kSecond, i)) << i;
    ASSERT_TRUE(f.Add(i * kMinute + 45 * kSecond, 2.0 * i)) << i;
  }
  EXPECT_EQ(f.container->GetFrameCount(), 3u);
  EXPECT_EQ(f.container->GetEnd(), 50 * kMinute - 1);
  const std::map<int64_t, std::string> written = StoredRecords(*f.container);
  ASSERT_EQ(written.size(), 50u);
  f.container->SaveToFile(0);
  EXPECT_TRUE(f.container->IsSavePending());
  EXPECT_TRUE(f.container->IsBusy());
  f.db.RunAll();
  EXPECT_FALSE(f.container->IsModified());
  EXPECT_FALSE(f.container->IsSavePending());
  EXPECT_EQ(f.db.PendingContainerSaves.load(), 0);
  EXPECT_TRUE(f.info.Stored);
  ASSERT_NE(f.info.FirstFramePosition, 0);
  ASSERT_TRUE(f.info.FramePositions);
  EXPECT_EQ(f.info.FramePositions->size(), 3u);
  EXPECT_EQ(f.index.entries, (std::vector<int16_t>{0, 1, 2}));
  EXPECT_EQ(f.info.DirectoryIndex, 0);
  f.index.SaveDirectory();
  f.db.RunAll();
  f.index.NameInHeader(*f.file.header, kCode);
  f.db.RunAll();
  f.container.reset();
  f.index.directory.reset();
  const std::vector<std::string> lines = f.file.Close();
  int frames = 0;
  int entries = 0;
  for (const std::string& line : lines) {
    frames += line.rfind("meanframe ", 0) == 0;
    entries += line.rfind("meandirentry ", 0) == 0;
  }
  EXPECT_EQ(frames, 3);
  EXPECT_EQ(entries, 3);

  // Reopened: the stored slice loads its frames in order and holds every record as written.
  auto stream = std::make_unique<Common::TPFileStream>(f.file.path, Common::TPFileStreamOptions{});
  MeanTest::TestIndex index(&f.db, stream.get());
  {
    TPChannelMeanValueContainer container(&f.db, &index, stream.get(), kCode, 0, 0, kChannel, &f.info, 0, 0);
    EXPECT_FALSE(container.HasContents());
    EXPECT_TRUE(container.IsNotLoaded());
    const int load = container.LoadFromFile(HDB::HDB_ORDERED_LOAD_ID);
    EXPECT_GT(load, 0);
    EXPECT_EQ(container.GetLoadTicket(), load);
    // Values meanwhile wait for the load.
    TPValue* late = Double(49 * kMinute + 50 * kSecond, 7);
    EXPECT_TRUE(container.AddValue(late));
    TPValue::Release(late);
    EXPECT_EQ(container.GetDeferredCount(), 1u);
    f.db.RunAll();
    EXPECT_TRUE(container.IsLoadCompleted());
    EXPECT_EQ(container.GetDeferredCount(), 0u);
    ASSERT_EQ(container.GetFrameCount(), 3u);
    for (int16_t n = 0; n < 3; ++n) EXPECT_EQ(container.GetFrame(n)->GetFrameNumber(), n);
    std::map<int64_t, std::string> loaded = StoredRecords(container);
    const TPMeanValue* last = container.GetRecords().rbegin()->second;
    EXPECT_EQ(last->count, 4);  // carried in, two values, the deferred one
    EXPECT_EQ(last->maximum, 98);
    EXPECT_EQ(last->lastValue, 7);
    loaded.erase(49 * kMinute);
    std::map<int64_t, std::string> expected = written;
    expected.erase(49 * kMinute);
    EXPECT_EQ(loaded, expected);
  }
  stream.reset();
}

// A read group's range gives, per record, the mean, minimum, maximum and last value at the
// interval's last nanosecond; a search for 3 earlier records over 10 moves the channel's start
// to the earliest of them and asks no earlier container; wanting more goes on before the begin.
TEST(MeanContainers, ReadsAndSearches) {
  Fixture f;
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(f.Add(i * kMinute, i));
    ASSERT_TRUE(f.Add(i * kMinute + 30 * kSecond, i + 4.0));
  }
  constexpr int64_t kGroup = 0x77;
  ValueContainerTest::AddReadGroup(f.db, kGroup, {kChannel},
                                   {.begin = 2 * kMinute, .end = 5 * kMinute - 1, .kindMask = 0x2 | 0x4 | 0x8 | 0x10});
  EXPECT_GT(f.container->ReadValues(0, kGroup), 0);
  EXPECT_TRUE(f.container->HasPendingReads());
  f.db.RunAll();
  EXPECT_FALSE(f.container->HasPendingReads());
  const std::vector<TPValue*> values = ValueContainerTest::Drain(f.db, kGroup);
  ASSERT_EQ(values.size(), 12u);
  for (size_t k = 0; k < values.size(); ++k) {
    const int i = 2 + static_cast<int>(k / 4);
    SCOPED_TRACE(k);
    EXPECT_EQ(values[k]->timeNs, (i + 1) * kMinute - 1);
    const Client::TPValueKind kinds[] = {Client::TPValueKind::Mean, Client::TPValueKind::Minimum,
                                         Client::TPValueKind::Maximum, Client::TPValueKind::Last};
    const double numbers[] = {i + 2.0, static_cast<double>(i), i + 4.0, i + 4.0};
    EXPECT_EQ(values[k]->kind, kinds[k % 4]);
    EXPECT_DOUBLE_EQ(values[k]->GetDouble(), numbers[k % 4]);
  }
  for (TPValue* value : values) TPValue::Release(value);

  const struct {
    int32_t wanted;
    std::pair<int64_t, int32_t> position;
    std::vector<int64_t> searches;
  } searches[] = {
      {3, {7 * kMinute, 0}, {}},
      {12, {0, 2}, {-1}},
  };
  int64_t group = 0x100;
  for (const auto& s : searches) {
    SCOPED_TRACE(s.wanted);
    f.index.searches.clear();
    ValueContainerTest::AddReadGroup(f.db, ++group, {kChannel},
                                     {.begin = 10 * kMinute, .end = 11 * kMinute, .intervalCode = kCode, .before = s.wanted});
    f.container->SearchPreValues(0, group);
    f.db.RunAll();
    EXPECT_EQ(ValueContainerTest::ReadPosition(f.db, group, kChannel), s.position);
    EXPECT_EQ(f.index.searches, s.searches);
  }
}


std::vector<std::string> PublishAndClose(Fixture& f) {
  f.index.SaveDirectory();
  f.db.RunAll();
  f.index.NameInHeader(*f.file.header, kCode);
  f.db.RunAll();
  f.container.reset();
  f.index.directory.reset();
  return f.file.Close();
}

// Loads the stored slice of `info` from the closed file at `path` and answers its records.
std::map<int64_t, std::string> Reload(SeamDataBase& db, const std::string& path, HDB::SPMeanValueContainerInfo& info,
                                      int16_t number) {
  auto stream = std::make_unique<Common::TPFileStream>(path, Common::TPFileStreamOptions{});
  MeanTest::TestIndex index(&db, stream.get());
  TPChannelMeanValueContainer container(&db, &index, stream.get(), kCode, 0, number, kChannel, &info, 0, 0);
  EXPECT_GT(container.LoadFromFile(HDB::HDB_ORDERED_LOAD_ID), 0);
  db.RunAll();
  EXPECT_TRUE(container.IsLoadCompleted());
  return StoredRecords(container);
}

// A mean frame's write refused by the frame layer fails the save once, keeps the container
// changed and its slice unlisted; the next save writes and lists every frame, and the file
// holds every record.
TEST(MeanContainers, RefusedFrameWriteIsWrittenByTheNextSave) {
  TestSupport::ScopedRecordingLog log;
  Fixture f(0, 0, false, 30 * kMinute - 1);
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(f.Add(i * kMinute + 20 * kSecond, i % 7));
  ASSERT_EQ(f.container->GetFrameCount(), 2u);
  const std::map<int64_t, std::string> written = StoredRecords(*f.container);
  f.container->GetFrame(0)->RefuseNextWrite(HDB::HDBERR_FRAME_APPEND);
  f.container->SaveToFile(0);
  f.db.RunAll();
  EXPECT_EQ(ValueContainerTest::CountFailedSteps(log, "TPChannelMeanValueContainer::DoSaveToFileDone",
                                                 HDB::HDBERR_FRAME_APPEND),
            1u);
  EXPECT_TRUE(f.container->IsModified());
  EXPECT_FALSE(f.container->IsSavePending());
  EXPECT_EQ(f.info.FirstFramePosition, 0);
  EXPECT_EQ(f.db.PendingContainerSaves.load(), 0);
  f.container->SaveToFile(0);
  f.db.RunAll();
  EXPECT_FALSE(f.container->IsModified());
  EXPECT_NE(f.info.FirstFramePosition, 0);
  std::vector<int16_t> listed = f.index.entries;
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<int16_t>{0, 1}));
  EXPECT_EQ(ValueContainerTest::CountFailedSteps(log, "TPChannelMeanValueContainer::DoSaveToFileDone",
                                                 HDB::HDBERR_FRAME_APPEND),
            1u);
  const std::string path = f.file.path;
  PublishAndClose(f);
  EXPECT_EQ(Reload(f.db, path, f.info, 0), written);
}

// A load may be aborted while none of its frames has been read, not once one has; an unload
// without force waits until the container is stored and saved; a read reloads it.
TEST(MeanContainers, AbortUnloadAndReload) {
  Fixture f(0, 0, false, 30 * kMinute - 1);
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(f.Add(i * kMinute, i));
  EXPECT_FALSE(f.container->Unload());  // never stored
  f.container->SaveToFile(0);
  f.db.RunAll();
  EXPECT_TRUE(f.container->Unload());
  EXPECT_FALSE(f.container->HasContents());
  EXPECT_TRUE(f.container->GetRecords().empty());
  EXPECT_EQ(f.container->GetFrameCount(), 0u);

  // Nothing read yet: aborted, and the next load starts afresh.
  EXPECT_GT(f.container->LoadFromFile(HDB::HDB_ORDERED_LOAD_ID), 0);
  EXPECT_EQ(f.container->DoAbortLoadFromFile(0, nullptr, 0), 1);
  EXPECT_EQ(f.container->GetLoadTicket(), 0);
  EXPECT_FALSE(f.container->HasContents());
  f.db.RunAll();
  EXPECT_FALSE(f.container->HasContents());

  // Frame 0 read and decoded: refused; the load completes.
  EXPECT_GT(f.container->LoadFromFile(HDB::HDB_ORDERED_LOAD_ID), 0);
  HDB::SPCommandTicket step;
  ASSERT_NE(f.db.GetNextIOCommand(step), 0);
  f.db.SetIOCommandComplete(HDB::RunCommandStep(step.IOFunc, step, "%s", HDB::HDBERR_IO_STEP_FAILED, nullptr));
  ASSERT_NE(f.db.GetNextUnpackCommand(step), 0);
  f.db.SetUnpackCommandComplete(
      HDB::RunCommandStep(step.DoneFunc, step, "%s", HDB::HDBERR_UNPACK_STEP_FAILED, nullptr));
  ASSERT_TRUE(f.container->GetFrame(0)->IsLoaded());
  EXPECT_EQ(f.container->DoAbortLoadFromFile(0, nullptr, 0), 0);
  f.db.RunAll();
  EXPECT_TRUE(f.container->IsLoadCompleted());
  EXPECT_EQ(f.container->GetRecords().size(), 30u);

  // Unloaded again, a read loads it before it reads.
  EXPECT_TRUE(f.container->Unload());
  constexpr int64_t kGroup = 0x31;
  ValueContainerTest::AddReadGroup(f.db, kGroup, {kChannel}, {.begin = 0, .end = 30 * kMinute});
  EXPECT_GT(f.container->ReadValues(0, kGroup), 0);
  EXPECT_TRUE(f.container->IsNotLoaded());
  f.db.RunAll();
  const std::vector<TPValue*> values = ValueContainerTest::Drain(f.db, kGroup);
  EXPECT_EQ(values.size(), 30u);  // the last value of each record
  for (TPValue* value : values) TPValue::Release(value);
  PublishAndClose(f);
}

void AddWriteGroups(EngineTest::TestDataBase& db, int count) {
  for (int i = 0; i < count; ++i) {
    auto* group = new Client::TPChannelGroup(0x5800 + i, false, 1, db.GetDataBaseId(), 21);
    group->Lock();
    group->AddChannel(kChannel);
    group->Unlock();
    db.AddWriteGroup(group);
  }
}

// With more than one write group a value also starts the next interval (state bit 0x8): in
// this container while the next interval lies in it, else through the mean class while the
// part lasts, else to the database's part means.
TEST(MeanContainers, CarryForwardWithSeveralWriteGroups) {
  const struct {
    const char* name;
    bool closed;  // the container ends at 00:02:00 - 1 ns
    int64_t partEnd;
    std::vector<int64_t> classValues;
    std::vector<int64_t> partValues;
  } cases[] = {
      {"next interval in the container", false, INT64_MAX, {}, {}},
      {"mean class", true, INT64_MAX, {2 * kMinute}, {}},
      {"after the part", true, 2 * kMinute - 1, {}, {2 * kMinute}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.closed) HDB::HDBDebugFlags = HDB::kDebugKeepMeanEnd;
    Fixture f(4, 0, !c.closed, 2 * kMinute - 1);
    HDB::HDBDebugFlags = 0;
    f.index.partEnd = c.partEnd;
    AddWriteGroups(f.db, 2);
    ASSERT_EQ(f.db.GetWriteGroupCount(), 2);
    EXPECT_TRUE(f.Add(90 * kSecond, 4));
    const TPMeanValue* next = f.Record(2 * kMinute);
    ASSERT_EQ(next != nullptr, !c.closed);
    if (next) {
      EXPECT_EQ(next->count, 1);
      EXPECT_NE(next->state & TPMeanValue::CarriedMark, 0u);
      EXPECT_EQ(next->lastValue, 4);
    }
    EXPECT_EQ(f.index.classValues, c.classValues);
    EXPECT_EQ(f.db.partValues, c.partValues);
    EXPECT_TRUE(f.db.longValues.empty());
  }
}

// Twenty minutes of doubles every 7.3 s, off the full second, some intermittent, in the first
// container of a channel: every record equals the model's, the 80-bit sum and the mean within
// the model's tolerance of the exact values.
TEST(MeanContainers, RecordsEqualTheModel) {
  Fixture f(0);
  std::ostringstream input;
  input << "code 5\nset filesize 1\nchannel " << kChannel << "\n";
  for (int i = 0; i * 7300 < 20 * 60 * 1000; ++i) {
    const int64_t time = i * 7'300'000'000LL + 300'000'000;
    const double number = std::sin(i * 0.37) * 100.0 + i;
    const uint64_t state = kScalar | (i % 23 == 5 ? TPValueState::Intermittent : 0);
    ASSERT_TRUE(f.Add(time, number, state)) << i;
    char line[96];
    std::snprintf(line, sizeof line, "%lld %a 0x%llx\n", static_cast<long long>(time), number,
                  static_cast<unsigned long long>(state));
    input << line;
  }
  const TestSupport::OracleResult model = TestSupport::RunOracle("meanmodel.py", {}, input.str());
  ASSERT_EQ(model.exitCode, 0) << model.output;
  std::istringstream lines(model.output);
  std::string line;
  size_t records = 0;
  while (std::getline(lines, line)) {
    SCOPED_TRACE(line);
    if (line.rfind("container ", 0) == 0) {
      std::istringstream words(line);
      std::string word, channel, beginWord, begin, endWord, end;
      words >> word >> channel >> beginWord >> begin >> endWord >> end;
      EXPECT_EQ(std::stoll(begin), f.container->GetBegin());
      EXPECT_EQ(std::stoll(end), f.container->GetEnd());
      continue;
    }
    ASSERT_EQ(line.rfind("mean ", 0), 0u);
    std::istringstream words(line);
    std::string word, channel, start;
    words >> word >> channel >> start;
    const TPMeanValue* record = f.Record(std::stoll(start));
    ASSERT_NE(record, nullptr);
    ++records;
    std::map<std::string, std::string> fields = MeanTest::LineFields(line);
    EXPECT_EQ(std::stoi(fields["code"]), record->code);
    EXPECT_EQ(std::stoi(fields["source"]), record->sourceType);
    EXPECT_EQ(std::stoll(fields["count"]), record->count);
    EXPECT_EQ(std::strtod(fields["min"].c_str(), nullptr), record->minimum);
    EXPECT_EQ(std::strtod(fields["max"].c_str(), nullptr), record->maximum);
    EXPECT_EQ(std::stoull(fields["state"], nullptr, 16), record->state);
    EXPECT_EQ(std::strtod(fields["last"].c_str(), nullptr), record->lastValue);
    EXPECT_EQ(fields["time"], std::to_string(record->lastTimeNs) + ",0,0,0,0");
    EXPECT_EQ(fields["slot"], std::to_string(record->slot >> 20) + "," + std::to_string(record->slot & 0xFFFFF));
    const std::string& sum = fields["sum"];
    const size_t p = sum.find('p');
    ASSERT_NE(p, std::string::npos);
    const long double exact = std::ldexp(std::stold(sum.substr(0, p)), std::stoi(sum.substr(p + 1)));
    EXPECT_LE(std::fabs(record->Sum() - exact), std::stold(fields["sumtol"]));
    if (fields["mean"] != "none") {
      TPValue* mean = TPValue::NewNone(kChannel, At(0), 0, Client::TPValueKind::Sample);
      const int64_t read = std::stoll(fields["read"]);
      ASSERT_TRUE(record->GetMean(*mean, At(read), 31, 1.0L / kMinute, std::stoll(start)));
      EXPECT_LE(std::fabs(mean->GetDouble() - std::strtod(fields["mean"].c_str(), nullptr)),
                std::strtod(fields["meantol"].c_str(), nullptr));
      EXPECT_EQ(mean->state, std::stoull(fields["readstate"], nullptr, 16));
      TPValue::Release(mean);
    }
  }
  EXPECT_EQ(records, f.container->GetRecords().size());
  EXPECT_EQ(records, 20u);
}

// A read whose group's buffer fills holds until the reader drains the buffer; the group is
// signalled once and the values come in blocks of at most 64. Pending reads do not make the
// container busy.
TEST(MeanContainers, FullReadBufferHoldsTheReadUntilDrained) {
  Fixture f;
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(f.Add(i * kMinute + kSecond, i));
  f.container->SaveToFile(0);
  f.db.RunAll();
  constexpr int64_t kGroup = 0x44;
  // Means, minima, maxima and the last value: 160 values.
  ValueContainerTest::AddReadGroup(f.db, kGroup, {kChannel},
                                   {.begin = 0, .end = 40 * kMinute, .kindMask = 0x2 | 0x4 | 0x8 | 0x10, .fullCount = 100});
  const int ticket = f.container->ReadValues(0, kGroup);
  ASSERT_GT(ticket, 0);
  EXPECT_TRUE(f.container->HasPendingReads());
  EXPECT_FALSE(f.container->IsBusy());
  EngineTest::TicketWatch watch;
  static constexpr int64_t kNoArgument = 0;
  f.db.CreateCommand(ticket, 0, HDB::CommandStep<&EngineTest::TicketWatch::Step>(&watch), &kNoArgument);
  f.db.RunAll();
  EXPECT_FALSE(watch.done.load());
  EXPECT_EQ(f.db.NewDataSignals(kGroup), 1u);
  for (const int32_t size : f.db.BlockSizes(kGroup)) EXPECT_LE(size, TPChannelMeanValueContainer::kReadBlock);
  const std::vector<TPValue*> values = ValueContainerTest::Drain(f.db, kGroup);
  EXPECT_EQ(values.size(), 160u);
  for (TPValue* value : values) TPValue::Release(value);
  f.db.RunAll();
  EXPECT_TRUE(watch.done.load());
  EXPECT_EQ(watch.result.load(), 0);
  PublishAndClose(f);
}

}  // namespace
