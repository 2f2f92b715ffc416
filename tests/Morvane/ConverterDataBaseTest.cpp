// Opening and closing the databases of conversions against the real engine: write and read
// opens, multi-part names, read-only files, missing files, the wait's report line.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "Common/Runtime/TPStringTranslator.h"
#include "HDB/Engine/THDBFailureRecord.h"
#include "HDB/Read/THDBReadChannelConfig.h"
#include "HDB/Read/THDBReadChannelGroup.h"
#include "HDB/Write/THDBWriteDataBase.h"
#include "Morvane/ConverterLoop.h"
#include "Morvane/MorvaneMessages.h"
#include "Platform/FileFaultPlan.h"
#include "Platform/Mailbox.h"
#include "Platform/OsThread.h"
#include "Platform/StopSignal.h"
#include "support/ChannelConfigTestSupport.h"
#include "support/EngineTestSupport.h"
#include "support/MarkerValueSupport.h"
#include "support/ReadBackSupport.h"
#include "support/ReadRangeTestSupport.h"
#include "support/StoringTestSupport.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"
#include "support/ValueFrameTestSupport.h"

namespace Morvane {
namespace {

std::string English(const char* key) { return GlobalTranslator().Translate(key, LANGUAGE_ENGLISH); }

// The entries whose text starts as the key's English text does up to its first argument.
std::vector<TestSupport::LogEntry> EntriesOf(std::vector<TestSupport::LogEntry> entries, const char* key) {
  const std::string format = English(key);
  const std::string head = format.substr(0, format.find('%'));
  std::vector<TestSupport::LogEntry> found;
  for (const auto& entry : entries) {
    if (entry.text.rfind(head, 0) == 0) found.push_back(entry);
  }
  return found;
}

class ConverterDataBase : public ::testing::Test {
 protected:
  void SetUp() override {
    HDB::HDBDataBaseStartup();
    RegisterMorvaneMessages();
    QuietMode = true;
  }
  void TearDown() override {
    if (ConvertDataBase != nullptr) CloseHdsFile();
    SetWaitClock(nullptr);
    SetWaitStepClock(nullptr);
    SetDataBaseMaker(nullptr);
    QuietMode = false;
  }

  // A new empty single-file database.
  std::string MakeDataBase(const std::string& name) {
    const std::string path = dir_.Path(name);
    EXPECT_TRUE(OpenHdsFile(path, false, 5));
    EXPECT_TRUE(CloseHdsFile());
    return path;
  }

  TestSupport::TempDir dir_;
  TestSupport::ScopedRecordingLog log_;
};

TEST_F(ConverterDataBase, WritesThenReadsAnEmptyDataBase) {
  const std::string path = dir_.Path("x.hds");
  ASSERT_TRUE(OpenHdsFile(path, false, 5));
  ASSERT_NE(ConvertDataBase, nullptr);
  EXPECT_NE(ConvertGroupId, 0);
  EXPECT_FALSE(ConvertDataBase->ReadOnly.load());
  EXPECT_TRUE(CloseHdsFile());
  EXPECT_EQ(ConvertDataBase, nullptr);
  EXPECT_EQ(ConvertGroupId, 0);
  EXPECT_FALSE(CloseHdsFile());
  EXPECT_TRUE(std::filesystem::exists(path));

  // The read open ends on its answer, not after a poll of thousands of passes.
  int64_t passes = 0;
  SetWaitClock([&] { return ++passes; });
  log_.Take();
  ASSERT_TRUE(OpenHdsFile(path, true, 5));
  EXPECT_TRUE(ConvertDataBase->ReadOnly.load());
  const int64_t openPasses = passes;
  EXPECT_TRUE(CloseHdsFile());
  EXPECT_LT(openPasses, 5000);
  // A database without values has no time range to name.
  const std::vector<TestSupport::LogEntry> entries = log_.Take();
  for (const auto& entry : entries) EXPECT_EQ(entry.text.find(" within timerange "), std::string::npos) << entry.text;
  const auto info = EntriesOf(entries, "HDS_FILE_NO_VALUE");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].text, "HDS/HDD file contains 0 channels and no value");
}

