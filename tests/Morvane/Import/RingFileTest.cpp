// Ring files: header checks in both byte orders, the entry walk with its mends, the scan and the
// registration, each over small files built byte by byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Common/Values/TPValue.h"
#include "Morvane/Import/ImporterMessages.h"
#include "Morvane/Import/ZarnRingDataConverter.h"
#include "Morvane/MorvaneMessages.h"
#include "Morvane/Import/RingFileBuilder.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"

namespace Morvane {
namespace {

using Client::TPValue;
using RingTest::Header;
using RingTest::kDevice;
using RingTest::kGroup;
using RingTest::kTen;
using RingTest::ProgramNs;
using RingTest::RingFile;

constexpr const char* kEndOfFile = "Unexpected ring binaery data end of file reached @ 0x";

class RingFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterMorvaneMessages();
    RegisterImporterMessages();
  }

  std::string Write(RingFile& file, const std::string& name = "a.ring") {
    const std::string path = dir_.Path(name);
    file.Write(path);
    return path;
  }

  // What one walk of the file gives: the values (channel, ns, double) and the result.
  struct Walked {
    bool opened = false;
    bool result = false;
    std::vector<int64_t> channels;
    std::vector<int64_t> times;
    std::vector<double> numbers;
    std::vector<int> types;
    SPRingWalkCounts counts;
  };
  Walked Walk(const std::string& path, uint32_t group = kGroup) {
    Walked walked;
    TPRingFile file;
    walked.opened = file.Open(path, group);
    if (!walked.opened) return walked;
    walked.result = file.Walk(kDevice, true, [&walked](TPValue* value) {
      walked.channels.push_back(value->channelId);
      walked.times.push_back(value->timeNs);
      walked.numbers.push_back(value->GetDouble());
      walked.types.push_back(static_cast<int>(value->type));
      TPValue::Release(value);
      return true;
    }, walked.counts);
    return walked;
  }

  TestSupport::TempDir dir_;
};

