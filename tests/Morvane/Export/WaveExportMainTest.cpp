// The WAVE export driver over a fake database: both files byte for byte, the ranges of each
// normalisation, and every failure leaving no new file and an older pair untouched.
#include "Morvane/Export/WaveExportMain.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "Morvane/Export/ExportTestSupport.h"
#include "Morvane/Export/FakeWaveDatabase.h"
#include "Morvane/Export/WaveExportTestSupport.h"
#include "Morvane/Export/WaveExportTexts.h"
#include "Morvane/MorvaneMessages.h"
#include "Platform/FileSystem.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"

using namespace Morvane;
using WaveTest::FakeWaveDatabase;
using WaveTest::WaveNode;

namespace {

// Runs ConvertToWave against a FakeWaveDatabase and a temporary folder, then reads out.wav and
// out.csv back. SetUp fills two wave channels over three slots of 20000 ns, and the wait callback
// both advances a fake clock and delivers the fake's data, so a timeout costs no real time. Tests
// adjust db_, options_ or dest_ first and then export; repeated exports within a test share one
// context_. The kill and size limit tests export in a forked child, whose file changes the parent
// sees but whose memory changes it does not.
constexpr int64_t kInterval = 20000;

// Sorted, because a directory iterator promises no order. Names starting with a dot are listed
// too, so a hidden temporary left behind makes the comparisons with {"out.csv", "out.wav"} fail.
std::vector<std::string> FolderNames(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Reads four bytes in host order, which matches the little-endian WAVE header only on a
// little-endian machine. The memcpy avoids an unaligned read; the caller must make sure that at +
// 4 lies within the string.
uint32_t Field32(const std::string& bytes, size_t at) {
  uint32_t value;
  std::memcpy(&value, bytes.data() + at, 4);
  return value;
}

// Googletest builds a new fixture for each test, so channels, clock and folder start afresh. The
// callbacks in options_ capture this and must not outlive it.
class WaveExport : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterMorvaneMessages();
    RegisterWaveExportMessages();
    from_ = TPUTCTime::MinTime().PlusNs(1'000'000'000);
    // Both ends count: frames fall at t0, t0 + 20000 and t0 + 40000, and the pre-value adds one
    // before them, which makes four frames.
    to_ = from_.PlusNs(2 * kInterval);
    // Mic1 (listed first) with a pre-value before `from`; beta every second slot.
    Client::TPChannel& mic = db_.AddWaveChannel(1, "Mic1", 0, 100);
    mic.SetUnit("Pa");
    // The quotes and the semicolon force the description file to escape: the field stays in quotes
    // and each inner quote is doubled.
    db_.AddWaveChannel(2, "beta", -5, 5).Description = "say \"hi\"; bye";
    // A channel that is no wave channel; the group check in the first test expects only 1 and 2,
    // so it must stay out of the export.
    db_.AddOtherChannel(3, "float");
    const int64_t t0 = from_.count;
    // Lies two slots before `from`, outside the requested range, and still supplies the first
    // frame.
    db_.AddValue(1, t0 - 2 * kInterval, 0);
    db_.AddValue(1, t0, 10);
    db_.AddValue(1, t0 + kInterval, 5);
    db_.AddValue(1, t0 + 2 * kInterval, 0);
    db_.AddValue(2, t0, 1);
    // Nothing is stored for beta at t0 + 20000, so that frame has to repeat the 1 from t0.
    db_.AddValue(2, t0 + 2 * kInterval, -1);
    // Time moves only here: a wait of 5 ms adds 5,000,000 ns to clock_. Delivery happens inside
    // the wait as well, so a driver that stopped calling it would get neither data nor a timeout.
    options_.wait = [this](uint16_t ms) {
      clock_ += int64_t{ms} * 1'000'000;
      db_.Deliver();
    };
    options_.now = [this] { return clock_; };
    // Three waits that return at once bound the range measurements, so a calculation without an
    // answer fails quickly instead of holding up the test.
    options_.collectWaits.waitsPerChannel = 3;
    options_.collectWaits.wait = [](uint16_t) {};
    options_.progress = [this](int percent) { progress_.push_back(percent); };
  }

  // Lists only Mic1 in the order list, so beta has to follow as an unlisted channel. The node
  // lives until ConvertToWave has returned.
  bool Export(const std::map<std::string, std::string>& parameter) {
    WaveNode wave(parameter, {{"channel", "0000000000000001", "Mic1"}});
    return ConvertToWave(dest_, db_, 7, from_, to_, wave.Node(), context_, options_);
  }
  std::vector<int16_t> Int16Samples() { return WaveTest::Int16SamplesOf(dest_); }
  // getline removes only the line feed, so the carriage return stays at the end of each line and
  // the expected texts can prove the CRLF endings.
  std::vector<std::string> DescriptionLines() {
    std::vector<std::string> lines;
    std::stringstream text(WaveTest::ReadFileText(dir_.Path("out.csv")));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
  }
  // Take empties the log, so a count covers only what was logged since the previous call. Entries
  // of other priorities are dropped with it; a second Count for another priority would miss them.
  size_t Count(int priority) {
    size_t count = 0;
    for (const TestSupport::LogEntry& entry : log_.Take()) count += entry.priority == priority;
    return count;
  }

  ExportTest::ScopedFormats formats_{ExportTest::UsFormats()};
  TestSupport::TempDir dir_;
  // Initialised from dir_, so it must stay declared after it.
  std::string dest_ = dir_.Path("out.wav");
  FakeWaveDatabase db_;
  SPWaveExportContext context_;
  SPWaveExportOptions options_;
  TestSupport::ScopedRecordingLog log_;
  TPUTCTime from_, to_;
  int64_t clock_ = 0;
  std::vector<int> progress_;
};

using Samples = std::vector<int16_t>;

TEST_F(WaveExport, Int16ScopeWritesBothFilesAndPlacesThem) {
  ASSERT_TRUE(Export({{"ExportType", "1"}, {"Normalization", "0"}}));
  EXPECT_EQ(FolderNames(dir_.Root()), (std::vector<std::string>{"out.csv", "out.wav"}));
  const std::string file = WaveTest::ReadFileText(dest_);
  // A 44-byte header and 4 frames of 2 channels with 2 bytes each: 4 * 2 * 2 = 16.
  ASSERT_EQ(file.size(), 44u + 16u);
  EXPECT_EQ(file.substr(0, 4), "RIFF");
  // The RIFF size leaves out its own 8 leading bytes: 60 - 8 = 52. Offset 40 holds the data size
  // and offset 24 the sample rate.
  EXPECT_EQ(Field32(file, 4), file.size() - 8);
  EXPECT_EQ(Field32(file, 40), 16u);
  EXPECT_EQ(Field32(file, 24), 50000u);
  // Configured ranges 0..100 and -5..5; beta's default 0 before its first value; the
  // pre-value before `from` makes the first frame.
  EXPECT_EQ(Int16Samples(), (Samples{-32767, 0, -26214, 6553, -29490, 6553, -32767, -6553}));
  EXPECT_EQ(db_.GroupChannels, (std::vector<int64_t>{1, 2})) << "the group reads the rows' channels";
  EXPECT_TRUE(db_.Calculations.empty()) << "normalisation 0 measures nothing";
  EXPECT_FALSE(db_.CompletionSet());
  // Together with the check above: the completion is installed once for the whole export and
  // cleared again before it returns.
  EXPECT_EQ(db_.CompletionInstalls, 1);
  EXPECT_EQ(db_.FullCount, 393216);
  EXPECT_TRUE(context_.Rows.Rows.empty());
  // From and To print alike because they lie 40000 ns apart and the format stops at milliseconds.
  EXPECT_EQ(DescriptionLines(),
            (std::vector<std::string>{"\"sep=;\"\r", "\"Type of Export\";\"Normalization\";\"From (UTC)\";\"To (UTC)\"\r",
                                      "\"int16\";\"scope (per channel)\";\"01/01/90 00:00:01.000\";\"01/01/90 00:00:01.000\"\r",
                                      "\r", "\"Name\";\"Unit\";\"Comment\";\"MinValue\";\"MaxValue\"\r",
                                      "\"Mic1\";\"Pa\";\"\";0;100\r", "\"beta\";\"\";\"say \"\"hi\"\"; bye\";-5;5\r"}));
  EXPECT_FALSE(progress_.empty());
}

TEST_F(WaveExport, MinMaxPerChannelMeasuresTwoRangesPerRow) {
  ASSERT_TRUE(Export({{"ExportType", "1"}, {"Normalization", "1"}}));
  using Calls = std::vector<std::pair<int64_t, int8_t>>;
  // Two calculations per channel, in row order; the second number tells them apart.
  EXPECT_EQ(db_.Calculations, (Calls{{1, 3}, {1, 4}, {2, 3}, {2, 4}}));
  // Measured ranges stretch the samples to full scale: Mic1 has 0..10, so 10 becomes 32767 and 5
  // becomes 0; beta has -1..1, so 1 becomes 32767.
  EXPECT_EQ(Int16Samples(), (Samples{-32767, 0, 32767, 32767, 0, 32767, -32767, -32767}));
  const auto lines = DescriptionLines();
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[5], "\"Mic1\";\"Pa\";\"\";0;10\r");
  EXPECT_EQ(lines[6], "\"beta\";\"\";\"say \"\"hi\"\"; bye\";-1;1\r");
}