// The channels of the conversion's read group, sorted.
std::vector<int64_t> ConvertGroupChannels() {
  HDB::TPHDBReadChannelGroup* group = ConvertDataBase->GetReadGroupRef(ConvertGroupId);
  std::vector<int64_t> channels;
  if (group == nullptr) return channels;
  Client::TPChannelIDSet set;
  group->GetChannelList(set);
  Client::TPChannelGroup::Release(group);
  channels.assign(set.begin(), set.end());
  std::sort(channels.begin(), channels.end());
  return channels;
}

// Two channels written through the conversion's open and close read back in its read mode:
// both listed, and the info line shows the range from the earliest value of one channel to
// the latest of the other.
TEST_F(ConverterDataBase, TwoChannelsWrittenReadBackWithTheirRange) {
  HDB::HDBWriteStartup();
  constexpr int64_t kEarly = 0x5300000000000011;  // values from the first second on
  constexpr int64_t kLate = 0x5300000000000012;   // values up to the last one
  constexpr int64_t kSecondNs = 1'000'000'000;
  const int64_t first = ValueFrameTest::kStart;
  const int64_t last = first + 30 * kSecondNs;
  const std::string path = dir_.Path("two.hds");
  ConvertTimeFrom = ValueFrameTest::At(first - kSecondNs);
  ConvertTimeTo = TPUTCTime::MaxTime();
  ASSERT_TRUE(OpenHdsFile(path, false, 5));
  HDB::TPWriteDataBase& database = *ConvertDataBase;
  HDB::TPHDBWriteChannelGroup* group = database.GetWriteGroupRef(ConvertGroupId);
  ASSERT_NE(group, nullptr);
  group->Lock();
  group->AddChannel(kEarly);
  group->AddChannel(kLate);
  group->Unlock();
  Client::TPChannelGroup::Release(group);
  for (const int64_t channel : {kEarly, kLate}) {
    auto* config = new Client::TPChannel(channel, 0);
    config->ChangeTime = ValueFrameTest::At(first - kSecondNs);
    ASSERT_TRUE(database.AddChannelConfig(config, ConvertGroupId, config->ChangeTime));
  }
  // kEarly: the first 10 seconds; kLate: from second 5 to the last time.
  for (int n = 0; n <= 30; ++n) {
    for (const int64_t channel : {kEarly, kLate}) {
      if (channel == kEarly ? n >= 10 : n < 5) continue;
      while (database.GetFull()) usleep(1000);
      ASSERT_TRUE(database.AddValue(Client::TPValue::NewDouble(channel, ValueFrameTest::At(first + n * kSecondNs),
                                                               Client::TPValueState::ScalarPayload,
                                                               Client::TPValueKind::Sample, n * 0.25),
                                    ConvertGroupId));
    }
  }
  EXPECT_TRUE(CloseHdsFile());

  log_.Take();
  ASSERT_TRUE(OpenHdsFile(path, true, 5));
  EXPECT_EQ(ConvertGroupChannels(), (std::vector<int64_t>{kEarly, kLate}));
  const TPUTCTime shownFirst = ConvertDataBase->GetFirstTime();
  const TPUTCTime shownLast = ConvertDataBase->GetLastTime();
  EXPECT_TRUE(CloseHdsFile());
  EXPECT_EQ(shownFirst.count, first);
  // The last time covers the last value (and at most its stored interval).
  EXPECT_GE(shownLast.count, last);
  EXPECT_LT(shownLast.count, last + kSecondNs);
  const auto info = EntriesOf(log_.Take(), "HDS_FILE_INFO");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].text, "HDS/HDD file contains 2 channels within timerange " +
                              ValueFrameTest::At(first).ToShortString() + " - " + shownLast.ToShortString());
}