// Header acceptance: the magic is enough whatever the rest says; without it version 2, the
// asked group and neither refusing flag.
TEST_F(RingFileTest, HeaderAcceptance) {
  struct Case {
    const char* why;
    Header header;
    bool accepted;
  };
  const Case cases[] = {
      {"big-endian XQ, another group, flags 0x0003", {.group = 0x1234, .flags = 0x0003}, true},
      {"little-endian QX, another group and version", {.little = true, .version = 9, .group = 0x1234}, true},
      {"no magic, version 2, the group", {.magic = false}, true},
      {"no magic, little-endian version 2, the group", {.little = true, .magic = false}, true},
      {"no magic, flag 0x0001", {.magic = false, .flags = 0x0001}, false},
      {"no magic, flag 0x0002", {.magic = false, .flags = 0x0002}, false},
      {"no magic, version 3", {.magic = false, .version = 3}, false},
      {"no magic, another group", {.magic = false, .group = 0x1234}, false},
      {"data offset -1", {.dataOffset = -1}, false},
      {"data offset 59", {.dataOffset = 59}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    RingFile file(c.header);
    file.Double(1, kTen, 1.5);
    const std::string path = Write(file);
    TestSupport::ScopedRecordingLog log;
    const Walked walked = Walk(path);
    EXPECT_EQ(walked.opened, c.accepted);
    EXPECT_EQ(log.Count("Filetyp of '" + path + "' is not supported."), c.accepted ? 0u : 1u);
    if (c.accepted) {
      EXPECT_TRUE(walked.result);
      EXPECT_EQ(walked.numbers, std::vector<double>{1.5});
    }
  }
}

// The flags word is big-endian in both orders; every other field follows bit 3.
TEST_F(RingFileTest, HeaderFieldsInTheirByteOrder) {
  for (const bool little : {false, true}) {
    SCOPED_TRACE(little ? "little-endian" : "big-endian");
    RingFile file({.little = little, .group = 0x01020304, .flags = 0x4000, .dataOffset = 60, .tag = 0xA1B2C3D4,
                   .firstSeconds = kTen, .lastSeconds = kTen + 60});
    const SPRingFileHeader header = ParseRingFileHeader(file.Data().data());
    EXPECT_EQ(header.magic, kRingMagic);
    EXPECT_EQ(header.headerVersion, 2);
    EXPECT_EQ(header.groupId, 0x01020304u);
    EXPECT_EQ(header.flags, little ? 0x4008 : 0x4000);
    EXPECT_EQ(header.dataOffset, 60);
    EXPECT_EQ(header.tag, 0xA1B2C3D4u);
    EXPECT_EQ(header.first.seconds, kTen);
    EXPECT_EQ(header.last.seconds, kTen + 60);
    EXPECT_TRUE(header.Trusted());
    EXPECT_EQ(header.LittleEndian(), little);
  }
}

// 60 bytes hold no entry and are refused; 61 open and hold no entry: the byte behind the
// header is too short for one, and the walk ends well.
TEST_F(RingFileTest, SixtyAndSixtyOneBytes) {
  RingFile sixty;
  const std::string path60 = Write(sixty, "60.ring");
  TestSupport::ScopedRecordingLog log;
  EXPECT_FALSE(Walk(path60).opened);
  EXPECT_EQ(log.Count("Filetyp of '" + path60 + "' is not supported."), 1u);

  RingFile sixtyOne;
  sixtyOne.Tail(1);
  const Walked walked = Walk(Write(sixtyOne, "61.ring"));
  EXPECT_TRUE(walked.opened);
  EXPECT_TRUE(walked.result);
  EXPECT_FALSE(walked.counts.cut);
  EXPECT_EQ(walked.counts.entries, 0);
  EXPECT_EQ(log.Count(std::string(kEndOfFile) + "3c"), 0u);
}

// A data offset behind the end is refused; one at the end opens a file without entries.
TEST_F(RingFileTest, DataOffsetAgainstTheSize) {
  RingFile file({.dataOffset = 93});
  file.Double(1, kTen, 1.0);  // 92 bytes
  const std::string path = Write(file);
  TestSupport::ScopedRecordingLog log;
  EXPECT_FALSE(Walk(path).opened);
  RingFile atEnd({.dataOffset = 92});
  atEnd.Double(1, kTen, 1.0);
  const Walked walked = Walk(Write(atEnd, "b.ring"));
  EXPECT_TRUE(walked.opened);
  EXPECT_TRUE(walked.result);
  EXPECT_EQ(walked.counts.entries, 0);
}

// The three entry forms give the same values in both byte orders: a double inline in a
// 32-byte entry, a float behind a 36-byte entry, a text of 8 bytes behind a 40-byte entry.
TEST_F(RingFileTest, EntryFormsInBothOrders) {
  for (const bool little : {false, true}) {
    SCOPED_TRACE(little ? "little-endian" : "big-endian");
    RingFile file({.little = little});
    file.Double(0x10, kTen, 2.25, 500);
    file.Entry(0x11, kTen + 1, 9, RingTest::FloatPayload(-0.5f));
    file.Entry(0x12, kTen + 2, 16, {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'});
    ASSERT_EQ(file.Data().size(), 60u + 32 + 36 + 40);
    TPRingFile ring;
    ASSERT_TRUE(ring.Open(Write(file), kGroup));
    std::vector<std::string> seen;
    SPRingWalkCounts counts;
    EXPECT_TRUE(ring.Walk(kDevice, true, [&seen](TPValue* value) {
      seen.push_back(std::to_string(value->channelId) + "@" + std::to_string(value->timeNs) + "=" + value->GetText());
      TPValue::Release(value);
      return true;
    }, counts));
    const int64_t high = int64_t{kDevice} << 32;
    EXPECT_EQ(seen, (std::vector<std::string>{
                        std::to_string(high | 0x10) + "@" + std::to_string(ProgramNs(kTen, 500)) + "=2.25",
                        std::to_string(high | 0x11) + "@" + std::to_string(ProgramNs(kTen + 1)) + "=-0.5",
                        std::to_string(high | 0x12) + "@" + std::to_string(ProgramNs(kTen + 2)) + "=abcdefgh"}));
    EXPECT_EQ(counts.entries, 3);
    EXPECT_EQ(counts.values, 3);
  }
}

// Ends of the walk behind a whole entry at 0x3c. An entry that runs past the end (a length
// below 32, a payload cut short) gives the end-of-file line with its offset and false; fewer
// than 32 bytes, whatever they hold, are no entry and the walk ends well. The values before
// stay either way.
TEST_F(RingFileTest, WalkEnds) {
  struct Case {
    const char* why;
    void (*build)(RingFile&);
    bool whole;
  };
  const Case cases[] = {
      {"length 31", [](RingFile& f) { f.RawEntry(2, kTen, 10, 31); }, false},
      {"length 0 (would wrap)", [](RingFile& f) { f.RawEntry(2, kTen, 10, 0); }, false},
      {"payload cut", [](RingFile& f) { f.RawEntry(2, kTen, 16, 48); }, false},
      {"1-byte tail", [](RingFile& f) { f.Tail(1); }, true},
      {"10 zero bytes", [](RingFile& f) { f.Tail(10, 0); }, true},
      {"31-byte tail", [](RingFile& f) { f.Tail(31); }, true},
      {"an entry header cut to 31 bytes", [](RingFile& f) { f.RawEntry(2, kTen, 10, 32).Cut(1); }, true},
  };
  for (const bool little : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.why) + (little ? " little" : " big"));
      RingFile file({.little = little});
      file.Double(1, kTen, 3.0);
      c.build(file);
      TestSupport::ScopedRecordingLog log;
      const Walked walked = Walk(Write(file));
      ASSERT_TRUE(walked.opened);
      EXPECT_EQ(walked.result, c.whole);
      EXPECT_EQ(walked.counts.cut, !c.whole);
      EXPECT_EQ(walked.counts.entries, c.whole ? 1 : 2);
      EXPECT_EQ(walked.numbers, std::vector<double>{3.0});
      EXPECT_EQ(log.Count(std::string(kEndOfFile) + "5c"), c.whole ? 0u : 1u);
    }
  }
}

