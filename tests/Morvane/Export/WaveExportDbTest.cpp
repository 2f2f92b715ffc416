// The WAVE export of a database written through the engine and reopened read-only, through the
// conversion driver's row; the WAVE file read back by Python's wave module and soxi.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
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
#include "support/ChannelConfigTestSupport.h"
#include "support/RecordingLog.h"
#include "support/ScopedEnv.h"
#include "support/ReadBackSupport.h"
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
  StoringTest::RunningDataBase running;
  StoringTest::StoringDataBase& db = running.db;
  ASSERT_TRUE(StoringTest::OpenAndWait(db, path, false));
  const int64_t groupId = StoringTest::MakeGroup(db, {kMic, kLate, kFloat});
  for (const auto& [id, name] : {std::pair{kMic, "Mic1"}, std::pair{kLate, "Late"}, std::pair{kFloat, "Level"}}) {
    Client::TPChannel* channel = StoringTest::Config(id, 0.0, 10.0);
    channel->SetName(name);
    channel->SetUnit("Pa");
    channel->TypeMajor = id == kFloat ? 1 : kWaveChannelTypeMajor;
    channel->ValueType = static_cast<uint16_t>(id == kFloat ? Client::TPValueType::Float : Client::TPValueType::BlockTime);
    channel->ChangeTime = At(kStart - ChannelConfigTest::kHourNs);
    ASSERT_TRUE(db.AddChannelConfig(channel, groupId, At(kStart - ChannelConfigTest::kHourNs)));
  }
  ASSERT_TRUE(db.StartStorage(groupId, At(kStart - ChannelConfigTest::kSecondNs), TPUTCTime::MaxTime(), false));
  ASSERT_TRUE(StoringTest::HandOver(db, ValueList::BlockTimeValue(kMic, At(kStart), kInterval, {0, 5, 10, 5}), groupId));
  ASSERT_TRUE(StoringTest::HandOver(db, ValueList::BlockTimeValue(kLate, At(kStart + 2 * kInterval), kInterval, {10, 0}),
                                    groupId));
  ASSERT_TRUE(StoringTest::HandOver(
      db, Client::TPValue::NewFloat(kFloat, At(kStart), 0, Client::TPValueKind::Sample, 3.0f), groupId));
  int64_t flush = 0;
  ASSERT_TRUE(db.StopStorage(groupId, &flush));
  ASSERT_TRUE(db.WaitReport(flush));
  EXPECT_EQ(StoringTest::FlushAndWait(db), 0);
  ASSERT_TRUE(StoringTest::CloseAndWait(db));
}

std::string Shell(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return output;
  char buffer[256];
  while (fgets(buffer, sizeof buffer, pipe)) output += buffer;
  pclose(pipe);
  return output;
}

class WaveExportDataBase : public ::testing::Test {
 protected:
  void SetUp() override {
    HDB::HDBWriteStartup();
    RegisterMorvaneMessages();
    RegisterWaveExportMessages();
    path_ = dir_.Path("plant");
    WriteDataBase(path_);
  }

  // Opens the database read-only with a read group of every channel and runs `use` on it.
  template <class Use>
  void WithDataBase(Use&& use) {
    StoringTest::RunningDataBase running;
    StoringTest::StoringDataBase& db = running.db;
    EXPECT_TRUE(db.Open(path_, true, false, false, false));
    EXPECT_TRUE(EngineTest::WaitUntil([&] { return db.State.load() == HDB::dsOpen; }));
    const int64_t groupId = ReadBack::CreateListedReadGroup(db, ReadBack::SPSleepPump());
    EXPECT_NE(groupId, 0);
    use(db, groupId);
    db.DeleteReadGroup(groupId);
    EXPECT_TRUE(StoringTest::CloseAndWait(db));
  }
  bool Export(const std::map<std::string, std::string>& parameter) {
    bool done = false;
    WithDataBase([&](HDB::TPWriteDataBase& db, int64_t groupId) {
      WaveTest::WaveNode wave(parameter, {});
      done = ConvertToWave(dest_, &db, groupId, At(kStart), At(kStart + 3 * kInterval), wave.Node(), 0);
    });
    return done;
  }
  std::vector<int16_t> Int16Samples() { return WaveTest::Int16SamplesOf(dest_); }

