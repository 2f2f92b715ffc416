// The mean classes of part files: made from the precision codes with their directories on disk
// once the open has finished, fed with the values the part stores (block values split), the
// class a read of means takes by its interval, values held back while a part opens and lost
// when it goes before its open has finished.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "Common/Values/TimeBase.h"
#include "support/DataFileTestSupport.h"
#include "support/TempDir.h"
#include "support/ValueListSupport.h"

namespace {

using namespace DataFileTest;
using FrameTest::ExpectGoodHdbFile;
using FrameTest::LinesOf;
using HDB::TPDataFile;

constexpr uint8_t kSecondCode = 2;  // 1 s; the second class keeps 1 min (code 5)
constexpr int64_t kChannel = 0x33;
constexpr int64_t kGroup = 0x6001;

// A part of means of 1 s and 1 min with two minutes of floats a second and a block of 100
// samples over 10 s that the 1 s means split into intervals.
void WriteMeanPart(const std::string& name) {
  MakePart({}, name, kSecondCode, [](FrameTest::PumpedDataBase& db, TPDataFile& part) {
    ASSERT_NE(part.GetMeanClass(), nullptr);
    ASSERT_NE(part.GetSecondMeanClass(), nullptr);
    EXPECT_EQ(part.GetMeanClass()->GetCode(), 2);
    EXPECT_EQ(part.GetSecondMeanClass()->GetCode(), 5);
    for (int i = 0; i < 120; ++i) ASSERT_TRUE(part.AddValue(Float(kChannel, kStart + i * kSecond, i * 0.25f)));
    std::vector<int32_t> raw(100);
    for (int i = 0; i < 100; ++i) raw[i] = i;
    ASSERT_TRUE(part.AddValue(ValueList::BlockTimeValue(kChannel + 1, At(kStart + kSecond / 2), 100'000'000, raw)));
    EXPECT_GT(part.GetMeanContainerCount(), 0);
    ASSERT_EQ(Flush(db, part).result, 0);
  });
}

// A new part of code 2 has both classes with their directories written at the open; the values
// it stores reach both; the checker finds the codes, the directories and the mean frames.
TEST(DataFileMeans, ANewPartKeepsBothClassesOnDisk) {
  TestSupport::TempDir dir;
  const std::string name = dir.Path("data");
  {
    PartDataBase db;
    std::unique_ptr<TPDataFile> part = NewPart(db, name, kSecondCode);
    ASSERT_EQ(Open(db, *part).result, 0);
    const HDB::SPHeaderPayload& fields = part->GetHeader()->Fields();
    EXPECT_NE(fields.FirstMeanDirPosition0, 0) << "the first class's directory is on disk after the open";
    EXPECT_NE(fields.FirstMeanDirPosition1, 0);
    EXPECT_EQ(fields.MeanPrecision0, 2);
    EXPECT_EQ(fields.MeanPrecision1, 5);
    EXPECT_EQ(fields.StoreMeanMinMaxValues, 1);
    EXPECT_EQ(Close(db, *part).result, 0);
  }
  ExpectGoodHdbFile(name + ".hds", {"--mean-code", "2"});
  WriteMeanPart(dir.Path("values"));
  const std::vector<std::string> lines = ExpectGoodHdbFile(dir.Path("values.hds"), {"--mean-code", "2"});
  EXPECT_NE(std::find(lines.begin(), lines.end(), "meanclass 0 code 2 interval 1000000000"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "meanclass 1 code 5 interval 60000000000"), lines.end());
  size_t firstClass = 0;
  size_t secondClass = 0;
  for (const std::string& line : LinesOf(lines, "meandirframe")) {
    firstClass += line.find(" class 0 ") != std::string::npos;
    secondClass += line.find(" class 1 ") != std::string::npos;
  }
  EXPECT_GE(firstClass, 1u);
  EXPECT_GE(secondClass, 1u);
  EXPECT_GE(LinesOf(lines, "meanframe").size(), 2u);
}

// A read takes the class whose interval fits it: 1 s and 2 s from the first class, 1 min and
// 1 h from the second, 1 ns the raw values; the source precision says which.
TEST(DataFileMeans, AReadTakesTheClassOfItsInterval) {
  TestSupport::TempDir dir;
  WriteMeanPart(dir.Path("data"));
  struct Case {
    uint8_t intervalCode;
    uint8_t precision;
  };
  for (const Case& test : {Case{1, 1}, Case{2, 2}, Case{37, 2}, Case{5, 5}, Case{8, 5}}) {
    PartDataBase db;
    std::unique_ptr<TPDataFile> part = NewPart(db, dir.Path("data"));
    ASSERT_EQ(Open(db, *part).result, 0);
    EXPECT_EQ(part->GetMeanPrecision(), 2);
    EXPECT_EQ(part->GetSecondMeanPrecision(), 5);
    ValueContainerTest::AddReadGroup(
        db, kGroup, {kChannel}, {.begin = kStart, .end = kStart + 200 * kSecond, .intervalCode = test.intervalCode});
    const Outcome read = RunChain(db, [&] { return part->ReadValues(0, kGroup); });
    EXPECT_EQ(read.result, 0) << int{test.intervalCode};
    EXPECT_EQ(db.GetSourcePrecision(kGroup), test.precision) << int{test.intervalCode};
    const std::vector<TPValue*> values = ValueContainerTest::Drain(db, kGroup);
    // The buffer averages a finer class into the read's interval; an hour of 200 s of data
    // stays open until the read's end.
    EXPECT_EQ(values.empty(), test.intervalCode == 8) << int{test.intervalCode};
    if (test.intervalCode == 1) {
      EXPECT_EQ(values.size(), 120u);
    }
    for (TPValue* value : values) {
      EXPECT_EQ(value->channelId, kChannel);
      TPValue::Release(value);
    }
  }
}

// The block's samples reach the first class split into its intervals: means of the block's
// channel are read back for every second the block covers.
TEST(DataFileMeans, BlockValuesReachTheClassesSplit) {
  TestSupport::TempDir dir;
  WriteMeanPart(dir.Path("data"));
  PartDataBase db;
  std::unique_ptr<TPDataFile> part = NewPart(db, dir.Path("data"));
  ASSERT_EQ(Open(db, *part).result, 0);
  ValueContainerTest::AddReadGroup(db, kGroup, {kChannel + 1},
                                   {.begin = kStart, .end = kStart + 20 * kSecond, .intervalCode = kSecondCode});
  EXPECT_EQ(RunChain(db, [&] { return part->ReadValues(0, kGroup); }).result, 0);
  std::set<int64_t> seconds;
  for (TPValue* value : ValueContainerTest::Drain(db, kGroup)) {
    seconds.insert((value->timeNs - kStart) / kSecond);
    TPValue::Release(value);
  }
  EXPECT_EQ(seconds, (std::set<int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

// Hands `count` floats a second apart to the part's means as another part of the database would.
void HandToMeans(TPDataFile& part, int count) {
  for (int i = 0; i < count; ++i) {
    TPValue* value = Float(kChannel, kStart + i * kSecond, 1.0f);
    part.AddToMeanValues(value);
    TPValue::Release(value);
  }
}

// Both mean classes of a part count in one block of the mean statistics, chosen by the part's
// files: block 1 where the directories and the mean frames share one file (a single file, a
// one-file part), block 0 where they lie in the separate .hdi and .hdm files.
TEST(DataFileMeans, TheStatisticsBlockFollowsTheFileLayout) {
  struct Case {
    const char* what;
    DataBaseKind kind;
    size_t block;
  };
  for (const Case& c : {Case{"single file", {}, 1}, Case{"one-file part", {.multiPart = true, .onePartFiles = true}, 1},
                        Case{"three-file part", {.multiPart = true}, 0}}) {
    SCOPED_TRACE(c.what);
    TestSupport::TempDir dir;
    PartDataBase db(c.kind);
    std::unique_ptr<TPDataFile> part = NewPart(db, dir.Path("part"), kSecondCode);
    ASSERT_EQ(Open(db, *part).result, 0);
    HandToMeans(*part, 3);
    db.RunAll();
    EXPECT_EQ(db.MeanStatistics[c.block].Index.WriteNew.load(), 2u) << "a container of each class";
    EXPECT_EQ(db.MeanStatistics[1 - c.block].Index.WriteNew.load(), 0u);
    EXPECT_EQ(db.MeanStatistics[1 - c.block].Index.DirFramesNew.load(), 0u);
    EXPECT_EQ(Close(db, *part).result, 0);
  }
}

// Values handed to a part's means while it opens wait and go on once it has opened, in their
// order; a part that goes before its open has finished reports them lost as derived means.
TEST(DataFileMeans, ValuesWhileOpeningWaitForTheOpen) {
  TestSupport::TempDir dir;
  const DataBaseKind multiPart{.multiPart = true};
  {
    PartDataBase db(multiPart);
    std::unique_ptr<TPDataFile> part = NewPart(db, dir.Path("part"), kSecondCode);
    ASSERT_GT(part->Open(0), 0);
    HandToMeans(*part, 3);
    EXPECT_EQ(part->GetQueuedValueCount(), 3u);
    EXPECT_EQ(part->GetMeanContainerCount(), 0);
    db.RunAll();
    EXPECT_TRUE(part->IsReady());
    EXPECT_EQ(part->GetQueuedValueCount(), 0u);
    EXPECT_GT(part->GetMeanContainerCount(), 0);
    EXPECT_EQ(Close(db, *part).result, 0);
  }
  ExpectGoodHdbFile(dir.Path("part.hdi"), {"--whole-part", "--mean-code", "2"});
  TestSupport::ScopedRecordingLog log;
  PartDataBase db(multiPart);
  std::unique_ptr<TPDataFile> part = NewPart(db, dir.Path("other"), kSecondCode);
  ASSERT_GT(part->Open(0), 0);
  HandToMeans(*part, 2);
  part.reset();
  EXPECT_EQ(CountLogged(log, "Values lost: channel 0000000000000033, 2 derived means from"), 1u);
}

// A multi-part database that keeps long-time means (15 min) and records what reaches them.
class LongMeanDataBase : public PartDataBase {
 public:
  LongMeanDataBase() : PartDataBase(DataBaseKind{.multiPart = true}) {}
  ~LongMeanDataBase() override {
    for (TPValue* value : Taken) TPValue::Release(value);
  }
  bool KeepsLongMeanValues() const override { return true; }
  void AddToLongMeanValues(TPValue* value) override { Taken.push_back(TPValue::Share(value)); }
  std::vector<TPValue*> Taken;
};

// What a value handed to the long-time means stands for: kind, type, number, offset from kStart.
struct LongMeanValue {
  Client::TPValueKind kind;
  Client::TPValueType type;
  double number;
  int64_t offset;
  bool operator==(const LongMeanValue&) const = default;
};

std::ostream& operator<<(std::ostream& out, const LongMeanValue& value) {
  return out << "{kind " << static_cast<int>(value.kind) << ", type " << static_cast<int>(value.type) << ", "
             << value.number << " at " << value.offset << "}";
}

// A part without means hands blocks to the long-time means split at their interval, as a part's
// own means split them: the statistics at the block's time and its last sample at its end, which
// then holds (the block's mean counted as one value would hold until the next value); other
// values go on as they are.
TEST(DataFileMeans, APartWithoutMeansSplitsBlocksForTheLongTimeMeans) {
  using Client::TPValueKind;
  using Client::TPValueType;
  constexpr auto F = TPValueType::Float;
  constexpr auto B = TPValueType::Bool;
  const struct {
    const char* what;
    std::function<TPValue*()> value;
    std::vector<LongMeanValue> expected;
  } cases[] = {
      {"a block-time of 4 samples 2 s apart",
       [] { return ValueList::BlockTimeValue(kChannel, At(kStart + 20 * kSecond), 2 * kSecond, {-3, -7, 4, 2}); },
       {{TPValueKind::Mean, F, -1, 20 * kSecond},
        {TPValueKind::Minimum, F, -7, 20 * kSecond},
        {TPValueKind::Maximum, F, 4, 20 * kSecond},
        {TPValueKind::Sample, F, 2, 28 * kSecond - 1}}},
      // The block spans 12,001 ticks of 1 ms (its last tick included) and is true 7,000 of them.
      {"a block-bool true 7 s of 12",
       [] {
         return ValueList::BlockBoolValue(kChannel, At(kStart + kSecond), 1'000'000, {{0, 0}, {5000, 1}, {12000, 0}});
       },
       {{TPValueKind::Mean, B, static_cast<float>(7000.0 / 12001), kSecond},
        {TPValueKind::Minimum, B, 0, kSecond},
        {TPValueKind::Maximum, B, 1, kSecond},
        {TPValueKind::Sample, B, 0, kSecond + 12'001'000'000 - 1}}},
      {"a float", [] { return Float(kChannel, kStart + kSecond, 2.5f); }, {{TPValueKind::Sample, F, 2.5, kSecond}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestSupport::TempDir dir;
    LongMeanDataBase db;
    std::unique_ptr<TPDataFile> part = NewPart(db, dir.Path("data"));
    ASSERT_EQ(Open(db, *part).result, 0);
    ASSERT_EQ(part->GetMeanClass(), nullptr);
    TPValue* value = c.value();
    part->AddToMeanValues(value);
    TPValue::Release(value);
    std::vector<LongMeanValue> taken;
    for (const TPValue* derived : db.Taken) {
      const double number = derived->type == B && derived->kind == TPValueKind::Mean ? derived->FloatB()
                                                                                     : derived->GetDouble();
      taken.push_back({derived->kind, derived->type, number, derived->timeNs - kStart});
    }
    EXPECT_EQ(taken, c.expected);
    EXPECT_EQ(Close(db, *part).result, 0);
  }
}

// A part without means passes every value on to the long-time means at once.
TEST(DataFileMeans, APartWithoutMeansKeepsNoClass) {
  TestSupport::TempDir dir;
  PartDataBase db;
  std::unique_ptr<TPDataFile> part = NewPart(db, dir.Path("data"));
  ASSERT_EQ(Open(db, *part).result, 0);
  EXPECT_EQ(part->GetMeanClass(), nullptr);
  EXPECT_EQ(part->GetSecondMeanClass(), nullptr);
  HandToMeans(*part, 1);
  EXPECT_EQ(part->GetQueuedValueCount(), 0u);
  EXPECT_EQ(part->GetMeanContainerCount(), 0);
  EXPECT_EQ(Close(db, *part).result, 0);
  ExpectGoodHdbFile(dir.Path("data.hds"), {"--mean-code", "0"});
}

}  // namespace
