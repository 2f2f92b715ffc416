// The WAVE export of a database written through the engine and reopened read-only, through the
// conversion driver's row; the WAVE file read back by Python's wave module and soxi.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "Config/TPChannel.h"
#include "HDB/Read/THDBReadChannelGroup.h"
#include "Morvane/ConversionFront.h"
#include "Morvane/ConverterLoop.h"
#include "Morvane/ConverterRun.h"
#include "Morvane/ConverterTable.h"
#include "Morvane/Export/ExportTestSupport.h"
#include "Morvane/Export/WaveExportMain.h"
#include "Morvane/Export/WaveExportTestSupport.h"
#include "Morvane/Export/WaveExportTexts.h"
#include "Morvane/MorvaneMessages.h"
#include "support/CalculationReferenceSupport.h"
#include "support/ChannelConfigTestSupport.h"
#include "support/MiniJson.h"
#include "support/Oracle.h"
#include "support/RecordingLog.h"
#include "support/ScopedEnv.h"
#include "support/ReadBackSupport.h"
#include "Morvane/Export/WaveDataBaseSupport.h"
#include "support/StoringTestSupport.h"
#include "support/TempDir.h"
#include "support/ValueListSupport.h"

using namespace Morvane;
using ChannelConfigTest::At;

namespace {

constexpr int64_t kMic = 0x5200000000000001;
constexpr int64_t kLate = 0x5200000000000002;
constexpr int64_t kFloat = 0x5200000000000003;
constexpr int64_t kInterval = 20000;  // 50 kHz
constexpr int64_t kStart = ChannelConfigTest::kT1;

// Mic: 0, 5, 10, 5 every 20 us from kStart; Late: 10, 0 from the third slot; a float channel.
void WriteDataBase(const std::string& path) {
  using WaveTest::SPChannelData;
  // Counted in slots of 20000 ns, Mic1 covers slots 0 to 3 and Late slots 2 and 3. An export from
  // kStart to kStart + 3 * kInterval includes both ends and so has four frames.
  WaveTest::WriteWaveDataBase(
      path, kStart,
      {SPChannelData{kMic, "Mic1", kWaveChannelTypeMajor, Client::TPValueType::BlockTime, 0, 10,
                     {{kStart, kInterval, {0, 5, 10, 5}}}},
       SPChannelData{kLate, "Late", kWaveChannelTypeMajor, Client::TPValueType::BlockTime, 0, 10,
                     {{kStart + 2 * kInterval, kInterval, {10, 0}}}},
       SPChannelData{kFloat, "Level", 1, Client::TPValueType::Float, 0, 10, {}, {{kStart, 3.0f}}}});
}

// Runs a command and returns what it wrote to standard output. Its exit status is not passed on,
// so callers add 2>&1 and compare the whole text, where an error message shows up as a difference.
// If the pipe cannot be opened, the result is empty.
std::string Shell(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return output;
  char buffer[256];
  while (fgets(buffer, sizeof buffer, pipe)) output += buffer;
  pclose(pipe);
  return output;
}

// The reference's check of a written WAVE file: every header field against the file.
void ExpectWaveChecks(const std::string& path) {
  const TestSupport::OracleResult answer = TestSupport::RunOracle("wave_frames.py", {"check", path});
  EXPECT_EQ(answer.exitCode, 0) << path << ": " << answer.output;
}

// SetUp writes the database through the virtual Write, so a derived fixture replaces the data by
// overriding that one method. The tests then reopen the closed database with WithDataBase or run
// the converter on its file.
class WaveExportDataBase : public ::testing::Test {
 protected:
  // The database of the test.
  virtual void Write() { WriteDataBase(path_); }
  void SetUp() override {
    HDB::HDBWriteStartup();
    RegisterMorvaneMessages();
    RegisterWaveExportMessages();
    // Write reads path_, so the path has to be set before the call.
    path_ = dir_.Path("plant");
    Write();
  }

