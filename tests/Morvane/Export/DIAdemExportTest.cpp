// Whole TDM exports over fake database reads into the built library, read back by the
// independent reader; failures that keep an older pair.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>

#include "Common/Values/TPBlockTimeValue.h"
#include "Common/Xml/TPXMLConfig.h"
#include "Common/Xml/TPXMLNode.h"
#include "FakeReadSource.h"
#include "Morvane/Export/AsciiExportTexts.h"
#include "Morvane/Export/DIAdemExportMain.h"
#include "Morvane/MorvaneMessages.h"
#include "RecordingTdmLibrary.h"
#include "support/FakeExportDatabase.h"
#include "support/MiniJson.h"
#include "support/Oracle.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"
#include "support/ValuePoolSupport.h"

namespace Morvane {
namespace {

using Client::TPValueType;
constexpr int64_t kSecond = 1'000'000'000;

class DIAdemExport;
MiniJson::Value ReadPair(const std::string& tdm) {
  const TestSupport::OracleResult read = TestSupport::RunOracle("tdm_read.py", {tdm, "--exact"});
  EXPECT_EQ(read.exitCode, 0) << read.output;
  return MiniJson::Parser(read.output).Parse();
}

std::vector<double> Doubles(const MiniJson::Value& channel) {
  std::vector<double> values;
  for (const MiniJson::Value& bits : channel["values"].items) {
    const uint64_t word = std::stoull(bits.text, nullptr, 16);
    double value;
    std::memcpy(&value, &word, sizeof value);
    values.push_back(value);
  }
  return values;
}

// The built library with its file handles counted: created ones until their CloseFile succeeds.
namespace OpenFiles {

const TTdmFunctions& Real() {
  static Platform::TPSharedLibrary library;
  static TTdmFunctions functions;
  static const bool loaded = [] {
    std::string error;
    return LoadTdmFunctions(library, MORVANE_TDMWRITER_LIBRARY, functions, error);
  }();
  EXPECT_TRUE(loaded);
  return functions;
}

std::set<DDCFileHandle>& Open() {
  static std::set<DDCFileHandle> open;
  return open;
}

int32_t CreateFile(const char* path, const char* fileType, const char* name, const char* description,
                   const char* title, const char* author, DDCFileHandle* file) {
  const int32_t code = Real().DDC_CreateFile(path, fileType, name, description, title, author, file);
  if (code == 0) Open().insert(*file);
  return code;
}

int32_t CloseFile(DDCFileHandle file) {
  const int32_t code = Real().DDC_CloseFile(file);
  if (code == 0) Open().erase(file);
  return code;
}

TTdmFunctions Functions() {
  TTdmFunctions functions = Real();
  functions.DDC_CreateFile = &CreateFile;
  functions.DDC_CloseFile = &CloseFile;
  return functions;
}

}  // namespace OpenFiles

// A file's bytes.
std::string Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

const MiniJson::Value& Attribute(const MiniJson::Value& channel, const std::string& name) {
  for (const MiniJson::Value& attribute : channel["attributes"].items) {
    if (attribute["name"].text == name) return attribute;
  }
  throw std::runtime_error("no attribute " + name);
}

class DIAdemExport : public ::testing::Test {
 public:
  void SetUp() override {
    RegisterMorvaneMessages();
    RegisterAsciiExportMessages();
    start_ = TPUTCTime::FromParts(2024, 2, 29, 12, 0, 0, 0, 0, 0, true);
    end_ = start_;
    end_.count += 300 * kSecond;
  }

