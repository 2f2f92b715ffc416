// The file, column and block headers of the CSV and plain-text exports.
#include "Morvane/Export/AsciiHeaders.h"

#include <gtest/gtest.h>

#include "Common/Runtime/TPStringTranslator.h"
#include "Common/Streams/TPMemoryStream.h"
#include "Morvane/Export/AsciiChannelList.h"
#include "Morvane/Export/AsciiExportTexts.h"
#include "Morvane/Export/ExportTestSupport.h"

using namespace Morvane;
using namespace ExportTest;

namespace {

// The range bounds are the same for every row and appear in the expected headers as -1.5 and 2.0,
// because they are written with the row's own number format.
SPASCIIChannelInfo Row(int64_t id, const char* name, const char* unit, const char* format = "%.1f") {
  SPASCIIChannelInfo row;
  row.ChannelId = id;
  row.Name = name;
  row.Unit = unit;
  row.NumberFormat = format;
  row.RangeMin = -1.5;
  row.RangeMax = 2;
  return row;
}

// A stream that takes only the first `limit` bytes.
class ShortStream : public Common::TPMemoryStream {
 public:
  explicit ShortStream(int64_t limit) : limit_(limit) {}
  // Takes what still fits and reports that count, as a full disk would: with a limit of 10, a
  // write of 8 bytes is complete, a following one of 5 takes only 2, and later ones return 0.
  int64_t Write(const void* buffer, int64_t count) override {
    const int64_t taken = std::min(count, limit_ - Size());
    return taken > 0 ? TPMemoryStream::Write(buffer, taken) : 0;
  }

 private:
  int64_t limit_;
};

class AsciiHeaders : public ::testing::Test {
 protected:
  // The row order matters: it is the column order in the headers, and index 1 in the block header
  // tests means P.
  void SetUp() override {
    RegisterAsciiExportMessages();
    context_.Rows = {Row(1, "T1", "K"), Row(2, "P", "bar")};
  }
  void TearDown() override { GlobalTranslator().SetLanguage(LANGUAGE_ENGLISH); }

  std::string FileHeader(const SPAsciiConfig& config) {
    Common::TPMemoryStream stream;
    EXPECT_TRUE(WriteAsciiFileHeader(stream, config, context_, "/out/a.csv", "/data/db.hds", start_, end_, now_));
    return StreamText(stream);
  }
  std::string ColumnHeader(const SPAsciiConfig& config) {
    Common::TPMemoryStream stream;
    EXPECT_TRUE(WriteColumnHeader(stream, config, context_));
    return StreamText(stream);
  }
  // The index counts the rows from 0. The write is expected to succeed even when the index lies
  // beyond them.
  std::string BlockHeader(const SPAsciiConfig& config, unsigned index) {
    Common::TPMemoryStream stream;
    EXPECT_TRUE(WriteChannelBlockHeader(stream, index, config, context_));
    return StreamText(stream);
  }