  // Opens the database read-only with a read group of every channel and runs `use` on it.
  template <class Use>
  void WithDataBase(Use&& use) {
    StoringTest::RunningDataBase running;
    StoringTest::StoringDataBase& db = running.db;
    // Open returns before the database is ready. The read group is created after the state has
    // become dsOpen.
    EXPECT_TRUE(db.Open(path_, true, false, false, false));
    EXPECT_TRUE(EngineTest::WaitUntil([&] { return db.State.load() == HDB::dsOpen; }));
    const int64_t groupId = ReadBack::CreateListedReadGroup(db, ReadBack::SPSleepPump());
    EXPECT_NE(groupId, 0);
    use(db, groupId);
    // The group is deleted and the database closed as soon as `use` returns, so `use` must not
    // keep the database reference or the group ID.
    db.DeleteReadGroup(groupId);
    EXPECT_TRUE(StoringTest::CloseAndWait(db));
  }
  // Exports with an empty order list, so the rows come in name order. The end is inclusive: the
  // default reaches the fourth slot, kStart + 3 * kInterval.
  bool Export(const std::map<std::string, std::string>& parameter, int64_t toNs = kStart + 3 * kInterval) {
    bool done = false;
    WithDataBase([&](HDB::TPWriteDataBase& db, int64_t groupId) {
      WaveTest::WaveNode wave(parameter, {});
      done = ConvertToWave(dest_, &db, groupId, At(kStart), At(toNs), wave.Node(), 0);
    });
    return done;
  }
  std::vector<int16_t> Int16Samples() { return WaveTest::Int16SamplesOf(dest_); }

  ExportTest::ScopedFormats formats_{ExportTest::UsFormats()};
  TestSupport::TempDir dir_;
  std::string path_;
  // The initializer calls dir_, so dir_ has to stay declared before this member.
  std::string dest_ = dir_.Path("plant.wav");
};

TEST_F(WaveExportDataBase, Int16FramesOfTwoRawTrackChannelsReadBackByPythonAndSox) {
  // Type 1 writes int16, and normalisation 0 scales the configured range 0 to 10 onto -32767 to
  // 32767, so 0, 5 and 10 become -32767, 0 and 32767. The frames interleave Late and Mic1: (0, 0),
  // (0, 5), (10, 10), (0, 5).
  ASSERT_TRUE(Export({{"ExportType", "1"}, {"Normalization", "0"}}));
  // Rows by name: Late, Mic1; Late holds its default 0 until its first sample.
  EXPECT_EQ(Int16Samples(), (std::vector<int16_t>{-32767, -32767, -32767, 0, 32767, 32767, -32767, 0}));
  // Channels, frame rate, bytes per sample and frames: four frames of two channels match the eight
  // samples above.
  EXPECT_EQ(Shell(std::string(MORVANE_PYTHON) + " -c \"import wave; w = wave.open('" + dest_ +
                "'); print(w.getnchannels(), w.getframerate(), w.getsampwidth(), w.getnframes())\""),
            "2 50000 2 4\n");
  EXPECT_EQ(Shell("soxi -c '" + dest_ + "' 2>&1; soxi -r '" + dest_ + "' 2>&1; soxi -e '" + dest_ + "' 2>&1"),
            "2\n50000\nSigned Integer PCM\n");
  ExpectWaveChecks(dest_);
}

TEST_F(WaveExportDataBase, OrderListOfTheProgramFollowsTheDataBase) {
  // The list names Mic1 under an old name and an ID that the database lacks. The update keeps the
  // first as it is, removes the second and appends Late; the float channel gets no entry.
  WaveTest::WaveNode wave({}, {{"channel", "5200000000000001", "old name"}, {"channel", "00000000000000ff", "gone"}});
  WithDataBase([&](HDB::TPWriteDataBase& db, int64_t groupId) { UpdateWaveOrderList(&db, groupId, wave.Node()); });
  using Entries = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(wave.Entries(), (Entries{{"5200000000000001", "old name"}, {"5200000000000002", "Late"}}));
  // The update leaves no rows behind in the context that the whole program shares, so a later
  // export does not start with them.
  EXPECT_TRUE(ProgramWaveExportContext().Rows.Rows.empty());
}

TEST_F(WaveExportDataBase, MeasuredRangesComeFromTheCalculations) {
  // Normalisation 1 takes the smallest and largest sample of each channel. Late has 10 and 0, Mic1
  // has 0, 5, 10 and 5, so both description rows say 0 and 10.
  ASSERT_TRUE(Export({{"ExportType", "0"}, {"Normalization", "1"}}));
  const std::string text = WaveTest::ReadFileText(dir_.Path("plant.csv"));
  EXPECT_NE(text.find("\"Late\";\"Pa\";\"\";0;10\r\n\"Mic1\";\"Pa\";\"\";0;10\r\n"), std::string::npos)
      << text;
  EXPECT_EQ(Shell("soxi -e '" + dest_ + "' 2>&1; soxi -s '" + dest_ + "' 2>&1"), "Floating Point PCM\n4\n");
  ExpectWaveChecks(dest_);
}

// The program's run with `-w SETTINGS`: the exit code and what the folder holds after it.
class WaveExportRun : public WaveExportDataBase {
 protected:
  // The attribute text goes into the settings file as it stands, so it must already be valid XML.
  // The registry folder is set inside the test's own directory. Console output goes to /dev/null
  // and the two streams to temporary files, which leaves the exit code and the files on disk as
  // the result.
  int RunWithSettings(const std::string& parameter) {
    std::ofstream(dir_.Path("s.xml")) << "<Settings><Parameter " << parameter << "><OrderList/></Parameter></Settings>";
    env_.Set("KELDRUN_REGISTRY_DIR", dir_.Path("registry"));
    const int sink = open("/dev/null", O_WRONLY);
    TPConsoleFront console(sink);
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    const int code = RunConverter({path_ + ".hds", "-w", dir_.Path("s.xml"), "-c", dir_.Path("conf")},
                                  BuiltConverterTable(), console, out, err);
    std::fclose(out);
    std::fclose(err);
    close(sink);
    return code;
  }