// The shared range joins the rows: the lower end -1 comes from beta, the upper end 10 from Mic1.
TEST_F(WaveExport, MinMaxOverAllGivesEveryRowTheExtremes) {
  ASSERT_TRUE(Export({{"ExportType", "0"}, {"Normalization", "2"}}));
  const auto lines = DescriptionLines();
  ASSERT_EQ(lines.size(), 7u);
  // 35 characters reach just into the From field, so the rest of the date is not compared here.
  EXPECT_EQ(lines[2].substr(0, 35), "\"float\";\"min/max (all channels)\";\"0");
  EXPECT_TRUE(lines[5].ends_with(";-1;10\r")) << lines[5];
  EXPECT_TRUE(lines[6].ends_with(";-1;10\r")) << lines[6];
}

TEST_F(WaveExport, NoneWritesTheValues) {
  ASSERT_TRUE(Export({{"ExportType", "1"}, {"Normalization", "3"}}));
  EXPECT_TRUE(db_.Calculations.empty());
  // Without normalisation the values go into the samples unscaled: 10 stays 10, and beta's
  // repeated 1 and final -1 appear as they are.
  EXPECT_EQ(Int16Samples(), (Samples{0, 0, 10, 1, 5, 1, 0, -1}));
}

// Three exports in a row on one fixture. Since Count empties the log, each number of warnings
// belongs to the latest export alone.
TEST_F(WaveExport, RefusedOrFailedRangeKeepsTheConfiguredOneWithAWarning) {
  db_.RefuseCalculation[2] = 19;
  ASSERT_TRUE(Export({{"ExportType", "1"}, {"Normalization", "1"}}));
  auto lines = DescriptionLines();
  EXPECT_EQ(lines[5], "\"Mic1\";\"Pa\";\"\";0;10\r");
  EXPECT_TRUE(lines[6].ends_with(";-5;5\r")) << lines[6];
  // Two measurements are made per row, yet a refused row gives one warning, not two.
  EXPECT_EQ(Count(LOG_WARNING), 1u);

  db_.RefuseCalculation.clear();
  db_.FailCalculation = {1};
  ASSERT_TRUE(Export({{"ExportType", "1"}, {"Normalization", "2"}}));
  lines = DescriptionLines();
  // Only beta could be measured, so its -1..1 becomes the overall range and is applied to Mic1
  // too, although Mic1's values reach 10.
  EXPECT_TRUE(lines[5].ends_with(";-1;1\r")) << "a failed row still gets the overall extremes: " << lines[5];
  EXPECT_EQ(Count(LOG_WARNING), 1u);
  EXPECT_EQ(context_.Results.Count(), 0u);

  db_.FailCalculation = {1, 2};
  ASSERT_TRUE(Export({{"ExportType", "1"}, {"Normalization", "2"}}));
  lines = DescriptionLines();
  EXPECT_TRUE(lines[5].ends_with(";0;100\r")) << "no result: configured ranges: " << lines[5];
  EXPECT_EQ(Count(LOG_WARNING), 3u) << "two rows and the missing extremes";
}

