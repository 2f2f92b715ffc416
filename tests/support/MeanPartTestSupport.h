#pragma once
// Helpers of the mean index and mean class tests: a single-file part's header and mean classes
// over one stream, written through a database whose threads the test plays; the records of a
// file as the checker reads them and as the Python model computes them, and their comparison.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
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
#include "support/FlushedHeader.h"
#include "support/FrameTestSupport.h"
#include "support/HexText.h"
#include "support/MeanTestSupport.h"
#include "support/Oracle.h"
#include "support/TempDir.h"
#include "support/ValueFrameTestSupport.h"

namespace MeanTest {

using Client::TPValue;
using Client::TPValueState;

inline constexpr int64_t kSecond = 1'000'000'000;
inline constexpr int64_t kMinute = 60 * kSecond;
inline constexpr int64_t kHour = 60 * kMinute;
inline constexpr uint64_t kScalar = TPValueState::ScalarPayload;
inline constexpr uint64_t kOffline = TPValueState::Offline;
inline constexpr int64_t kT0 = 16'000LL * 24 * kHour;  // a midnight
// Time-base codes of one second and one minute.
inline constexpr uint8_t kSecondCode = 2;
inline constexpr uint8_t kMinuteCode = 5;
// The block of the database's mean statistics that stores over one stream count in.
inline constexpr size_t kOneFileBlock = 1;

// A double sample of a channel; its time has no zone or flags (as the model's records keep).
inline TPValue* Double(int64_t channel, int64_t ns, double number, uint64_t state = kScalar) {
  TPUTCTime time = ValueFrameTest::At(ns);
  time.flags = 0;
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
    part->header = TestSupport::FlushedHeader(&db, part->stream.get());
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
    TPValue::Release(keeper_);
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
  // Held for the part's life: the value pool gives a block back when its last value goes and
  // lays it out anew for the next, which would do so for every value added.
  TPValue* keeper_ = Double(1, 0, 0.0);
};

// A new file with class 0 of code 5 (one minute), written through a database the test plays.
class MinuteFile : public testing::Test {
 protected:
  TestSupport::TempDir dir;
  const std::string path = dir.Path("means.hds");
  FrameTest::PumpedDataBase db;
  std::unique_ptr<MeanPart> part = MeanPart::Create(db, path, kMinuteCode, 0);
};

// --- Records as the checker reads them and as the model computes them.

// One record line of the checker's --values walk ("mean <frame> <index> <fields>") or of the
// model ("mean <channel> <start> <fields> <read fields>"), its "name=value" words parsed.
struct RecordLine {
  // Stored, compared exactly.
  int code = 0, source = 0;
  int64_t count = 0;
  double minimum = 0, maximum = 0, last = 0;
  uint64_t state = 0;
  int64_t time = 0;
  int timeBytes[4] = {};  // zone, daylight, reserved, flags
  int64_t frame = 0, index = 0;  // the slot
  // The sum (M x 2^E of "<M>p<E>") and, from the model, its tolerance and what a read gives.
  long double sum = 0;
  long double sumTolerance = 0;
  double mean = 0;  // NaN for an empty record ("none")
  double meanTolerance = 0;
  uint64_t readState = 0;

  bool SameStoredFields(const RecordLine& other) const {
    const auto same = [](double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; };
    return code == other.code && source == other.source && count == other.count && same(minimum, other.minimum) &&
           same(maximum, other.maximum) && state == other.state && same(last, other.last) && time == other.time &&
           std::equal(std::begin(timeBytes), std::end(timeBytes), std::begin(other.timeBytes)) &&
           frame == other.frame && index == other.index;
  }
  std::string Text() const {
    char text[320];
    std::snprintf(text, sizeof text, "code %d source %d count %lld min %.17g max %.17g state %llx last %.17g "
                  "time %lld,%d,%d,%d,%d slot %lld,%lld sum %.21Lg",
                  code, source, static_cast<long long>(count), minimum, maximum, static_cast<unsigned long long>(state),
                  last, static_cast<long long>(time), timeBytes[0], timeBytes[1], timeBytes[2], timeBytes[3],
                  static_cast<long long>(frame), static_cast<long long>(index), sum);
    return text;
  }
};

// A "<M>p<E>" sum text: M x 2^E.
inline long double SumOf(const std::string& text) {
  const size_t p = text.find('p');
  EXPECT_NE(p, std::string::npos) << text;
  if (p == std::string::npos) return 0;
  return std::ldexp(std::stold(text.substr(0, p)), std::stoi(text.substr(p + 1)));
}

inline RecordLine ParseRecordLine(const std::string& line) {
  RecordLine record;
  std::istringstream words(line);
  std::string word;
  while (words >> word) {
    const size_t equals = word.find('=');
    if (equals == std::string::npos) continue;
    const std::string name = word.substr(0, equals);
    const char* value = word.c_str() + equals + 1;
    if (name == "code") record.code = std::atoi(value);
    if (name == "source") record.source = std::atoi(value);
    if (name == "count") record.count = std::atoll(value);
    if (name == "min") record.minimum = std::strtod(value, nullptr);
    if (name == "max") record.maximum = std::strtod(value, nullptr);
    if (name == "state") record.state = std::strtoull(value, nullptr, 16);
    if (name == "last") record.last = std::strtod(value, nullptr);
    if (name == "time") {
      long long ns = 0;
      std::sscanf(value, "%lld,%d,%d,%d,%d", &ns, &record.timeBytes[0], &record.timeBytes[1], &record.timeBytes[2],
                  &record.timeBytes[3]);
      record.time = ns;
    }
    if (name == "slot") {
      long long frame = 0, index = 0;
      std::sscanf(value, "%lld,%lld", &frame, &index);
      record.frame = frame;
      record.index = index;
    }
    if (name == "sum") record.sum = SumOf(value);
    if (name == "sumtol") record.sumTolerance = std::strtold(value, nullptr);
    if (name == "mean") record.mean = std::strcmp(value, "none") == 0 ? std::nan("") : std::strtod(value, nullptr);
    if (name == "meantol") record.meanTolerance = std::strtod(value, nullptr);
    if (name == "readstate") record.readState = std::strtoull(value, nullptr, 16);
  }
  return record;
}

// Calls `take` with each line of `text`.
template <class Take>
void ForEachLine(const std::string& text, Take&& take) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) take(line);
}

