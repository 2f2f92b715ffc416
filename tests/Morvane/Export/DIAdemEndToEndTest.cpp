// TDM exports of a database of every type, written through the engine, opened as the converter
// opens it and exported in process into the built library: each pair is well formed, read back
// by the independent reader, laid out as the rows ask and equal to the reference's pair.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Common/Xml/TPXMLConfig.h"
#include "Common/Xml/TPXMLNode.h"
#include "HDB/Write/THDBWriteDataBase.h"
#include "Morvane/ConverterLoop.h"
#include "Morvane/Export/DIAdemExportMain.h"
#include "Morvane/Export/ExportFixture.h"
#include "Morvane/Export/TPExportDatabase.h"
#include "Morvane/MorvaneMessages.h"
#include "support/MiniJson.h"
#include "support/Oracle.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"

namespace Morvane {
namespace {

using ExportFixture::kSecond;

// The fixture "tdmtypes", written once for the suite.
class TypesDataBase {
 public:
  static TypesDataBase& Get() {
    static TypesDataBase files;
    return files;
  }
  std::string Path() const { return dir_.Path("tdmtypes.hds"); }
  std::string Dump() const { return dir_.Path("tdmtypes.jsonl"); }
  bool ok = true;
  std::string error;

 private:
  TypesDataBase() { ok = ExportFixture::WriteFixture(dir_.Root(), {"tdmtypes", true, true}, 1, error); }
  TestSupport::TempDir dir_;
};

// One export of the table: the settings' attributes and the range in ns from the series start
// (both 0: the database's whole span, as the converter passes it).
struct SPRun {
  const char* why;
  std::map<std::string, std::string> parameter;
  int64_t fromNs = 0;
  int64_t toNs = 0;
  // The read buffer's full count: 100 overflows the first windows (read again, shorter), yet
  // holds a block's bytes.
  int32_t fullCount = 393'216;
};

bool BlockMode(const SPRun& run) {
  const auto mode = run.parameter.find("Mode");
  return mode != run.parameter.end() && mode->second == "Block";
}

const MiniJson::Value* Find(const MiniJson::Value& list, const std::string& name) {
  for (const MiniJson::Value& item : list.items) {
    if (item["name"].text == name) return &item;
  }
  return nullptr;
}

// The names of the rows in list order (case-insensitive, then by ID): spectrum and None
// channels have none.
const std::vector<std::string>& RowNames() {
  static const std::vector<std::string> names = {
      "bblk", "blk", "bool", "dbl\ttab", "flt", "i64 <&>", "late", "txt8 'q'", "utf8 \xC3\xA4\xE2\x82\xAC"};
  return names;
}

const ExportFixture::SPChannel& Channel(const std::string& name) {
  for (const ExportFixture::SPChannel& channel : ExportFixture::TdmChannels()) {
    if (name == channel.name) return channel;
  }
  throw std::runtime_error("no channel " + name);
}

// The database's reads, their overflows counted.
class TPCountingExportDatabase : public TPHdbExportDatabase {
 public:
  using TPHdbExportDatabase::TPHdbExportDatabase;
  bool CheckReadBufferFull(int64_t groupId) override {
    const bool full = TPHdbExportDatabase::CheckReadBufferFull(groupId);
    overflows += full;
    return full;
  }
  int overflows = 0;
};

class DIAdemEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterMorvaneMessages();
    QuietMode = true;
    ASSERT_TRUE(TypesDataBase::Get().ok) << TypesDataBase::Get().error;
  }
  void TearDown() override {
    if (ConvertDataBase != nullptr) CloseHdsFile();
    QuietMode = false;
  }