// A data part that a killed writer left behind: listed and created, but holding nothing.
void AddEmptyPart(const std::string& path, int64_t time) {
  StoringTest::RunningDataBase running;
  StoringTest::StoringDataBase& db = running.db;
  ASSERT_TRUE(StoringTest::OpenAndWait(db, path, true));
  ASSERT_TRUE(EngineTest::RunOnDataBaseThread(db, [&] {
    HDB::TPLockHold data(db.GetDataBaseLock());
    HDB::TPDataFile* part = nullptr;
    db.DirectoryFile()->GetWritePart(&time, &part);
    EXPECT_NE(part, nullptr);
  }));
  EXPECT_EQ(StoringTest::FlushAndWait(db), 0);
  ASSERT_TRUE(StoringTest::CloseAndWait(db));
}

// The read open lists the channels of every part once (a part without values, such as the
// newest one after a killed writer, hides none), each list awaited on its answer.
TEST_F(ConverterDataBase, ReadModeListsTheChannelsOfEveryPart) {
  HDB::HDBWriteStartup();
  using namespace ChannelConfigTest;
  struct Row {
    const char* name;
    std::function<void(const std::string&)> write;
    const char* extension;
    std::vector<int64_t> channels;
  };
  const Row rows[] = {
      {"three parts", WriteThreeParts, ".hdd", {kA, kB, kC, kD}},
      {"an empty newest part",
       [](const std::string& path) {
         WriteThreeParts(path);
         AddEmptyPart(path, kDay0 + 3 * kDayNs + kHourNs);
       },
       ".hdd", {kA, kB, kC, kD}},
      {"a single file", [](const std::string& path) { WriteSession(path, false, {{kA, kC}, {{kA, kT1, 1.0}}, kT1, 1}); },
       ".hds", {kA, kC}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = dir_.Path(row.name);
    row.write(path);
    ASSERT_FALSE(HasFatalFailure());
    int64_t passes = 0;
    SetWaitClock([&] { return ++passes; });
    log_.Take();
    ASSERT_TRUE(OpenHdsFile(path + row.extension, true, 5));
    EXPECT_LT(passes, 5000);
    EXPECT_EQ(ConvertGroupChannels(), row.channels);
    const auto info = EntriesOf(log_.Take(), "HDS_FILE_INFO");
    ASSERT_EQ(info.size(), 1u);
    const std::string head = "HDS/HDD file contains " + std::to_string(row.channels.size()) + " channels";
    EXPECT_EQ(info[0].text.rfind(head, 0), 0u) << info[0].text;
    EXPECT_TRUE(CloseHdsFile());
  }
}

// A channel holding only markers is listed through its configuration, and the conversion's
// group reads its markers with every value type.
TEST_F(ConverterDataBase, MarkerChannelWithAConfigurationIsListedAndRead) {
  constexpr int64_t kNumbers = 0x5200000000000001;
  constexpr int64_t kMarkers = 0x5200000000000002;
  const int64_t start = ChannelConfigTest::kT1;
  const std::string path = dir_.Path("markers");
  ReadRangeTest::WriteDataBase(
      path, {"SingleFile", false, false},
      {Client::TPValue::NewDouble(kNumbers, ValueFrameTest::At(start), Client::TPValueState::ScalarPayload,
                                  Client::TPValueKind::Sample, 1.5)},
      {kNumbers, kMarkers}, {kNumbers, kMarkers});
  ReadRangeTest::AddMarkers(path, {TestSupport::MarkerValue(kMarkers, ValueFrameTest::At(start + 1000), "first", 1),
                                   TestSupport::MarkerValue(kMarkers, ValueFrameTest::At(start + 2000), "second", 2)});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(OpenHdsFile(path + ".hds", true, 5));
  EXPECT_EQ(ConvertGroupChannels(), (std::vector<int64_t>{kNumbers, kMarkers}));
  ConvertDataBase->SetReadBufferFullCount(ConvertGroupId, ReadBack::kFullCount);
  ReadBack::SPSleepPump pump;
  std::vector<int64_t> markerTimes;
  const ReadBack::SPRead read = ReadBack::ReadGroup(*ConvertDataBase, ConvertGroupId, pump, [&](Client::TPValue* value) {
    if (value->type == Client::TPValueType::Marker) markerTimes.push_back(value->timeNs);
    Client::TPValue::Release(value);
  });
  EXPECT_TRUE(read.finished);
  EXPECT_EQ(read.result, 0);
  EXPECT_EQ(markerTimes, (std::vector<int64_t>{start + 1000, start + 2000}));
  EXPECT_TRUE(CheckReadResult(*ConvertDataBase, ConvertGroupId, path));
  EXPECT_TRUE(CloseHdsFile());
}

// How the database under the read mode answers its channel lists.
enum class ListAnswer { Refused, NoGroup, Failed, FatalInstead };

class ListingDataBase : public StoringTest::StoringDataBase {
 public:
  using StoringDataBase::StoringDataBase;
  ListAnswer answer = ListAnswer::Refused;

  bool FindReadGroup(int64_t groupId) override {
    return answer != ListAnswer::NoGroup && StoringDataBase::FindReadGroup(groupId);
  }
  void ReportChannelList(int64_t requestId, int64_t code) override {
    if (answer == ListAnswer::FatalInstead) {
      FatalFileError("the list wait's fatal error");
      return;
    }
    const int64_t failed = HDB::HDBERR_CHANNEL_LIST;
    StoringDataBase::ReportChannelList(requestId, answer == ListAnswer::Failed ? failed : code);
  }
};

// The read mode ends on every failure of its list and takes none for success: a refusal (1 not
// open, 41 fatal error, 3 no group), a reported failure (-510), the fatal state during the wait.
TEST_F(ConverterDataBase, ReadModeFailsOnEveryFailedList) {
  using namespace ChannelConfigTest;
  HDB::HDBWriteStartup();
  const std::string path = dir_.Path("list");
  WriteSession(path, false, {{kA}, {{kA, kT1, 1.0}}, kT1, 1});
  ASSERT_FALSE(HasFatalFailure());
  struct Row {
    const char* name;
    ListAnswer answer;
    bool open;   // opened before the list
    bool fatal;  // a fatal error before the list
  };
  const Row rows[] = {{"not open (1)", ListAnswer::Refused, false, false},
                      {"fatal error (41)", ListAnswer::Refused, true, true},
                      {"no such group (3)", ListAnswer::NoGroup, true, false},
                      {"a failed request reported (-510)", ListAnswer::Failed, true, false},
                      {"fatal error during the wait", ListAnswer::FatalInstead, true, false}};
  int64_t passes = 0;
  SetWaitClock([&] { return ++passes; });
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EngineTest::Running<ListingDataBase> running;
    ListingDataBase& db = running.db;
    if (row.open) {
      ASSERT_TRUE(StoringTest::OpenAndWait(db, path, false));
    }
    if (row.fatal) db.FatalFileError("the test's fatal error");
    db.answer = row.answer;
    log_.Take();
    EXPECT_FALSE(ReadChannelList(db, path));
    EXPECT_EQ(EntriesOf(log_.Take(), kFileNotOpened).size(), 1u);
    db.answer = ListAnswer::Refused;
    db.Close();
    EngineTest::WaitUntil([&] { return db.State.load() != HDB::dsClosing; });
  }
  // The same database answering: listed.
  EngineTest::Running<ListingDataBase> running;
  ASSERT_TRUE(StoringTest::OpenAndWait(running.db, path, false));
  EXPECT_TRUE(ReadChannelList(running.db, path));
  running.db.Close();
  EngineTest::WaitUntil([&] { return running.db.State.load() == HDB::dsClosed; });
}

