// ConvertRingData in process over the real engine: what a run stores, says and shows when files
// are refused, when the range holds nothing and when no entry gives a value.
#include "Morvane/Import/ConvertRingData.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "Common/Values/TPValue.h"
#include "HDB/Engine/THDBDataBase.h"
#include "Morvane/ConverterLoop.h"
#include "Morvane/Import/ImporterMessages.h"
#include "Morvane/Import/RingFileBuilder.h"
#include "Morvane/MorvaneMessages.h"
#include "Morvane/ScriptedFront.h"
#include "support/ReadBackSupport.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"

namespace Morvane {
namespace {

using RingTest::kGroup;
using RingTest::kSerial;
using RingTest::kTen;
using RingTest::ProgramNs;
using RingTest::RingFile;
using RingTest::RingName;

class ConvertRingDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HDB::HDBDataBaseStartup();
    RegisterMorvaneMessages();
    RegisterImporterMessages();
    QuietMode = true;
    std::filesystem::create_directories(dir_.Path("data"));
    std::filesystem::create_directories(dir_.Path("config"));
    description_ = dir_.Path("set.ExternalDataStorage-xml");
    RingTest::WriteText(description_, RingTest::Description("config", "data", "Tank", "0000BEEF", "00C0FFEE"));
    for (const uint32_t channel : {1u, 2u}) {
      char name[16];
      std::snprintf(name, sizeof(name), "%08X.xml", channel);
      RingTest::WriteText(dir_.Path(std::string("config/") + name), RingTest::ChannelConfig(channel, "Ch"));
    }
    dest_ = dir_.Path("out.hds");
  }
  void TearDown() override {
    SetConversionFront(nullptr);
    QuietMode = false;
  }

  std::string Data(int index) { return dir_.Path("data/" + RingName(kSerial, kGroup, index)); }

  bool Convert(const TPUTCTime& from, const TPUTCTime& to) {
    TPRingDataSet set;
    TPUTCTime first, last;
    if (!RegisterRingDataSet(description_, true, set, first, last)) return false;
    return ConvertRingData(set, description_, dest_, from, to, 5, true);
  }

  // The run's summary line for two files found, the one registered holding two values.
  std::string TwoValueSummary(const std::string& state, int refused) const {
    return "'" + description_ + "' " + state + ": files found 2, registered 1, refused " + std::to_string(refused) +
           ", superseded 0, read 1; entries 2; values in range 2, carried 0, dropped 0, outside 0; skipped none; "
           "channels 2; configurations 2; batches 1, full waits 0";
  }

  // The times (ns) of the values stored, closing values left out, in time order.
  std::vector<int64_t> Stored() {
    std::vector<int64_t> times;
    const ReadBack::SPReadBack back = ReadBack::ReadDataBase(dest_, false, {}, [&](int pass, Client::TPValue* value) {
      if (pass == ReadBack::kAllChannels && (value->state & 0x40000010) != 0x40000010) times.push_back(value->timeNs);
      Client::TPValue::Release(value);
    });
    EXPECT_TRUE(back.opened);
    std::sort(times.begin(), times.end());
    return times;
  }

  TestSupport::TempDir dir_;
  std::string description_;
  std::string dest_;
};

// A refused file beside a good one: the good one is stored, the run fails and says so.
TEST_F(ConvertRingDataTest, RefusedFileBesideAGoodOne) {
  RingFile good;
  good.Double(1, kTen, 1.0).Double(2, kTen + 1, 2.0);
  good.Write(Data(1));
  RingFile refused({.magic = false, .version = 5});
  refused.Double(1, kTen + 5, 3.0);
  refused.Write(Data(2));
  FrontTest::ScriptedFront front;
  SetConversionFront(&front);
  TestSupport::ScopedRecordingLog log;
  EXPECT_FALSE(Convert(TPUTCTime::MinTime(), TPUTCTime::MaxTime()));
  EXPECT_EQ(log.Count("1 ring files of '" + description_ + "' were refused: " + Data(2)), 1u);
  EXPECT_EQ(log.Count("Destination '" + dest_ + "' holds only part of the data of '" + description_ + "'."), 1u);
  EXPECT_EQ(log.Count(TwoValueSummary("incomplete", 1)), 1u) << testing::PrintToString(log.Texts());
  EXPECT_EQ(Stored(), (std::vector<int64_t>{ProgramNs(kTen), ProgramNs(kTen + 1)}));
  std::vector<std::string> labels;
  for (const FrontTest::Shown& shown : front.shown) labels.push_back(shown.label);
  const std::vector<std::string> steps = {Data(1), "Read channel configuration", "Close HDS/HDD file", "-"};
  EXPECT_EQ(std::vector<std::string>(labels.end() - 4, labels.end()), steps);
}