  // Opens the database as the converter does and exports `run` into `tdm` with the built
  // library; false when the export or the close failed.
  bool Export(const SPRun& run, const std::string& tdm, TPUTCTime& from, TPUTCTime& to) {
    if (!OpenHdsFile(TypesDataBase::Get().Path(), true, 5)) return false;
    Common::TPXMLConfig document({});
    Common::TPXMLNode* node = document.GetNode(nullptr, "Converter/DIADEM", true);
    Common::TPXMLNode* parameter = node->GetChild("Parameter", true);
    for (const auto& [key, value] : run.parameter) parameter->InternalSetAttribute(key.c_str(), value, false);
    from = ConvertDataBase->GetFirstTime();
    to = ConvertDataBase->GetLastTime();
    if (run.fromNs != 0 || run.toNs != 0) {
      from.count = ExportFixture::SeriesStart() + run.fromNs;
      to.count = ExportFixture::SeriesStart() + run.toNs;
    }
    from.SetZone(0, 0);
    to.SetZone(0, 0);
    TTdmLibrary library(MORVANE_TDMWRITER_LIBRARY);
    TPDIAdemContext context(library, SPDIAdemConfig{});
    TPCountingExportDatabase database(*ConvertDataBase);
    const SPDIAdemExportSeams seams{database, library, {}, {}, {}, 60 * kSecond, {}, run.fullCount};
    const bool exported = ConvertToDIAdem(tdm, ConvertGroupId, from, to, node, seams, context);
    largestHandOver_ = context.LargestHandOver;
    overflows_ = database.overflows;
    const bool closed = CloseHdsFile();
    return exported && closed;
  }

  // The pair equals the reference's (tdm_expected.py check) for the run's node and range.
  void ExpectReferencePair(const SPRun& run, const TPUTCTime& from, const TPUTCTime& to, const std::string& tdm) {
    const std::string node = out_.Path("node.xml");
    {
      std::ofstream out(node);
      out << "<DIADEM><Parameter";
      for (const auto& [key, value] : run.parameter) out << " " << key << "=\"" << value << "\"";
      out << "/></DIADEM>";
    }
    const TestSupport::OracleResult check = TestSupport::RunOracle(
        "tdm_expected.py", {"check", "--dump", TypesDataBase::Get().Dump(), "--config", node, "--from",
                            std::to_string(from.count), "--to", std::to_string(to.count), "--tdm", tdm});
    EXPECT_EQ(check.exitCode, 0) << check.output;
  }

  // The export's Warnings are the reference's: one per channel with saturated samples, giving
  // their count, and one for a derived waveform increment. Takes the log.
  void ExpectWarnings(const SPRun& run, const TPUTCTime& from, const TPUTCTime& to) {
    const std::string node = out_.Path("node.xml");  // written by ExpectReferencePair
    const TestSupport::OracleResult expect = TestSupport::RunOracle(
        "tdm_expected.py", {"expect", "--dump", TypesDataBase::Get().Dump(), "--config", node, "--from",
                            std::to_string(from.count), "--to", std::to_string(to.count), "--head", "1"});
    ASSERT_EQ(expect.exitCode, 0) << expect.output;
    const MiniJson::Value expected = MiniJson::Parser(expect.output).Parse();
    std::multiset<std::string> due, logged;
    for (const auto& [key, count] : expected["notes"]["clamped"].members) {
      const std::string channel = key.substr(key.rfind('/') + 1);
      due.insert(std::to_string(count.Int()) + " values of channel '" + channel +
                 "' lie outside -2147483647 to 2147483647 and are limited to that range.");
    }
    if (!BlockMode(run) && expected["settings"]["warned"].boolean) due.insert("derived");
    for (const TestSupport::LogEntry& entry : log_.Take()) {
      if (entry.priority != LOG_WARNING) continue;
      if (entry.text.find(" values of channel ") != std::string::npos) logged.insert(entry.text);
      if (entry.text.rfind("The TDM settings ", 0) == 0) logged.insert("derived");
    }
    EXPECT_EQ(logged, due);
    for (const std::string& line : logged) kindsSeen_.insert(line == "derived" ? line : "clamped");
  }

  std::string Logged() {
    std::string text;
    for (const TestSupport::LogEntry& entry : log_.Take()) text += entry.text + "\n";
    return text;
  }

  TestSupport::TempDir out_;
  TestSupport::ScopedRecordingLog log_;
  int32_t largestHandOver_ = 0;  // the most values the grid buffer held at a write
  int overflows_ = 0;            // reads the full count cut short
  std::set<std::string> kindsSeen_;  // kinds of Warning ExpectWarnings found due and logged
};