// (code, channel, interval start) -> the record.
using RecordKey = std::tuple<int, int64_t, int64_t>;
using RecordMap = std::map<RecordKey, RecordLine>;

// Runs the checker's --values walk over a good file and hands each record to `take` with its
// key; the number of mean frames.
template <class Take>
size_t ForEachCheckedRecord(const std::string& path, Take&& take) {
  const TestSupport::OracleResult checked = TestSupport::RunOracle("hdbcheck.py", {path, "--values"});
  EXPECT_EQ(checked.exitCode, 0) << path << ": " << checked.output.substr(checked.output.rfind('\n', checked.output.size() - 2) + 1);
  std::map<int64_t, int64_t> channelOf;  // mean frame position -> channel
  ForEachLine(checked.output, [&](const std::string& line) {
    long long position = 0, channel = 0;
    if (std::sscanf(line.c_str(), "meanframe %lld channel %lld", &position, &channel) == 2) {
      channelOf[position] = channel;
    } else if (std::sscanf(line.c_str(), "mean %lld", &position) == 1) {
      const RecordLine record = ParseRecordLine(line);
      const int64_t start = Client::AlignTimeToTimeBase(record.time, static_cast<uint8_t>(record.code));
      take(RecordKey{record.code, channelOf[position], start}, record);
    }
  });
  return channelOf.size();
}

// The records of a good file as the checker reads them.
inline RecordMap CheckedRecords(const std::string& path) {
  RecordMap records;
  ForEachCheckedRecord(path, [&](const RecordKey& key, const RecordLine& record) {
    EXPECT_TRUE(records.emplace(key, record).second) << record.Text();
  });
  return records;
}

// The model's output for the values of `input` (its description, meanmodel.py).
inline std::string ModelOutput(const std::string& input) {
  const TestSupport::OracleResult model = TestSupport::RunOracle("meanmodel.py", {}, input);
  EXPECT_EQ(model.exitCode, 0) << model.output.substr(0, 500);
  return model.output;
}

// The records of the model's output for a class of `code` whose intervals start in [from, to].
inline RecordMap ModelRecords(const std::string& output, int code, int64_t from = INT64_MIN, int64_t to = INT64_MAX) {
  RecordMap records;
  ForEachLine(output, [&](const std::string& line) {
    long long channel = 0, start = 0;
    if (std::sscanf(line.c_str(), "mean %lld %lld", &channel, &start) != 2 || start < from || start > to) return;
    records[RecordKey{code, channel, start}] = ParseRecordLine(line);
  });
  return records;
}

// Whether a stored record is the model's: every field exactly, the sum within the model's
// tolerance (and the rounding to a double in variant 1).
inline bool RecordEqualsModel(const RecordLine& stored, const RecordLine& model, bool variant1) {
  long double tolerance = model.sumTolerance;
  if (variant1) tolerance += std::fabs(model.sum) * std::ldexp(1.0L, -52);
  return stored.SameStoredFields(model) && std::fabs(stored.sum - model.sum) <= tolerance;
}

// Every record of the good file at `path` is one of `model` and equals it, and every record of
// `model` is in the file (the first few differences are reported one by one).
inline void ExpectFileRecordsEqualModel(const std::string& path, const RecordMap& model, bool variant1) {
  constexpr size_t kReported = 8;
  size_t differing = 0;
  size_t found = 0;
  ForEachCheckedRecord(path, [&](const RecordKey& key, const RecordLine& stored) {
    const auto expected = model.find(key);
    if (expected != model.end()) ++found;
    if (expected != model.end() && RecordEqualsModel(stored, expected->second, variant1)) return;
    if (++differing > kReported) return;
    ADD_FAILURE() << "code " << std::get<0>(key) << " channel " << std::get<1>(key) << " interval "
                  << std::get<2>(key) << "\n stored: " << stored.Text() << "\n model:  "
                  << (expected == model.end() ? std::string("none") : expected->second.Text());
  });
  EXPECT_EQ(differing, 0u) << "records differing from the model";
  EXPECT_EQ(found, model.size()) << "records of the model found in the file";
}

}  // namespace MeanTest