TEST_F(ConverterDataBase, MultiPartByTheExtensionInAnyCase) {
  struct Row {
    const char* name;
    bool multiPart;
  };
  for (const Row& row : {Row{"m.HdD", true}, Row{"s.hDs", false}}) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(OpenHdsFile(dir_.Path(row.name), false, 5));
    EXPECT_EQ(ConvertDataBase->DirectoryFile() != nullptr, row.multiPart);
    EXPECT_EQ(ConvertDataBase->StoreLongtimeMeanValues.load(), row.multiPart);
    EXPECT_TRUE(CloseHdsFile());
  }
}

TEST_F(ConverterDataBase, ReadOnlyFileRefusesTheWriteOpen) {
  const std::string path = MakeDataBase("r.hds");
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  for (bool quiet : {true, false}) {
    SCOPED_TRACE(quiet);
    QuietMode = quiet;
    log_.Take();
    EXPECT_FALSE(OpenHdsFile(path, false, 5));
    ASSERT_NE(ConvertDataBase, nullptr);
    const auto refused = EntriesOf(log_.Take(), "FILE_READONLY");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].priority, LOG_ERROR);
    EXPECT_EQ((refused[0].flags & LOG_FLAG_MSGBOX) != 0, !quiet);
    EXPECT_TRUE(CloseHdsFile());
    EXPECT_EQ(ConvertDataBase, nullptr);
    EXPECT_FALSE(CloseHdsFile());
  }
}