// The pair's layout as the rows ask for it: equidistant, one group of every row with the
// range properties where due and the waveform properties, wf_samples = its rows, text rows
// empty, wf_start_time where it has rows; block, a group per row of the value channel and its
// time stamps, equally long, no waveform property.
void ExpectLayout(const MiniJson::Value& pair, bool block) {
  const MiniJson::Value& groups = pair["groups"];
  ASSERT_EQ(groups.items.size(), block ? RowNames().size() : 1u);
  static const std::map<int, std::string> kDataTypes = {{1, "DT_LONG"}, {2, "DT_LONG"},   {3, "DT_FLOAT"},
                                                        {4, "DT_DOUBLE"}, {7, "DT_STRING"}, {12, "DT_FLOAT"},
                                                        {14, "DT_LONG"}, {16, "DT_STRING"}};
  for (size_t n = 0; n < RowNames().size(); ++n) {
    const std::string& name = RowNames()[n];
    SCOPED_TRACE(name);
    const ExportFixture::SPChannel& source = Channel(name);
    const MiniJson::Value& group = groups[block ? n : 0];
    const MiniJson::Value& channel = group["channels"][block ? 0 : n];
    EXPECT_EQ(channel["name"].text, name);
    EXPECT_EQ(channel["datatype"].text, kDataTypes.at(source.type));
    const bool ranged = source.type != 1 && source.type != 14 && source.type != 7 && source.type != 16;
    EXPECT_EQ(Find(channel["properties"], "minimum") != nullptr, ranged);
    EXPECT_EQ(Find(channel["properties"], "maximum") != nullptr, ranged);
    if (block) {
      EXPECT_EQ(group["name"].text, "Group for channel " + name);
      ASSERT_EQ(group["channels"].items.size(), 2u);
      const MiniJson::Value& times = group["channels"][1];
      EXPECT_EQ(times["name"].text, name + "_Timestamp");
      EXPECT_EQ(times["datatype"].text, "DT_DATE");
      EXPECT_EQ(times["rows"].Int(), channel["rows"].Int());
      EXPECT_TRUE(channel["attributes"].items.empty());
      continue;
    }
    std::vector<std::string> attributes;
    for (const MiniJson::Value& attribute : channel["attributes"].items) attributes.push_back(attribute["name"].text);
    std::vector<std::string> expected = {"wf_xname", "wf_xunit_string", "wf_increment", "wf_start_offset",
                                         "wf_time_pref", "wf_samples"};
    // Text rows get no values (strings are not read); a channel without any row has no start time.
    if (source.type == 7 || source.type == 16) {
      EXPECT_EQ(channel["rows"].Int(), 0);
    }
    if (channel["rows"].Int() > 0) expected.push_back("wf_start_time");
    EXPECT_EQ(attributes, expected);
    EXPECT_EQ((*Find(channel["attributes"], "wf_samples"))["int"].Int(), channel["rows"].Int());
  }
  if (!block) {
    EXPECT_EQ(groups[0]["name"].text, "Group");
  }
}

double Number(const MiniJson::Value& bits, bool single) {
  const uint64_t word = std::stoull(bits.text, nullptr, 16);
  if (single) {
    float value;
    const uint32_t narrow = static_cast<uint32_t>(word);
    std::memcpy(&value, &narrow, sizeof value);
    return value;
  }
  double value;
  std::memcpy(&value, &word, sizeof value);
  return value;
}

// Rows of a 1 s grid from the database's first time (S - 30 s; the first row at S - 29 s),
// by the series: the double and the float channel hold their latest value at each grid point,
// once per point, also where a block of another channel reaches past the read window; NaN and
// INF as they are, 0 for the flagged ones.
TEST_F(DIAdemEndToEnd, HeldValuesOnASecondGridFollowTheSeries) {
  const std::string tdm = out_.Path("out.tdm");
  TPUTCTime from, to;
  ASSERT_TRUE(Export({"whole span", {{"Mode", "Equidistant"}, {"Interval", "PT1S"}}}, tdm, from, to)) << Logged();
  const TestSupport::OracleResult read = TestSupport::RunOracle("tdm_read.py", {tdm, "--exact"});
  ASSERT_EQ(read.exitCode, 0) << read.output;
  const MiniJson::Value pair = MiniJson::Parser(read.output).Parse();
  const MiniJson::Value& channels = pair["groups"][0]["channels"];
  // One row per grid point from S - 29 s to S + 300 s (the span ends 1 ms after S + 300 s).
  EXPECT_EQ(channels[3]["rows"].Int(), 330);
  EXPECT_EQ(channels[4]["rows"].Int(), 330);
  struct Row {
    size_t channel;  // in row order
    int64_t second;  // grid time from S
    double value;
  };
  const Row rows[] = {
      {3, -29, -14.25}, {3, 29, 14.75}, {3, 30, 15.25}, {3, 31, 15.75}, {3, 34, 17.25}, {3, 35, NAN},
      {3, 36, 0.0},     {3, 37, INFINITY}, {3, 38, 0.0}, {3, 39, 7.5},  {3, 45, 20.25}, {3, 50, 25.25},
      {4, 29, 3.25},    {4, 30, 4.5},   {4, 35, NAN},   {4, 40, 0.0},  {4, 45, INFINITY}, {4, 50, 0.0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.channel) + " at " + std::to_string(row.second));
    const MiniJson::Value& channel = channels[row.channel];
    const double value = Number(channel["values"][static_cast<size_t>(row.second + 29)], row.channel == 4);
    if (std::isnan(row.value)) {
      EXPECT_TRUE(std::isnan(value)) << value;
    } else {
      EXPECT_EQ(value, row.value);
    }
  }
}

