/*
 * Checks the database's periodic work: the run that takes in added values, the garbage collection,
 * and the timer tick and add event that trigger them. A test database overrides the steps so that
 * each writes an entry to a journal, and the tests compare that text with the expected sequence.
 * All but the last test call the entry points directly on the test's own thread; the last lets the
 * database thread run the steps.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "support/EngineTestSupport.h"
#include "support/RecordingLog.h"

namespace {

using namespace EngineTest;

// A database whose write-path and file-layer steps journal their calls, and the one named
// `throwIn` throws.
class HookDataBase : public TestDataBase {
 public:
  using TestDataBase::TestDataBase;
  // The thread must end while these overrides and the journal still exist, since it may be calling
  // a step until then.
  ~HookDataBase() override { EndAndWait(); }

  Journal journal;
  std::string throwIn;
  // Atomic because the database thread writes it while the test thread reads it.
  std::atomic<uint32_t> hookThread{0};

 protected:
  void DoIntervalUpdate(const int64_t* groupId) override { Hook("interval:" + std::to_string(*groupId)); }
  void DoSingleStepUpdate(const int64_t* groupId) override { Hook("single:" + std::to_string(*groupId)); }
  int DoAddValues(bool all) override {
    Hook(all ? "add:all" : "add:bounded");
    return 0;
  }
  int DoAddChannelConfigs() override {
    Hook("configs");
    return 0;
  }
  void UnloadIdleParts() override { Hook("unloadIdleParts@" + std::to_string(TickCount)); }
  void ReleaseIdleObjects() override { Hook("releaseIdleObjects@" + std::to_string(TickCount)); }

 private:
  // The entry is journaled before the throw, so a failing step still shows up as the last one of
  // its run.
  void Hook(const std::string& entry) {
    journal.Add(entry);
    hookThread = CurrentThreadId();
    // A prefix test: "single" matches "single:0". An empty throwIn is a prefix of every entry,
    // hence the second condition.
    if (entry.rfind(throwIn, 0) == 0 && !throwIn.empty()) throw std::runtime_error("hook failed");
  }
};

size_t CountOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

bool Logged(const TestSupport::RecordingLog& log, const std::string& part) {
  for (const std::string& text : log.Texts()) {
    if (text.find(part) != std::string::npos) return true;
  }
  return false;
}

struct AddValuesCase {
  const char* title;
  int32_t intervalGroups;
  const char* throwIn;
  const char* steps;
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would be shown as
// the raw bytes of the struct.
void PrintTo(const AddValuesCase& c, std::ostream* out) { *out << c.title; }

class AddedValues : public testing::TestWithParam<AddValuesCase> {};

TEST_P(AddedValues, StepsRunInOrderUntilOneThrows) {
  const AddValuesCase& c = GetParam();
  TestSupport::ScopedRecordingLog log;
  HookDataBase db(1);
  db.IntervalGroupCount = c.intervalGroups;
  db.throwIn = c.throwIn;
  db.ProcessAddValues();
  EXPECT_EQ(db.journal.Text(), c.steps) << c.title;
  // The log must name the method exactly when the case makes a step throw; the exception itself
  // does not leave ProcessAddValues.
  EXPECT_EQ(Logged(log, "TPHistoricalDataBase::ProcessAddValues"), *c.throwIn != '\0') << c.title;
}

INSTANTIATE_TEST_SUITE_P(
    Housekeeping, AddedValues,
    testing::Values(
        AddValuesCase{"without interval groups", 0, "", "single:0 add:bounded configs"},
        AddValuesCase{"with interval groups, for all groups", 2, "", "interval:0 single:0 add:bounded configs"},
        AddValuesCase{"an exception skips the rest of the run", 1, "single", "interval:0 single:0"},
        AddValuesCase{"also in the add pass", 0, "add", "single:0 add:bounded"}));

struct CollectionCase {
  const char* title;
  bool multiPart;
  HDB::TPDataBaseState state;
  const char* collections;
  size_t addRuns;
};

void PrintTo(const CollectionCase& c, std::ostream* out) { *out << c.title; }

class TimerHousekeeping : public testing::TestWithParam<CollectionCase> {};

TEST_P(TimerHousekeeping, TicksProcessAddedValuesAndCollectOnTicks15And40) {
  const CollectionCase& c = GetParam();
  HookDataBase db(1);
  db.SetMultiPart(c.multiPart);
  db.State = c.state;
  constexpr int kTicks = 50;
  for (int tick = 0; tick < kTicks; ++tick) db.TimerEvent();
  const std::string text = db.journal.Text();
  std::string collections;
  for (const char* name : {"unloadIdleParts@", "releaseIdleObjects@"}) {
    // An entry runs up to the next space; for the last one find gives npos and substr stops at the
    // end of the text. Hits are grouped by name, not by time, which is enough as each case expects
    // one name at most.
    for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
      collections += (collections.empty() ? "" : " ") + text.substr(at, text.find(' ', at) - at);
    }
  }
  EXPECT_EQ(collections, c.collections) << c.title;
  // "configs" is the last step of a run, so its count is that of the completed runs: 50 ticks give
  // 50 when open.
  EXPECT_EQ(CountOf(text, "configs"), c.addRuns) << c.title;
}

INSTANTIATE_TEST_SUITE_P(
    Housekeeping, TimerHousekeeping,
    testing::Values(CollectionCase{"single file: the data file's idle objects", false, HDB::dsOpen,
                                   "releaseIdleObjects@15 releaseIdleObjects@40", 50},
                    CollectionCase{"multi-part: the directory file's idle parts", true, HDB::dsOpen,
                                   "unloadIdleParts@15 unloadIdleParts@40", 50},
                    CollectionCase{"closing: neither", false, HDB::dsClosing, "", 0},
                    CollectionCase{"after a fatal error: neither", true, HDB::dsFatalError, "", 0}));

TEST(Housekeeping, AnExceptionInTheCollectionIsReported) {
  TestSupport::ScopedRecordingLog log;
  HookDataBase db(1);
  db.throwIn = "releaseIdleObjects";
  db.GarbageCollection();
  // The tick in the entry is 0 because no timer event came before the direct call.
  EXPECT_EQ(db.journal.Text(), "releaseIdleObjects@0");
  EXPECT_TRUE(Logged(log, "TPHistoricalDataBase::GarbageCollection"));
}

// A hook database without the 200 ms timer, so that only its add event runs the steps.
class EventOnlyDataBase : public HookDataBase {
 public:
  using HookDataBase::HookDataBase;
  // Ends the thread before this class's Initialization override goes; the base destructor would be
  // too late for that.
  ~EventOnlyDataBase() override { EndAndWait(); }

 protected:
  void Initialization() override {
    HookDataBase::Initialization();
    // Follows the inherited initialization, so that an interval set there does not stay in force.
    SetInterval(0);
  }
};

TEST(HousekeepingThreads, TheAddEventRunsTheStepsOnTheDataBaseThread) {
  Running<EventOnlyDataBase> running;
  EventOnlyDataBase& db = running.db;
  ASSERT_NE(db.AddEventOf(), nullptr);
  db.AddEventOf()->Set();
  ASSERT_TRUE(WaitUntil([&] { return db.journal.Text().find("configs") != std::string::npos; }));
  // Exact equality also shows a single run: a timer tick would have appended a second sequence.
  EXPECT_EQ(db.journal.Text(), "single:0 add:bounded configs");
  EXPECT_EQ(db.hookThread.load(), db.ThreadID());
  EXPECT_FALSE(db.AddEventOf()->IsSet());
}

}  // namespace
