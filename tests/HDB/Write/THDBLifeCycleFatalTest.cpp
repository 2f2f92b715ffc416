// Fatal file errors by caller and state: reported by an IO step, an unpack step, a database
// step or a part's open, while the database opens, while it is open with a flush pending and
// another queued, and while it closes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "Platform/FileSystem.h"
#include "support/FileDirTestSupport.h"
#include "support/LifeCycleTestSupport.h"
#include "support/TempDir.h"

namespace {

using HDB::dsClosed;
using HDB::dsClosing;
using HDB::dsFatalError;
using HDB::dsOpen;
using HDB::dsOpening;
using HDB::TPDataBaseState;
using LifeCycleTest::ClosedAndIdle;
using LifeCycleTest::CountTexts;
using LifeCycleTest::LifeDataBase;
using LifeCycleTest::RunningDataBase;

enum class Caller { IOStep, UnpackStep, DataBaseStep, PartOpen };
enum class Moment { Opening, OpenWithFlushes, Closing };

constexpr int64_t kNoArgument = 0;

// Opens of the database's files fail, but for the directory file's.
class FailingPartOpens : public Platform::FileFaults {
 public:
  FailingPartOpens() { Platform::SetFileFaults(this); }
  ~FailingPartOpens() override { Platform::SetFileFaults(nullptr); }
  bool FailOpen(const std::string& path) override {
    const bool fail = path.size() < 4 || path.compare(path.size() - 4, 4, ".hdd") != 0;
    failed += fail;
    return fail;
  }
  std::atomic<int> failed{0};
};

// A file step that fails for good, twice, noting the states each failure left.
struct FailingStep {
  LifeDataBase* db = nullptr;
  std::atomic<bool> fired{false};
  std::atomic<bool> failedTwice{false};
  std::atomic<TPDataBaseState> state{dsClosed};
  std::atomic<TPDataBaseState> previous{dsClosed};
  std::atomic<TPDataBaseState> previousAfterSecond{dsClosed};