TEST_F(WaveExport, OverflowingWindowsGiveTheSameFiles) {
  ASSERT_TRUE(Export({{"ExportType", "2"}, {"Normalization", "0"}}));
  const std::string wave = WaveTest::ReadFileText(dest_);
  const std::string description = WaveTest::ReadFileText(dir_.Path("out.csv"));
  // Three values fill a window, so the range has to be read in several pieces; the joined result
  // must equal the undivided read byte for byte.
  options_.fullCount = 3;
  db_.Overflows = 0;
  ASSERT_TRUE(Export({{"ExportType", "2"}, {"Normalization", "0"}}));
  // Proves that the small count took effect; without an overflow the comparisons below would say
  // nothing about split windows.
  EXPECT_GT(db_.Overflows, 0);
  EXPECT_EQ(WaveTest::ReadFileText(dest_), wave);
  EXPECT_EQ(WaveTest::ReadFileText(dir_.Path("out.csv")), description);
}

// One failure each: logged, false, no new file, the older pair untouched, no temporary, the
// completion cleared.
struct SPFailureCase {
  const char* Why;
  std::map<std::string, std::string> Parameter;
  std::function<void(FakeWaveDatabase&, SPWaveExportOptions&, std::string& dest)> Arrange;
};

// Joins the fixture with the table parameter, so each case gets its own database, options and
// folder.
class WaveExportFailure : public WaveExport, public ::testing::WithParamInterface<SPFailureCase> {};