// Block mode from S + 30.5 s to S + 92.25 s, by the series: a channel's last value before the
// start comes first with its own time when its first value in the range lies after the start;
// a block straddling the start gives all its samples, one running past the end those up to
// the end; int64 values limited to +-2,147,483,647.
TEST_F(DIAdemEndToEnd, BlockSamplesFollowTheSeries) {
  const int64_t kMs = 1'000'000;
  struct Case {
    size_t row;
    int64_t fromMs;       // the range's start from S
    size_t count;         // samples of the value channel
    double first;         // its first sample
    int64_t firstTimeMs;  // and that sample's time from S (-1: not compared)
  };
  const Case cases[] = {
      {3, 30'500, 54, 15.25, 30'000},  // held 30 s, then 31..40, 50..92
      {3, 60'000, 33, 30.25, 60'000},  // on a value: nothing held
      // Raw -960 scaled; the blocks at 30.25 s, 50.25 s and 70.25 s whole, 90.25..92.25 s.
      {1, 30'500, 1'601, -960 * 0.01f, 30'250},
      // The held last sample of the block at 50.25 s first (its time, 1 ns before the block's
      // end, is compared by the reference run of the table below), then 70.25 s and 90.25..92.25 s.
      {1, 62'000, 602, ((499 * 37 + 60) % 2001 - 1000) * 0.01f, -1},
      {0, 30'500, 19, 0, 27'500},              // the held last state of the block at 25 s, then 3 x 6
      {5, 30'500, 6, -2'147'483'647, 24'000},  // held -2^31, then 2^31, -7, 0, 2^40, -2^40
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(RowNames()[c.row] + " from " + std::to_string(c.fromMs));
    const std::string tdm = out_.Path("out.tdm");
    TPUTCTime from, to;
    ASSERT_TRUE(Export({"block", {{"Mode", "Block"}}, c.fromMs * kMs, 92'250 * kMs}, tdm, from, to)) << Logged();
    const TestSupport::OracleResult read = TestSupport::RunOracle("tdm_read.py", {tdm, "--exact"});
    ASSERT_EQ(read.exitCode, 0) << read.output;
    const MiniJson::Value pair = MiniJson::Parser(read.output).Parse();
    const MiniJson::Value& values = pair["groups"][c.row]["channels"][0];
    const MiniJson::Value& times = pair["groups"][c.row]["channels"][1];
    ASSERT_EQ(values["values"].items.size(), c.count);
    ASSERT_EQ(times["values"].items.size(), c.count);
    const MiniJson::Value& first = values["values"][0];
    const std::string& type = values["datatype"].text;
    const double number = type == "DT_LONG" ? static_cast<double>(first.Int()) : Number(first, type == "DT_FLOAT");
    EXPECT_EQ(static_cast<float>(number), static_cast<float>(c.first));
    if (c.firstTimeMs >= 0) {
      EXPECT_EQ(times["values"][0]["ns"].Int() - 315'360'000'000'000'000LL,
                ExportFixture::SeriesStart() + c.firstTimeMs * kMs);
    }
  }
}

// Every run of the table: xmllint, the reader (--exact), the layout, and every value and
// property the reference (tdm_expected.py) derives from the dump.
TEST_F(DIAdemEndToEnd, EveryTypeInBothModesOverSeveralRanges) {
  const int64_t kMs = 1'000'000;
  const SPRun runs[] = {
      {"equidistant, 1 s, held values before a start between values",
       {{"Mode", "Equidistant"}, {"Interval", "PT1S"}, {"IntervalValue", "1"}, {"IntervalUnit", "Second"}},
       30'500 * kMs, 92'250 * kMs},
      {"equidistant, 1 s, a start on the values", {{"Mode", "Equidistant"}, {"Interval", "PT1S"}}, 60 * kSecond,
       130 * kSecond},
      {"equidistant, 1 s stated as 5 of the default unit: derived, with its Warning",
       {{"Mode", "Equidistant"}, {"Interval", "PT1S"}, {"IntervalValue", "5"}}, 60 * kSecond, 70 * kSecond},
      {"equidistant, 500 ns", {{"Mode", "Equidistant"}, {"Interval", "PT0.0000005S"}}, 61 * kSecond - 400'000,
       61 * kSecond + 600'000},
      {"equidistant, 100 ns, a block's sample gap of 200,000 points past the end",
       {{"Mode", "Equidistant"}, {"Interval", "PT0.0000001S"}}, 35 * kSecond, 35'025'000'000},
      {"equidistant, the default node over the whole span", {}},
      {"block, a start between values", {{"Mode", "Block"}}, 30'500 * kMs, 92'250 * kMs},
      {"block, a start on the values", {{"Mode", "Block"}}, 60 * kSecond, 130 * kSecond},
      {"block, a start after a whole block: its held last value", {{"Mode", "Block"}}, 62 * kSecond, 92'250 * kMs},
      {"block, the whole span", {{"Mode", "Block"}}},
      {"equidistant, 1 s, a full count of 100", {{"Mode", "Equidistant"}, {"Interval", "PT1S"}}, 0, 0, 100},
      {"block, a full count of 100", {{"Mode", "Block"}}, 30'500 * kMs, 92'250 * kMs, 100},
  };
  for (const SPRun& run : runs) {
    SCOPED_TRACE(run.why);
    const std::string tdm = out_.Path("out.tdm");
    TPUTCTime from, to;
    log_.Take();
    ASSERT_TRUE(Export(run, tdm, from, to)) << Logged();
    EXPECT_EQ(TestSupport::RunProgram({"xmllint", "--noout", tdm}).exitCode, 0);
    const TestSupport::OracleResult read = TestSupport::RunOracle("tdm_read.py", {tdm, "--exact"});
    ASSERT_EQ(read.exitCode, 0) << read.output;
    const MiniJson::Value pair = MiniJson::Parser(read.output).Parse();
    ExpectLayout(pair, BlockMode(run));
    ExpectReferencePair(run, from, to, tdm);
    ExpectWarnings(run, from, to);
    EXPECT_LE(largestHandOver_, 393'216 + static_cast<int32_t>(RowNames().size()));
    EXPECT_EQ(overflows_ > 0, run.fullCount < 393'216);
  }
  EXPECT_EQ(kindsSeen_, (std::set<std::string>{"clamped", "derived"}));  // the table reaches both kinds
}

using DIAdemEndToEndSlow = DIAdemEndToEnd;

// 600,000 rows of a 500 ns grid through a block of 20 ms samples: each sample gap spans 40,000
// grid points, filled in steps like any other gap; every row as the reference has it.
TEST_F(DIAdemEndToEndSlow, AFineGridThroughABlock) {
  const SPRun run{"500 ns through a block", {{"Mode", "Equidistant"}, {"Interval", "PT0.0000005S"}},
                  35 * kSecond, 35'300'000'000};
  const std::string tdm = out_.Path("out.tdm");
  TPUTCTime from, to;
  ASSERT_TRUE(Export(run, tdm, from, to)) << Logged();
  const TestSupport::OracleResult read = TestSupport::RunOracle("tdm_read.py", {tdm, "--head", "1"});
  ASSERT_EQ(read.exitCode, 0) << read.output;
  EXPECT_EQ(MiniJson::Parser(read.output).Parse()["groups"][0]["channels"][1]["rows"].Int(), 600'000);
  ExpectReferencePair(run, from, to, tdm);
  EXPECT_LE(largestHandOver_, 393'216 + static_cast<int32_t>(RowNames().size()));
}

}  // namespace
}  // namespace Morvane