  ExportTest::ScopedFormats formats_{ExportTest::UsFormats()};
  TestSupport::TempDir dir_;
  std::string path_;
  std::string dest_ = dir_.Path("plant.wav");
};

TEST_F(WaveExportDataBase, Int16FramesOfTwoRawTrackChannelsReadBackByPythonAndSox) {
  ASSERT_TRUE(Export({{"ExportType", "1"}, {"Normalization", "0"}}));
  // Rows by name: Late, Mic1; Late holds its default 0 until its first sample.
  EXPECT_EQ(Int16Samples(), (std::vector<int16_t>{-32767, -32767, -32767, 0, 32767, 32767, -32767, 0}));
  EXPECT_EQ(Shell(std::string(MORVANE_PYTHON) + " -c \"import wave; w = wave.open('" + dest_ +
                "'); print(w.getnchannels(), w.getframerate(), w.getsampwidth(), w.getnframes())\""),
            "2 50000 2 4\n");
  EXPECT_EQ(Shell("soxi -c '" + dest_ + "' 2>&1; soxi -r '" + dest_ + "' 2>&1; soxi -e '" + dest_ + "' 2>&1"),
            "2\n50000\nSigned Integer PCM\n");
}

TEST_F(WaveExportDataBase, OrderListOfTheProgramFollowsTheDataBase) {
  WaveTest::WaveNode wave({}, {{"channel", "5200000000000001", "old name"}, {"channel", "00000000000000ff", "gone"}});
  WithDataBase([&](HDB::TPWriteDataBase& db, int64_t groupId) { UpdateWaveOrderList(&db, groupId, wave.Node()); });
  using Entries = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(wave.Entries(), (Entries{{"5200000000000001", "old name"}, {"5200000000000002", "Late"}}));
  EXPECT_TRUE(ProgramWaveExportContext().Rows.Rows.empty());
}

TEST_F(WaveExportDataBase, MeasuredRangesComeFromTheCalculations) {
  ASSERT_TRUE(Export({{"ExportType", "0"}, {"Normalization", "1"}}));
  const std::string text = WaveTest::ReadFileText(dir_.Path("plant.csv"));
  EXPECT_NE(text.find("\"Late\";\"Pa\";\"\";0;10\r\n\"Mic1\";\"Pa\";\"\";0;10\r\n"), std::string::npos)
      << text;
  EXPECT_EQ(Shell("soxi -e '" + dest_ + "' 2>&1; soxi -s '" + dest_ + "' 2>&1"), "Floating Point PCM\n4\n");
}

// The program's run with `-w SETTINGS`: the exit code and what the folder holds after it.
class WaveExportRun : public WaveExportDataBase {
 protected:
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
  ASSERT_EQ(RunWithSettings("SampleRate=\"50000\" ExportType=\"2\" Normalization=\"3\""), 0);
  const std::string wave = WaveTest::ReadFileText(dir_.Path("plant.wav"));
  const std::string description = WaveTest::ReadFileText(dir_.Path("plant.csv"));
  EXPECT_EQ(Shell("soxi -b '" + dir_.Path("plant.wav") + "' 2>&1; soxi -s '" + dir_.Path("plant.wav") + "' 2>&1"),
            "32\n4\n");
  EXPECT_NE(description.find("\"int32\";\"none\""), std::string::npos) << description;
  for (const char* parameter : {"SampleRate=\"0\"", "SampleRate=\"2000000000\" ExportType=\"0\"",
                                "SampleRate=\"1000000000\" ExportType=\"0\""}) {
    EXPECT_EQ(RunWithSettings(parameter), 1) << parameter;
    EXPECT_EQ(WaveTest::ReadFileText(dir_.Path("plant.wav")), wave) << parameter;
    EXPECT_EQ(WaveTest::ReadFileText(dir_.Path("plant.csv")), description) << parameter;
  }
  for (const auto& entry : std::filesystem::directory_iterator(dir_.Root()))
    EXPECT_NE(entry.path().filename().string()[0], '.') << "no temporary is left: " << entry.path();
}

}  // namespace