  Common::TPXMLNode* Settings(const char* mode, const char* interval) {
    Common::TPXMLNode* parameter = node_->GetChild("Parameter", true);
    parameter->InternalSetAttribute("Mode", mode, false);
    if (interval != nullptr) parameter->InternalSetAttribute("Interval", interval, false);
    return node_;
  }
  void Value(int64_t channel, int64_t secondsFromStart, double value) {
    reader().items.push_back({channel, start_.count + secondsFromStart * kSecond, value});
  }
  bool Export(TTdmLibrary& library) {
    TPDIAdemContext context(library, SPDIAdemConfig{});
    const bool exported = Export(library, context);
    largestHandOver_ = context.LargestHandOver;
    return exported;
  }
  bool Export(TTdmLibrary& library, TPDIAdemContext& context) {
    SPDIAdemExportSeams seams{reader(), library, {}, {}, {}, timeoutNs_,
                              [this](uint64_t done, uint64_t total) { progress_.emplace_back(done, total); },
                              fullCount_};
    seams.configWaits.waitsPerChannel = 3;
    seams.configWaits.wait = [](uint16_t) {};
    seams.wait = [this](uint16_t) { clock_ += 1'000'000; };
    seams.nowNs = [this] { return clock_; };
    return ConvertToDIAdem(tdm_, 7, start_, end_, node_, seams, context);
  }
  size_t Errors() const {
    size_t count = 0;
    for (const TestSupport::LogEntry& entry : log_.Take()) count += entry.priority == LOG_ERROR;
    return count;
  }

