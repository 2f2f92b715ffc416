// Mean classes over whole files: a day of three channels at one value a second (class 0 of one
// second, class 1 of one minute) saved, reopened, an hour appended, saved and reopened, in both
// record variants: every file passes the checker, every record and slice equals the Python
// model's, and reads of means equal the model's. A frame written by another writer that cannot
// take one more record even packed moves with it and is read at its new place after reopening.
// The test plays the database's threads.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "Common/Values/TimeBase.h"
#include "HDB/Stores/THDBMeanValueClass.h"
#include "support/MeanPartTestSupport.h"
#include "support/TempDir.h"
#include "support/ValueContainerTestSupport.h"

namespace {

using namespace MeanTest;

constexpr int64_t kChannel = 0x901;
constexpr int kChannels = 3;
constexpr int kDaySeconds = 24 * 3600;
constexpr int kHourSeconds = 3600;
constexpr int64_t kHourBegin = kT0 + 30 * kHour;  // six hours after the day

// The i-th value of channel c from `begin` on, a second apart and off the full second: some
// intermittent, channel 1 offline once mid-way and every channel at the `offlineAt`-th.
struct RunValue {
  int64_t channel;
  int64_t time;
  double number;
  uint64_t state;
};
RunValue ValueOf(int c, int i, int64_t begin, int offlineAt) {
  uint64_t state = kScalar;
  if (i % 613 == 17) state |= TPValueState::Intermittent;
  if ((c == 1 && i == offlineAt / 2) || i == offlineAt) state |= kOffline;
  return {kChannel + c, begin + i * kSecond + 250'000'000 + c * 37'000,
          std::sin(i * 0.0137 + c) * 40.0 + c * 7 + (i % 11) * 0.25, state};
}

// The model's description of the `count` values of channel c from `begin` (a day, or an hour),
// after three closed stub slices when `stubs` is set (so that the values' containers are
// numbered as behind a day of slices). The channels' slices and records do not depend on each
// other: each channel is modelled on its own.
std::string ModelInput(uint8_t code, int64_t fileMiB, int64_t begin, int count, int offlineAt, bool stubs, int c) {
  std::ostringstream input;
  input << "code " << int{code} << "\nset filesize " << fileMiB << "\nchannel " << kChannel + c << "\n";
  char line[96];
  for (int s = 0; stubs && s < 3; ++s) {
    input << kT0 - (20 - 6 * s) * kHour << " 0 0x" << std::hex << (kScalar | kOffline) << std::dec << "\n";
  }
  for (int i = 0; i < count; ++i) {
    const RunValue v = ValueOf(c, i, begin, offlineAt);
    std::snprintf(line, sizeof line, "%lld %a 0x%llx\n", static_cast<long long>(v.time), v.number,
                  static_cast<unsigned long long>(v.state));
    input << line;
  }
  return input.str();
}

// What the model says about the values of a run of a class: its records (from `from` on) and
// its containers.
struct ModelRun {
  uint8_t code = 0;
  RecordMap records;
  // (channel, begin) -> (end, open) of each container.
  std::map<std::pair<int64_t, int64_t>, std::pair<int64_t, int>> containers;
};
ModelRun RunModel(uint8_t code, int64_t fileMiB, int64_t begin, int count, int offlineAt, bool stubs, int c) {
  const std::string output = ModelOutput(ModelInput(code, fileMiB, begin, count, offlineAt, stubs, c));
  ModelRun run;
  run.code = code;
  run.records = ModelRecords(output, code, begin);
  ForEachLine(output, [&](const std::string& line) {
    long long channel = 0, first = 0, end = 0;
    int number = 0, capacity = 0, open = 0;
    if (std::sscanf(line.c_str(), "container %lld begin %lld end %lld number %d capacity %d open %d", &channel, &first,
                    &end, &number, &capacity, &open) == 6) {
      run.containers[{channel, first}] = {end, open};
    }
    EXPECT_NE(line.rfind("refused ", 0), 0u) << line;
  });
  return run;
}

// The slices of every channel of the part's classes as their indexes know them: (code, channel,
// begin) -> (end, open).
std::map<RecordKey, std::pair<int64_t, int>> IndexSlices(MeanPart& part) {
  std::map<RecordKey, std::pair<int64_t, int>> slices;
  for (size_t n = 0; n < part.classes.size(); ++n) {
    for (int c = 0; c < kChannels; ++c) {
      const auto* list = part.Index(n).GetSlices(kChannel + c);
      if (!list) continue;
      for (const auto& [begin, info] : list->Slices) {
        slices[{part.Index(n).GetCode(), kChannel + c, begin}] = {info.End, info.OpenEnd ? 1 : 0};
      }
    }
  }
  return slices;
}

// Feeds the values of a run to the part, channel by channel within each second.
void Feed(MeanPart& part, int64_t begin, int count, int offlineAt) {
  for (int i = 0; i < count; ++i) {
    for (int c = 0; c < kChannels; ++c) {
      const RunValue v = ValueOf(c, i, begin, offlineAt);
      ASSERT_TRUE(part.Add(v.channel, v.time, v.number, v.state)) << c << " " << i;
    }
  }
}

// Reads the class's means of [from, to] for every channel (mean, minimum, maximum, last value
// of each record at its interval's last nanosecond) and expects them to be the model's.
void ExpectReadsEqualModel(FrameTest::PumpedDataBase& db, HDB::TPMeanValueClass& meanClass, int64_t groupId,
                           const RecordMap& model, int64_t from, int64_t to) {
  std::vector<int64_t> channels;
  for (int c = 0; c < kChannels; ++c) channels.push_back(kChannel + c);
  ValueContainerTest::AddReadGroup(db, groupId, channels, {.begin = from, .end = to, .kindMask = 0x2 | 0x4 | 0x8 | 0x10});
  EXPECT_EQ(RunTicket(db, meanClass.ReadValues(0, groupId)), 0);
  // (channel, stamp, kind) -> value
  std::map<std::tuple<int64_t, int64_t, int>, TPValue*> read;
  for (TPValue* value : ValueContainerTest::Drain(db, groupId)) {
    read[{value->channelId, value->timeNs, static_cast<int>(value->kind)}] = value;
  }
  const int64_t interval = Client::TimeBaseIntervals[meanClass.GetCode()];
  size_t compared = 0;
  for (const auto& [key, record] : model) {
    const auto& [code, channel, start] = key;
    if (code != meanClass.GetCode() || start < from || start + interval - 1 > to) continue;
    SCOPED_TRACE(std::to_string(channel) + " " + std::to_string(start));
    const struct {
      Client::TPValueKind kind;
      double value;
      double tolerance;
    } kinds[] = {{Client::TPValueKind::Mean, record.mean, record.meanTolerance},
                 {Client::TPValueKind::Minimum, record.minimum, 0},
                 {Client::TPValueKind::Maximum, record.maximum, 0},
                 {Client::TPValueKind::Last, record.last, 0}};
    for (const auto& k : kinds) {
      const auto found = read.find({channel, start + interval - 1, static_cast<int>(k.kind)});
      ASSERT_NE(found, read.end()) << static_cast<int>(k.kind);
      EXPECT_LE(std::fabs(found->second->GetDouble() - k.value), k.tolerance) << static_cast<int>(k.kind);
      EXPECT_EQ(found->second->state, record.readState) << static_cast<int>(k.kind);
      ++compared;
    }
  }
  EXPECT_EQ(compared, read.size());
  EXPECT_GT(compared, 0u);
  for (const auto& [key, value] : read) TPValue::Release(value);
}

class MeanClassFiles : public testing::TestWithParam<bool> {};

// A day, saved and reopened; an hour six hours later, saved and reopened. In record variant 1
// (one-file parts) the sums are stored as doubles.
TEST_P(MeanClassFiles, DayAndHourEqualTheModel) {
  const bool variant1 = GetParam();
  const uint8_t codes[] = {kSecondCode, kMinuteCode};
  // The model's runs of a class and channel each (the day's run while the day is written).
  std::vector<std::future<ModelRun>> runs;
  const auto startModels = [&](int64_t fileMiB, int64_t begin, int count, int offlineAt, bool stubs) {
    for (const uint8_t code : codes) {
      for (int c = 0; c < kChannels; ++c) {
        runs.push_back(std::async(std::launch::async, RunModel, code, fileMiB, begin, count, offlineAt, stubs, c));
      }
    }
  };
  startModels(0, kT0, kDaySeconds, kDaySeconds - 1, false);
  TestSupport::TempDir dir;
  const std::string path = dir.Path("means.hds");
  FrameTest::PumpedDataBase db;
  db.OnePartFiles = variant1;
  {
    auto part = MeanPart::Create(db, path, kSecondCode, kMinuteCode);
    Feed(*part, kT0, kDaySeconds, kDaySeconds - 1);
    EXPECT_EQ(part->Flush(), 0);
  }
  // The file as the day left it goes through the checker while the hour is written.
  const std::string dayPath = dir.Path("day.hds");
  std::filesystem::copy_file(path, dayPath);
  std::future<std::vector<std::string>> dayChecked =
      std::async(std::launch::async, [&dayPath] { return FrameTest::ExpectGoodHdbFile(dayPath); });
  {
    auto part = MeanPart::Open(db, path);
    EXPECT_EQ(part->opened, (std::vector<int>{0, 0}));
    // The hour's containers take their frame sizes from the file as the day left it.
    startModels(part->stream->Size() >> 20, kHourBegin, kHourSeconds, kHourSeconds, true);
    Feed(*part, kHourBegin, kHourSeconds, kHourSeconds);
    EXPECT_EQ(part->Flush(), 0);
  }
  RecordMap expected;
  // (code, channel, begin) -> (end, open) of each container.
  std::map<RecordKey, std::pair<int64_t, int>> containers;
  for (auto& run : runs) {
    ModelRun model = run.get();
    expected.merge(model.records);
    for (const auto& [key, container] : model.containers) {
      if (key.second >= kT0) containers[{model.code, key.first, key.second}] = container;
    }
  }
  EXPECT_EQ(expected.size(), static_cast<size_t>(kChannels) * (kDaySeconds + kHourSeconds) * 61 / 60);
  ExpectFileRecordsEqualModel(path, expected, variant1);
  EXPECT_EQ(dayChecked.get().back(), "ok");
  auto part = MeanPart::Open(db, path);
  EXPECT_EQ(IndexSlices(*part), containers);
  for (size_t n = 0; n < 2; ++n) {
    SCOPED_TRACE(static_cast<int>(codes[n]));
    // Reads: the hour's first ten minutes, and two minutes of the day.
    ExpectReadsEqualModel(db, part->Class(n), 0x700 + n, expected, kHourBegin, kHourBegin + 10 * kMinute - 1);
    ExpectReadsEqualModel(db, part->Class(n), 0x710 + n, expected, kT0 + 5 * kHour, kT0 + 5 * kHour + 2 * kMinute - 1);
  }
}

INSTANTIATE_TEST_SUITE_P(RecordVariants, MeanClassFiles, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Variant1" : "Variant0"; });

// A file made by the Python generator: a slice whose frame 0 is full and whose frame 1 holds five
// records of random bytes in a place they fill exactly, so that one more record does not fit
// even packed. A value of a new interval goes into frame 1, which moves; its fresh directory
// entry names the new place, the old one becomes an align frame, and after reopening the frame
// is read there.
TEST(MeanClassForeignFile, FullFrameMovesAndIsReadAtItsNewPlace) {
  constexpr int64_t kForeignChannel = 0x9A1;
  constexpr int64_t kFrame0 = 736;
  constexpr int64_t kFrame1 = 1056;
  TestSupport::TempDir dir;
  const std::string path = dir.Path("foreign.hds");
  std::ostringstream description;
  description << "version 21\n"
              << "dir position 352 class 0 number 0 next 0 capacity 8\n"
              << "entry channel " << kForeignChannel << " begin " << kT0 << " end " << kT0 + 20 * kMinute - 1
              << " position " << kFrame0 << " number 0\n"
              << "entry channel " << kForeignChannel << " begin " << kT0 << " end " << kT0 + 20 * kMinute - 1
              << " position " << kFrame1 << " number 1\n"
              << "meanframe position " << kFrame0 << " channel " << kForeignChannel << " number 0 code 5 capacity 4\n";
  for (int k = 0; k < 4; ++k) {
    description << "record time " << kT0 + k * kMinute + 10 * kSecond << " count 1 min " << k << " max " << k
                << " last " << k << "\n";
  }
  description << "meanframe position " << kFrame1 << " channel " << kForeignChannel
              << " number 1 code 5 capacity 8 max tight\n"
              << "random 5 start " << kT0 + 4 * kMinute << " seed 3\n";
  const TestSupport::OracleResult made = TestSupport::RunOracle("meanframes.py", {"file", path}, description.str());
  ASSERT_EQ(made.exitCode, 0) << made.output;
  FrameTest::ExpectGoodHdbFile(path);

  FrameTest::PumpedDataBase db;
  int64_t moved = 0;
  {
    auto part = MeanPart::Open(db, path);
    const HDB::SPMeanValueContainerInfo& info =
        part->Index(0).GetSlices(kForeignChannel)->Slices.begin()->second;
    ASSERT_TRUE(info.FramePositions);
    EXPECT_EQ(*info.FramePositions, (HDB::TPFramePositionList{{0, kFrame0}, {1, kFrame1}}));
    ASSERT_TRUE(part->Add(kForeignChannel, kT0 + 9 * kMinute + 5 * kSecond, 42.0));
    EXPECT_EQ(part->Flush(), 0);
    moved = info.FramePositions->at(1);
    EXPECT_NE(moved, kFrame1);
    EXPECT_EQ(part->Index(0).GetDirFrame(0)->GetCount(), 3);
  }
  size_t atNewPlace = 0;
  for (const std::string& line : FrameTest::LinesOf(FrameTest::ExpectGoodHdbFile(path), "meanframe")) {
    atNewPlace += line.rfind("meanframe " + std::to_string(moved) + " channel ", 0) == 0 &&
                  line.find(" number 1 ") != std::string::npos && line.find(" count 6") != std::string::npos;
  }
  EXPECT_EQ(atNewPlace, 1u);

  auto part = MeanPart::Open(db, path);
  const HDB::SPMeanValueContainerInfo& info = part->Index(0).GetSlices(kForeignChannel)->Slices.begin()->second;
  EXPECT_EQ(info.FramePosition(1), moved);
  HDB::TPChannelMeanValueContainer* container = part->Index(0).GetReadContainer(kForeignChannel, kT0);
  ASSERT_NE(container, nullptr);
  EXPECT_EQ(RunTicket(db, container->LoadFromFile(0)), 0);
  ASSERT_EQ(container->GetRecords().size(), 10u);
  const auto added = container->GetRecords().find(kT0 + 9 * kMinute);
  ASSERT_NE(added, container->GetRecords().end());
  EXPECT_EQ(added->second->lastValue, 42.0);
  EXPECT_EQ(added->second->slot, (1u << 20) | 5);
}

}  // namespace