TEST_P(WaveExportFailure, KeepsTheOlderPair) {
  const SPFailureCase& c = GetParam();
  std::ofstream(dest_) << "older wave";
  std::ofstream(dir_.Path("out.csv")) << "older csv";
  // Runs after the older pair is written and just before the export, so a case can still change
  // the database, the options or the destination.
  c.Arrange(db_, options_, dest_);
  WaveNode wave(c.Parameter, {});
  EXPECT_FALSE(ConvertToWave(dest_, db_, 7, from_, to_, wave.Node(), context_, options_)) << c.Why;
  EXPECT_EQ(WaveTest::ReadFileText(dir_.Path("out.wav")), "older wave") << c.Why;
  EXPECT_EQ(WaveTest::ReadFileText(dir_.Path("out.csv")), "older csv") << c.Why;
  // Also proves that no temporary remains, since hidden names would be listed here.
  EXPECT_EQ(FolderNames(dir_.Root()), (std::vector<std::string>{"out.csv", "out.wav"})) << c.Why;
  EXPECT_FALSE(db_.CompletionSet()) << c.Why;
  // A failed export must also end its read; otherwise the database could still deliver into rows
  // that have been cleared.
  EXPECT_FALSE(db_.ReadRunning()) << c.Why;
  EXPECT_GE(Count(LOG_ERROR), 1u) << c.Why;
  EXPECT_TRUE(context_.Rows.Rows.empty());
  EXPECT_EQ(context_.Results.Count(), 0u);
}

const auto kNothing = [](FakeWaveDatabase&, SPWaveExportOptions&, std::string&) {};

