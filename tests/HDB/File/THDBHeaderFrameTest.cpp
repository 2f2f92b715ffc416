/*
 * Checks the header frame of an HDB file from both ends: values go in through its setters, and the
 * result is read back as raw bytes, through a checker that prints the fields, or by a second frame
 * that loads the file. Saves and loads are only requested by the frame; the tests call RunAll on
 * the pumped database before they look at bytes, results or decoded fields. The cases cover the
 * layout, when a setter marks the frame as modified, options that keep their first value, the
 * cleanly closed flag and the payload CRC.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/FrameTestSupport.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"

namespace {

using namespace FrameTest;
using HDB::TPHeaderFrame;

// The member order matters: path is built from dir, so dir has to be declared first. GoogleTest
// makes a new fixture for each test, so no file or database state passes from one test to the
// next.
class HeaderFrame : public testing::Test {
 protected:
  TestSupport::TempDir dir;
  const std::string path = dir.Path("plant.hds");
  PumpedDataBase db;
};

// Each field set to its own value lands where the checker, reading the layout on its own,
// finds it; the frame loads them all again.
TEST_F(HeaderFrame, FieldsLandWhereTheLayoutPutsThem) {
  // Declared outside the block because the comparison at the end needs the saved payload after the
  // frame that held it is gone.
  HDB::SPHeaderPayload written;
  std::vector<std::string> fields;
  {
    NewHdbFile file(path, &db);
    TPHeaderFrame& h = *file.header;
    // Eight different bytes, so a swapped byte order or a shortened field would change the decimal
    // number the checker prints.
    h.SetValueCount(0x0102030405060708);
    h.SetValueDirCount(11);
    h.SetMeanDirCount(0, 12);
    h.SetFirstValueDirPosition(0x1000);
    h.SetFirstMeanDirPosition(0, 0x2000);
    h.SetFirstConfigLogPosition(0x3000);
    h.SetFirstDataDirPosition(0x4000);
    h.SetFirstMeanFileDirPosition(0x5000);
    h.SetFirstTime(1'300'000'000'000'000'000);
    h.SetLastTime(1'400'000'000'000'000'000);
    h.SetFirstNoMeanPosition(0x6000);
    h.SetUserConfigPosition(0x7000);
    h.SetFileTimeRange(86'400'000'000'000);
    h.SetMeanDirCount(2, 13);  // any class but 0 is class 1
    h.SetFirstMeanDirPosition(1, 0x8000);
    h.SetMeanFileTimeRange(2'419'200'000'000'000);
    h.SetStoreMeanMinMaxValues(1);
    h.SetMeanPrecision(0, 5);
    h.SetStoreLongtimeMeanValues(1);
    h.SetMeanPrecision(7, 7);
    h.SetSingleFileParts(1);
    h.SaveToFile(0);
    db.RunAll();
    written = h.Fields();
    // The positions name no frames, so the checker prints the fields and refuses the file.
    file.header.reset();
    // The frame was reset first because it works on this stream; both are gone before the checker
    // opens the path.
    file.stream.reset();
    const std::vector<std::string> lines = CheckFile(path);
    fields = LinesOf(lines, "header");
    ASSERT_FALSE(lines.empty());
    // rfind with start 0 can match only at the beginning, so this is a prefix test; 4096 is the
    // 0x1000 set above.
    EXPECT_EQ(lines.back().rfind("error: header FirstValueDirPosition 4096", 0), 0u) << lines.back();
  }
  // The checker prints decimals, so 0x2000 appears as 8192. The calls with class 2 and class 7
  // show up as MeanDirCount1 and MeanPrecision1, and each option set above also has its Set field
  // at 1.
  const std::vector<std::string> expected = {
      "header ValueCount 72623859790382856",
      "header ValueDirCount 11",
      "header MeanDirCount0 12",
      "header FirstValueDirPosition 4096",
      "header FirstMeanDirPosition0 8192",
      "header FirstConfigLogPosition 12288",
      "header FirstDataDirPosition 16384",
      "header FirstMeanFileDirPosition 20480",
      "header FirstTime 1300000000000000000",
      "header LastTime 1400000000000000000",
      "header FirstNoMeanPosition 24576",
      "header UserConfigPosition 28672",
      "header FileTimeRange 86400000000000",
      "header MeanDirCount1 13",
      "header FirstMeanDirPosition1 32768",
      "header MeanFileTimeRange 2419200000000000",
      "header StoreMeanMinMaxValues 1",
      "header StoreMeanMinMaxValuesSet 1",
      "header CleanlyClosed 1",
      "header MeanPrecision0 5",
      "header StoreLongtimeMeanValues 1",
      "header StoreLongtimeMeanValuesSet 1",
      "header CleanlyClosedCompanion 0",
      "header MeanPrecision1 7",
      "header SingleFileParts 1",
      "header SingleFilePartsSet 1",
  };
  EXPECT_EQ(fields, expected);

  TPFileStream stream(path, TPFileStreamOptions{.readOnly = true});
  TPHeaderFrame loaded(&db, &stream, TPHeaderFrame::kPosition);
  loaded.LoadFromFile(0);
  db.RunAll();
  EXPECT_TRUE(loaded.IsDecoded());
  // Compares the whole payload byte for byte, so it also covers bytes that no setter above
  // touched.
  EXPECT_EQ(std::memcmp(&loaded.Fields(), &written, sizeof written), 0);
}

TEST_F(HeaderFrame, SettersMarkTheFrameOnlyWhenTheValueChanges) {
  TPFileStream stream(path, TPFileStreamOptions{});
  // The options and the cleanly closed flag behave differently and have their own tests below. The
  // values used, 0 and 3, fit every parameter type, including the uint8_t precisions.
  const std::vector<std::function<void(TPHeaderFrame&, int)>> setters = {
      [](TPHeaderFrame& h, int v) { h.SetValueCount(v); },
      [](TPHeaderFrame& h, int v) { h.SetValueDirCount(v); },
      [](TPHeaderFrame& h, int v) { h.SetFirstValueDirPosition(v); },
      [](TPHeaderFrame& h, int v) { h.SetFirstConfigLogPosition(v); },
      [](TPHeaderFrame& h, int v) { h.SetFirstDataDirPosition(v); },
      [](TPHeaderFrame& h, int v) { h.SetFirstMeanFileDirPosition(v); },
      [](TPHeaderFrame& h, int v) { h.SetFirstNoMeanPosition(v); },
      [](TPHeaderFrame& h, int v) { h.SetUserConfigPosition(v); },
      [](TPHeaderFrame& h, int v) { h.SetFirstTime(v); },
      [](TPHeaderFrame& h, int v) { h.SetLastTime(v); },
      [](TPHeaderFrame& h, int v) { h.SetFileTimeRange(v); },
      [](TPHeaderFrame& h, int v) { h.SetMeanFileTimeRange(v); },
      [](TPHeaderFrame& h, int v) { h.SetMeanDirCount(0, v); },
      [](TPHeaderFrame& h, int v) { h.SetMeanDirCount(1, v); },
      [](TPHeaderFrame& h, int v) { h.SetFirstMeanDirPosition(0, v); },
      [](TPHeaderFrame& h, int v) { h.SetFirstMeanDirPosition(1, v); },
      [](TPHeaderFrame& h, int v) { h.SetMeanPrecision(0, static_cast<uint8_t>(v)); },
      [](TPHeaderFrame& h, int v) { h.SetMeanPrecision(1, static_cast<uint8_t>(v)); },
  };
  for (size_t i = 0; i < setters.size(); ++i) {
    // A new frame for each setter, since a mark left by the previous one would make the check for
    // 0 fail. The fields start at 0, so setting 0 is no change and setting 3 is one.
    TPHeaderFrame frame(&db, &stream, TPHeaderFrame::kPosition);
    setters[i](frame, 0);
    EXPECT_FALSE(frame.IsModified()) << "setter " << i;
    setters[i](frame, 3);
    EXPECT_TRUE(frame.IsModified()) << "setter " << i;
  }
}

TEST_F(HeaderFrame, OptionsKeepTheValueTheFileWasMadeWith) {
  TPFileStream stream(path, TPFileStreamOptions{});
  TPHeaderFrame frame(&db, &stream);
  // The first call fixes an option, even when it passes 0. Trying both 0 then 1 and 1 then 0 rules
  // out a rule that merely keeps the larger or smaller value.
  frame.SetStoreLongtimeMeanValues(0);
  frame.SetStoreLongtimeMeanValues(1);
  frame.SetSingleFileParts(1);
  frame.SetSingleFileParts(0);
  frame.SetStoreMeanMinMaxValues(0);
  frame.SetStoreMeanMinMaxValues(1);
  EXPECT_EQ(frame.Fields().StoreLongtimeMeanValues, 0);
  EXPECT_EQ(frame.Fields().SingleFileParts, 1);
  EXPECT_EQ(frame.Fields().StoreMeanMinMaxValues, 0);
  // Unlocking lets the next set call through, and that call locks the option again: its Set field
  // is back at 1.
  frame.UnlockStoreMeanMinMaxValues();
  frame.SetStoreMeanMinMaxValues(1);
  EXPECT_EQ(frame.Fields().StoreMeanMinMaxValues, 1);
  EXPECT_EQ(frame.Fields().StoreMeanMinMaxValuesSet, 1);
}

// A new file says not closed cleanly from its first write on, until a flush sets the flag: a
// run killed before its first flush leaves a file that its next open reports.
TEST_F(HeaderFrame, ANewFileSaysNotClosedCleanlyUntilTheFlagIsSet) {
  TPFileStream stream(path, TPFileStreamOptions{});
  HDB::WriteFileSignature(stream, HDB::TPHistoricalDataBase::kDefaultFileVersion, false);
  TPHeaderFrame header(&db, &stream);
  EXPECT_EQ(header.Fields().CleanlyClosed, 0);
  EXPECT_EQ(header.Fields().CleanlyClosedCompanion, 0);
  header.SaveToFile(0);
  db.RunAll();
  // The payload starts at byte 96 and the flag is its byte 130, so this reads byte 226 of the
  // file.
  EXPECT_EQ(ReadBytes(stream, 96 + 130, 1), std::string(1, '\0'));
  EXPECT_EQ(header.SetCleanlyClosed(true), 1);
  header.SaveToFile(0);
  db.RunAll();
  EXPECT_EQ(ReadBytes(stream, 96 + 130, 1), std::string(1, '\1'));
}

TEST_F(HeaderFrame, ClearingCleanlyClosedWritesAtOnceSettingItWaitsForTheNextSave) {
  NewHdbFile file(path, &db);
  TPHeaderFrame& header = *file.header;
  // Compared again after the clearing write has run, to show that its ticket is no longer counted.
  const size_t tickets = db.TicketCount();
  EXPECT_EQ(header.SetCleanlyClosed(true), 1);  // as it is: nothing to do
  EXPECT_FALSE(header.IsModified());
  // Clearing a set flag returns the ticket of a write it starts itself, which is why no SaveToFile
  // follows. The other calls return a plain 1 for true and 0 for a flag that is already clear.
  const int saved = header.SetCleanlyClosed(false);
  EXPECT_GT(saved, 0);
  db.RunAll();
  EXPECT_EQ(db.ioResults[saved], 0);
  EXPECT_EQ(ReadBytes(*file.stream, 96 + 130, 1), std::string(1, '\0'));
  EXPECT_EQ(header.SetCleanlyClosed(false), 0);  // as it is
  EXPECT_EQ(db.TicketCount(), tickets);
  EXPECT_EQ(header.SetCleanlyClosed(true), 1);
  EXPECT_TRUE(header.IsModified());
  // Run without a save, to show that setting the flag queued no write: the byte on disk is still
  // 0.
  db.RunAll();
  EXPECT_EQ(ReadBytes(*file.stream, 96 + 130, 1), std::string(1, '\0'));
  header.SaveToFile(0);
  db.RunAll();
  const std::vector<std::string> fields = LinesOf(file.Close(), "header");
  EXPECT_NE(std::find(fields.begin(), fields.end(), "header CleanlyClosed 1"), fields.end());
}

TEST_F(HeaderFrame, PayloadIsCheckedOnlyWhenItsCrcIsSet) {
  {
    NewHdbFile file(path, &db);
    file.Close();
  }
  // Each case starts from this copy, so the damage done by one does not reach the next.
  const std::string intact = ReadBytes(path, 0, 352);
  const struct {
    const char* why;
    bool keepCrc;
    int decodeResult;
  } cases[] = {{"payload CRC set", true, HDB::HDBERR_FRAME_DECODE}, {"payload CRC 0", false, 0}};
  for (const auto& c : cases) {
    WriteBytes(path, 0, intact);
    // Overwrites the lowest byte of the count, the first payload field; the other bytes are 0, so
    // the count reads as 42.
    WriteBytes(path, 96, std::string(1, '\x2A'));  // the value count
    // 32 + 56 is 88, so the eight zero bytes fill 88 to 95 and end right before the payload.
    if (!c.keepCrc) WriteBytes(path, 32 + 56, std::string(8, '\0'));  // payload and header CRC
    TestSupport::ScopedRecordingLog log;
    // Each case needs its own database, because a failed decode leaves State at dsFatalError.
    PumpedDataBase reader;
    TPFileStream stream(path, TPFileStreamOptions{.readOnly = true});
    TPHeaderFrame frame(&reader, &stream, TPHeaderFrame::kPosition);
    const int load = frame.LoadFromFile(0);
    reader.RunAll();
    // The read itself succeeds in both cases; a CRC mismatch shows only in IsDecoded and in the
    // database state.
    EXPECT_EQ(reader.ioResults[load], 0) << c.why;
    EXPECT_EQ(frame.IsDecoded(), c.decodeResult == 0) << c.why;
    EXPECT_EQ(reader.State.load(), c.decodeResult == 0 ? HDB::dsClosed : HDB::dsFatalError) << c.why;
    if (c.decodeResult == 0) {
      EXPECT_EQ(frame.Fields().ValueCount, 0x2A) << c.why;
    }
  }
}

}  // namespace