// A file cut while it is walked: the bytes read before the cut still give their values, the walk
// then meets the new end inside an entry it counted on and fails.
TEST_F(RingFileTest, FileCutDuringTheWalk) {
  RingFile built;
  constexpr int kEntries = 400;  // past the first 4 KiB the stream reads at once
  for (int n = 0; n < kEntries; ++n) built.Double(1, kTen + n, n);
  const std::string path = Write(built);
  constexpr int kKept = 10;
  TestSupport::ScopedRecordingLog log;
  TPRingFile file;
  ASSERT_TRUE(file.Open(path, kGroup));
  SPRingWalkCounts counts;
  int values = 0;
  const bool result = file.Walk(kDevice, true, [&](TPValue* value) {
    if (values++ == 0) std::filesystem::resize_file(path, 60 + 32 * kKept);
    TPValue::Release(value);
    return true;
  }, counts);
  EXPECT_FALSE(result);
  EXPECT_TRUE(counts.cut);
  EXPECT_GT(values, kKept);
  EXPECT_LT(values, kEntries);
  EXPECT_EQ(log.CountContaining(kEndOfFile), 1u);
}

// A payload of 0x40400 bytes or more inside the file is skipped with a Warning naming its
// offset; the walk goes on behind it.
TEST_F(RingFileTest, LargePayloadSkippedWithWarning) {
  RingFile file;
  file.Double(1, kTen, 1.0);
  file.Entry(2, kTen, 248, std::vector<uint8_t>(kRingMaxPayload, 0));
  file.Double(3, kTen, 4.0);
  const std::string path = Write(file);
  TestSupport::ScopedRecordingLog log;
  const Walked walked = Walk(path);
  EXPECT_TRUE(walked.result);
  EXPECT_EQ(walked.numbers, (std::vector<double>{1.0, 4.0}));
  EXPECT_EQ(walked.counts.skippedLarge, 1);
  EXPECT_EQ(log.Count("An entry of " + std::to_string(32 + kRingMaxPayload) + " bytes at 0x5c of '" + path +
                      "' was skipped."),
            1u);
}