TEST_F(ConverterDataBase, MissingFileOrOtherNameIsNotOpened) {
  EXPECT_FALSE(OpenHdsFile(dir_.Path("none.hds"), true, 5));
  EXPECT_EQ(EntriesOf(log_.Take(), "FILE_NOT_OPENED").size(), 1u);
  EXPECT_TRUE(CloseHdsFile());
  // A writer opens only database names.
  EXPECT_FALSE(OpenHdsFile(dir_.Path("x.txt"), false, 5));
  EXPECT_EQ(ConvertDataBase, nullptr);
  EXPECT_FALSE(std::filesystem::exists(dir_.Path("x.txt")));
}

// A database whose thread fails its initialisation (no ID), or is held in the answer of a
// channel list until the wait's clock has passed three times.
class HeldDataBase : public HDB::TPWriteDataBase {
 public:
  explicit HeldDataBase(bool failInitialization) : TPWriteDataBase(0) {
    if (failInitialization) DataBaseId = 0;
  }
  void ReportChannelList(int64_t requestId, int64_t code) override {
    reporting = true;
    for (int sleeps = 0; !released.load() && sleeps < 100'000; ++sleeps) usleep(1000);
    TPWriteDataBase::ReportChannelList(requestId, code);
  }
  std::atomic<bool> reporting{false};
  std::atomic<bool> released{false};
};

// The waits end without hanging: a failed initialisation ends the start wait (not opened), a
// held thread is waited for with the 10 s line until it answers.
TEST_F(ConverterDataBase, FailedStartAndHeldThreadEndTheirWaits) {
  const std::string path = MakeDataBase("held.hds");
  int64_t now = 0;
  SetWaitClock([&] { return now += kWaitReportMs; });
  SetDataBaseMaker([] { return new HeldDataBase(true); });
  log_.Take();
  EXPECT_FALSE(OpenHdsFile(path, true, 5));
  EXPECT_EQ(EntriesOf(log_.Take(), kFileNotOpened).size(), 1u);
  EXPECT_TRUE(CloseHdsFile());
  EXPECT_EQ(ConvertDataBase, nullptr);

  HeldDataBase* held = nullptr;
  SetDataBaseMaker([&] { return held = new HeldDataBase(false); });
  int64_t passes = 0;
  // Released on the third pass of the list's wait, whatever the start's wait took.
  SetWaitClock([&] {
    if (held != nullptr && held->reporting.load() && ++passes == 3) held->released = true;
    return now += kWaitReportMs;
  });
  EXPECT_TRUE(OpenHdsFile(path, true, 5));
  ASSERT_NE(held, nullptr);
  EXPECT_TRUE(held->released.load());
  size_t listWaits = 0;
  for (const auto& entry : EntriesOf(log_.Take(), kDataBaseWait)) {
    listWaits += entry.text.find("(channel list)") != std::string::npos;
  }
  EXPECT_GE(listWaits, 1u);
  EXPECT_TRUE(CloseHdsFile());
}

// A thread of the database that the system does not start fails the open with its name and
// the system's reason, for each of the three threads in the order they start: the database's
// own, its IO thread, its unpack thread. The open stops waiting once a start has failed. A
// failed start of the database's own thread asks for no worker; a failed worker start still
// asks for the next.
TEST_F(ConverterDataBase, AThreadThatCannotStartFailsTheOpenWithItsCause) {
  const std::string path = MakeDataBase("threads.hds");
  const char* const threads[] = {"HDBThread", "IOThread", "UnpackThread"};
  for (int failing = 1; failing <= 3; ++failing) {
    SCOPED_TRACE(threads[failing - 1]);
    std::atomic<int> starts{0};
    SetThreadStartFault([&] { return ++starts == failing ? EAGAIN : 0; });
    log_.Take();
    EXPECT_FALSE(OpenHdsFile(path, true, 5));
    EXPECT_EQ(starts.load(), failing == 1 ? 1 : 3);  // a failed worker start does not stop the next
    SetThreadStartFault(nullptr);
    const auto failures = EntriesOf(log_.Take(), kDataBaseNotOpened);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].text, "The database '" + path + "' could not be opened: its thread " +
                                    threads[failing - 1] + " could not be started (Resource temporarily unavailable)");
    EXPECT_TRUE(CloseHdsFile());
    EXPECT_EQ(ConvertDataBase, nullptr);
  }
  // The next open starts its threads again.
  EXPECT_TRUE(OpenHdsFile(path, true, 5));
  EXPECT_TRUE(CloseHdsFile());
}