// A file cut after it was listed, between two of its entries: what it still holds is stored, and
// the run fails naming the file with both sizes.
TEST_F(ConvertRingDataTest, FileCutAfterListing) {
  struct Case {
    const char* why;
    int entriesCut;
  };
  const Case cases[] = {{"the last entry cut", 1}, {"all but the first entry cut", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    RingFile file;
    file.Double(1, kTen, 1.0).Double(2, kTen + 1, 2.0).Double(1, kTen + 2, 3.0);
    file.Write(Data(1));
    const auto listed = static_cast<int64_t>(std::filesystem::file_size(Data(1)));
    TPRingDataSet set;
    TPUTCTime first, last;
    ASSERT_TRUE(RegisterRingDataSet(description_, true, set, first, last));
    const int64_t left = listed - 32 * c.entriesCut;
    std::filesystem::resize_file(Data(1), static_cast<uintmax_t>(left));
    TestSupport::ScopedRecordingLog log;
    EXPECT_FALSE(ConvertRingData(set, description_, dest_, TPUTCTime::MinTime(), TPUTCTime::MaxTime(), 5, true));
    EXPECT_EQ(log.Count("The ring file '" + Data(1) + "' holds " + std::to_string(left) + " bytes, fewer than the " +
                        std::to_string(listed) + " bytes listed for it: the values of the missing bytes are not converted."),
              1u)
        << testing::PrintToString(log.Texts());
    EXPECT_EQ(log.Count("Destination '" + dest_ + "' holds only part of the data of '" + description_ + "'."), 1u);
    std::vector<int64_t> kept = {ProgramNs(kTen), ProgramNs(kTen + 1), ProgramNs(kTen + 2)};
    kept.resize(kept.size() - static_cast<size_t>(c.entriesCut));
    EXPECT_EQ(Stored(), kept);
    std::filesystem::remove(dest_);
  }
}

// Fewer than 32 bytes behind the last entry hold no entry: a file ending in 10 zero bytes and a
// 61-byte file beside it convert whole, and the run succeeds.
TEST_F(ConvertRingDataTest, BytesBehindTheLastEntry) {
  RingFile good;
  good.Double(1, kTen, 1.0).Double(2, kTen + 1, 2.0).Tail(10, 0);
  good.Write(Data(1));
  RingFile empty;
  empty.Tail(1, 0);
  empty.Write(Data(2));
  TestSupport::ScopedRecordingLog log;
  EXPECT_TRUE(Convert(TPUTCTime::MinTime(), TPUTCTime::MaxTime()));
  EXPECT_EQ(log.Count(TwoValueSummary("complete", 0)), 1u) << testing::PrintToString(log.Texts());
  EXPECT_EQ(Stored(), (std::vector<int64_t>{ProgramNs(kTen), ProgramNs(kTen + 1)}));
}

// A range without a value: an empty database, a Warning, success.
TEST_F(ConvertRingDataTest, RangeWithoutValue) {
  RingFile file;
  file.Double(1, kTen, 1.0).Double(1, kTen + 100, 2.0);
  file.Write(Data(1));
  TPUTCTime from = TPUTCTime::MinTime();
  from.count = ProgramNs(kTen + 10);
  TPUTCTime to = from;
  to.count = ProgramNs(kTen + 20);
  TestSupport::ScopedRecordingLog log;
  EXPECT_TRUE(Convert(from, to));
  size_t warnings = 0;
  for (const TestSupport::LogEntry& entry : log.Take()) {
    warnings += entry.priority == LOG_WARNING && entry.text.find("holds no value") != std::string::npos;
  }
  EXPECT_EQ(warnings, 1u);
  EXPECT_TRUE(Stored().empty());
}

// A trusted header registers a file unscanned; when none of its entries gives a value the run
// fails with the refusal counts and keeps the (empty) database.
TEST_F(ConvertRingDataTest, EntriesWithoutValue) {
  RingFile file({.flags = 0x4000, .firstSeconds = kTen, .lastSeconds = kTen + 10});
  file.Double(1, 600'000'000, 1.0).Double(1, 600'000'001, 2.0);
  file.Write(Data(1));
  TestSupport::ScopedRecordingLog log;
  EXPECT_FALSE(Convert(TPUTCTime::MinTime(), TPUTCTime::MaxTime()));
  EXPECT_EQ(log.Count("'" + description_ + "' holds 2 records but none became a value: before 1990 2"), 1u);
  EXPECT_EQ(log.Count("Destination '" + dest_ + "' holds only part of the data of '" + description_ + "'."), 1u);
  EXPECT_TRUE(std::filesystem::exists(dest_));
}

}  // namespace
}  // namespace Morvane