// A record that does not read is dumped at Debug, the dump capped at 64 bytes; the walk goes
// on. Decoded records that give no value are counted by reason.
TEST_F(RingFileTest, UndecodableAndRefusedRecords) {
  RingFile file;
  file.Entry(1, kTen, 200, std::vector<uint8_t>(40, 0xAB));          // no record type
  file.Entry(2, kTen, 16, {'x'}, false);                              // fine
  file.Double(3, RingTest::kTen - 1'100'000'000, 1.0);                // before 1990
  file.Entry(4, kTen, 254, {}, true);                                 // no value type
  TestSupport::ScopedRecordingLog log;
  const Walked walked = Walk(Write(file));
  EXPECT_TRUE(walked.result);
  EXPECT_EQ(walked.types, std::vector<int>{static_cast<int>(Client::TPValueType::String)});
  EXPECT_EQ(walked.counts.unreadable, 1);
  EXPECT_EQ(walked.counts.noValue[static_cast<size_t>(Tarnex::TPNoValueReason::Before1990)], 1);
  EXPECT_EQ(walked.counts.noValue[static_cast<size_t>(Tarnex::TPNoValueReason::NotAValueType)], 1);
  EXPECT_EQ(walked.counts.RefusalText(), "before 1990 1, not a value type 1, unreadable 1");
  int debugLines = 0;
  for (const auto& entry : log.Take()) {
    if (entry.text.rfind("Vork value decode failed: ", 0) != 0) continue;
    ++debugLines;
    EXPECT_EQ(entry.priority, LOG_DEBUG);
    EXPECT_NE(entry.text.find("$00$00$00$01$00$c8"), std::string::npos) << entry.text;
    EXPECT_NE(entry.text.find("...(72 bytes) @ 0x3c"), std::string::npos) << entry.text;
    EXPECT_EQ(entry.text.find("$ab$ab$ab$ab$ab$ab$ab$ab$ab$ab$ab$ab$ab$ab$ab$ab$ab$ab$ab$ab$ab$ab$ab$ab$ab"
                              "$ab$ab$ab$ab$ab$ab$ab$ab$ab"),
              std::string::npos);
  }
  EXPECT_EQ(debugLines, 1);
}

// Header times: 631,151,999 s is unset (MinTime), 631,152,000 s is 1990-01-01.
TEST_F(RingFileTest, HeaderTimesFrom1990) {
  Tarnex::SPDeviceTime time;
  time.seconds = 631'151'999;
  EXPECT_EQ(RingHeaderTime(time).count, TPUTCTime::MinTime().count);
  time.seconds = 631'152'000;
  time.microseconds = 1;
  EXPECT_EQ(RingHeaderTime(time).count, TPUTCTime::MinTime().count + 1000);
  EXPECT_TRUE(RingHeaderTime(time).IsValid());
}

// Registration: which header ranges are kept and which files are scanned; what a scan without
// a value makes of the file.
TEST_F(RingFileTest, Registration) {
  struct Case {
    const char* why;
    Header header;
    void (*entries)(RingFile&);
    TPRingRegistration outcome;
    int64_t from;  // device seconds; 0 when not registered
    int64_t to;
    int64_t endTo;
  };
  const auto twoValues = [](RingFile& f) {
    f.Double(1, kTen + 10, 1.0);
    f.Double(1, kTen + 20, 2.0);
  };
  const Case cases[] = {
      {"untrusted: scanned", {.firstSeconds = kTen, .lastSeconds = kTen + 100}, twoValues,
       TPRingRegistration::Registered, kTen + 10, kTen + 20, kTen + 20},
      {"trusted ordered: the header's range, entries disagreeing", {.flags = 0x4000, .firstSeconds = kTen,
       .lastSeconds = kTen + 100}, twoValues, TPRingRegistration::Registered, kTen, kTen + 100, kTen + 100},
      {"trusted, first after last: scanned", {.flags = 0x4000, .firstSeconds = kTen + 100, .lastSeconds = kTen},
       twoValues, TPRingRegistration::Registered, kTen + 10, kTen + 20, kTen + 20},
      {"trusted, first unset: scanned", {.flags = 0x4000, .lastSeconds = kTen + 100}, twoValues,
       TPRingRegistration::Registered, kTen + 10, kTen + 20, kTen + 20},
      {"trusted, last unset: scanned", {.flags = 0x4000, .firstSeconds = kTen}, twoValues,
       TPRingRegistration::Registered, kTen + 10, kTen + 20, kTen + 20},
      {"every entry before 1990", {}, [](RingFile& f) { f.Double(1, 600'000'000, 1.0); },
       TPRingRegistration::NoValue, 0, 0, 0},
      {"no entry (data offset at the end)", {.dataOffset = 61}, [](RingFile& f) { f.Tail(1); },
       TPRingRegistration::NoEntry, 0, 0, 0},
      {"no entry (61 bytes, data offset 60)", {}, [](RingFile& f) { f.Tail(1, 0); }, TPRingRegistration::NoEntry,
       0, 0, 0},
      {"cut before any value", {}, [](RingFile& f) { f.RawEntry(1, kTen, 10, 20); }, TPRingRegistration::Refused,
       0, 0, 0},
      {"cut after a value: registered", {}, [](RingFile& f) { f.Double(1, kTen, 1.0).RawEntry(1, kTen, 10, 20); },
       TPRingRegistration::Registered, kTen, kTen, kTen},
      {"a tail after the values", {}, [](RingFile& f) { f.Double(1, kTen, 1.0).Double(1, kTen + 5, 2.0).Tail(10, 0); },
       TPRingRegistration::Registered, kTen, kTen + 5, kTen + 5},
      {"refused header", {.magic = false, .version = 1}, twoValues, TPRingRegistration::Refused, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    RingFile file(c.header);
    c.entries(file);
    const std::string path = Write(file);
    TestSupport::ScopedRecordingLog log;
    SPRingDataFileInfo info;
    SPRingWalkCounts counts;
    EXPECT_EQ(RegisterRingFile(path, kGroup, kDevice, true, info, counts), c.outcome);
    if (c.outcome != TPRingRegistration::Registered) continue;
    EXPECT_EQ(info.From.count, ProgramNs(static_cast<int32_t>(c.from)));
    EXPECT_EQ(info.To.count, ProgramNs(static_cast<int32_t>(c.to)));
    EXPECT_EQ(info.EndTo.count, ProgramNs(static_cast<int32_t>(c.endTo)));
    EXPECT_EQ(info.Tag, c.header.tag);
    EXPECT_EQ(info.FileSize, static_cast<int64_t>(file.Data().size()));
    EXPECT_EQ(info.FileName, path);
  }
}

}  // namespace
}  // namespace Morvane