// Rates 0, -5 and 2e9 give no usable interval. At 10^9 Hz two float channels need 10^9 * 8 bytes
// per second, above the 4,294,967,295 that a 32-bit field holds. The last case allows 6 data bytes
// where the export needs 16.
INSTANTIATE_TEST_SUITE_P(
    Cases, WaveExportFailure,
    ::testing::Values(
        SPFailureCase{"rate 0", {{"SampleRate", "0"}}, kNothing},
        SPFailureCase{"rate -5", {{"SampleRate", "-5"}}, kNothing},
        SPFailureCase{"rate 2e9", {{"SampleRate", "2000000000"}}, kNothing},
        SPFailureCase{"byte rate above 32 bits", {{"SampleRate", "1000000000"}, {"ExportType", "0"}}, kNothing},
        SPFailureCase{"16,384 float rows pass the block align", {{"ExportType", "0"}},
                      [](FakeWaveDatabase& db, SPWaveExportOptions&, std::string&) {
                        // With the fixture's two channels this makes 16384 rows of 4 bytes, 65536
                        // in all, one more than the 16-bit block align can hold.
                        for (int64_t id = 100; id < 100 + 16384 - 2; ++id) db.AddWaveChannel(id, "n", 0, 1);
                      }},
        SPFailureCase{"a stalled read", {},
                      [](FakeWaveDatabase& db, SPWaveExportOptions& options, std::string&) {
                        db.Stall = true;
                        // 50 ms on the fake clock, reached through the wait callback.
                        options.windowTimeoutNs = 50'000'000;
                      }},
        SPFailureCase{"a refused StartData", {},
                      [](FakeWaveDatabase& db, SPWaveExportOptions&, std::string&) { db.RefuseStartAt = 1; }},
        SPFailureCase{"a refused StartData after an overflow", {},
                      [](FakeWaveDatabase& db, SPWaveExportOptions& options, std::string&) {
                        // The first StartData is accepted and overflows at three values; the
                        // refusal then hits the second start, after data has already arrived.
                        options.fullCount = 3;
                        db.RefuseStartAt = 2;
                      }},
        SPFailureCase{"a negative read result", {},
                      [](FakeWaveDatabase& db, SPWaveExportOptions&, std::string&) { db.ReadResult = -512; }},
        SPFailureCase{"a read stopped by a close", {},
                      [](FakeWaveDatabase& db, SPWaveExportOptions&, std::string&) { db.ReadResult = 3; }},
        SPFailureCase{"a full count below one instant's values", {},
                      [](FakeWaveDatabase&, SPWaveExportOptions& options, std::string&) {
                        // Both channels have a value at t0, so even a window narrowed to that one
                        // instant holds two values and cannot fit.
                        options.fullCount = 1;
                        // An hour on the fake clock, so that the failure comes from the window
                        // that cannot shrink further and not from a timeout.
                        options.windowTimeoutNs = 3'600'000'000'000;
                      }},
        SPFailureCase{"the lowered size limit", {{"ExportType", "1"}},
                      [](FakeWaveDatabase&, SPWaveExportOptions& options, std::string&) { options.dataLimit = 6; }}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// With from equal to to there is no span to take a percentage of, so progress must be reported and
// stay at 0.
TEST_F(WaveExport, ProgressIsZeroForAnEmptyRange) {
  to_ = from_;
  ASSERT_TRUE(Export({{"ExportType", "1"}}));
  ASSERT_FALSE(progress_.empty());
  for (const int percent : progress_) EXPECT_EQ(percent, 0);
  EXPECT_EQ(Int16Samples().size(), 4u) << "the pre-value's frame and the frame at `from`";
}

TEST_F(WaveExport, ZeroWaveChannelsIsAnErrorWithoutFiles) {
  FakeWaveDatabase others;
  others.AddOtherChannel(3, "float");
  WaveNode wave({}, {});
  EXPECT_FALSE(ConvertToWave(dest_, others, 7, from_, to_, wave.Node(), context_, options_));
  EXPECT_TRUE(FolderNames(dir_.Root()).empty());
  const auto entries = log_.Take();
  // Exactly one entry: the missing channels end the export before any later step can log a second
  // error.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].text, WaveText(kWaveNoChannels));
}

// The folder does not exist, so neither file can be opened. The messages must name the paths the
// user asked for, not the temporaries, with the wave file first.
TEST_F(WaveExport, UnwritableFolderNamesEachFinalPath) {
  dest_ = dir_.Path("missing/out.wav");
  WaveNode wave({}, {});
  EXPECT_FALSE(ConvertToWave(dest_, db_, 7, from_, to_, wave.Node(), context_, options_));
  std::vector<std::string> texts;
  for (const auto& entry : log_.Take()) texts.push_back(entry.text);
  ASSERT_GE(texts.size(), 2u);
  EXPECT_NE(texts[0].find(dir_.Path("missing/out.wav")), std::string::npos) << texts[0];
  EXPECT_NE(texts[1].find(dir_.Path("missing/out.csv")), std::string::npos) << texts[1];
  EXPECT_TRUE(FolderNames(dir_.Root()).empty());
}

// Runs `body` in a child process: 0 or 1 as it answered true or false, minus the signal that
// ended it.
int InChild(const std::function<bool()>& body) {
  // Flushed before the fork, or output still buffered could be printed by both processes.
  std::fflush(nullptr);
  const pid_t child = fork();
  // _exit skips destructors and exit handlers; a normal exit from the child could run the test
  // program's own cleanup a second time.
  if (child == 0) _exit(body() ? 0 : 1);
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// Counts the calls below the file streams; kills the process at call `killAt` (0: never).
class CountingCalls : public Platform::FileFaults {
 public:
  explicit CountingCalls(int64_t killAt) : killAt_(killAt) {}
  bool FailOpen(const std::string&) override { return false; }
  int Before(Platform::TPFileCall&) override {
    // Counts first, so the numbering starts at 1 and killAt 0 matches no call. SIGKILL cannot be
    // caught, so no cleanup code runs in the child.
    if (++calls_ == killAt_) raise(SIGKILL);
    return 0;
  }
  int64_t Calls() const { return calls_; }

 private:
  int64_t killAt_;
  int64_t calls_ = 0;
};

class WaveExportChild : public WaveExport {
 protected:
  void OlderPair() {
    std::ofstream(dest_) << "older wave";
    std::ofstream(dir_.Path("out.csv")) << "older csv";
  }
  void ExpectOlderPair(const std::string& why) {
    EXPECT_EQ(WaveTest::ReadFileText(dest_), "older wave") << why;
    EXPECT_EQ(WaveTest::ReadFileText(dir_.Path("out.csv")), "older csv") << why;
  }
};

// A child killed at any file call before the description is renamed leaves both final names as
// they were (its hidden temporaries may stay behind).
TEST_F(WaveExportChild, KilledBeforeTheFirstRenameChangesNeitherName) {
  OlderPair();
  // A first export without a kill finds how many calls there are; it replaces the pair, which is
  // why the loop writes the older one again.
  CountingCalls counting(0);
  Platform::SetFileFaults(&counting);
  ASSERT_TRUE(Export({{"ExportType", "1"}}));
  // Removed before the children fork, since they would inherit it; the last child must run without
  // any hook.
  Platform::SetFileFaults(nullptr);
  const int64_t calls = counting.Calls();
  ASSERT_GT(calls, 4);
  const std::string wave = WaveTest::ReadFileText(dest_);
  // The last two calls are left out, because the promise ends once the first rename is done. At
  // least five calls are required above, so the loop runs three times or more.
  for (int64_t killAt = 1; killAt <= calls - 2; ++killAt) {
    OlderPair();
    const int status = InChild([&] {
      CountingCalls killer(killAt);
      Platform::SetFileFaults(&killer);
      return Export({{"ExportType", "1"}});
    });
    EXPECT_EQ(status, -SIGKILL) << killAt;
    ExpectOlderPair("killed at call " + std::to_string(killAt));
  }
  OlderPair();
  EXPECT_EQ(InChild([&] { return Export({{"ExportType", "1"}}); }), 0);
  EXPECT_EQ(WaveTest::ReadFileText(dest_), wave) << "an undisturbed child replaces the pair";
}

TEST_F(WaveExportChild, FileSizeLimitFailsTheExportAndKeepsThePair) {
  OlderPair();
  const int status = InChild([&] {
    // By default this signal kills the process at the limit. Ignored, it lets the write fail with
    // an error that the export has to handle.
    signal(SIGXFSZ, SIG_IGN);
    // 50 bytes let the 44-byte header through but not the whole file of 60, so the failure comes
    // while samples are written. The limit stays in the child and does not touch the test program.
    const rlimit limit{50, 50};
    setrlimit(RLIMIT_FSIZE, &limit);
    return Export({{"ExportType", "1"}});
  });
  EXPECT_EQ(status, 1);
  ExpectOlderPair("file size limit");
  EXPECT_EQ(FolderNames(dir_.Root()), (std::vector<std::string>{"out.csv", "out.wav"})) << "no temporary is left";
}

}  // namespace