  int Fail(int, HDB::SPCommandTicket*, int64_t) {
    db->FatalFileError("a test failure");
    Note();
    db->FatalFileError("a second failure");
    previousAfterSecond = db->PreviousState.load();
    failedTwice = true;
    return -1;
  }
  // A part opened for a new time: its files cannot be opened.
  int OpenPart(int, HDB::SPCommandTicket*, int64_t) {
    int64_t time = FileDirTest::kJuly21;
    HDB::TPDataFile* part = nullptr;
    if (HDB::TPFileDirFile* directory = db->DirectoryFile()) directory->GetWritePart(&time, &part);
    if (db->State.load() == dsFatalError) Note();
    return 0;
  }
  void Note() {
    if (fired.exchange(true)) return;
    state = db->State.load();
    previous = db->PreviousState.load();
  }
};

void Queue(LifeDataBase& db, Caller caller, FailingStep& step) {
  switch (caller) {
    case Caller::IOStep:
      db.CreateCommand(0, 0, {}, &kNoArgument, HDB::CommandStep<&FailingStep::Fail>(&step));
      break;
    case Caller::UnpackStep:
      db.CreateCommand(0, 0, HDB::CommandStep<&FailingStep::Fail>(&step), &kNoArgument, {}, false, true);
      break;
    case Caller::DataBaseStep:
      db.CreateCommand(0, 0, HDB::CommandStep<&FailingStep::Fail>(&step), &kNoArgument);
      break;
    case Caller::PartOpen:
      db.CreateCommand(0, 0, HDB::CommandStep<&FailingStep::OpenPart>(&step), &kNoArgument);
      break;
  }
}

struct FatalCase {
  const char* name;
  Caller caller;
  Moment moment;
  TPDataBaseState before;  // the state the failure met
  bool failureText;        // the record's first error is the step's text
};

void RunFatalCase(const FatalCase& c) {
  SCOPED_TRACE(c.name);
  TestSupport::TempDir dir;
  const std::string path = dir.Path("db");
  RunningDataBase running;
  LifeDataBase& db = running.db;
  FailingStep step;
  step.db = &db;
  // A part's open in the opening database: that of the single file.
  const bool multi = !(c.caller == Caller::PartOpen && c.moment == Moment::Opening);
  if (c.moment != Moment::Opening) {
    ASSERT_TRUE(LifeCycleTest::OpenWritable(db, path, multi));
  }
  TestSupport::ScopedRecordingLog log;
  std::unique_ptr<FailingPartOpens> faults;
  if (c.caller == Caller::PartOpen) faults = std::make_unique<FailingPartOpens>();
  int64_t ids[2] = {};
  {
    EngineTest::ThreadGate gate(db);
    switch (c.moment) {
      case Moment::Opening:
        ASSERT_TRUE(db.Open(path, false, true, multi, false));
        break;
      case Moment::OpenWithFlushes:
        for (int64_t& id : ids) ASSERT_EQ(db.Flush(&id), -1);
        break;
      case Moment::Closing:
        ASSERT_TRUE(db.Close());
        break;
    }
    if (c.caller != Caller::PartOpen || c.moment != Moment::Opening) Queue(db, c.caller, step);
    // A worker's step fails while the database thread is held, in the state set up.
    if (c.caller == Caller::IOStep || c.caller == Caller::UnpackStep) {
      EXPECT_TRUE(EngineTest::WaitUntil([&] { return step.fired.load(); }));
    }
  }
  ASSERT_TRUE(ClosedAndIdle(db));
  if (faults) {
    EXPECT_GT(faults->failed.load(), 0) << "no part open failed";
  }
  faults.reset();
  if (step.fired.load()) {
    EXPECT_EQ(step.state.load(), dsFatalError);
    EXPECT_EQ(step.previous.load(), c.before);
  } else {
    EXPECT_EQ(c.caller, Caller::PartOpen) << "the failing step did not run";
  }
  // Each failure is logged (a failing step fails twice, a part's open once); the record keeps
  // the first.
  const bool twice = c.caller != Caller::PartOpen;
  if (twice) {
    EXPECT_TRUE(step.failedTwice.load());
    EXPECT_EQ(step.previousAfterSecond.load(), dsFatalError);
  }
  EXPECT_EQ(db.State.load(), dsClosed);
  EXPECT_EQ(db.PreviousState.load(), dsFatalError);
  EXPECT_EQ(CountTexts(log, "A fatal error has occured"), twice ? 2u : 1u);
  EXPECT_EQ(CountTexts(log, "Closed measurementfile"), 1u);
  EXPECT_EQ(db.TicketCount(), 0u);
  EXPECT_EQ(db.GetOpenTicketId(), 0);
  EXPECT_EQ(db.GetFlushTicketId(), 0);
  EXPECT_EQ(db.QueuedFlushTicketId.load(), 0);
  EXPECT_EQ(db.DataFile.load(), nullptr);
  if (c.moment == Moment::OpenWithFlushes) {
    std::vector<std::pair<int64_t, int64_t>> expected = {{ids[0], 1}, {ids[1], 1}};
    std::vector<std::pair<int64_t, int64_t>> reports = db.Reports();
    std::sort(reports.begin(), reports.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(reports, expected) << "each dropped flush reports 1, once";
  }
  const HDB::SPFailureRecord record = db.GetFailureRecord();
  EXPECT_TRUE(record.Failing());
  EXPECT_EQ(record.FatalErrors, 1u);
  if (c.failureText) {
    EXPECT_EQ(record.FirstError, "a test failure");
  }
  // A reopen starts afresh.
  ASSERT_TRUE(db.Open(path, false, true, multi, false));
  EXPECT_EQ(LifeCycleTest::Settled(db), dsOpen);
  EXPECT_FALSE(db.GetFailureRecord().Failing());
  EXPECT_EQ(db.GetFailureRecord().Serial, 0u);
  ASSERT_TRUE(LifeCycleTest::CloseAndWait(db));
}

TEST(LifeCycleFatal, EveryCallerInEveryState) {
  HDB::HDBWriteStartup();
  const FatalCase cases[] = {
      {"IO step, opening", Caller::IOStep, Moment::Opening, dsOpening, true},
      {"unpack step, opening", Caller::UnpackStep, Moment::Opening, dsOpening, true},
      {"database step, opening", Caller::DataBaseStep, Moment::Opening, dsOpening, true},
      {"part open, opening", Caller::PartOpen, Moment::Opening, dsOpening, false},
      {"IO step, flushes", Caller::IOStep, Moment::OpenWithFlushes, dsOpen, true},
      {"unpack step, flushes", Caller::UnpackStep, Moment::OpenWithFlushes, dsOpen, true},
      {"database step, flushes", Caller::DataBaseStep, Moment::OpenWithFlushes, dsOpen, true},
      {"part open, flushes", Caller::PartOpen, Moment::OpenWithFlushes, dsOpen, false},
      {"IO step, closing", Caller::IOStep, Moment::Closing, dsClosing, true},
      {"unpack step, closing", Caller::UnpackStep, Moment::Closing, dsClosing, true},
      {"database step, closing", Caller::DataBaseStep, Moment::Closing, dsClosing, true},
      {"part open, closing", Caller::PartOpen, Moment::Closing, dsClosing, false},
  };
  for (const FatalCase& c : cases) RunFatalCase(c);
}

}  // namespace
