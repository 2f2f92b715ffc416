#pragma once
// Helpers of the mean index and mean class tests: a single-file part's header and mean classes
// over one stream, written through a database whose threads the test plays; the records of a
// file as the checker reads them and as the Python model computes them, and their comparison.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "Common/Streams/TPFileStream.h"
#include "Common/Values/TPValue.h"
#include "Common/Values/TimeBase.h"
#include "HDB/File/THDBFileSignature.h"
#include "HDB/File/THDBHeaderFrame.h"
#include "HDB/Stores/THDBMeanValueClass.h"
#include "support/EngineTestSupport.h"
#include "support/FrameTestSupport.h"
#include "support/HexText.h"
#include "support/MeanTestSupport.h"
#include "support/Oracle.h"
#include "support/TempDir.h"

namespace MeanTest {

using Client::TPValue;
using Client::TPValueState;

inline constexpr int64_t kSecond = 1'000'000'000;
inline constexpr int64_t kMinute = 60 * kSecond;
inline constexpr int64_t kHour = 60 * kMinute;
inline constexpr uint64_t kScalar = TPValueState::ScalarPayload;
inline constexpr uint64_t kOffline = TPValueState::Offline;
inline constexpr int64_t kT0 = 16'000LL * 24 * kHour;  // a midnight

// A double sample of a channel.
inline TPValue* Double(int64_t channel, int64_t ns, double number, uint64_t state = kScalar) {
  TPUTCTime time;
  time.count = ns;
  return TPValue::NewDouble(channel, time, state, Client::TPValueKind::Sample, number);
}

// Runs the steps of the database until none is left; the result that `ticket` handed on (its
// own value when negative, 0 for none), or kNotDone when it did not end.
inline constexpr int kNotDone = 1 << 30;
inline int RunTicket(FrameTest::PumpedDataBase& db, int ticket, const std::function<void()>& beforeStep = {}) {
  EngineTest::TicketWatch watch;
  EngineTest::WatchTicket(db, ticket, watch);
  db.RunAll(beforeStep);
  return watch.done.load() ? watch.result.load() : kNotDone;
}

// A single-file part: signature, header frame and the mean classes of the header's codes in one
// stream (the class's directories and mean frames), over the whole time line.
class MeanPart {
 public:
  static constexpr int64_t kBegin = INT64_MIN;
  static constexpr int64_t kEnd = INT64_MAX;

  // A new file whose header names class 0 of `code0` and class 1 of `code1` (0: none); each
  // class starts its directory.
  static std::unique_ptr<MeanPart> Create(FrameTest::PumpedDataBase& db, const std::string& path, uint8_t code0,
                                          uint8_t code1, int version = HDB::TPHistoricalDataBase::kDefaultFileVersion) {
    auto part = std::unique_ptr<MeanPart>(new MeanPart(db, path, false));
    HDB::WriteFileSignature(*part->stream, version, false);
    part->header = std::make_unique<HDB::TPHeaderFrame>(&db, part->stream.get());
    part->header->SetMeanPrecision(0, code0);
    if (code1 != 0) part->header->SetMeanPrecision(1, code1);
    EXPECT_EQ(RunTicket(db, part->header->SaveToFile(0)), 0);
    part->MakeClasses();
    return part;
  }

  // The part of the file at `path`: its header read, then each class's directory chain.
  static std::unique_ptr<MeanPart> Open(FrameTest::PumpedDataBase& db, const std::string& path, bool readOnly = false) {
    auto part = std::unique_ptr<MeanPart>(new MeanPart(db, path, readOnly));
    part->header = std::make_unique<HDB::TPHeaderFrame>(&db, part->stream.get(), HDB::TPHeaderFrame::kPosition);
    EXPECT_EQ(RunTicket(db, part->header->LoadFromFile(0)), 0);
    part->MakeClasses();
    return part;
  }

  ~MeanPart() {
    classes.clear();
    header.reset();
    stream.reset();
  }

  // Hands the value to every class; true when each took it. The value is released.
  bool Add(TPValue* value) {
    bool taken = true;
    for (const auto& meanClass : classes) taken = meanClass->AddValue(value) && taken;
    TPValue::Release(value);
    return taken;
  }
  bool Add(int64_t channel, int64_t ns, double number, uint64_t state = kScalar) {
    return Add(Double(channel, ns, number, state));
  }

  // A flush: each class's save, then the header's; the first failure of the class saves.
  // `beforeStep` runs before each step of the class saves.
  int Flush(const std::function<void()>& beforeStep = {}) {
    int answer = 0;
    for (const auto& meanClass : classes) {
      const int saved = RunTicket(db_, meanClass->SaveToFile(0), beforeStep);
      if (answer == 0) answer = saved;
    }
    EXPECT_EQ(RunTicket(db_, header->SaveToFile(0)), 0);
    return answer;
  }

  HDB::TPMeanValueClass& Class(size_t n) { return *classes.at(n); }
  HDB::TPMeanValueFrameManager& Index(size_t n) { return *classes.at(n)->GetManager(); }

  const std::string path;
  std::unique_ptr<Common::TPFileStream> stream;
  std::unique_ptr<HDB::TPHeaderFrame> header;
  std::vector<std::unique_ptr<HDB::TPMeanValueClass>> classes;
  std::vector<int> opened;  // what each class's LoadFromFile handed on