// A stop signal ends the waits of an open: here the wait for a channel list that the database
// holds back. The stop comes from the wait's own clock on its first pass with the list held, so
// the wait has begun; in a child process, since a stop cannot be taken back.
TEST_F(ConverterDataBase, AStopEndsTheWaitsOfAnOpen) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string path = MakeDataBase("stopped.hds");
  EXPECT_EXIT(
      {
        Platform::InstallStopSignalHandlers();
        HeldDataBase* held = nullptr;
        SetDataBaseMaker([&] { return held = new HeldDataBase(false); });
        int64_t now = 0;
        SetWaitClock([&] {
          if (held != nullptr && held->reporting.load() && !Platform::StopRequested()) raise(SIGTERM);
          return ++now;
        });
        const bool opened = OpenHdsFile(path, true, 5);
        std::_Exit(!opened && Platform::StopRequested() && !held->released.load() ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
}

// Under a step clock that never moves, a wait's step ends only when the database wakes the
// wait: every wait of a write open and its close (start, open, flush, close, end) and of a read
// open (with its channel list) ends so.
TEST_F(ConverterDataBase, EveryWaitEndsAtTheDataBasesWake) {
  const std::string path = MakeDataBase("woken.hds");
  SetWaitStepClock(std::make_shared<TPManualClock>());
  std::atomic<bool> finished{false};
  std::thread guard([&] { EngineTest::ExitIfHung([&] { return finished.load(); }, "a database wait"); });
  const bool written = OpenHdsFile(path, false, 5) && CloseHdsFile();
  const bool read = OpenHdsFile(path, true, 5) && CloseHdsFile();
  finished = true;
  guard.join();
  EXPECT_TRUE(written);
  EXPECT_TRUE(read);
  EXPECT_EQ(ConvertDataBase, nullptr);
}

// The stage of a conversion's database that a test holds, and the wait of the driver that waits
// for it.
enum class TPHeldStage { Start, Open, Flush, Close, End };

// A database held at one stage until released: its thread's start (Initialization), its open
// (the first open of its file, at the file seam), its flush (the first data sync, at the file
// seam), its close (EnterClosing) or its thread's end (Finalization).
class StageHeldDataBase : public HDB::TPWriteDataBase {
 public:
  StageHeldDataBase(TPHeldStage stage, const std::string& fileName) : TPWriteDataBase(0), stage_(stage) {
    const char* operation = stage == TPHeldStage::Open ? "open" : stage == TPHeldStage::Flush ? "sync" : nullptr;
    if (operation == nullptr) return;
    std::string problem;
    EXPECT_TRUE(plan_.Parse(std::string(operation) + ":" + fileName + ":at=1,block=held", problem)) << problem;
    Platform::SetFileFaults(&plan_);
  }
  ~StageHeldDataBase() override {
    Release();
    EndAndWait();
    Platform::SetFileFaults(nullptr);
  }
  bool Holding() const { return holding_.load() || plan_.Fired(0) > 0; }
  void Release() {
    released = true;
    plan_.Release("held");
  }
  std::atomic<bool> released{false};

 protected:
  void Initialization() override {
    if (stage_ == TPHeldStage::Start) Hold();
    TPWriteDataBase::Initialization();
  }
  void Finalization() override {
    if (stage_ == TPHeldStage::End) Hold();
    TPWriteDataBase::Finalization();
  }
  bool EnterClosing() override {
    if (stage_ == TPHeldStage::Close) Hold();
    return TPWriteDataBase::EnterClosing();
  }

 private:
  void Hold() {
    holding_ = true;
    for (int sleeps = 0; !released.load() && sleeps < 100'000; ++sleeps) usleep(1000);
  }

  const TPHeldStage stage_;
  Platform::TPFileFaultPlan plan_;
  std::atomic<bool> holding_{false};
};

struct HeldWaitCase {
  const char* name;
  TPHeldStage stage;
  const char* wait;  // as the driver's line names it
  bool endsAtStop;   // a wait of the open; those of the close go on
};

const HeldWaitCase kHeldWaits[] = {
    {"Start", TPHeldStage::Start, "start", true},  {"Open", TPHeldStage::Open, "open", true},
    {"Flush", TPHeldStage::Flush, "flush", false}, {"Close", TPHeldStage::Close, "close", false},
    {"End", TPHeldStage::End, "end", false},
};

class HeldWait : public ConverterDataBase, public ::testing::WithParamInterface<HeldWaitCase> {
 protected:
  // Opens for writing and closes `path` through a database held at the row's stage. The wait
  // clock moves a report period at each look, so that each look of a wait reports; on the third
  // look with the stage held the database is released, and with `stop` the first such look
  // raises SIGTERM. Whether the open and the close succeeded (the close after a failed open
  // too), whether the open ended with the stage held, and how many report lines name the wait.
  struct SPRun {
    bool opened = false;
    bool openEndedHeld = false;
    bool closed = false;
    size_t reports = 0;
  };
  SPRun Run(const std::string& path, bool stop) {
    const HeldWaitCase& row = GetParam();
    StageHeldDataBase* held = nullptr;
    SetDataBaseMaker([&] { return held = new StageHeldDataBase(row.stage, "/" + FileName(path)); });
    int64_t now = 0;
    int looks = 0;
    SetWaitClock([&] {
      if (held != nullptr && held->Holding() && !held->released.load()) {
        if (stop && !Platform::StopRequested()) raise(SIGTERM);
        if (++looks == 3) held->Release();
      }
      return now += kWaitReportMs;
    });
    log_.Take();
    SPRun run;
    run.opened = OpenHdsFile(path, false, 5);
    run.openEndedHeld = held != nullptr && held->Holding() && !held->released.load();
    // An open that ended at a stop leaves its stage to the close, which may not wait for it.
    if (run.openEndedHeld) held->Release();
    run.closed = CloseHdsFile();
    const std::string named = "(" + std::string(row.wait) + ")";
    for (const auto& entry : EntriesOf(log_.Take(), kDataBaseWait)) run.reports += entry.text.find(named) != std::string::npos;
    return run;
  }

  static std::string FileName(const std::string& path) { return std::filesystem::path(path).filename().string(); }
};

// Held, each wait goes on looking and reports each report period of its clock, and ends once
// the database is released.
TEST_P(HeldWait, ReportsEachPeriodAndEndsAtTheRelease) {
  const SPRun run = Run(MakeDataBase("held.hds"), false);
  EXPECT_TRUE(run.opened);
  EXPECT_FALSE(run.openEndedHeld);
  EXPECT_TRUE(run.closed);
  EXPECT_GE(run.reports, 2u) << "the wait's looks while held";
}

// A stop signal ends the waits of an open (the open fails before the release), while those of
// the close go on until the release (they keep looking and reporting after the stop), so that a
// stopped import keeps what it stored. In a child process, since a stop cannot be taken back.
TEST_P(HeldWait, AStopEndsItOnlyInAnOpen) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string path = MakeDataBase("stopped.hds");
  const bool endsAtStop = GetParam().endsAtStop;
  EXPECT_EXIT(
      {
        Platform::InstallStopSignalHandlers();
        const SPRun run = Run(path, true);
        const bool asRowSays = endsAtStop ? !run.opened && run.openEndedHeld
                                          : run.opened && !run.openEndedHeld && run.reports >= 2;
        std::_Exit(asRowSays && run.closed && Platform::StopRequested() ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Waits, HeldWait, ::testing::ValuesIn(kHeldWaits),
                         [](const ::testing::TestParamInfo<HeldWaitCase>& info) { return std::string(info.param.name); });

TEST_F(ConverterDataBase, ALongWaitIsReported) {
  int64_t now = 0;
  SetWaitClock([&] { return now += kWaitReportMs; });
  ASSERT_TRUE(OpenHdsFile(dir_.Path("w.hds"), false, 5));
  EXPECT_TRUE(CloseHdsFile());
  EXPECT_GE(EntriesOf(log_.Take(), kDataBaseWait).size(), 1u);
}

}  // namespace
}  // namespace Morvane

namespace Morvane {
namespace {

TEST_F(ConverterDataBase, FailureRecordDecidesTheClose) {
  using enum TPDataBaseUse;
  struct Row {
    const char* name;
    uint64_t values, configs, means;
    uint32_t fatal, incomplete;  // fatal errors, failed close steps
    TPDataBaseUse use;
    bool kept;
    const char* key;  // the line logged, or null
    int priority;
  };
  const Row rows[] = {
      {"nothing lost", 0, 0, 0, 0, 0, Written, true, nullptr, 0},
      {"raw values lost", 3, 0, 0, 0, 0, Written, false, kValuesLost, LOG_ERROR},
      {"configurations lost", 0, 2, 5, 0, 0, Written, false, kValuesLost, LOG_ERROR},
      // The frames a fatal error left unwritten are in no count.
      {"a fatal error without counted losses", 0, 0, 0, 1, 0, Written, false, kValuesLost, LOG_ERROR},
      {"a failed close step", 0, 0, 0, 0, 1, Written, false, kValuesLost, LOG_ERROR},
      // A database that did not open, or was opened for reading, took no value. One that did not
      // open said why when its open failed, which failed its conversion: the close holds and says
      // nothing. One opened for reading names what failed.
      {"an open ended by a fatal error", 0, 0, 0, 1, 0, NotOpened, true, nullptr, 0},
      {"a fatal error while reading", 0, 0, 0, 1, 0, Read, false, kDataBaseNotRead, LOG_ERROR},
      {"a failed close step of a read", 0, 0, 0, 0, 1, Read, false, kDataBaseNotRead, LOG_ERROR},
      {"derived data only", 0, 0, 7, 0, 0, Written, true, kDerivedLost, LOG_WARNING}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HDB::SPFailureRecord record;
    record.FirstError = "disk full";
    record.FirstCause = "No space left on device (28)";
    record.LostValues[0] = row.values;
    record.LostConfigs[1] = row.configs;
    record.LostMeans = row.means;
    record.FatalErrors = row.fatal;
    record.IncompleteCloses = row.incomplete;
    log_.Take();
    EXPECT_EQ(CheckFailureRecord(record, "f.hds", row.use), row.kept);
    const auto entries = log_.Take();
    if (row.key == nullptr) {
      EXPECT_TRUE(entries.empty());
      continue;
    }
    const auto lines = EntriesOf(entries, row.key);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].priority, row.priority);
    EXPECT_EQ(entries.size(), 1u) << "one line says what happened";
    if (row.priority == LOG_ERROR) {
      EXPECT_NE(lines[0].text.find("disk full"), std::string::npos) << lines[0].text;
    }
    // Where no value could be lost, the line says what failed and the system's reason.
    if (row.key != kValuesLost && row.priority == LOG_ERROR) {
      EXPECT_NE(lines[0].text.find("'f.hds'"), std::string::npos) << lines[0].text;
      EXPECT_NE(lines[0].text.find("No space left on device (28)"), std::string::npos) << lines[0].text;
    }
  }
}

}  // namespace
}  // namespace Morvane
