// Storing values into part files: where each value goes, the reports of refused values, the
// raise of the format version by value type, a container full at its size limit, the part's
// value count and time range, and the widening of the range by a storage's start.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Common/Runtime/ProgramVersion.h"
#include "Common/Values/TPCharacteristicValue.h"
#include "HDB/File/THDBFileSignature.h"
#include "support/DataFileTestSupport.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"
#include "support/ValueListSupport.h"

namespace {

using namespace DataFileTest;
using Client::TPValueType;
using FrameTest::ExpectGoodHdbFile;
using HDB::TPDataFile;

constexpr int64_t kChannel = 0x77;

TPValue* OfType(TPValueType type, int64_t ns) {
  TPValue* value = TPValue::NewNone(kChannel, At(ns), 0, Client::TPValueKind::Sample);
  value->type = type;
  return value;
}

// A value of the type with a payload of that type.
TPValue* MadeOfType(TPValueType type) {
  const double number = 2.5;
  const int64_t deviceTime = 77;
  switch (type) {
    case TPValueType::Characteristic:
      return TPValue::NewCharacteristic(
          kChannel, At(kStart), 0, new Client::TPCharacteristicValue(&number, 3, &deviceTime, nullptr, &deviceTime));
    case TPValueType::ComplexDouble: {
      TPValue* value = TPValue::NewComplex(kChannel, At(kStart), 0, Client::TPValueKind::Sample, 1.5f, -2.0f);
      value->type = type;
      return value;
    }
    case TPValueType::Float:
      return Float(kChannel, kStart, 2.0f);
    default:
      return OfType(type, kStart);
  }
}

// Offers a value; a refused one is released, as the write path does.
bool Offer(TPDataFile& part, TPValue* value) {
  if (part.AddValue(value)) return true;
  TPValue::Release(value);
  return false;
}

// A part opened in a new single file of format `version`.
class DataFileStore : public testing::Test {
 protected:
  void OpenPart(int version = 21) {
    if (version != 21) FrameTest::NewHdbFile(path, nullptr, {}, version);
    part = NewPart(db, dir.Path("data"));
    ASSERT_EQ(Open(db, *part).result, 0);
  }
  void TearDown() override { part.reset(); }