  TestSupport::ScopedEnv env_;
  TestSupport::ScopedRecordingLog log_;
};

TEST_F(WaveExportRun, CommandLineExportWritesThePairAndAFailureKeepsIt) {
  ASSERT_TRUE(std::filesystem::exists(path_ + ".hds"));
  // No destination is passed: the converter derives plant.wav and plant.csv from the database's
  // path.
  ASSERT_EQ(RunWithSettings("SampleRate=\"50000\" ExportType=\"2\" Normalization=\"3\""), 0);
  // Both files are kept in memory as the state that each failing run below has to leave unchanged,
  // byte for byte.
  const std::string wave = WaveTest::ReadFileText(dir_.Path("plant.wav"));
  const std::string description = WaveTest::ReadFileText(dir_.Path("plant.csv"));
  EXPECT_EQ(Shell("soxi -b '" + dir_.Path("plant.wav") + "' 2>&1; soxi -s '" + dir_.Path("plant.wav") + "' 2>&1"),
            "32\n4\n");
  EXPECT_NE(description.find("\"int32\";\"none\""), std::string::npos) << description;
  ExpectWaveChecks(dir_.Path("plant.wav"));
  // A rate of 0 has no sample spacing, and 2000000000 Hz would need half a nanosecond while times
  // are whole nanoseconds. At 1000000000 Hz two float channels make 8000000000 bytes a second,
  // more than the 4294967295 that the WAVE header's 32-bit byte rate can hold.
  for (const char* parameter : {"SampleRate=\"0\"", "SampleRate=\"2000000000\" ExportType=\"0\"",
                                "SampleRate=\"1000000000\" ExportType=\"0\""}) {
    EXPECT_EQ(RunWithSettings(parameter), 1) << parameter;
    EXPECT_EQ(WaveTest::ReadFileText(dir_.Path("plant.wav")), wave) << parameter;
    EXPECT_EQ(WaveTest::ReadFileText(dir_.Path("plant.csv")), description) << parameter;
  }
  for (const auto& entry : std::filesystem::directory_iterator(dir_.Root()))
    EXPECT_NE(entry.path().filename().string()[0], '.') << "no temporary is left: " << entry.path();
}

using WaveTest::kMatrixRows;
using WaveTest::MatrixChannels;
// The export ends ten slots before the data: the samples past `to` are left out.
constexpr int64_t kToSlot = WaveTest::kMatrixSlots - 11;

// The minimum (type 3) and maximum (type 4) of each row's channel over [from, to] by the
// calculations' reference, in row order.
std::vector<std::pair<double, double>> ReferenceRanges(const std::string& scratch, int64_t fromNs, int64_t toNs) {
  // Writes each row's blocks as one series, followed by its two requests, runs the reference once
  // for all rows and pairs up the answers. The ranges therefore have the same index as
  // kMatrixRows.
  const std::vector<WaveTest::SPChannelData> channels = MatrixChannels();
  std::string series, requests;
  int id = 0;
  for (int row : kMatrixRows) {
    const WaveTest::SPChannelData& data = channels[row];
    std::string values;
    for (const WaveTest::SPBlock& block : data.blocks) {
      Client::TPValue* value = ValueList::BlockTimeValue(data.id, At(block.startNs), block.spacingNs, block.raw);
      values += (values.empty() ? "" : ",") + CalcReference::ValueJson(*value);
      // The value exists only to be turned into JSON, so it is released once its text has been
      // taken.
      Client::TPValue::Release(value);
    }
    series += std::string(series.empty() ? "" : ",") + "{\"channel\":" + std::to_string(data.id) +
              ",\"type\":\"blocktime\",\"values\":[" + values + "]}";
    // Minimum before maximum: the loop over the results relies on this order and takes them two at
    // a time.
    for (int calc : {3, 4})
      requests += std::string(requests.empty() ? "" : ",") + "{\"id\":" + std::to_string(id++) +
                  ",\"channel\":" + std::to_string(data.id) + ",\"calc\":" + std::to_string(calc) +
                  ",\"from\":" + std::to_string(fromNs) + ",\"to\":" + std::to_string(toNs) + "}";
  }
  // The unnamed stream closes with this statement, so the file is complete before the reference
  // reads it.
  std::ofstream(scratch) << "{\"series\":[" << series << "],\"requests\":[" << requests << "]}";
  const TestSupport::OracleResult answer = TestSupport::RunOracle("calculations.py", {scratch});
  EXPECT_EQ(answer.exitCode, 0) << answer.output;
  const MiniJson::Value reference = MiniJson::Parse(answer.output);
  std::vector<std::pair<double, double>> ranges;
  // Results 0 and 1 belong to the first row, 2 and 3 to the second. The bound n + 1 keeps an odd
  // or empty answer from being read past its end; the result then has fewer entries, which the
  // caller checks.
  for (size_t n = 0; n + 1 < reference["results"].items.size(); n += 2) {
    EXPECT_EQ(reference["results"][n]["code"].Int(), 0);
    ranges.emplace_back(reference["results"][n]["value"].number, reference["results"][n + 1]["value"].number);
  }
  return ranges;
}

// The matrix database (WaveTest::MatrixChannels). Every type and normalisation read back by
// soxi, Python's wave (integers) or sox's float dump, and the description by Python's csv.
class WaveExportMatrix : public WaveExportDataBase, public ::testing::WithParamInterface<std::tuple<int, int>> {
 protected:
  void Write() override { WaveTest::WriteWaveDataBase(path_, kStart, MatrixChannels()); }
};

TEST_P(WaveExportMatrix, ToolsReadTheFilesOfEveryTypeAndNormalisation) {
  const auto [type, normalization] = GetParam();
  // The end is slot 79, while Mic1's data goes on to slot 89, so the export has to cut it off
  // there.
  ASSERT_TRUE(Export({{"ExportType", std::to_string(type)}, {"Normalization", std::to_string(normalization)}},
                     kStart + kToSlot * kInterval));
  const std::string bits = type == 1 ? "16" : "32";
  const std::string encoding = type == 0 ? "Floating Point PCM" : "Signed Integer PCM";
  // The five options print channels, rate, bits, encoding and frames. The 93 frames equal the
  // distinct sample times up to slot 79: 80 from slot 0 on, 10 for Mic1's samples in slots -10 to
  // -1, and 3 for the 25 kHz channel at slots -16, -14 and -12.
  EXPECT_EQ(Shell("for o in c r b e s; do soxi -$o '" + dest_ + "' 2>&1; done"),
            "3\n50000\n" + bits + "\n" + encoding + "\n93\n");
  if (type == 0) {
    // sox decodes the file to bare 32-bit floats, and 93 frames of 3 channels give 279 of them.
    const std::string dump = Shell("sox '" + dest_ + "' -t f32 - | " + std::string(MORVANE_PYTHON) +
                                   " -c \"import sys, array; a = array.array('f', sys.stdin.buffer.read()); "
                                   "print(len(a), all(-1 <= x <= 1 for x in a))\"");
    EXPECT_EQ(dump, "279 True\n") << "sox clips the unscaled floats of normalisation 3 itself";
    if (normalization == 3) {
      // Read straight from the file, starting at byte 58 where the samples begin, so that sox's
      // clipping does not hide the unscaled values. The lowest, -5, is the first sample of the
      // late channel; the highest, 57, is the 25 kHz channel's sample at slot 78.
      EXPECT_EQ(Shell(std::string(MORVANE_PYTHON) + " -c \"import array; a = array.array('f', open('" + dest_ +
                      "', 'rb').read()[58:]); print(len(a), min(a), max(a))\""),
                "279 -5.0 57.0\n");
    }
  } else {
    // Asking for 1000 frames returns all 93, so the length is 279 samples times the sample width:
    // 558 bytes for int16 and 1116 for int32.
    EXPECT_EQ(Shell(std::string(MORVANE_PYTHON) + " -c \"import wave; w = wave.open('" + dest_ +
                    "'); print(w.getnchannels(), w.getframerate(), w.getsampwidth(), w.getnframes(), "
                    "len(w.readframes(1000)))\""),
              "3 50000 " + std::to_string(type == 1 ? 2 : 4) + " 93 " + std::to_string(279 * (type == 1 ? 2 : 4)) +
                  "\n");
  }
  // Record 2 of the description holds the type and the normalisation, and the channel rows start
  // at record 5. Python's csv module undoes the quoting, so the name with quotes and a semicolon
  // has to come back as one cell.
  const std::string rows = Shell(std::string(MORVANE_PYTHON) + " -c \"import csv; r = list(csv.reader(open('" +
                                 dir_.Path("plant.csv") +
                                 "', encoding='utf-8', newline=''), delimiter=';')); print(r[2][:2]); "
                                 "[print(row) for row in r[5:]]\"");
  const char* normalizations[] = {"scope (per channel)", "min/max (per channel)", "min/max (all channels)", "none"};
  const char* types[] = {"float", "int16", "int32"};
  // First index the normalisation, second the row. Normalisations 0 and 3 show the configured
  // ranges, 1 the measured ones and 2 the widest over all rows. The 25 kHz channel's samples start
  // at 10 in slot -16 and rise by 1 every two slots, which gives 18 at slot 0 and 57 at slot 78.
  // Samples before the start are not measured, although they have frames.
  const char* ranges[4][3] = {{"'-20', '20'", "'-100', '100'", "'0', '4'"},
                              {"'-5', '14'", "'18', '57'", "'0', '6'"},
                              {"'-5', '57'", "'-5', '57'", "'-5', '57'"},
                              {"'-20', '20'", "'-100', '100'", "'0', '4'"}};
  EXPECT_EQ(rows, std::string("['") + types[type] + "', '" + normalizations[normalization] + "']\n" +
                      "['a \"b\"; c', 'Pa', '', " + ranges[normalization][0] + "]\n" +
                      "['Ger\xC3\xA4t \xC2\xB0" "C', 'Pa', '', " + ranges[normalization][1] + "]\n" +
                      "['Mic1', 'Pa', '', " + ranges[normalization][2] + "]\n");
  ExpectWaveChecks(dest_);

  // The measured ranges are the calculations' reference's minimum and maximum; every byte of
  // the file is the frames reference's.
  const int64_t toNs = kStart + kToSlot * kInterval;
  const std::vector<std::pair<double, double>> measured = ReferenceRanges(dir_.Path("calc.json"), kStart, toNs);
  // The code below indexes these by row, so a short answer has to stop the test here.
  ASSERT_EQ(measured.size(), 3u);
  // The other two normalisations show the configured ranges, which the calculations say nothing
  // about.
  if (normalization == 1 || normalization == 2) {
    double low = measured[0].first, high = measured[0].second;
    // Folds the rows into one range: the lows -5, 18 and 0 give -5, the highs 14, 57 and 6 give
    // 57.
    for (const auto& [minimum, maximum] : measured) low = std::min(low, minimum), high = std::max(high, maximum);
    for (size_t n = 0; n < measured.size(); ++n) {
      const auto [minimum, maximum] = normalization == 1 ? measured[n] : std::pair<double, double>{low, high};
      char expected[64];
      // %g prints -5 without trailing zeros, the same form as the literals in the table.
      std::snprintf(expected, sizeof expected, "'%g', '%g'", minimum, maximum);
      EXPECT_EQ(ranges[normalization][n], std::string(expected)) << "row " << n;
    }
  }
  // The measured ranges go into the case for every normalisation, also for those that do not scale
  // by them.
  std::ofstream(dir_.Path("case.json")) << WaveTest::FramesCase(type, normalization, kStart, toNs, measured);
  const TestSupport::OracleResult frames =
      TestSupport::RunOracle("wave_frames.py", {"frames", dir_.Path("case.json"), "--wav", dir_.Path("expected.wav"), "--no-frames"});
  ASSERT_EQ(frames.exitCode, 0) << frames.output;
  EXPECT_EQ(MiniJson::Parse(frames.output)["warnings"].items.size(), 0u) << frames.output;
  // Compared inside EXPECT_TRUE so that a difference does not print two binary files into the test
  // log.
  EXPECT_TRUE(WaveTest::ReadFileText(dest_) == WaveTest::ReadFileText(dir_.Path("expected.wav")))
      << "the export differs from the reference: " << frames.output;
}

// Three types times four normalisations make twelve tests, with names such as Type1Norm2.
INSTANTIATE_TEST_SUITE_P(TypesAndNormalisations, WaveExportMatrix,
                         ::testing::Combine(::testing::Values(0, 1, 2), ::testing::Values(0, 1, 2, 3)),
                         [](const auto& info) {
                           return "Type" + std::to_string(std::get<0>(info.param)) + "Norm" +
                                  std::to_string(std::get<1>(info.param));
                         });

// The completion installed through the seam runs on the database's threads while the export's
// thread enters and takes results; once cleared it is never called again.
class WaveCompletionThreads : public WaveExportDataBase {};

TEST_F(WaveCompletionThreads, NothingIsCalledAfterTheClear) {
  constexpr int kRounds = 20;
  WithDataBase([&](HDB::TPWriteDataBase& db, int64_t) {
    TPHdbWaveExportDatabase seam(db);
    TPWaveResults results;
    std::atomic<bool> cleared{false};
    std::atomic<int> late{0}, delivered{0};
    seam.SetCompletion([&](int64_t id, int64_t code, const void* bytes, int32_t count) {
      // The flag is set after SetCompletion({}) has returned, so a call that sees it set came
      // after the removal. Calls made while the removal is still going on are not counted as late.
      if (cleared.load()) late.fetch_add(1);
      delivered.fetch_add(1);
      results.CommandComplete(id, code, bytes, count);
    });
    for (int round = 0; round < kRounds; ++round) {
      int64_t id = 0;
      {
        // The lock is held from the start of the calculation until its ID is entered. Without it a
        // database thread could deliver the answer before the results know the ID. The block ends
        // before the wait, which leaves the lock free for that delivery.
        const std::lock_guard<TPCriticalSection> hold(results.Lock());
        ASSERT_EQ(seam.DatabaseCalculation(kMic, 4, At(kStart), At(kStart + 3 * kInterval), &id), -1);
        results.Enter(id);
      }
      ASSERT_TRUE(EngineTest::WaitUntil([&] { return results.State(id) != TPWaveResults::TPState::Pending; }));
      // Take hands the value over, so the test releases it. Type 4 is the maximum, which is 10 for
      // Mic1's samples 0, 5, 10 and 5.
      Client::TPValue* maximum = results.Take(id);
      ASSERT_NE(maximum, nullptr);
      EXPECT_EQ(maximum->GetDouble(), 10.0);
      Client::TPValue::Release(maximum);
    }
    // Calculations still running when the completion goes.
    for (int round = 0; round < kRounds; ++round) {
      int64_t id = 0;
      // These IDs are not entered in the results and nothing waits for them, so some calculations
      // can still be running when the completion is removed.
      seam.DatabaseCalculation(kMic, 3, At(kStart), At(kStart + 3 * kInterval), &id);
    }
    // The completion refers to local variables of this block, so it has to be removed before the
    // block ends and they are destroyed.
    seam.SetCompletion({});
    cleared.store(true);
    // Gives calculations that are still running time to finish, so that a call after the removal
    // would show up in the counter.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(late.load(), 0);
    // Each round of the first loop waited for its answer, which makes at least 20 deliveries. How
    // many of the second loop's arrive before the removal depends on timing, so the test sets no
    // upper bound.
    EXPECT_GE(delivered.load(), kRounds);
  });
}

}  // namespace