  TestSupport::TempDir dir_;
  std::string tdm_ = dir_.Path("out.tdm");
  Common::TPXMLConfig config_{{}};
  Common::TPXMLNode* node_ = config_.GetNode(nullptr, "Converter/DIADEM", true);
  // A fresh database with its reads for each export of a table.
  void Reset() { dbHeld_ = std::make_unique<ExportTest::FakeReadSource>(); }
  TestSupport::FakeExportDatabase& db() { return *dbHeld_; }
  ExportTest::FakeReadSource& reader() { return *dbHeld_; }
  std::unique_ptr<ExportTest::FakeReadSource> dbHeld_ = std::make_unique<ExportTest::FakeReadSource>();
  TPUTCTime start_, end_;
  int64_t clock_ = 0;
  int32_t largestHandOver_ = 0;
  int64_t timeoutNs_ = 60'000'000'000;
  int32_t fullCount_ = 393'216;
  std::vector<std::pair<uint64_t, uint64_t>> progress_;
  mutable TestSupport::ScopedRecordingLog log_;
};

using DIAdemExportSlow = DIAdemExport;

TEST_F(DIAdemExport, EquidistantRowsHoldTheLatestValueAtEachGridPointAfterTheStart) {
  db().AddChannel(1, "a", TPValueType::Double);
  db().AddChannel(2, "late", TPValueType::Double);
  Value(1, -30, 1);  // before the start: held
  Value(1, 10, 2);
  Value(1, 65, 3);
  Value(2, 130, 20);
  TTdmLibrary library(MORVANE_TDMWRITER_LIBRARY);
  ASSERT_TRUE(Export(library));
  const MiniJson::Value pair = ReadPair(tdm_);
  const MiniJson::Value& channels = pair["groups"][0]["channels"];
  // Grid points every minute; the point on the start writes no row; the held values go on.
  EXPECT_EQ(Doubles(channels[0]), (std::vector<double>{2, 3, 3, 3}));
  EXPECT_EQ(Attribute(channels[0], "wf_samples")["int"].Int(), 4);
  EXPECT_EQ(Attribute(channels[0], "wf_start_time")["time"]["ns"].Int(),
            (start_.count + 60 * kSecond) + 315'360'000'000'000'000LL);
  EXPECT_EQ(Doubles(channels[1]), (std::vector<double>{20, 20}));  // from its own first grid point on
  EXPECT_EQ(Attribute(channels[1], "wf_samples")["int"].Int(), 2);
  EXPECT_EQ(Attribute(channels[0], "wf_increment")["value"].text, "1");
  EXPECT_EQ(Attribute(channels[0], "wf_xunit_string")["value"].text, "Minute");
  EXPECT_EQ(reader().requests[0].begin, start_.count - 60 * kSecond);  // one interval before the start
}

TEST_F(DIAdemExport, BlockModeWritesEveryValueWithItsTimeToTheNanosecond) {
  Settings("Block", nullptr);
  db().AddChannel(1, "a", TPValueType::Double);
  db().AddChannel(2, "b", TPValueType::Int64);
  Value(1, -30, 1);
  Value(1, 10, 2);
  reader().items.push_back({1, start_.count + 20 * kSecond + 1, 3});
  Value(2, 5, 4'294'967'297.0);
  Value(2, 6, -2'147'483'648.0);  // fits 32 bits, yet limited like the rest
  Value(2, 7, -2'147'483'649.0);
  Value(2, 8, 2'147'483'647.0);
  reader().make = [](const ExportTest::FakeReadSource::Item& item) {
    TPUTCTime time = TPUTCTime::MinTime();
    time.count = item.time;
    if (item.channel == 2)
      return Client::TPValue::NewInt64(2, time, 0, Client::TPValueKind::Sample, static_cast<int64_t>(item.value));
    return Client::TPValue::NewDouble(item.channel, time, 0, Client::TPValueKind::Sample, item.value);
  };
  TTdmLibrary library(MORVANE_TDMWRITER_LIBRARY);
  ASSERT_TRUE(Export(library));
  const MiniJson::Value pair = ReadPair(tdm_);
  ASSERT_EQ(pair["groups"].items.size(), 2u);
  const MiniJson::Value& a = pair["groups"][0]["channels"];
  EXPECT_EQ(Doubles(a[0]), (std::vector<double>{1, 2, 3}));  // the held value first, with its own time
  ASSERT_EQ(a[1]["values"].items.size(), 3u);
  const int64_t unixOffset = 315'360'000'000'000'000LL;  // our count starts 1979-12-30
  EXPECT_EQ(a[1]["values"][0]["ns"].Int(), start_.count - 30 * kSecond + unixOffset);
  EXPECT_EQ(a[1]["values"][2]["ns"].Int(), start_.count + 20 * kSecond + 1 + unixOffset);
  const MiniJson::Value& b = pair["groups"][1]["channels"][0];
  // Saturated to +-2,147,483,647, with one Warning for the channel counting the changed samples.
  ASSERT_EQ(b["values"].items.size(), 4u);
  EXPECT_EQ(b["values"][0].Int(), 2'147'483'647);
  EXPECT_EQ(b["values"][1].Int(), -2'147'483'647);
  EXPECT_EQ(b["values"][2].Int(), -2'147'483'647);
  EXPECT_EQ(b["values"][3].Int(), 2'147'483'647);
  std::vector<std::string> warnings;
  for (const TestSupport::LogEntry& entry : log_.Take()) {
    if (entry.priority == LOG_WARNING) warnings.push_back(entry.text);
  }
  EXPECT_EQ(warnings, std::vector<std::string>{
                          "3 values of channel 'b' lie outside -2147483647 to 2147483647 and are limited to that range."});
  EXPECT_TRUE(a[0]["attributes"].items.empty());
}

TEST_F(DIAdemExport, FailuresKeepTheOlderPairAndSayWhy) {
  struct Case {
    const char* why;
    std::function<void(DIAdemExport&)> arrange;
    const char* says;
  };
  const Case cases[] = {
      {"interval 0", [](DIAdemExport& t) { t.Settings("Equidistant", "PT0S"); }, "'PT0S' in the settings file '' is 0 ns"},
      {"interval -1 s", [](DIAdemExport& t) { t.Settings("Equidistant", "-PT1S"); },
       "'-PT1S' in the settings file '' is -1000000000 ns"},
      {"a stalled read", [](DIAdemExport& t) { t.reader().stall = true; }, "within a minute"},
      {"a refused read", [](DIAdemExport& t) { t.reader().refuseAt = 1; }, "refused a read"},
      {"a negative read result", [](DIAdemExport& t) { t.reader().readResult = -5; }, "ended from outside"},
      {"a close mid-read", [](DIAdemExport& t) { t.reader().readResult = 3; }, "ended from outside"},
      {"a withheld configuration", [](DIAdemExport& t) { t.db().Withheld = 1; }, "did not arrive"},
      {"a full count below one instant's values",
       [](DIAdemExport& t) {
         t.Value(1, 20, 2);
         t.Value(1, 20, 3);
         t.Value(1, 20, 4);
         t.fullCount_ = 3;
         t.timeoutNs_ = 3'600 * kSecond;
       },
       "the values of one instant exceed the read buffer's full count"},
  };
  if (!Common::kPlainAlloc) {  // the pool's count sees a live value (heap cells: the leak checker counts)
    const int64_t empty = TestSupport::ValuePoolBytes();
    Client::TPValue* live = Client::TPValue::NewDouble(1, start_, 0, Client::TPValueKind::Sample, 1);
    EXPECT_GT(TestSupport::ValuePoolBytes(), empty);
    Client::TPValue::Release(live);
  }
  for (const Case& c : cases) {
    for (const bool older : {true, false}) {
      SCOPED_TRACE(std::string(c.why) + (older ? ", over an older pair" : ", where none was"));
      TestSupport::TempDir dir;
      tdm_ = dir.Path("out.tdm");
      TTdmLibrary library(OpenFiles::Functions());
      Reset();
      fullCount_ = 393'216;
      timeoutNs_ = 60 * kSecond;
      db().AddChannel(1, "a", TPValueType::Double);
      Value(1, 10, 1);
      Settings("Equidistant", "PT60S");
      if (older) {
        ASSERT_TRUE(Export(library));
      }
      log_.Take();
      const std::string olderTdm = older ? Bytes(tdm_) : "";
      const std::string olderTdx = older ? Bytes(dir.Path("out.tdx")) : "";
      const int64_t pool = TestSupport::ValuePoolBytes();
      reader().requests.clear();
      c.arrange(*this);
      EXPECT_FALSE(Export(library));
      EXPECT_TRUE(OpenFiles::Open().empty());
      EXPECT_EQ(TestSupport::ValuePoolBytes(), pool);
      EXPECT_EQ(std::filesystem::exists(tdm_), older);
      EXPECT_EQ(Bytes(tdm_), olderTdm);
      EXPECT_EQ(Bytes(dir.Path("out.tdx")), olderTdx);
      std::string errors;
      for (const TestSupport::LogEntry& entry : log_.Take()) {
        if (entry.priority == LOG_ERROR) errors += entry.text + "\n";
      }
      EXPECT_NE(errors.find(c.says), std::string::npos) << errors;
      const auto entries = std::distance(std::filesystem::directory_iterator(dir.Root()),
                                         std::filesystem::directory_iterator());
      EXPECT_EQ(entries, older ? 2 : 0);  // the pair or nothing: no working file left
    }
  }
}

// About 25,000 grid rows over a few windows append in four calls (53, 10,000, 10,000, 4,942);
// a failing first, middle or last append, or a failing save, fails the export with the code,
// the file closed and every value released.
TEST_F(DIAdemExport, AFailingAppendOrSaveFailsTheExportWithItsCode) {
  struct Case {
    int appendAt;
    const char* failName;
    bool saved;
  };
  for (const Case& c : {Case{1, "", false}, Case{2, "", false}, Case{4, "", false}, Case{0, "SaveFile", true}}) {
    SCOPED_TRACE(std::to_string(c.appendAt) + c.failName);
    Reset();
    Settings("Equidistant", "PT1S");
    db().AddChannel(1, "a", TPValueType::Double);
    Value(1, 5, 1);
    end_ = start_;
    end_.count += 25'001 * kSecond;
    TTdmLibrary library(RecordingTdm::Functions());
    RecordingTdm::Recorded() = {};
    RecordingTdm::Recorded().failAppendAt = c.appendAt;
    RecordingTdm::Recorded().failName = c.failName;
    RecordingTdm::Recorded().failNth = 1;
    const int64_t pool = TestSupport::ValuePoolBytes();
    EXPECT_FALSE(Export(library));
    EXPECT_EQ(TestSupport::ValuePoolBytes(), pool);
    std::string errors;
    for (const TestSupport::LogEntry& entry : log_.Take()) {
      if (entry.priority == LOG_ERROR) errors += entry.text + "\n";
    }
    EXPECT_NE(errors.find("File '" + tdm_ + "' cannot be written. TDM-Error -6210"), std::string::npos) << errors;
    // A failed append ends the export unsaved; a failed save answers for itself.
    EXPECT_EQ(errors.find("an older file of that name is kept") != std::string::npos, c.appendAt != 0) << errors;
    const RecordingTdm::State& recorded = RecordingTdm::Recorded();
    EXPECT_EQ(recorded.Named("SaveFile").size(), c.saved ? 1u : 0u);
    EXPECT_EQ(recorded.Named("CloseFile").size(), recorded.Named("CreateFile").size());
    EXPECT_EQ(recorded.Named("Append").size(), c.appendAt == 0 ? 4u : static_cast<size_t>(c.appendAt));
  }
}

// A waveform property that cannot be written fails the export as a failing append does: a
// channel without its start time, or with a sample count that is not its own, is no whole pair.
TEST_F(DIAdemExport, AFailingWaveformPropertyFailsTheExport) {
  struct Case {
    const char* call;
    int nth;
  };
  // The row's "Minimum" and "Maximum" are the first two Set calls, its first wf_samples the third.
  for (const Case& c : {Case{"Set", 3}, Case{"Exists", 1}, Case{"CreateTime", 1}}) {
    SCOPED_TRACE(c.call);
    Reset();
    Settings("Equidistant", "PT1S");
    db().AddChannel(1, "a", TPValueType::Double);
    Value(1, 5, 1);
    end_ = start_;
    end_.count += 20 * kSecond;
    TTdmLibrary library(RecordingTdm::Functions());
    RecordingTdm::Recorded() = {};
    RecordingTdm::Recorded().failName = c.call;
    RecordingTdm::Recorded().failNth = c.nth;
    EXPECT_FALSE(Export(library));
    std::string errors;
    for (const TestSupport::LogEntry& entry : log_.Take()) {
      if (entry.priority == LOG_ERROR) errors += entry.text + "\n";
    }
    EXPECT_NE(errors.find("File '" + tdm_ + "' cannot be written. TDM-Error -6210"), std::string::npos) << errors;
    EXPECT_TRUE(RecordingTdm::Recorded().Named("SaveFile").empty());
    EXPECT_EQ(RecordingTdm::Recorded().Named("CloseFile").size(), 1u);
  }
}

// A file-size limit below the new pair fails the export with the library's I/O code and keeps
// the older pair; a destination in a folder that cannot be made fails the open with the
// library's code and leaves nothing. Neither leaves a file open or a value held.
TEST_F(DIAdemExport, AFullDiskOrAnUnwritableDestinationFailsAndKeepsWhatWasThere) {
  TTdmLibrary library(OpenFiles::Functions());
  Settings("Equidistant", "PT1S");
  db().AddChannel(1, "a", TPValueType::Double);
  Value(1, 5, 1);
  ASSERT_TRUE(Export(library));
  log_.Take();
  const std::string olderTdm = Bytes(tdm_);
  const std::string olderTdx = Bytes(dir_.Path("out.tdx"));
  ASSERT_LT(olderTdx.size(), 4'096u);
  end_.count = start_.count + 20'000 * kSecond;  // 160,000 bytes of values
  const int64_t pool = TestSupport::ValuePoolBytes();
  {
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved;
    limited.rlim_cur = 65'536;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    const bool exported = Export(library);
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    EXPECT_FALSE(exported);
  }
  std::string errors;
  for (const TestSupport::LogEntry& entry : log_.Take()) errors += entry.text + "\n";
  // The library's code with the system's reason it left in errno.
  EXPECT_NE(errors.find("File '" + tdm_ + "' cannot be written. TDM-Error -6210 (File too large)\n"),
            std::string::npos)
      << errors;
  EXPECT_EQ(Bytes(tdm_), olderTdm);
  EXPECT_EQ(Bytes(dir_.Path("out.tdx")), olderTdx);
  EXPECT_TRUE(OpenFiles::Open().empty());
  EXPECT_EQ(TestSupport::ValuePoolBytes(), pool);
  size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.Root())) entries += entry.is_regular_file();
  EXPECT_EQ(entries, 2u);

  std::ofstream(dir_.Path("plain")) << "a file, not a folder";
  tdm_ = dir_.Path("plain/out.tdm");
  EXPECT_FALSE(Export(library));
  errors.clear();
  for (const TestSupport::LogEntry& entry : log_.Take()) errors += entry.text + "\n";
  EXPECT_NE(errors.find("File '" + tdm_ + "' cannot be opened. TDM-Error -6215 (Not a directory)\n"),
            std::string::npos)
      << errors;
  EXPECT_TRUE(OpenFiles::Open().empty());
  EXPECT_EQ(TestSupport::ValuePoolBytes(), pool);
  EXPECT_EQ(Bytes(dir_.Path("plain")), "a file, not a folder");
}

// Block mode reports (pass, passes) as each pass starts, then percentages within the pass's share.
TEST_F(DIAdemExport, BlockModeReportsEachPassAtItsStart) {
  Settings("Block", nullptr);
  for (int64_t channel = 1; channel <= 3; ++channel) {
    db().AddChannel(channel, ("c" + std::to_string(channel)).c_str(), TPValueType::Double);
  }
  for (int64_t second = 0; second < 300; second += 7) Value(1 + second % 3, second, static_cast<double>(second));
  TTdmLibrary library(RecordingTdm::Functions());
  RecordingTdm::Recorded() = {};
  ASSERT_TRUE(Export(library));
  std::vector<size_t> starts;
  for (size_t i = 0; i < progress_.size(); ++i) {
    if (progress_[i].second == 3) starts.push_back(i);
  }
  ASSERT_EQ(starts.size(), 3u);
  for (uint64_t pass = 0; pass < 3; ++pass) {
    SCOPED_TRACE(pass);
    EXPECT_EQ(progress_[starts[pass]].first, pass);
    const size_t next = pass + 1 < 3 ? starts[pass + 1] : progress_.size();
    EXPECT_LT(starts[pass] + 1, next);  // the pass's windows report too
    for (size_t i = starts[pass] + 1; i < next; ++i) {
      EXPECT_EQ(progress_[i].second, 100u);
      EXPECT_GE(progress_[i].first, pass * 100 / 3);
      EXPECT_LE(progress_[i].first, (pass + 1) * 100 / 3 + 1);
    }
  }
  progress_.clear();
  Settings("Equidistant", "PT60S");
  ASSERT_TRUE(Export(library));
  ASSERT_FALSE(progress_.empty());
  for (const auto& [done, total] : progress_) EXPECT_EQ(total, 100u);
}

// Overflowing reads are read again in shorter windows: a tiny full count writes the same pair
// as the ordinary one, save time aside.
TEST_F(DIAdemExport, ATinyFullCountGivesTheSameFiles) {
  for (const char* mode : {"Equidistant", "Block"}) {
    SCOPED_TRACE(mode);
    std::string pairs[2][2];
    size_t reads[2];
    for (const int32_t count : {393'216, 4}) {
      const size_t run = count == 4;
      Reset();
      Settings(mode, "PT10S");
      db().AddChannel(1, "a", TPValueType::Double);
      db().AddChannel(2, "b", TPValueType::Double);
      Value(1, -3, 0.5);
      for (int64_t second = 0; second < 300; second += 2) Value(1 + second % 3 % 2, second, second * 0.25);
      fullCount_ = count;
      TestSupport::TempDir dir;
      tdm_ = dir.Path("out.tdm");
      TTdmLibrary library(MORVANE_TDMWRITER_LIBRARY);
      ASSERT_TRUE(Export(library));
      reads[run] = reader().requests.size();
      pairs[run][0] = std::regex_replace(Bytes(tdm_), std::regex("<datetime>[^<]*</datetime>"), "");
      pairs[run][1] = Bytes(dir.Path("out.tdx"));
      ASSERT_FALSE(pairs[run][1].empty());
    }
    EXPECT_GT(reads[1], 4 * reads[0]);  // overflows were read again
    EXPECT_EQ(pairs[1][0], pairs[0][0]);
    EXPECT_EQ(pairs[1][1], pairs[0][1]);
  }
}

// One value every `everyHours` on a one-second grid: every grid row is written, the gaps
// filled in steps so that the grid buffer (limited to 393,216 values) never refuses a copy.
void ExpectEveryGridRow(DIAdemExport& test, int64_t hours, int64_t everyHours) {
  test.Settings("Equidistant", "PT1S");
  test.db().AddChannel(1, "hourly", TPValueType::Double);
  for (int64_t h = 0; h <= hours; h += everyHours) test.Value(1, h * 3600, static_cast<double>(h));
  test.end_ = test.start_;
  test.end_.count += hours * 3600 * kSecond;
  TTdmLibrary library(RecordingTdm::Functions());
  RecordingTdm::Recorded() = {};
  ASSERT_TRUE(test.Export(library));
  const std::vector<double>& values = RecordingTdm::Recorded().values.begin()->second;
  // Rows after the start up to the last grid point before the end.
  ASSERT_EQ(values.size(), static_cast<size_t>(hours * 3600 - 1));
  for (size_t i = 0; i < values.size(); i += 997) {
    const int64_t hour = static_cast<int64_t>(i + 1) / 3600;
    EXPECT_EQ(values[i], static_cast<double>(hour - hour % everyHours)) << i;
  }
  const auto samples = RecordingTdm::Recorded().Named("Set");
  ASSERT_FALSE(samples.empty());
  EXPECT_EQ(samples.back().number, static_cast<int64_t>(values.size()));
  EXPECT_LE(test.largestHandOver_, 393'216 + 1);  // the grid copies plus the rows
}

TEST_F(DIAdemExport, SparseValuesOnAFineGridFillEveryRowInSteps) {
  ExpectEveryGridRow(*this, 240, 240);  // one gap of 864,000 grid points
}

// The last value before the start lies 432,000 grid points back: it is held from the first
// row on, and the grid points before the start are never filled.
TEST_F(DIAdemExport, AValueLongBeforeTheStartIsHeldWithoutFillingTheGridBeforeIt) {
  Settings("Equidistant", "PT1S");
  db().AddChannel(1, "a", TPValueType::Double);
  Value(1, -5 * 86'400, 1);
  Value(1, 10, 2);
  end_.count = start_.count + 20 * kSecond;
  TTdmLibrary library(MORVANE_TDMWRITER_LIBRARY);
  ASSERT_TRUE(Export(library));
  const MiniJson::Value pair = ReadPair(tdm_);
  const MiniJson::Value& channel = pair["groups"][0]["channels"][0];
  std::vector<double> expected(9, 1.0);
  expected.resize(19, 2.0);
  EXPECT_EQ(Doubles(channel), expected);
  EXPECT_LE(largestHandOver_, 393'216 + 1);
}

TEST_F(DIAdemExport, StartEqualToEndAndAnEmptyBlockGroupStillSave) {
  end_ = start_;
  db().AddChannel(1, "a", TPValueType::Double);
  Value(1, -5, 1);
  TTdmLibrary library(MORVANE_TDMWRITER_LIBRARY);
  ASSERT_TRUE(Export(library));
  EXPECT_EQ(reader().requests.front().begin, start_.count - 60 * kSecond);
  EXPECT_EQ(ReadPair(tdm_)["groups"][0]["channels"][0]["rows"].Int(), 0);

  Reset();
  Settings("Block", nullptr);
  ASSERT_TRUE(Export(library));
  const MiniJson::Value pair = ReadPair(tdm_);
  EXPECT_TRUE(pair["groups"].items.empty());
  EXPECT_EQ(pair["root"]["name"].text, "Keldrun TDM-Export");
}

// The largest Interval the settings reader takes: an ISO time read as a span with every field
// at its limit (year 2269, December, day 99, hour 99, minute 99 raised by a -99:99 offset to
// 6,138, second 32767, nine fraction digits): 105,990 days and 9,158,293,447.999999999 s, some
// 290 years, beyond the last time a database holds.
constexpr const char* kLargestInterval = "2269-12-99T99:99:32767.999999999-99:99";
constexpr int64_t kLargestIntervalNs = 9'158'293'447'999'999'999;

struct SPLongGridCase {
  const char* interval;
  int64_t intervalNs;
  int64_t days;                                    // the export's length from the start
  std::vector<std::pair<int64_t, double>> values;  // seconds from the start, value
  std::vector<double> rows;
  TPUTCTime firstRow;  // the first row's grid time (rows only)
};

// One channel on grids of a day and more: the grid step times the values a step may fill once
// went past the 64-bit range (a day: 393,216 x 86,400 s). The grid counts from 1979-12-30
// 00:00 UTC: the days' midnights, the 3,650-day points 2019-12-20 and 2029-12-17, and for the
// largest Interval no point between 1979 and 2270. The start is 2024-02-29 12:00 UTC.
TEST_F(DIAdemExport, GridsOfADayAndLongerUpToTheLargestInterval) {
  constexpr int64_t kDay = 86'400;
  const SPLongGridCase cases[] = {
      {"P1D", kDay * kSecond, 3, {{-30, 1}, {kDay, 2}}, {1, 2, 2},
       TPUTCTime::FromParts(2024, 3, 1, 0, 0, 0, 0, 0, 0, true)},
      // 2.0 from 2026-11-25 holds at 2029-12-17; 1.0 held at 2019-12-20 is before the start.
      {"P3650D", 3650 * kDay * kSecond, 6 * 365, {{-10 * kDay, 1}, {1000 * kDay, 2}}, {2},
       TPUTCTime::FromParts(2029, 12, 17, 0, 0, 0, 0, 0, 0, true)},
      {kLargestInterval, kLargestIntervalNs, 6 * 365, {{-10 * kDay, 1}, {1000 * kDay, 2}}, {}, {}},
  };
  for (const SPLongGridCase& c : cases) {
    SCOPED_TRACE(c.interval);
    Reset();
    Settings("Equidistant", c.interval);
    SPDIAdemConfig read;
    ReadDIAdemConfig(read, node_);
    ASSERT_EQ(read.Interval, c.intervalNs);
    db().AddChannel(1, "a", TPValueType::Double);
    for (const auto& [second, value] : c.values) Value(1, second, value);
    end_ = start_;
    end_.count += c.days * kDay * kSecond;
    TTdmLibrary library(MORVANE_TDMWRITER_LIBRARY);
    ASSERT_TRUE(Export(library));
    EXPECT_EQ(reader().requests.front().begin, start_.count - c.intervalNs);  // one interval before
    const MiniJson::Value pair = ReadPair(tdm_);
    const MiniJson::Value& channel = pair["groups"][0]["channels"][0];
    EXPECT_EQ(Doubles(channel), c.rows);
    EXPECT_EQ(Attribute(channel, "wf_samples")["int"].Int(), static_cast<int64_t>(c.rows.size()));
    if (!c.rows.empty()) {
      EXPECT_EQ(Attribute(channel, "wf_start_time")["time"]["ns"].Int(),
                c.firstRow.count + 315'360'000'000'000'000LL);
    }
  }
}

TEST_F(DIAdemExportSlow, NinetyDaysOfHourlyValuesOnASecondGrid) { ExpectEveryGridRow(*this, 90 * 24, 1); }

// 24 channels' blocks of 65,536 samples 20 us apart from 58.5 s reach past the first read
// window (59 s): their 970,000 later samples (some 43 MB as values) wait for the next window,
// every one of them.
TEST_F(DIAdemExport, BlocksFarPastTheReadWindowKeepEverySample) {
  Settings("Equidistant", "PT1S");
  constexpr int64_t kChannels = 24;
  for (int64_t channel = 1; channel <= kChannels; ++channel) {
    db().AddChannel(channel, "blk" + std::to_string(100 + channel), TPValueType::BlockTime);
    reader().items.push_back({channel, start_.count + 58'500'000'000, 0});
  }
  reader().make = [](const ExportTest::FakeReadSource::Item& item) {
    std::vector<int32_t> raw(65'536);
    for (size_t k = 0; k < raw.size(); ++k) raw[k] = static_cast<int32_t>(k / 1'000);
    TPUTCTime time = TPUTCTime::MinTime();
    time.count = item.time;
    return Client::TPValue::NewBlockTime(
        item.channel, time, 0,
        new Client::TPBlockTimeValue(7, 0, nullptr, 0, -1, static_cast<uint32_t>(raw.size()), int64_t{20'000} << 16,
                                     1.0f, 0.0f, raw.data()));
  };
  end_.count = start_.count + 61 * kSecond;
  TTdmLibrary library(MORVANE_TDMWRITER_LIBRARY);
  ASSERT_TRUE(Export(library));
  EXPECT_GT(reader().requests.size(), 1u);
  const MiniJson::Value pair = ReadPair(tdm_);
  ASSERT_EQ(pair["groups"][0]["channels"].items.size(), static_cast<size_t>(kChannels));
  for (const MiniJson::Value& channel : pair["groups"][0]["channels"].items) {
    std::vector<float> values;
    for (const MiniJson::Value& bits : channel["values"].items) {
      const uint32_t word = static_cast<uint32_t>(std::stoul(bits.text, nullptr, 16));
      float value;
      std::memcpy(&value, &word, sizeof value);
      values.push_back(value);
    }
    // The sample on 59 s (25,000), then the block's last one (65,535, at 59.81 s) on 60 s.
    EXPECT_EQ(values, (std::vector<float>{25, 65})) << channel["name"].text;
  }
}

}  // namespace
}  // namespace Morvane