  TestSupport::TempDir dir;
  const std::string path = dir.Path("data.hds");
  PartDataBase db;
  std::unique_ptr<TPDataFile> part;
};

// Values that no store takes are reported once per run of failures: "(0)" when there was no
// store (the part still opening), "(1)" when a store refused; a stored value re-arms the report.
// Refused values still count, except those refused before the part was ready.
TEST_F(DataFileStore, CannotWriteValueIsLoggedOncePerRunOfFailures) {
  MakePart({}, dir.Path("data"));
  TestSupport::ScopedRecordingLog log;
  part = NewPart(db, dir.Path("data"));
  const int open = part->Open(0);
  ASSERT_GT(open, 0);
  EXPECT_FALSE(Offer(*part, Float(kChannel, kStart, 1.0f)));
  EXPECT_FALSE(Offer(*part, Float(kChannel + 1, kStart, 1.0f)));
  EXPECT_FALSE(Offer(*part, Marker(kChannel, kStart, "opening")));
  EXPECT_EQ(CountLogged(log, "Can not write value(s) (0x0000000000000077) into database (0)"), 1u);
  EXPECT_EQ(CountLogged(log, "Can not write value(s)"), 1u);
  db.RunAll();
  ASSERT_TRUE(part->IsReady());
  EXPECT_TRUE(Offer(*part, Float(kChannel, kStart, 1.0f)));
  EXPECT_FALSE(Offer(*part, OfType(TPValueType::DeviceBlock, kStart + kSecond)));
  EXPECT_FALSE(Offer(*part, OfType(TPValueType::DeviceBlock, kStart + 2 * kSecond)));
  EXPECT_EQ(CountLogged(log, "Can not write value(s) (0x0000000000000077) into database (1)"), 1u);
  EXPECT_EQ(CountLogged(log, "raw values from"), 2u) << "each refused value is reported lost";
  EXPECT_TRUE(Offer(*part, Marker(kChannel, kStart + 3 * kSecond, "stored")));
  EXPECT_FALSE(Offer(*part, OfType(TPValueType::DeviceBlock, kStart + 4 * kSecond)));
  EXPECT_EQ(CountLogged(log, "Can not write value(s)"), 3u);
  EXPECT_EQ(part->GetValueCount(), 4) << "floats and refused values count, markers do not";
}

// A read-only part refuses every value with a line each, silently once it is closing; a
// writable part that is closing takes values until its close has run; its final flush writes
// them.
TEST(DataFileStoreRefusals, ReadOnlyAndClosingParts) {
  TestSupport::TempDir dir;
  MakePart({}, dir.Path("data"));
  {
    TestSupport::ScopedRecordingLog log;
    PartDataBase db({.readOnly = true});
    std::unique_ptr<TPDataFile> part = NewPart(db, dir.Path("data"));
    ASSERT_EQ(Open(db, *part).result, 0);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(Offer(*part, Float(kChannel, kStart + i, 1.0f)));
    EXPECT_EQ(CountLogged(log, "Can not write value into readonly file: " + dir.Path("data")), 3u);
    EXPECT_GT(part->Close(0, true), 0);
    EXPECT_FALSE(Offer(*part, Float(kChannel, kStart + 5, 1.0f)));
    EXPECT_EQ(log.Texts().size(), 3u);
    db.RunAll();
  }
  PartDataBase db;
  std::unique_ptr<TPDataFile> part = NewPart(db, dir.Path("data"));
  ASSERT_EQ(Open(db, *part).result, 0);
  ASSERT_GT(part->Close(0, true), 0);
  EXPECT_TRUE(Offer(*part, Float(kChannel, kStart, 1.0f)));
  db.RunAll();
  EXPECT_FALSE(part->IsWritable());
  // Stored after the final flush was asked for: written, and the file not marked clean.
  EXPECT_EQ(CleanlyClosedByte(dir.Path("data.hds")), 0);
  EXPECT_EQ(FrameTest::CheckedValues(dir.Path("data.hds"), {"--unclean"}).size(), 1u);
}

// The format version by value type: 18, 19, 20 and above 252 need 22; 17 does not; a part at
// 22 stays there; with the compressed format every part goes to 23. A signature rewrite
// happens before the value is stored.
TEST(DataFileStoreVersions, TheTypeOfAValueRaisesTheVersion) {
  struct Case {
    const char* title;
    int version;
    bool compressed;
    TPValueType type;
    int expected;
  };
  const Case cases[] = {
      {"characteristic", 21, false, TPValueType::Characteristic, 22},
      {"complex double", 21, false, TPValueType::ComplexDouble, 22},
      {"no payload", 21, false, TPValueType::NoPayload, 22},
      {"no-mean none", 21, false, TPValueType::NoMeanNone, 22},
      {"float24", 21, false, TPValueType::Float24, 21},
      {"complex double at 22", 22, false, TPValueType::ComplexDouble, 22},
      {"float at 22, compressed", 22, true, TPValueType::Float, 23},
      {"float at 20, compressed", 20, true, TPValueType::Float, 23},
  };
  for (const Case& test : cases) {
    TestSupport::TempDir dir;
    const std::string path = dir.Path("data.hds");
    { FrameTest::NewHdbFile file(path, nullptr, {}, test.version); }
    {
      PartDataBase db;
      db.CompressedFormat = test.compressed;
      std::unique_ptr<TPDataFile> part = NewPart(db, dir.Path("data"));
      ASSERT_EQ(Open(db, *part).result, 0) << test.title;
      TPValue* value = MadeOfType(test.type);
      EXPECT_TRUE(Offer(*part, value)) << test.title;
      EXPECT_EQ(part->GetFormatVersion(), test.expected) << test.title;
      EXPECT_EQ(ReadFile(path).substr(0, 32), HDB::FormatFileSignature(test.expected, GetProgramVersion()))
          << test.title << ": the signature is rewritten before the value is stored";
      EXPECT_EQ(Close(db, *part).result, 0) << test.title;
    }
    std::vector<std::string> options{"--format", std::to_string(test.expected)};
    if (test.compressed) options.push_back("--compressed");
    if (test.expected != test.version) options.insert(options.end(), {"--raised-from", std::to_string(test.version)});
    ExpectGoodHdbFile(path, options);
  }
}

// A block-bool value needs the packed records of format 21: a part of format 20 is raised when
// the value is written, and the file's signature says 21.
TEST_F(DataFileStore, ABlockBoolValueRaisesAVersion20Part) {
  OpenPart(20);
  ASSERT_EQ(part->GetFormatVersion(), 20);
  ASSERT_TRUE(Offer(*part, ValueList::BlockBoolValue(kChannel, At(kStart), 1'000'000, {{0, 1}, {5, 0}, {9, 1}})));
  EXPECT_EQ(part->GetFormatVersion(), 20) << "raised when the block is encoded";
  ASSERT_EQ(Flush(db, *part).result, 0);
  EXPECT_EQ(part->GetFormatVersion(), 21);
  EXPECT_EQ(db.GetFileVersion(), 21);
  ASSERT_EQ(Close(db, *part).result, 0);
  EXPECT_EQ(PartFileVersions(path), std::vector<std::string>{"hds 21"});
  ExpectGoodHdbFile(path, {"--format", "21", "--raised-from", "20"});
}

// The value count counts samples of blocks; the first and last time come from the values'
// times and the blocks' ends; markers set the times but are not counted.
TEST_F(DataFileStore, ValueCountAndTimeRange) {
  OpenPart();
  EXPECT_EQ(part->GetFirstTime(), TPUTCTime::MaxTime().count);
  EXPECT_EQ(part->GetLastTime(), TPUTCTime::LowLimitTime().count);
  ASSERT_TRUE(Offer(*part, Float(kChannel, kStart + 10 * kSecond, 1.0f)));
  ASSERT_TRUE(Offer(*part, ValueList::BlockTimeValue(kChannel + 1, At(kStart + 20 * kSecond), kSecond, {1, 2, 3, 4})));
  ASSERT_TRUE(Offer(*part, Marker(kChannel, kStart + 5 * kSecond, "before")));
  EXPECT_EQ(part->GetValueCount(), 5);
  EXPECT_EQ(part->GetFirstTime(), kStart + 5 * kSecond);
  EXPECT_EQ(part->GetLastTime(), kStart + 24 * kSecond - 1);
  ASSERT_EQ(Close(db, *part).result, 0);
  const std::vector<std::string> lines = ExpectGoodHdbFile(path, {"--values"});
  EXPECT_NE(std::find(lines.begin(), lines.end(), "header ValueCount 5"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "header FirstTime " + std::to_string(kStart + 5 * kSecond)),
            lines.end());
  EXPECT_EQ(FrameTest::LinesOf(lines, "nomean").size(), 1u);
}

// A container full at its size limit ends its slice: a later value goes to the channel's next
// container; a value within the full slice is refused and reported lost. Each value counts once.
TEST_F(DataFileStore, AContainerAtItsLimitStartsTheNextOne) {
  // Frames large enough that nothing but the limit ends the slice's growth.
  ValueContainerTest::ScopedTuning<uint32_t> frameSize(HDB::HDBValueFrameSize, 8u << 20);
  OpenPart();
  TestSupport::ScopedRecordingLog log;
  const std::string text(100'000, 'x');
  constexpr int kValues = 50;  // 5 MB of texts
  for (int i = 0; i < kValues; ++i) {
    ASSERT_TRUE(Offer(*part, ValueContainerTest::Text(kChannel, kStart + i * kSecond, text))) << i;
  }
  const HDB::SPValueContainerList* slices = part->GetValueIndex()->GetSlices(kChannel);
  ASSERT_NE(slices, nullptr);
  ASSERT_EQ(slices->Slices.size(), 2u);
  const int64_t secondBegin = std::next(slices->Slices.begin())->first;
  EXPECT_GT(secondBegin, kStart);
  EXPECT_LE(secondBegin, kStart + (kValues - 1) * kSecond);
  EXPECT_TRUE(log.Texts().size() == 1 && log.Texts()[0].rfind("Value container limit exceeded", 0) == 0);
  EXPECT_FALSE(Offer(*part, ValueContainerTest::Text(kChannel, kStart + kSecond / 2, "inside the full slice")));
  EXPECT_EQ(CountLogged(log, "Values lost: channel 0000000000000077, 1 raw values from"), 1u);
  EXPECT_EQ(CountLogged(log, "Can not write value(s) (0x0000000000000077) into database (1)"), 1u);
  EXPECT_EQ(part->GetValueCount(), kValues + 1);
  ASSERT_EQ(Close(db, *part).result, 0);
  size_t stored = 0;
  for (const auto& [frame, values] : FrameTest::CheckedValues(path)) stored += values.size();
  EXPECT_EQ(stored, static_cast<size_t>(kValues));
}

// A storage's range widens the first and last time: a begin after 1990-01-01 (not at it), an
// end before the largest time, or durations; otherwise nothing changes.
TEST_F(DataFileStore, ExtendTimeRange) {
  OpenPart();
  const TPUTCTime minimum = TPUTCTime::MinTime();
  const TPUTCTime maximum = TPUTCTime::MaxTime();
  const TPUTCTime laterBegin = minimum.PlusNs(kSecond);
  const TPUTCTime earlierEnd = maximum.PlusNs(-kSecond);
  const int64_t noFirst = part->GetFirstTime();
  const int64_t noLast = part->GetLastTime();
  part->ExtendTimeRange(minimum, earlierEnd);
  part->ExtendTimeRange(laterBegin, maximum);
  part->ExtendTimeRange(TPUTCTime(), earlierEnd);
  EXPECT_EQ(part->GetFirstTime(), noFirst);
  EXPECT_EQ(part->GetLastTime(), noLast);
  part->ExtendTimeRange(At(kStart + 10 * kSecond), At(kStart + 20 * kSecond));
  EXPECT_EQ(part->GetFirstTime(), kStart + 10 * kSecond);
  EXPECT_EQ(part->GetLastTime(), kStart + 20 * kSecond);
  part->ExtendTimeRange(At(kStart + 15 * kSecond), At(kStart + 16 * kSecond));
  EXPECT_EQ(part->GetFirstTime(), kStart + 10 * kSecond);
  EXPECT_EQ(part->GetLastTime(), kStart + 20 * kSecond);
  part->ExtendTimeRange(TPUTCTime::ZeroTime(), laterBegin);
  EXPECT_EQ(part->GetFirstTime(), 0);
  EXPECT_EQ(part->GetLastTime(), kStart + 20 * kSecond);
}

}  // namespace
