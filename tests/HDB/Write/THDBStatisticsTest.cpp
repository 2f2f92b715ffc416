// The engine statistics: the dump against Python's % formatting of the same counters
// (tests/oracles/stats_dump.py, written from the dump's description), its growth columns, the
// flush state, the command dump after a timer dump of stuck tickets, and no dump in a
// production build.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/LifeCycleTestSupport.h"
#include "support/Oracle.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"
#include "support/WriteTestSupport.h"

namespace {

using namespace WriteTest;

// The database with the command counters and the flush tickets open to the test.
class StatsDataBase : public WriteDataBase {
 public:
  using TPWriteDataBase::DevelopmentBuild;
  using TPWriteDataBase::TimerDumpStatistics;

  // Both ids are set directly, without queuing a flush, so the flush state in the dump depends on
  // these two numbers alone. The statistics test passes 91 and 95 and expects state 2 along with
  // the same ids in the dump.
  void SetFlushTickets(int32_t pending, int32_t queued) {
    FlushTicketId = pending;
    QueuedFlushTicketId = queued;
  }
  // The two counts are written together under CommandLock, the lock named for the command data
  // they belong to. They are no part of Counters(), so the expected figures must be given to the
  // oracle by hand in its "outside" object.
  void SetChecks(int32_t checks, int32_t released) {
    HDB::TPLockHold hold(CommandLock);
    CheckCount = checks;
    ReleaseCount = released;
  }
};

// One counter of the block: its place in the oracle's input and the engine's counter.
struct Counter {
  std::string group;  // empty: at the top of the block
  std::string key;
  // Writes straight into the database the row was built from, so a row must not be used after that
  // database is gone.
  std::function<void(uint64_t)> set;
  // True for a counter that SetCounters should load with a value above 32 bits. Marking a 32-bit
  // counter as wide would make the engine hold the truncated value while the oracle gets the full
  // one, and the dumps would differ.
  bool wide;
};

template <class T>
std::function<void(uint64_t)> Into(std::atomic<T>& counter) {
  // The counter is captured by reference, as an atomic can't be copied and the engine must see the
  // write. The cast cuts the value to the counter's own width: 2^32 + 5 put into a 32-bit counter
  // leaves 5.
  return [&counter](uint64_t value) { counter = static_cast<T>(value); };
}

// Every counter, named as the oracle names them, mapped to the engine's counters as the dump's
// description says who counts what.
std::vector<Counter> Counters(StatsDataBase& db) {
  // A row's position decides the value SetCounters gives it, so inserting a row shifts the values
  // of all rows behind it; no test hard-codes them. Each pair of group and key must occur once: a
  // repeated pair would overwrite the first one's entry in the oracle's block, while both engine
  // counters were still set.
  std::vector<Counter> counters = {
      {"", "StoredValueTotal", Into(db.StoredValueTotal), true},
      {"flush", "flushes", Into(db.FlushStatistics.Flushs), false},
      {"flush", "busy", Into(db.FlushStatistics.Busy), false},
      {"flush", "done", Into(db.FlushStatistics.Done), false},
      {"frames", "loads", Into(db.FrameStatistics.Loads), true},
      {"frames", "load_aborted", Into(db.FrameStatistics.LoadsAborted), false},
      {"frames", "load_fails", Into(db.FrameStatistics.LoadFails), false},
      {"frames", "decode_errors", Into(db.FrameStatistics.DecodeErrors), false},
      {"frames", "stores", Into(db.FrameStatistics.Stores), true},
      {"frames", "store_retries", Into(db.FrameStatistics.Retries), false},
      {"frames", "store_fails", Into(db.FrameStatistics.StoreFails), false},
      {"frames", "encode_errors", Into(db.FrameStatistics.EncodeErrors), false},
      {"config_frames", "added", Into(db.ConfigLogStatistics.FrameConfigsAdded), false},
      {"config_frames", "new", Into(db.ConfigLogStatistics.FramesNew), false},
      {"config_frames", "writes", Into(db.ConfigLogStatistics.FrameWrites), false},
      {"config_frames", "loads", Into(db.ConfigLogStatistics.FrameLoads), false},
      {"config_frames", "fails", Into(db.ConfigLogStatistics.FrameFails), false},
      {"config_log", "added", Into(db.ConfigLogStatistics.LogConfigsAdded), false},
      {"config_log", "writes", Into(db.ConfigLogStatistics.LogWrites), false},
      {"config_log", "links", Into(db.ConfigLogStatistics.Links), false},
      {"config_log", "written", Into(db.ConfigLogStatistics.LinksWritten), false},
      {"config_log", "link_fails", Into(db.ConfigLogStatistics.LinkFails), false},
      {"value_frames", "writes", Into(db.ValueFrameStatistics.Writes), false},
      {"value_frames", "loads", Into(db.ValueFrameStatistics.Loads), false},
      {"value_frames", "fails", Into(db.ValueFrameStatistics.Fails), false},
      {"value_containers", "values", Into(db.ContainerStatistics.ValuesOffered), true},
      {"value_containers", "fails", Into(db.ContainerStatistics.ValuesRefused), false},
      {"value_containers", "unframed", Into(db.ContainerStatistics.ValuesQueued), false},
      {"value_containers", "merged", Into(db.ContainerStatistics.QueuedReplayed), false},
      {"value_containers", "unframed_deleted", Into(db.ContainerStatistics.QueuedDropped), false},
      {"value_containers", "saves", Into(db.ContainerStatistics.SaveRequests), false},
      {"value_containers", "save_runs", Into(db.ContainerStatistics.SavesRun), false},
      {"marker", "values", Into(db.NoMeanStatistics.Values), false},
      {"marker", "fails", Into(db.NoMeanStatistics.Fails), false},
      {"long_files", "values", Into(db.LongMeanStatistics.Values), true},
      {"long_files", "fails", Into(db.LongMeanStatistics.Refused), false},
      {"long_files", "kept", Into(db.LongMeanStatistics.Queued), false},
      {"long_files", "handled", Into(db.LongMeanStatistics.QueuedHandedOn), false},
      {"long_files", "kept_deleted", Into(db.LongMeanStatistics.Dropped), false},
      {"long_files", "LongMeanMissCount", Into(db.LongMeanStatistics.Misses), true},
      {"deleted_parts", "data", Into(db.DataPartStatistics.LimitDeleted), false},
      {"deleted_parts", "mean", Into(db.MeanPartStatistics.LimitDeleted), false},
  };
  // Appends the twenty rows of one value index under the given group. It is shared by the value
  // index and the two mean indexes, which carry the same statistics type and so differ in the
  // group name only.
  const auto manager = [&](const std::string& group, HDB::SPValueIndexStatistics& index) {
    const std::vector<Counter> rows = {
        {group, "frame_new", Into(index.DirFramesNew), false},
        {group, "frame_exists", Into(index.DirFramesExists), false},
        {group, "frame_update", Into(index.DirFramesUpdate), false},
        {group, "frame_delete", Into(index.DirFramesDelete), false},
        {group, "frame_destruct", Into(index.DirFramesDestruct), false},
        {group, "frame_incomplete", Into(index.DirFramesIncomplete), false},
        {group, "dir_writes", Into(index.DirFrameWrites), false},
        {group, "dir_add", Into(index.EntryAdds), false},
        {group, "dir_add_fails", Into(index.EntryAddFails), false},
        {group, "dir_update", Into(index.EntryUpdates), true},
        {group, "dir_update_fails", Into(index.EntryUpdateFails), false},
        {group, "write_exists", Into(index.WriteExists), false},
        {group, "write_create", Into(index.WriteCreate), false},
        {group, "write_new", Into(index.WriteNew), false},
        {group, "read_exists", Into(index.ReadExists), false},
        {group, "read_create", Into(index.ReadCreate), false},
        {group, "search_exists", Into(index.SearchExists), false},
        {group, "search_create", Into(index.SearchCreate), false},
        {group, "container_delete", Into(index.ContainersDelete), false},
        {group, "container_destruct", Into(index.ContainersDestruct), false},
    };
    counters.insert(counters.end(), rows.begin(), rows.end());
  };
  manager("value_manager", db.IndexStatistics);
  // The slot number becomes part of the group names, giving mean_containers_0 and mean_manager_0,
  // then the same with 1. The frame counts of the mean statistics are left out here, because
  // SetMeanFrames sets them and reports sums.
  for (int slot = 0; slot < 2; ++slot) {
    HDB::SPMeanStatistics& mean = db.MeanStatistics[slot];
    const std::string group = "mean_containers_" + std::to_string(slot);
    const std::vector<Counter> rows = {
        {group, "values", Into(mean.ValuesOffered), true},
        {group, "fails", Into(mean.ValuesRefused), false},
        {group, "unframed", Into(mean.ValuesDeferred), false},
        {group, "merged", Into(mean.DeferredReplayed), false},
        {group, "unframed_deleted", Into(mean.DeferredDropped), false},
        {group, "saves", Into(mean.SaveRequests), false},
        {group, "save_runs", Into(mean.SavesRun), false},
    };
    counters.insert(counters.end(), rows.begin(), rows.end());
    manager("mean_manager_" + std::to_string(slot), mean.Index);
  }
  // The pairs hold pointers because the statistics contain atomics: the rows have to refer to the
  // database's own counters, and a copy could not be made anyway.
  for (const auto& [group, parts] :
       {std::pair<std::string, HDB::SPPartDirStatistics*>{"directory_value", &db.DataPartStatistics},
        {"directory_mean", &db.MeanPartStatistics}}) {
    const std::vector<Counter> rows = {
        {group, "new", Into(parts->New), false},           {group, "exists", Into(parts->Exists), false},
        {group, "read", Into(parts->Read), false},         {group, "delete", Into(parts->Delete), false},
        {group, "destruct", Into(parts->Destruct), false},
    };
    counters.insert(counters.end(), rows.begin(), rows.end());
  }
  return counters;
}

using Block = std::map<std::string, std::map<std::string, uint64_t>>;

// Builds the JSON by hand. The empty group sorts first in the map and its fields go in without
// braces of their own, so {"": {a: 5}, "flush": {busy: 1}} becomes {"a": 5, "flush": {"busy": 1}}.
// An empty block gives {}. Names are not escaped, so they must hold no quote or backslash.
std::string Json(const Block& block) {
  std::string text = "{";
  for (const auto& [group, fields] : block) {
    std::string inner;
    for (const auto& [key, value] : fields) {
      inner += (inner.empty() ? "\"" : ", \"") + key + "\": " + std::to_string(value);
    }
    // Beyond the opening brace something has already been written, so a separator is due.
    if (text.size() > 1) text += ", ";
    text += group.empty() ? inner : "\"" + group + "\": {" + inner + "}";
  }
  return text + "}";
}

// The mean frames of both classes print as one line: the oracle gets their sums.
void SetMeanFrames(StatsDataBase& db, Block& block, uint32_t base) {
  for (int slot = 0; slot < 2; ++slot) {
    HDB::SPMeanStatistics& mean = db.MeanStatistics[slot];
    // The classes get different values, so a dump that printed one class alone or the same one
    // twice would not match the sum. With base 9 the writes are 10 and 20, and the block below
    // says 2 * 9 + 12 = 30.
    mean.FrameWrites = base + 10 * slot + 1;
    mean.FrameLoads = base + 10 * slot + 2;
    mean.FrameFails = base + 10 * slot + 3;
  }
  block["mean_frames"] = {{"writes", 2 * base + 12}, {"loads", 2 * base + 14}, {"fails", 2 * base + 16}};
}

// Its low 32 bits are just 7, so a dump that cut a wide counter to 32 bits would print a small
// number and fail the comparison.
constexpr uint64_t kWide = 5 * (uint64_t{1} << 32) + 7;  // needs 64 bits

// Gives every counter its own value (`step` apart, 64-bit ones beyond 32 bits); the block as
// the oracle reads it.
Block SetCounters(StatsDataBase& db, uint64_t step) {
  Block block;
  uint64_t n = 0;
  for (const Counter& counter : Counters(db)) {
    ++n;
    // The step is multiplied by the row number, so the growth between two calls differs from row
    // to row as well as the value. The second row holds 1006 at step 3 and 1022 at step 11, a
    // growth of 16; the third grows by 24. Two counters swapped in the dump therefore show in both
    // columns.
    const uint64_t value = counter.wide ? kWide + n * step : 1000 + n * step;
    counter.set(value);
    block[counter.group][counter.key] = value;
  }
  // Bases of 9 and 33 for the two steps used keep these values below 1000, apart from those of the
  // narrow rows above.
  SetMeanFrames(db, block, static_cast<uint32_t>(3 * step));
  return block;
}

// Runs the Python script on the current and previous counters and returns the text the engine
// should have logged. The path is a literal that must equal the one the test gives to
// SetDataBasePath, and `outside` is pasted in as it stands, so it has to be a complete JSON
// object.
std::string OracleDump(const Block& now, const Block& previous, const std::string& outside) {
  const std::string input = "{\"path\": \"/data/run.7/Plant\", \"outside\": " + outside +
                            ", \"counters\": " + Json(now) + ", \"previous\": " + Json(previous) + "}";
  const TestSupport::OracleResult result = TestSupport::RunOracle("stats_dump.py", {}, input);
  // A failed script does not stop the test here; its output is returned and then fails the
  // comparison with the dump too.
  EXPECT_EQ(result.exitCode, 0) << result.output;
  return result.output;
}

// The statistics entries of the log (Debug, System, flags 0x10), and whether a command dump
// followed.
struct Logged {
  std::vector<std::string> dumps;
  bool commandDump = false;
};

// Takes the entries logged since the last call, so each result belongs to the dump just made.
// Entries are recognised by how their text begins, and those with neither beginning are passed
// over.
Logged Take(TestSupport::RecordingLog& log) {
  Logged logged;
  for (const TestSupport::LogEntry& entry : log.Take()) {
    if (entry.text.rfind("DataBase: ", 0) == 0) {
      EXPECT_EQ(entry.priority, LOG_DEBUG);
      EXPECT_EQ(entry.logClass, LOG_CLASS_SYSTEM);
      EXPECT_EQ(entry.errorCode, 0);
      // The debug flag is masked out first, so it may be set or not; of the other flags exactly
      // LOG_FLAG_NOVIEW must be there.
      EXPECT_EQ(entry.flags & ~LOG_FLAG_DEBUG, LOG_FLAG_NOVIEW);
      logged.dumps.push_back(entry.text);
    }
    if (entry.text.rfind("OpenId: ", 0) == 0) logged.commandDump = true;
  }
  return logged;
}

TEST(Statistics, DumpsMatchPythonFormattingWithGrowthColumns) {
  TestSupport::ScopedRecordingLog log;
  StatsDataBase db;
  db.SetDataBasePath("/data/run.7/Plant");
  // The group is released at once, yet its three channels stay counted: `outside` expects
  // "channels": 3 with no containers.
  Client::TPChannelGroup::Release(NewGroup(db, {kChannelA, kChannelB, 0x2000000000000003}));
  db.SetFlushTickets(91, 95);
  db.SetChecks(2, 1);
  db.CreateCommand(HDB::HDB_INFINITE_WAIT, 0, {}, nullptr);  // a closed gate: waits without limit
  // These figures follow from the setup above and not from Counters(): three channels, the tickets
  // 91 and 95, one command that waits without limit, and the check counts 2 and 1. A change to the
  // setup needs the same change here.
  const std::string outside =
      "{\"containers\": 0, \"channels\": 3, \"opened_data\": 0, \"opened_mean\": 0, \"FlushTicketId\": 91, "
      "\"QueuedFlushTicketId\": 95, \"commands\": 1, \"async\": 0, \"infinite\": 1, \"checks\": 2, \"released\": 1}";

  // The counters are overwritten only after the setup, so whatever the setup itself counted cannot
  // disturb the expected values.
  const Block first = SetCounters(db, 3);
  db.DumpStatistics();
  Logged logged = Take(log);
  ASSERT_EQ(logged.dumps.size(), 1u);
  EXPECT_EQ(logged.dumps[0], OracleDump(first, {}, outside)) << "first dump: growth equals the counter";
  // Checked apart from the oracle, so that the script and the engine can't agree on a wrong state.
  EXPECT_NE(logged.dumps[0].find("Flush state: 2;"), std::string::npos);

  // The second dump: every counter moved on (a 32-bit counter past its wrap included).
  const Block second = SetCounters(db, 11);
  // Must follow SetCounters, which has just stored 1044 here. The first dump saw 1012, so the
  // growth is 3 - 1012 modulo 2^32 = 4294966287.
  db.FlushStatistics.Done = 3;  // below the previous value: the growth wraps in 32 bits
  Block secondForOracle = second;
  secondForOracle["flush"]["done"] = 3;
  // `first` is passed as the previous block because the dump above is what the engine measures its
  // growth from.
  db.DumpStatistics();
  logged = Take(log);
  ASSERT_EQ(logged.dumps.size(), 1u);
  EXPECT_EQ(logged.dumps[0], OracleDump(secondForOracle, first, outside));
  EXPECT_FALSE(logged.commandDump) << "DumpStatistics alone writes no command dump";

  // The snapshot carries totals and not growth: the data row is number 41, so 1000 + 41 * 11 =
  // 1451 is expected, not the 328 gained since the first dump.
  const HDB::SPStatisticsSnapshot snapshot = db.GetStatisticsSnapshot();
  EXPECT_EQ(snapshot.DeletedDataParts, second.at("deleted_parts").at("data"));
  EXPECT_EQ(snapshot.DeletedMeanParts, second.at("deleted_parts").at("mean"));
}

TEST(Statistics, TheTimerDumpAddsTheCommandDumpForStuckTickets) {
  TestSupport::ScopedRecordingLog log;
  StatsDataBase db;
  db.TimerDumpStatistics();
  Logged logged = Take(log);
  EXPECT_EQ(logged.dumps.size(), 1u);
  EXPECT_FALSE(logged.commandDump) << "no tickets";

  // A gate that nothing opens and nothing else queued: stuck.
  const int gate = db.CreateCommand(HDB::HDB_INFINITE_WAIT, 0, {}, nullptr);
  db.TimerDumpStatistics();
  logged = Take(log);
  EXPECT_EQ(logged.dumps.size(), 1u);
  EXPECT_TRUE(logged.commandDump) << "a gate only";

  // A ready ticket waits only for the database thread: not stuck.
  EngineTest::ThreadWork work{[] {}};
  // The wait count of 0 makes this ticket ready at once. The gate is still queued beside it, so
  // one ready ticket is enough to keep the command dump away.
  db.CreateCommand(0, 0, HDB::CommandStep<&EngineTest::ThreadWork::Step>(&work), nullptr);
  db.TimerDumpStatistics();
  logged = Take(log);
  EXPECT_EQ(logged.dumps.size(), 1u);
  EXPECT_FALSE(logged.commandDump) << "a ready ticket";
  // The gate is opened at the end so that it does not stay queued; the copy is needed because
  // `gate` is const and the call takes an address.
  int open = gate;
  db.SetCommandDone(&open);
}

// Opens the build switch to the test, so one test binary can run the close both ways.
class DevelopmentDataBase : public LifeCycleTest::LifeDataBase {
 public:
  using LifeDataBase::LifeDataBase;
  using TPWriteDataBase::DevelopmentBuild;
};

TEST(Statistics, TheCloseDumpsInADevelopmentBuildOnly) {
  HDB::HDBWriteStartup();
  TestSupport::TempDir dir;
  for (const bool development : {false, true}) {
    SCOPED_TRACE(development ? "development build" : "production build");
    // A new log for each round keeps the entries of the production round out of the development
    // round's count.
    TestSupport::ScopedRecordingLog log;
    {
      // The inner scope ends the running database before the log is read, so entries written while
      // it is torn down are counted too.
      EngineTest::Running<DevelopmentDataBase> running;
      // Set before Open, so the whole life of the database runs under the chosen kind of build.
      running.db.DevelopmentBuild = development;
      // Both rounds use the same path, so the development round opens the database that the
      // production round left behind.
      ASSERT_TRUE(running.db.Open(dir.Path("plant"), false, true, false, false));
      EXPECT_EQ(LifeCycleTest::Settled(running.db), HDB::dsOpen);
      ASSERT_TRUE(LifeCycleTest::CloseAndWait(running.db));
    }
    const Logged logged = Take(log);
    // The count is asserted before dumps[0] is read below, which would otherwise reach into an
    // empty vector.
    ASSERT_EQ(logged.dumps.size(), development ? 1u : 0u);
    EXPECT_FALSE(logged.commandDump) << "the close writes no command dump";
    if (development) {
      // A single-file database: no opened parts and no directory counts.
      EXPECT_EQ(logged.dumps[0].rfind("DataBase: plant; Values: 0; ", 0), 0u) << logged.dumps[0];
      EXPECT_NE(logged.dumps[0].find("Opened data: 0, mean: 0"), std::string::npos);
      EXPECT_NE(logged.dumps[0].find("Directory    : value: write: new: 0, exists: 0; read: 0; delete: 0, destruct: 0"),
                std::string::npos);
    }
  }
}

}  // namespace