  ScopedFormats formats_{UsFormats()};
  TPAsciiExportContext context_;
  const TPUTCTime start_ = TPUTCTime::FromParts(2024, 3, 5, 10, 0, 0, 0, 0, 0, true);
  const TPUTCTime end_ = TPUTCTime::FromParts(2024, 3, 5, 11, 0, 0, 0, 0, 0, true);
  // The moment of the export is passed in and not read from the clock, so the export time in the
  // header is predictable.
  const TPUTCTime now_ = TPUTCTime::FromParts(2024, 3, 6, 8, 30, 0, 0, 0, 0, true);
};

// Equidistant, so every time is written 1 ns later: no visible change at whole seconds.
TEST_F(AsciiHeaders, CsvFileHeaderInEnglish) {
  // UTC chosen explicitly, unlike the source zone used in the full comparison. The start and end
  // lines then carry no zone name of their own, and only the time zone line tells it.
  const SPAsciiConfig config = CsvSettings({{"Format/Timezone", "UTC"}});
  // In CSV the titles and texts are quoted, but the channel count and the times are not. Empty
  // lines divide the parts, and two of them end the header before the columns.
  EXPECT_EQ(FileHeader(CsvSettings({})),
            "\"Filename\";\"/out/a.csv\"\r\n"
            "\"Source\";\"/data/db.hds\"\r\n"
            "\"Number of channels\";2\r\n\r\n"
            "\"Type of export\";\"equidistant\"\r\n"
            "\"Export time\";03/06/24;08:30:00\r\n"
            "\"Start time\";03/05/24;10:00:00;\"UTC\"\r\n"
            "\"End time\";03/05/24;11:00:00;\"UTC\"\r\n"
            "\"Time zone\";\"Source time zone\"\r\n\r\n"
            "\"Channel name\";\"Unit\"\r\n"
            "\"T1\";\"K\"\r\n"
            "\"P\";\"bar\"\r\n\r\n\r\n");
  const std::string utc = FileHeader(config);
  EXPECT_NE(utc.find("\"Start time\";03/05/24;10:00:00\r\n"), std::string::npos) << utc;
  EXPECT_NE(utc.find("\"Time zone\";\"UTC time\"\r\n\r\n"), std::string::npos) << utc;
}

TEST_F(AsciiHeaders, CsvFileHeaderInGerman) {
  GlobalTranslator().SetLanguage(LANGUAGE_GERMAN);
  const std::string header = FileHeader(CsvSettings({{"Format/Timezone", "Local"}}));
  // With local time the clock times depend on the machine, so the comparison stops before the
  // export time and resumes at the time zone line.
  EXPECT_EQ(header.substr(0, header.find("\"Exportzeit\"")),
            "\"Dateiname\";\"/out/a.csv\"\r\n"
            "\"Measurement file\";\"/data/db.hds\"\r\n"
            "\"Kanalanzahl\";2\r\n\r\n"
            "\"Art des Exports\";\"Äquidistant\"\r\n");
  EXPECT_NE(header.find("\"Zeitzone\";\"Lokale Zeitzone\"\r\n\r\n\"Kanalname\";\"Einheit\"\r\n"), std::string::npos)
      << header;
}

TEST_F(AsciiHeaders, RelativeTimeBaseLeavesOnlyTheEmptyLine) {
  for (const char* timebase : {"File", "Section"}) {
    // Both relative time bases drop the time zone line but keep the empty line after it, so the
    // channel list still starts after a gap. The UTC before that gap is the zone name that ends
    // the end time's line.
    const std::string header = FileHeader(TextSettings({{"Parameter/Timebase", timebase}, {"Parameter/Mode", "Block"}}));
    EXPECT_EQ(header.find("Time zone"), std::string::npos) << timebase;
    EXPECT_NE(header.find("\tUTC\n\nChannel name\tUnit\n"), std::string::npos) << timebase << "\n" << header;
  }
}

TEST_F(AsciiHeaders, RangeCommentAndLocationColumns) {
  // The semicolon and the quote make this comment need its CSV quoting: the quote is doubled and
  // the closing one follows, which gives three in a row. The other channel has no comment or
  // location and must still write quoted empty cells, so that its range stays in the right
  // columns.
  context_.Rows[0].Comment = "in;let\"";
  context_.Rows[0].Location = "hall";
  const SPAsciiConfig config = CsvSettings({{"Format/Range", "true"}, {"Format/Comment", "true"}, {"Format/Location", "true"}});
  const std::string header = FileHeader(config);
  EXPECT_NE(header.find("\"Channel name\";\"Unit\";\"Comment\";\"Location\";\"Scope min\";\"Scope max\"\r\n"
                        "\"T1\";\"K\";\"in;let\"\"\";\"hall\";-1.5;2.0\r\n"
                        "\"P\";\"bar\";\"\";\"\";-1.5;2.0\r\n"),
            std::string::npos)
      << header;
}

TEST_F(AsciiHeaders, EmptyChannelList) {
  context_.Rows.clear();
  const std::string header = FileHeader(TextSettings({}));
  EXPECT_NE(header.find("Number of channels\t0\n\n"), std::string::npos);
  const std::string tail = "\n\nChannel name\tUnit\n\n\n";
  // Checked with ASSERT because the sizes are unsigned: a header shorter than the tail would wrap
  // the subtraction below, and substr would throw.
  ASSERT_GE(header.size(), tail.size());
  EXPECT_EQ(header.substr(header.size() - tail.size()), tail) << header;
}

TEST_F(AsciiHeaders, ShortWriteIsReported) {
  // Both limits cut the output partway. Five bytes hold just Date and its tab, so the column
  // header fails only after a first part has been written.
  ShortStream stream(10);
  EXPECT_FALSE(WriteAsciiFileHeader(stream, TextSettings({}), context_, "a", "b", start_, end_, now_));
  ShortStream column(5);
  EXPECT_FALSE(WriteColumnHeader(column, TextSettings({}), context_));
}

struct ColumnCase {
  const char* reason;
  SettingsMap settings;
  const char* expected;
};

// The parameter comes through WithParamInterface because AsciiHeaders is already a test class;
// TestWithParam would add a second Test base.
class AsciiColumnHeaders : public AsciiHeaders, public ::testing::WithParamInterface<ColumnCase> {};

TEST_P(AsciiColumnHeaders, Lines) { EXPECT_EQ(ColumnHeader(TextSettings(GetParam().settings)), GetParam().expected) << GetParam().reason; }

// A channel is as wide as the columns it asks for, and its name and unit stand over the first.
// Mean, minimum, maximum and state make four, so three empty cells follow T1. The last line names
// the columns and leaves the state without a title; it is absent when a channel has just its
// value. Range adds two lines, comment or location one, which is empty here as the rows have
// neither. Without date and time one empty cell still leads each line.
INSTANTIATE_TEST_SUITE_P(
    Table, AsciiColumnHeaders,
    ::testing::Values(
        ColumnCase{"defaults", {}, "Date\tTime\tT1\tP\n\t\tK\tbar\n"},
        ColumnCase{"one column with ms", {{"Format/SeparateDateTime", "false"}, {"Format/TimeAccuracy", "MilliSecond"}},
                   "Time\t1/1000\tT1\tP\n\t\tK\tbar\n"},
        ColumnCase{"µs column", {{"Format/TimeAccuracy", "MicroSecond"}}, "Date\tTime\t1/1000000\tT1\tP\n\t\t\tK\tbar\n"},
        ColumnCase{"neither date nor time", {{"Format/Date", "false"}, {"Format/Time", "false"}}, "\tT1\tP\n\tK\tbar\n"},
        ColumnCase{"mean, min, max and state",
                   {{"Parameter/MinMaxValues", "true"}, {"Parameter/MeanValue", "true"}, {"Parameter/ValueState", "true"}},
                   "Date\tTime\tT1\t\t\t\tP\t\t\t\n\t\tK\t\t\t\tbar\t\t\t\n\t\taverage\tminimum\tmaximum\t\taverage\tminimum\tmaximum\t\n"},
        ColumnCase{"min and max without state", {{"Parameter/MinMaxValues", "true"}},
                   "Date\tTime\tT1\t\tP\t\n\t\tK\t\tbar\t\n\t\tminimum\tmaximum\tminimum\tmaximum\n"},
        ColumnCase{"ValueState alone", {{"Parameter/ValueState", "true"}, {"Format/Range", "true"}},
                   "Date\tTime\tT1\t\tP\t\n\t\tK\t\tbar\t\n\t\t-1.5\t\t-1.5\t\n\t\t2.0\t\t2.0\t\n\t\tvalue\t\tvalue\t\n"},
        ColumnCase{"min/max are off in Adaptive mode", {{"Parameter/Mode", "Adaptive"}, {"Parameter/MinMaxValues", "true"}},
                   "Date\tTime\tT1\tP\n\t\tK\tbar\n"},
        ColumnCase{"Location without Comment", {{"Format/Location", "true"}}, "Date\tTime\tT1\tP\n\t\tK\tbar\n\t\t\t\n"},
        ColumnCase{"Comment without Location", {{"Format/Comment", "true"}}, "Date\tTime\tT1\tP\n\t\tK\tbar\n\t\t\t\n"}));

TEST_F(AsciiHeaders, CsvColumnHeaderQuotesEveryTitleButNumbers) {
  // The filler cells are bare, but in the last line the untitled state column is written as a
  // quoted empty text.
  EXPECT_EQ(ColumnHeader(CsvSettings({{"Parameter/ValueState", "true"}, {"Format/Range", "true"}})),
            "\"Date\";\"Time\";\"T1\";;\"P\";\r\n"
            ";;\"K\";;\"bar\";\r\n"
            ";;-1.5;;-1.5;\r\n"
            ";;2.0;;2.0;\r\n"
            ";;\"value\";\"\";\"value\";\"\"\r\n");
}

struct BlockCase {
  const char* reason;
  SettingsMap settings;
  // Applies to the second row only, the one whose block header is written.
  bool spectrum;
  const char* expected;
};

class AsciiBlockHeaders : public AsciiHeaders, public ::testing::WithParamInterface<BlockCase> {};

TEST_P(AsciiBlockHeaders, Line) {
  context_.Rows[1].IsSpectrum = GetParam().spectrum;
  SettingsMap settings = GetParam().settings;
  // Added only if the case has not chosen a mode itself.
  settings.emplace("Parameter/Mode", "Block");
  EXPECT_EQ(BlockHeader(TextSettings(settings), 1), GetParam().expected) << GetParam().reason;
}

// The name stands over the first time column and the unit over the values, so the date and time
// columns leave one empty cell after P, and without the date there is none. A spectrum has further
// columns for 1/min, index, Hz and the angle. Its state column comes right after the index, not at
// the end as for a scalar.
INSTANTIATE_TEST_SUITE_P(
    Table, AsciiBlockHeaders,
    ::testing::Values(BlockCase{"scalar", {}, false, "P\t\tbar\n\n"},
                      BlockCase{"scalar with state", {{"Parameter/ValueState", "true"}}, false, "P\t\tbar\t\n\n"},
                      BlockCase{"spectrum", {}, true, "P\t\t1/min\tindex\tHz\tbar\t°\n\n"},
                      BlockCase{"spectrum with state", {{"Parameter/ValueState", "true"}}, true,
                                "P\t\t1/min\tindex\t\tHz\tbar\t°\n\n"},
                      BlockCase{"range", {{"Format/Range", "true"}, {"Format/Date", "false"}}, false, "P\tbar\t-1.5\t2.0\n\n"}));

// Two rows allow the indexes 0 and 1, so 2 is the first one outside.
TEST_F(AsciiHeaders, BlockHeaderBeyondTheRowsWritesNothing) { EXPECT_EQ(BlockHeader(TextSettings({}), 2), ""); }

}  // namespace