 private:
  MeanPart(FrameTest::PumpedDataBase& db, const std::string& path, bool readOnly)
      : path(path),
        stream(std::make_unique<Common::TPFileStream>(path, Common::TPFileStreamOptions{.readOnly = readOnly})),
        db_(db) {}

  void MakeClasses() {
    for (const uint8_t code : {header->Fields().MeanPrecision0, header->Fields().MeanPrecision1}) {
      if (code == 0) continue;
      classes.push_back(std::make_unique<HDB::TPMeanValueClass>(&db_, header.get(), stream.get(), stream.get(), kBegin,
                                                                kEnd, code));
      opened.push_back(RunTicket(db_, classes.back()->LoadFromFile(0)));
    }
  }

  FrameTest::PumpedDataBase& db_;
};

// A new file with class 0 of code 5 (one minute), written through a database the test plays.
class MinuteFile : public testing::Test {
 protected:
  static constexpr uint8_t kMinuteCode = 5;

  TestSupport::TempDir dir;
  const std::string path = dir.Path("means.hds");
  FrameTest::PumpedDataBase db;
  std::unique_ptr<MeanPart> part = MeanPart::Create(db, path, kMinuteCode, 0);
};

// --- Records as the checker reads them and as the model computes them.

using Fields = std::map<std::string, std::string>;
// (code, channel, interval start) -> the record's fields.
using RecordMap = std::map<std::tuple<int, int64_t, int64_t>, Fields>;

// The records of a good file as the checker's --values walk prints them.
inline RecordMap CheckedRecords(const std::string& path, size_t* frames = nullptr) {
  const std::vector<std::string> lines = FrameTest::ExpectGoodHdbFile(path, {"--values"});
  std::map<int64_t, int64_t> channelOf;  // mean frame position -> channel
  for (const std::string& line : FrameTest::LinesOf(lines, "meanframe")) {
    long long position = 0, channel = 0;
    EXPECT_EQ(std::sscanf(line.c_str(), "meanframe %lld channel %lld", &position, &channel), 2) << line;
    channelOf[position] = channel;
  }
  if (frames) *frames = channelOf.size();
  RecordMap records;
  for (const std::string& line : FrameTest::LinesOf(lines, "mean")) {
    long long position = 0;
    EXPECT_EQ(std::sscanf(line.c_str(), "mean %lld", &position), 1) << line;
    Fields fields = LineFields(line);
    const int code = std::stoi(fields["code"]);
    const int64_t time = std::stoll(fields["time"]);
    const int64_t start = Client::AlignTimeToTimeBase(time, static_cast<uint8_t>(code));
    EXPECT_TRUE(records.emplace(std::make_tuple(code, channelOf[position], start), fields).second) << line;
  }
  return records;
}

// The model's lines for the values of `input` (its description, meanmodel.py).
inline std::vector<std::string> ModelLines(const std::string& input) {
  const TestSupport::OracleResult model = TestSupport::RunOracle("meanmodel.py", {}, input);
  EXPECT_EQ(model.exitCode, 0) << model.output.substr(0, 500);
  return TestSupport::Lines(model.output);
}

// The model's records: (code, channel, interval start) -> fields.
inline RecordMap ModelRecords(const std::vector<std::string>& lines, int code) {
  RecordMap records;
  for (const std::string& line : FrameTest::LinesOf(lines, "mean")) {
    std::istringstream words(line);
    std::string word;
    long long channel = 0, start = 0;
    words >> word >> channel >> start;
    records[std::make_tuple(code, channel, start)] = LineFields(line);
  }
  return records;
}

// A "<M>p<E>" sum text: M x 2^E.
inline long double SumOf(const std::string& text) {
  const size_t p = text.find('p');
  EXPECT_NE(p, std::string::npos) << text;
  if (p == std::string::npos) return 0;
  return std::ldexp(std::stold(text.substr(0, p)), std::stoi(text.substr(p + 1)));
}

// A stored record equals the model's: every field exactly, the sum within the model's tolerance
// (and the rounding to a double in variant 1).
inline void ExpectRecordEqualsModel(const Fields& stored, const Fields& model, bool variant1) {
  for (const char* name : {"code", "source", "count", "min", "max", "state", "last", "time", "slot"}) {
    EXPECT_EQ(stored.at(name), model.at(name)) << name;
  }
  const long double exact = SumOf(model.at("sum"));
  long double tolerance = std::stold(model.at("sumtol"));
  if (variant1) tolerance += std::fabs(exact) * std::ldexp(1.0L, -52);
  EXPECT_LE(std::fabs(SumOf(stored.at("sum")) - exact), tolerance) << stored.at("sum") << " " << model.at("sum");
}

// Every record of `model` with a start in [from, to] is in `stored` and equals it; answers how
// many were compared.
inline size_t ExpectRecordsEqualModel(const RecordMap& stored, const RecordMap& model, bool variant1,
                                      int64_t from = INT64_MIN, int64_t to = INT64_MAX) {
  size_t compared = 0;
  for (const auto& [key, fields] : model) {
    const int64_t start = std::get<2>(key);
    if (start < from || start > to) continue;
    const auto found = stored.find(key);
    if (found == stored.end()) {
      ADD_FAILURE() << "no stored record of code " << std::get<0>(key) << " channel " << std::get<1>(key) << " at "
                    << start;
      continue;
    }
    SCOPED_TRACE(std::to_string(std::get<1>(key)) + " " + std::to_string(start));
    ExpectRecordEqualsModel(found->second, fields, variant1);
    ++compared;
  }
  return compared;
}

}  // namespace MeanTest
