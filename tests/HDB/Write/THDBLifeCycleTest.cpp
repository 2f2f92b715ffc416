// Opening, closing and flushing a database through its ticket chains, fatal file errors, the
// failure record, the info block, the message table and the storage settings.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "Common/Runtime/TPStringTranslator.h"
#include "Config/TPChannel.h"
#include "HDB/Engine/THDBGlobals.h"
#include "support/FileDirTestSupport.h"
#include "support/FrameTestSupport.h"
#include "support/LifeCycleTestSupport.h"
#include "support/TempDir.h"
#include "support/ValueFrameTestSupport.h"
#include "support/WriteTestSupport.h"

namespace {

using HDB::dsClosed;
using HDB::dsFatalError;
using HDB::dsOpen;
using HDB::TPDataBaseState;
using LifeCycleTest::CloseAndWait;
using LifeCycleTest::ClosedAndIdle;
using LifeCycleTest::OpenWritable;
using LifeCycleTest::LifeDataBase;
using LifeCycleTest::LoggedKeys;
using LifeCycleTest::RunningDataBase;
using LifeCycleTest::Settled;
using Keys = std::vector<std::string>;
using TestSupport::TempDir;

// A path that cannot be opened gives an empty string instead of an error, so a caller that
// compares two results has to know that the file exists.
std::string Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The ticket runner's lines about DoOpen failing with `result`.
size_t DoOpenErrors(const TestSupport::RecordingLog& log, int result) {
  size_t count = 0;
  for (const std::string& text : log.Texts()) {
    // Both fragments have to stand in the same log text, and each matching text adds exactly one.
    // The code is matched as text, minus sign included, so callers pass the negative result as
    // DoOpen returned it.
    count += text.find("::DoOpen ") != std::string::npos &&
             text.find("Result: " + std::to_string(result)) != std::string::npos;
  }
  return count;
}

// Opens, waits for the outcome, closes and waits for the close.
void OpenAndClose(const std::string& path, bool multi) {
  // The asserts end only this helper when they fail; the calling test is marked failed but runs
  // on. The local database is closed and idle before it is destroyed, so the files are complete
  // when the caller opens them again.
  RunningDataBase running;
  ASSERT_TRUE(running.db.Open(path, false, true, multi, false));
  ASSERT_EQ(Settled(running.db), dsOpen);
  ASSERT_TRUE(running.db.Close());
  ASSERT_TRUE(ClosedAndIdle(running.db));
}

// ---- Failure record ----

TEST(FailureRecord, KindsDecideWhetherTheRecordFails) {
  WriteTest::WriteDataBase db;
  TestSupport::ScopedRecordingLog log;
  // The fourth argument is the number of values lost. These 3 go into LostMeans and leave Serial
  // at 0, because derived values alone never make the record fail, yet the loss still writes one
  // log line.
  db.ReportLostValues(7, 1, 2, 3, "a long-time mean file refused them", HDB::TPLostValueKind::DerivedMeans);
  HDB::SPFailureRecord record = db.GetFailureRecord();
  EXPECT_FALSE(record.Failing());
  EXPECT_EQ(record.LostMeans, 3u);
  EXPECT_EQ(record.Serial, 0u) << "derived losses raise no serial";
  ASSERT_EQ(log.Take().size(), 1u);

  // A failed store is remembered but hidden: Serial and FirstError read as empty until something
  // else makes the record fail.
  db.RecordFailure(HDB::TPFailureEvent::FailedStore, "a frame write failed");
  record = db.GetFailureRecord();
  EXPECT_FALSE(record.Failing());
  EXPECT_EQ(record.Serial, 0u) << "a failed store alone reads empty";
  EXPECT_TRUE(record.FirstError.empty());

  // The first raw-value loss uncovers the hidden store. Serial becomes 2, one for the failed store
  // and one for this loss, with nothing for the derived means, and FirstError is the store's text
  // because it came first. The channel and the first time of the loss are kept for the Encoding
  // reason.
  db.ReportLostValues(7, 5, 5, 1, "the encoding failed", HDB::TPLostValueKind::RawValues,
                      HDB::TPLossReason::Encoding);
  record = db.GetFailureRecord();
  EXPECT_TRUE(record.Failing());
  EXPECT_EQ(record.Serial, 2u);
  EXPECT_EQ(record.FirstError, "a frame write failed");
  EXPECT_EQ(record.LostValues[static_cast<size_t>(HDB::TPLossReason::Encoding)], 1u);
  EXPECT_EQ(record.EncodingChannel, 7);
  EXPECT_EQ(record.EncodingFirst, 5);
  EXPECT_EQ(record.LostMeans, 3u);
}

TEST(FailureRecord, EventsCountAndConfigurationsFail) {
  const struct {
    const char* name;
    // Each row pairs an event with a pointer to the counter it must raise, so a new event kind
    // needs only a new row here.
    std::function<void(WriteTest::WriteDataBase&)> enter;
    uint32_t HDB::SPFailureRecord::*count;
  } cases[] = {
      {"fatal", [](auto& db) { db.RecordFailure(HDB::TPFailureEvent::FatalError, "x"); }, &HDB::SPFailureRecord::FatalErrors},
      {"open", [](auto& db) { db.RecordFailure(HDB::TPFailureEvent::FailedOpen, "x"); }, &HDB::SPFailureRecord::FailedOpens},
      {"close", [](auto& db) { db.RecordFailure(HDB::TPFailureEvent::IncompleteClose, "x"); },
       &HDB::SPFailureRecord::IncompleteCloses},
  };
  for (const auto& c : cases) {
    // A fresh database for each row keeps the count at exactly 1; with a shared one, Failing()
    // would stay true from the row before and prove nothing.
    WriteTest::WriteDataBase db;
    c.enter(db);
    const HDB::SPFailureRecord record = db.GetFailureRecord();
    EXPECT_TRUE(record.Failing()) << c.name;
    EXPECT_EQ(record.*c.count, 1u) << c.name;
  }
  WriteTest::WriteDataBase db;
  // A configuration held only in memory counts as lost as well, so one such report is enough to
  // make the record fail.
  db.ReportLostValues(1, 0, 0, 1, "kept in memory only", HDB::TPLostValueKind::ChannelConfigs,
                      HDB::TPLossReason::MemoryOnly);
  EXPECT_TRUE(db.GetFailureRecord().Failing());
  EXPECT_EQ(db.GetFailureRecord().TotalLostConfigs(), 1u);
}

// After a fatal error or a failed close, what was queued since the last acknowledgement counts as
// lost, less the losses of queued work counted since (no value twice); what was never queued
// (refused after the fatal error, a failed copy) is counted beside it.
TEST(FailureRecord, WhatNoCompletedFlushAcknowledgedCountsAsLost) {
  using HDB::TPFailureEvent;
  using HDB::TPFailureRecord;
  using HDB::TPLossReason;
  using HDB::TPLostValueKind;
  // Notes values and configurations separately because the record keeps a count for each; most
  // rows queue no configurations and check that their count stays 0.
  const auto queue = [](TPFailureRecord& record, uint64_t values, uint64_t configs = 0) {
    record.NoteQueued(TPLostValueKind::RawValues, values);
    record.NoteQueued(TPLostValueKind::ChannelConfigs, configs);
  };
  // Channel, times and text are fixed, since only the reason and the count decide the sums checked
  // below. The reason matters: a Drain, Other or Encoding loss is taken off the queued work, while
  // RefusedAfterFatal and CopyFailed are added beside it.
  const auto lose = [](TPFailureRecord& record, TPLossReason reason, uint64_t count) {
    record.RecordLoss(TPLostValueKind::RawValues, reason, count, 1, 0, 0, "lost");
  };
  const auto fatal = [](TPFailureRecord& record) { record.Record(TPFailureEvent::FatalError, "fatal"); };
  // Acknowledges everything queued up to now, judged by the current serial, so no loss can slip in
  // between reading the two arguments.
  const auto acknowledge = [](TPFailureRecord& record) { record.Acknowledge(record.Queued(), record.Serial()); };
  // Unacknowledged is what was queued since the last acknowledgement less the queued work lost
  // since, never below 0, and it stays 0 until a fatal error or an incomplete close. With 5 queued
  // and 3 lost after the acknowledgement, 5 - 3 = 2 are unacknowledged and the total is 3 + 2 = 5.
  // With 2 queued and 4 lost the difference stops at 0 and the total is 4. With 3 lost before the
  // acknowledgement, all 5 queued later count, which gives 8.
  const struct {
    const char* name;
    std::function<void(TPFailureRecord&)> steps;
    uint64_t unacknowledged;  // values
    uint64_t unacknowledgedConfigs;
    uint64_t totalLost;  // values
  } cases[] = {
      {"no fatal error", [&](auto& r) { queue(r, 10); lose(r, TPLossReason::Drain, 2); }, 0, 0, 2},
      {"fatal, nothing acknowledged", [&](auto& r) { queue(r, 10, 2); fatal(r); }, 10, 2, 10},
      {"fatal after an acknowledgement", [&](auto& r) { queue(r, 10, 2); acknowledge(r); queue(r, 5); fatal(r); },
       5, 0, 5},
      {"losses since, counted once",
       [&](auto& r) { queue(r, 10); acknowledge(r); queue(r, 5); lose(r, TPLossReason::Other, 3); fatal(r); }, 2, 0,
       5},
      {"losses beyond what was queued since",
       [&](auto& r) { queue(r, 10); acknowledge(r); queue(r, 2); lose(r, TPLossReason::Encoding, 4); fatal(r); }, 0,
       0, 4},
      {"losses before the acknowledgement take nothing off",
       [&](auto& r) { queue(r, 10); lose(r, TPLossReason::Drain, 3); acknowledge(r); queue(r, 5); fatal(r); }, 5, 0,
       8},
      {"refused after the fatal error was never queued",
       [&](auto& r) { queue(r, 10); fatal(r); lose(r, TPLossReason::RefusedAfterFatal, 7); }, 10, 0, 17},
      {"a failed copy was never queued",
       [&](auto& r) { queue(r, 10); lose(r, TPLossReason::CopyFailed, 1); fatal(r); }, 10, 0, 11},
      {"an acknowledgement judged by an older serial is ignored",
       [&](auto& r) {
         queue(r, 10);
         // The serial is read before the loss, which raises it. The acknowledgement then carries
         // an outdated serial and is dropped, so all 10 queued values stay open: 1 lost by
         // encoding and 9 unacknowledged, 10 in total.
         const uint64_t serial = r.Serial();
         lose(r, TPLossReason::Encoding, 1);
         r.Acknowledge(r.Queued(), serial);
         fatal(r);
       },
       9, 0, 10},
      {"a failed close", [&](auto& r) { queue(r, 4, 1); r.Record(TPFailureEvent::IncompleteClose, "close"); }, 4, 1,
       4},
      {"reset", [&](auto& r) { queue(r, 4, 1); fatal(r); r.Reset(); fatal(r); }, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TPFailureRecord record;
    c.steps(record);
    const HDB::SPFailureRecord got = record.Get(0);
    EXPECT_EQ(got.LostValues[static_cast<size_t>(TPLossReason::Unacknowledged)], c.unacknowledged);
    EXPECT_EQ(got.LostConfigs[static_cast<size_t>(TPLossReason::Unacknowledged)], c.unacknowledgedConfigs);
    EXPECT_EQ(got.TotalLostValues(), c.totalLost);
    // The log line tells each change once.
    const HDB::SPQueuedCounts told = record.NewlyUnacknowledged();
    EXPECT_EQ(told.Values, c.unacknowledged);
    EXPECT_EQ(told.Configs, c.unacknowledgedConfigs);
    const HDB::SPQueuedCounts again = record.NewlyUnacknowledged();
    EXPECT_EQ(again.Values + again.Configs, 0u);
  }
}

// ---- Messages ----

TEST(DataBaseMessages, TwentyTwoRowsInEnglishAndGermanFrenchFallsBack) {
  HDB::HDBWriteStartup();
  // The texts are compared byte for byte, so a change of wording in the translator must be made
  // here too. The German text keeps the placeholders of the English one in the same number and
  // order, because the same arguments fill either.
  const struct {
    const char* key;
    const char* english;
    const char* german;
  } rows[] = {
      {"OpenDataBaseRW", "Opening read/write measurementfile: %s", "Öffne zum lesen/schreiben Messdatei: %s"},
      {"OpenDataBaseRO", "Opening readonly measurementfile: %s", "Öffne zum lesen Messdatei: %s"},
      {"CreateDataBase", "Create measurementfile: %s", "Erzeuge Messdatei: %s"},
      {"OpenRWFailed", "Opening writeable failed, error: %s", "Öffnen zum schreiben fehlgeschlagen, Fehler: %s"},
      {"OpenROFailed", "Opening readable failed, error: %s", "Öffnen zum lesen fehlgeschlagen, Fehler: %s"},
      {"FileNotFound", "File not found, measurementfile: %s", "Datei nicht gefunden, Messdatei: %s"},
      {"OpenedDataBase", "Opened measurementfile: %s", "Messdatei geöffnet: %s"},
      {"CloseDataBase", "Closing measurementfile: %s", "Messdatei wird geschlossen: %s"},
      {"ClosedDataBase", "Closed measurementfile: %s", "Messdatei geschlossen: %s"},
      {"StartStorageHDB", "Start storage to file: %s, from: %s, to: %s",
       "Starte Speicherung in Datei: %s, Von: %s, Bis: %s"},
      {"StopStorageHDB", "Stop storage to file: %s, from: %s, to: %s",
       "Beende Speicherung in Datei: %s, Von: %s, Bis: %s"},
      {"StartReadDataHDB", "Start read values from file: %s, from: %s, to: %s",
       "Starte Auslesen der Datei: %s, Von: %s, Bis: %s"},
      {"StopReadDataHDB", "Stop read values from file: %s, from: %s, to: %s",
       "Beende Auslesen der Datei: %s, Von: %s, Bis: %s"},
      {"FatalFileError", "A fatal error has occured, the measurementfile %s will be closed immediately. Error: %s",
       "Wegen eines schwerer Fehlers wird die Messdatei %s sofort geschlossen. Fehler: %s"},
      {"ErrorWhileInit", "Fatal error while initialisation of HDB object",
       "Während der Initialisierung des HDB Objects ist ein schwerer Fehler aufgetreten"},
      {"BackupPathNotFound", "Backup directory '%s' not found.", "Backup Verzeichnis '%s' nicht gefunden."},
      {"StartFileBackup", "Start backup '%s' into directory '%s'.", "Starte Backup von '%s' in Verzeichnis '%s'."},
      {"EndFileBackup", "Backup '%s' completed.", "Backup von '%s' erstellt."},
      {"AbortFileBackup", "Backup '%s' failed: %s", "Backup von '%s' fehlgeschlagen: %s"},
      {"FileBackupSetTimeFailed", "Copy 'last write time' to backup file '%s' failed.",
       "Kopieren der Schreibzugriff-Zeit in die Backupdatei '%s' fehlgeschlagen."},
      {"SaveDataHDBStucking",
       "Store measurementfile %s is stucking, pending I/O operations: %d, cache overloaded: %d",
       "Die Speicherung der Messdatei %s stockt, ausstehende I/O Operationen: %d, Cache überlastet: %d"},
      {"ValueTimeUnacceptable", "Value(s) with unacceptable time discarded (%s, 0x%16.16llX)",
       "Messwert(e) mit inakzeptablem Zeitstempel verworfen (%s, 0x%16.16llX)"},
  };
  // The loop below checks only what the table lists, so this count catches a row dropped from the
  // table by mistake.
  ASSERT_EQ(std::size(rows), 22u);
  for (const auto& row : rows) {
    EXPECT_EQ(GlobalTranslator().Translate(row.key, LANGUAGE_ENGLISH), row.english) << row.key;
    EXPECT_EQ(GlobalTranslator().Translate(row.key, LANGUAGE_GERMAN), row.german) << row.key;
    // French has no text of its own for these keys and gets the English one, not an empty string.
    EXPECT_EQ(GlobalTranslator().Translate(row.key, LANGUAGE_FRENCH), row.english) << row.key;
  }
  // Keys are case-sensitive, and an unknown key gives an empty string rather than the key itself.
  // The key here differs from a real one only in its last letter.
  EXPECT_EQ(GlobalTranslator().Translate("OpenDataBaseRw", LANGUAGE_ENGLISH), "");
}

// ---- Storage settings ----

TEST(StorageSettings, ClampsByKindAndState) {
  // Every row checks both codes, so a setter that touched the other one would show: 5 and 7 are
  // the values of an untouched database. The same code can end differently by kind: 13 becomes 19
  // in a single file and 20 in a multi-part one, and 41 is kept by the first but becomes 6 in the
  // second. The file code is moved to a neighbour, 9 to 8 and 3 to 4, while 0 and 255 leave 7.
  const struct {
    bool multi;
    void (HDB::TPWriteDataBase::*setter)(uint8_t);
    uint8_t code;
    uint8_t mean;      // MeanPrecision after the call
    uint8_t meanFile;  // MeanFilePrecision after the call
  } cases[] = {
      {false, &HDB::TPWriteDataBase::SetMeanValuePrecision, 13, 19, 7},
      {true, &HDB::TPWriteDataBase::SetMeanValuePrecision, 13, 20, 7},
      {false, &HDB::TPWriteDataBase::SetMeanValuePrecision, 12, 7, 7},
      {true, &HDB::TPWriteDataBase::SetMeanValuePrecision, 12, 6, 7},
      {false, &HDB::TPWriteDataBase::SetMeanValuePrecision, 41, 41, 7},
      {true, &HDB::TPWriteDataBase::SetMeanValuePrecision, 41, 6, 7},
      {false, &HDB::TPWriteDataBase::SetMeanValuePrecision, 0, 5, 7},
      {false, &HDB::TPWriteDataBase::SetMeanValueFilePrecision, 0, 5, 7},
      {false, &HDB::TPWriteDataBase::SetMeanValueFilePrecision, 9, 5, 8},
      {false, &HDB::TPWriteDataBase::SetMeanValueFilePrecision, 3, 5, 4},
      {false, &HDB::TPWriteDataBase::SetMeanValueFilePrecision, 39, 5, 39},
      {false, &HDB::TPWriteDataBase::SetMeanValuePrecision, 49, 5, 7},
      {false, &HDB::TPWriteDataBase::SetMeanValuePrecision, 200, 5, 7},
      {false, &HDB::TPWriteDataBase::SetMeanValueFilePrecision, 255, 5, 7},
  };
  for (const auto& c : cases) {
    // A new object for each row, because an out-of-range code must be seen to end at the default
    // and not at what an earlier row left behind.
    LifeDataBase db;
    // The kind has to be set before the code, since the setter limits the code by the kind at the
    // time of the call.
    db.SetMulti(c.multi);
    (db.*c.setter)(c.code);
    EXPECT_EQ(db.MeanCode(), c.mean) << int(c.code) << (c.multi ? " multi" : " single");
    EXPECT_EQ(db.MeanFileCode(), c.meanFile) << int(c.code);
  }
  LifeDataBase db;
  // The accepted source code depends on the mean code: 2 becomes 20 when the mean code is 20,
  // while 6, 49, 200 and 255 fall back to 1 when it is 5. All rows share one database, which works
  // because each sets both codes, the mean code first.
  const struct {
    uint8_t mean;
    uint8_t code;
    uint8_t source;
  } sources[] = {{5, 3, 3}, {5, 6, 1}, {20, 2, 20}, {5, 49, 1}, {5, 200, 1}, {5, 255, 1}};
  for (const auto& s : sources) {
    db.SetMeanValuePrecision(s.mean);
    db.SetSourceValuePrecision(s.code);
    EXPECT_EQ(db.GetSourceValuePrecision(), s.source) << int(s.code);
  }
  // The state is set by hand without any file, so only the setters' look at the state is tested.
  db.State = dsOpen;
  db.SetMeanValuePrecision(20);
  db.SetStoreMeanMinMaxValues(true);
  EXPECT_EQ(db.MeanCode(), 5) << "an open database keeps its codes";
  EXPECT_FALSE(db.StoreMeanMinMaxValues.load());
  // The result 2 also confirms that the mean code is still 5: had the 20 above been taken, this
  // call would give 20, as in the table.
  db.SetSourceValuePrecision(2);
  EXPECT_EQ(db.GetSourceValuePrecision(), 2) << "the source code takes effect in every state";
  // No open took place, so there is nothing to close; the state is simply put back before the
  // object is destroyed.
  db.State = dsClosed;
}

// ---- Paths ----

TEST(LifeCycleOpen, PathsLoseTheirDatabaseExtension) {
  HDB::HDBWriteStartup();
  TempDir dir;
  // The extension is removed whatever its case, and only a known one: x.hd keeps its ending and
  // its file becomes x.hd.hds. The rows share one folder, so the first row creates db.hds and the
  // next three open that same file.
  const struct {
    const char* given;
    const char* path;
  } cases[] = {{"db.HDD", "db"}, {"db.hds", "db"}, {"db.hdx", "db"}, {"db", "db"}, {"abc", "abc"}, {"x.hd", "x.hd"}};
  for (const auto& c : cases) {
    RunningDataBase running;
    // All rows ask for a single file, even the one given as db.HDD: the kind comes from the
    // argument, and the extension in the path does not change it.
    ASSERT_TRUE(running.db.Open(dir.Path(c.given), false, true, false, false)) << c.given;
    EXPECT_EQ(running.db.GetDataBasePath(), dir.Path(c.path)) << c.given;
    EXPECT_EQ(Settled(running.db), dsOpen) << c.given;
    ASSERT_TRUE(CloseAndWait(running.db));
    EXPECT_TRUE(std::filesystem::exists(dir.Path(std::string(c.path) + ".hds"))) << c.given;
  }
  // The working directory belongs to the whole process, so it is put back for the tests that
  // follow and before the temporary folder goes away.
  const std::string current = std::filesystem::current_path();
  std::filesystem::current_path(dir.Root());
  {
    RunningDataBase running;
    ASSERT_TRUE(running.db.Open("relative", false, true, false, false));
    // The path must already be absolute when Open returns, so that a later change of the working
    // directory cannot move the database.
    EXPECT_EQ(running.db.GetDataBasePath(), dir.Path("relative"));
    Settled(running.db);
    running.db.Close();
    ClosedAndIdle(running.db);
  }
  std::filesystem::current_path(current);
}

// ---- The life-cycle table ----

struct OpenCase {
  const char* name;
  // Both files are made in the same folder under the same base name, so a case can offer the open
  // one kind, the other or both.
  bool makeSingle;  // files that exist before the open
  bool makeMulti;
  // With both flags false the open may only create: it is accepted when no file exists and refused
  // when one does.
  bool readOnly;
  bool readWrite;
  bool accepted;  // Open's result
  // For a refused open this is the state directly after the call, as no ticket runs that could
  // change it.
  TPDataBaseState state;
  bool storing;
  Keys keys;  // up to the open's end
};

// Runs one row from preparation to a verified file: it makes the files with separate databases,
// opens, compares state, flags, log and record, then closes and checks that nothing of the open is
// left over.
void RunOpenCase(const OpenCase& c, bool multi) {
  TempDir dir;
  const std::string path = dir.Path("db");
  if (c.makeSingle) OpenAndClose(path, false);
  // Open takes the extension off again, so this makes db.hdd beside a possible db.hds.
  if (c.makeMulti) OpenAndClose(path + ".hdd", true);
  RunningDataBase running;
  LifeDataBase& db = running.db;
  TestSupport::ScopedRecordingLog log;
  EXPECT_EQ(db.Open(path, c.readOnly, c.readWrite, multi, false), c.accepted) << c.name;
  // Only an accepted open has an outcome to wait for; after a refusal the state is read at once.
  const TPDataBaseState state = c.accepted ? Settled(db) : db.State.load();
  EXPECT_EQ(state, c.state) << c.name;
  EXPECT_EQ(db.StoringAllowed.load(), c.storing) << c.name;
  EXPECT_EQ(db.ReadOnly.load(), c.readOnly) << c.name;
  // The log has to be read before Close, which adds lines of its own.
  EXPECT_EQ(LoggedKeys(log), c.keys) << c.name;
  // Only an open that ends fatal makes the record fail. A refused call is the caller's mistake and
  // leaves the record empty.
  EXPECT_EQ(db.GetFailureRecord().Failing(), c.state == dsFatalError) << c.name;
  if (state == dsOpen) { EXPECT_FALSE(db.Open(path, false, true, multi, false)) << c.name << ": a second Open"; }
  // A fatal state needs a Close as well; only a database that never left the closed state goes
  // without.
  if (state != dsClosed) { EXPECT_TRUE(db.Close()); }
  EXPECT_TRUE(ClosedAndIdle(db)) << c.name;
  EXPECT_EQ(db.GetOpenTicketId(), 0);
  EXPECT_EQ(db.GetFlushTicketId(), 0);
  EXPECT_EQ(db.DataFile.load(), nullptr);
  // Which file to check is asked of the database and not taken from the multi argument, so the
  // file verified is the one it really used. A case without a file is skipped.
  if (db.FileExisted || c.state == dsOpen) {
    if (db.IsMultiPart()) {
      FileDirTest::ExpectGoodDatabase(path + ".hdd");
    } else {
      FrameTest::ExpectGoodHdbFile(path + ".hds");
    }
  }
}

TEST(LifeCycleOpen, TableSingleFileAndMultiPart) {
  HDB::HDBWriteStartup();
  for (const bool multi : {false, true}) {
    const std::string missing = multi ? "FileNotFound" : "FileNotFound";
    // The table is built anew for each kind, so that the existing file of a row is always of the
    // kind asked for. The rows "new" and "neither flag" pass the same flags and differ only in
    // whether that file exists.
    const std::vector<OpenCase> cases = {
        {"new", false, false, false, false, true, dsOpen, true, {"CreateDataBase", "OpenedDataBase"}},
        {"existing rw", !multi, multi, false, true, true, dsOpen, true, {"OpenDataBaseRW", "OpenedDataBase"}},
        {"existing ro", !multi, multi, true, false, true, dsOpen, false, {"OpenDataBaseRO", "OpenedDataBase"}},
        {"missing ro", false, false, true, false, true, dsFatalError, false, {missing}},
        {"neither flag", !multi, multi, false, false, false, dsClosed, false, {}},
        {"both files", true, true, false, true, true, dsOpen, true, {"OpenDataBaseRW", "OpenedDataBase"}},
    };
    for (const OpenCase& c : cases) {
      SCOPED_TRACE(std::string(multi ? "multi-part " : "single file ") + c.name);
      RunOpenCase(c, multi);
    }
  }
}

TEST(LifeCycleOpen, MissingReadOnlyGivesItsCodeAndEndsFatal) {
  HDB::HDBWriteStartup();
  for (const bool multi : {false, true}) {
    TempDir dir;
    RunningDataBase running;
    TestSupport::ScopedRecordingLog log;
    ASSERT_TRUE(running.db.Open(dir.Path("db"), true, false, multi, false));
    // The open is accepted although the file is missing, because the search runs later in DoOpen.
    // The failure therefore shows in the settled state, in the runner's line with the code and in
    // FailedOpens, not in Open's result.
    EXPECT_EQ(Settled(running.db), dsFatalError);
    const std::string code = multi ? "-506" : "-503";
    EXPECT_EQ(DoOpenErrors(log, multi ? -506 : -503), 1u) << code;
    EXPECT_FALSE(std::filesystem::exists(dir.Path(multi ? "db.hdd" : "db.hds")));
    EXPECT_EQ(running.db.GetFailureRecord().FailedOpens, 1u);
    running.db.Close();
    EXPECT_TRUE(ClosedAndIdle(running.db));
    // After the close the state itself reads closed, so PreviousState is what still tells that the
    // open had failed.
    EXPECT_EQ(running.db.PreviousState.load(), dsFatalError);
  }
}

TEST(LifeCycleOpen, NewSingleFileInfoAndSecondUpdate) {
  HDB::HDBWriteStartup();
  TempDir dir;
  RunningDataBase running;
  ASSERT_TRUE(OpenWritable(running.db, dir.Path("db")));
  // Without any values the first time lies above the last time, an inverted range that marks the
  // file as empty. Code that reads these two must not take them for a real span.
  EXPECT_EQ(running.db.GetFirstTime().count, 9'151'747'199'999'999'999);
  EXPECT_EQ(running.db.GetLastTime().count, -78'566'400'000'000'000);
  EXPECT_TRUE(running.db.GetLastTime().IsDuration());
  EXPECT_FALSE(running.db.GetFirstTime().IsDuration());
  EXPECT_GT(running.db.GetTotalFileSize(), 0);
  // Starts as true, the opposite of what is expected, so the check can pass only if the update
  // really ran on the database thread. The open has already filled the info block, hence a second
  // update finds no change.
  bool again = true;
  EngineTest::RunOnDataBaseThread(running.db, [&] { again = running.db.UpdateHDBInfo(true); });
  EXPECT_FALSE(again);
  ASSERT_TRUE(CloseAndWait(running.db));
  EXPECT_EQ(running.db.GetTotalFileSize(), 0) << "the close resets the info block";
}

TEST(LifeCycleOpen, ForeignFileLeavesMultiPartSizeUnchanged) {
  HDB::HDBWriteStartup();
  TempDir dir;
  RunningDataBase running;
  ASSERT_TRUE(OpenWritable(running.db, dir.Path("db"), true));
  const int64_t size = running.db.GetTotalFileSize();
  EXPECT_GT(size, 0);
  // The name begins like the database's own files, but its 5000 bytes must not be counted. The
  // temporary stream is closed at the end of this statement, so the file is complete before the
  // update looks at the folder.
  std::ofstream(dir.Path("db.old.zip")) << std::string(5000, 'z');
  bool changed = true;
  EngineTest::RunOnDataBaseThread(running.db, [&] { changed = running.db.UpdateHDBInfo(true); });
  EXPECT_FALSE(changed);
  EXPECT_EQ(running.db.GetTotalFileSize(), size);
  ASSERT_TRUE(CloseAndWait(running.db));
}

// ---- Trials ----

TEST(LifeCycleOpen, TrialsFollowLocksAndModeBits) {
  HDB::HDBWriteStartup();
  TempDir dir;
  const std::string path = dir.Path("db");
  OpenAndClose(path, false);
  const std::string before = Bytes(path + ".hds");
  // A writable open that fails is tried again read-only, which explains the four keys. Another
  // holder's shared lock stops only the writable trial, whereas an exclusive one stops both and
  // the open ends fatal. Without write permission the second trial succeeds as it does under a
  // shared lock.
  const struct {
    const char* name;
    int lock;     // a lock another open file holds, 0 none
    bool mode444;
    TPDataBaseState state;
    Keys keys;
  } cases[] = {
      {"shared lock", LOCK_SH, false, dsOpen, {"OpenDataBaseRW", "OpenRWFailed", "OpenDataBaseRO", "OpenedDataBase"}},
      {"exclusive lock", LOCK_EX, false, dsFatalError, {"OpenDataBaseRW", "OpenRWFailed", "OpenDataBaseRO", "OpenROFailed"}},
      {"mode 0444", 0, true, dsOpen, {"OpenDataBaseRW", "OpenRWFailed", "OpenDataBaseRO", "OpenedDataBase"}},
  };
  for (const auto& c : cases) {
    // flock locks belong to the open file description, so this separate open conflicts with the
    // database's own although both are in one process. The handle is closed only after the
    // database is gone, which keeps the lock in place for the whole case.
    const int handle = ::open((path + ".hds").c_str(), O_RDONLY);
    ASSERT_GE(handle, 0);
    // LOCK_NB makes a lock that cannot be had fail the test at once instead of blocking it.
    if (c.lock != 0) { ASSERT_EQ(::flock(handle, c.lock | LOCK_NB), 0); }
    if (c.mode444) std::filesystem::permissions(path + ".hds", std::filesystem::perms(0444));
    {
      RunningDataBase running;
      TestSupport::ScopedRecordingLog log;
      ASSERT_TRUE(running.db.Open(path, false, true, false, false));
      EXPECT_EQ(Settled(running.db), c.state) << c.name;
      EXPECT_EQ(LoggedKeys(log), c.keys) << c.name;
      if (c.state == dsOpen) {
        // The caller asked for writing, so these two flags are how it learns that it got a
        // read-only database.
        EXPECT_TRUE(running.db.ReadOnly.load()) << c.name;
        EXPECT_FALSE(running.db.StoringAllowed.load()) << c.name;
      }
      running.db.Close();
      EXPECT_TRUE(ClosedAndIdle(running.db)) << c.name;
    }
    ::close(handle);
    // The next row opens the same file and needs the write permission back.
    std::filesystem::permissions(path + ".hds", std::filesystem::perms(0644));
    // Even the failed writable trial must leave every byte alone.
    EXPECT_EQ(Bytes(path + ".hds"), before) << c.name << ": the file changed";
  }
}

// ---- Close ----

TEST(LifeCycleClose, BeforeDoOpenEndsFatalThenClosed) {
  HDB::HDBWriteStartup();
  TempDir dir;
  RunningDataBase running;
  LifeDataBase& db = running.db;
  TestSupport::ScopedRecordingLog log;
  {
    // While the gate stands the database thread runs no tickets, so both closes arrive before
    // DoOpen has started. Once released, DoOpen finds the close, gives -502 and creates no file,
    // and the database passes through the fatal state to closed.
    EngineTest::ThreadGate gate(db);
    ASSERT_TRUE(db.Open(dir.Path("db"), false, true, false, false));
    ASSERT_TRUE(db.Close());
    EXPECT_FALSE(db.Close()) << "a second close while closing";
  }
  ASSERT_TRUE(ClosedAndIdle(db));
  EXPECT_EQ(db.PreviousState.load(), dsFatalError);
  EXPECT_EQ(DoOpenErrors(log, -502), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir.Path("db.hds")));
  EXPECT_EQ(LoggedKeys(log), (Keys{"CloseDataBase", "ClosedDataBase"}));
}

// ---- Flush ----

TEST(LifeCycleFlush, ClosedRefusesWithTwelve) {
  LifeDataBase db;
  // Starts at 5 to show that a refused flush overwrites the id with 0, so a caller cannot wait for
  // a report that will never come.
  int64_t id = 5;
  EXPECT_EQ(db.Flush(&id), 12);
  EXPECT_EQ(id, 0);
}

TEST(LifeCycleFlush, OverlappingRequestsReportEachAndPassTheIds) {
  HDB::HDBWriteStartup();
  TempDir dir;
  RunningDataBase running;
  LifeDataBase& db = running.db;
  ASSERT_TRUE(OpenWritable(db, dir.Path("db")));
  int64_t ids[3] = {};
  std::vector<std::pair<int, int>> table;
  {
    // Holding the thread keeps the first flush from finishing, so the three requests are certain
    // to overlap. Each accepted request returns -1, and the two ticket ids are noted right after
    // it.
    EngineTest::ThreadGate gate(db);
    for (int64_t& id : ids) {
      EXPECT_EQ(db.Flush(&id), -1);
      table.emplace_back(db.GetFlushTicketId(), db.QueuedFlushTicketId.load());
    }
  }
  ASSERT_TRUE(EngineTest::WaitUntil([&] { return db.Reports().size() == 3; }));
  EXPECT_EQ(db.GetFlushTicketId(), 0);
  EXPECT_EQ(db.QueuedFlushTicketId.load(), 0);
  // D1/0, D2/F2, D3/F2.
  EXPECT_EQ(table[0].second, 0);
  EXPECT_NE(table[1].second, 0);
  // The third request starts no flush of its own but joins the one already queued for the second;
  // only the id of the last ticket moves on.
  EXPECT_EQ(table[2].second, table[1].second);
  EXPECT_NE(table[1].first, table[0].first);
  EXPECT_NE(table[2].first, table[1].first);
  // Requests two and three share a flush, yet each is reported under its own id and in the order
  // of the calls.
  std::vector<std::pair<int64_t, int64_t>> expected = {{ids[0], 0}, {ids[1], 0}, {ids[2], 0}};
  EXPECT_EQ(db.Reports(), expected);
  ASSERT_TRUE(CloseAndWait(db));
  FrameTest::ExpectGoodHdbFile(dir.Path("db.hds"));
}

TEST(LifeCycleFlush, LossDuringTheSecondDrainFailsItAndTheJoinedRequest) {
  HDB::HDBWriteStartup();
  TempDir dir;
  RunningDataBase running;
  LifeDataBase& db = running.db;
  ASSERT_TRUE(OpenWritable(db, dir.Path("db")));
  int drains = 0;
  db.onDrain = [&] {
    // The first flush drains twice (DoFlush and DoFlush2); the second flush's first drain loses a value.
    if (++drains == 3) {
      db.ReportLostValues(1, 0, 0, 1, "a test loss", HDB::TPLostValueKind::RawValues, HDB::TPLossReason::Drain);
    }
  };
  int64_t ids[3] = {};
  {
    EngineTest::ThreadGate gate(db);
    for (int64_t& id : ids) db.Flush(&id);
  }
  ASSERT_TRUE(EngineTest::WaitUntil([&] { return db.Reports().size() == 3; }));
  // The first flush ended before the loss and reports 0. The second fails with 1, and so does the
  // third request, which had joined it.
  std::vector<std::pair<int64_t, int64_t>> expected = {{ids[0], 0}, {ids[1], 1}, {ids[2], 1}};
  EXPECT_EQ(db.Reports(), expected);
  db.onDrain = nullptr;
  // The loss is charged to the flushes it fell into and not to later ones, while the failure
  // record keeps it until the database is opened again.
  int64_t next = 0;
  db.Flush(&next);
  ASSERT_TRUE(EngineTest::WaitUntil([&] { return db.Reports().size() == 4; }));
  EXPECT_EQ(db.Reports().back(), std::make_pair(next, int64_t{0})) << "a later flush reports 0 again";
  EXPECT_TRUE(db.GetFailureRecord().Failing());
  ASSERT_TRUE(CloseAndWait(db));
}

// A fourth request made between the first and the second report (in the second flush's first
// drain) waits for the third: four reports, FlushTicketId 0 only at the last. Values released
// unstored in that drain fail the second flush, the request that joined it and the fourth (the
// last report before it was made came before the loss).
TEST(LifeCycleFlush, FourthRequestBetweenTheFirstAndSecondReport) {
  HDB::HDBWriteStartup();
  const struct {
    const char* name;
    bool loss;
    int64_t results[4];
  } cases[] = {{"no loss", false, {0, 0, 0, 0}}, {"values lost in the second drain", true, {0, 1, 1, 1}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    RunningDataBase running;
    LifeDataBase& db = running.db;
    ASSERT_TRUE(OpenWritable(db, dir.Path("db")));
    int drains = 0;
    int64_t ids[4] = {};
    // A list instead of a number, so that the comparison below also proves that the hook made the
    // fourth request exactly once.
    std::vector<int64_t> reportsAtFourth;
    db.onDrain = [&] {
      // The first flush drains in DoFlush and DoFlush2; the third drain is the second flush's.
      if (++drains != 3) return;
      reportsAtFourth.push_back(static_cast<int64_t>(db.Reports().size()));
      if (c.loss) {
        db.ReportLostValues(1, 0, 0, 2, "a test loss", HDB::TPLostValueKind::RawValues, HDB::TPLossReason::Drain);
      }
      // This call comes from inside a running drain on the database thread, and it must be
      // accepted and queued there without waiting for the flush in progress.
      EXPECT_EQ(db.Flush(&ids[3]), -1);
    };
    {
      EngineTest::ThreadGate gate(db);
      for (int i = 0; i < 3; ++i) EXPECT_EQ(db.Flush(&ids[i]), -1);
    }
    ASSERT_TRUE(EngineTest::WaitUntil([&] { return db.Reports().size() == 4; }));
    db.onDrain = nullptr;
    EXPECT_EQ(reportsAtFourth, std::vector<int64_t>{1}) << "the fourth request came after the first report";
    std::vector<std::pair<int64_t, int64_t>> expected;
    for (int i = 0; i < 4; ++i) expected.emplace_back(ids[i], c.results[i]);
    EXPECT_EQ(db.Reports(), expected);
    const std::vector<int32_t> tickets = db.FlushTicketsAtReports();
    ASSERT_EQ(tickets.size(), 4u);
    // A ticket id other than 0 at a report means that a further request is still open, so only the
    // fourth report may see 0.
    for (int i = 0; i < 3; ++i) EXPECT_NE(tickets[i], 0) << "report " << i;
    EXPECT_EQ(tickets[3], 0);
    EXPECT_EQ(db.GetFlushTicketId(), 0);
    EXPECT_EQ(db.QueuedFlushTicketId.load(), 0);
    EXPECT_EQ(db.GetFailureRecord().Failing(), c.loss);
    ASSERT_TRUE(CloseAndWait(db));
  }
}

// A save the frame layer refuses without a fatal error fails that flush only: 1, then 0, and
// the record stays empty (the failed store was retried).
TEST(LifeCycleFlush, RefusedSaveFailsOneFlushAndLeavesTheRecordEmpty) {
  HDB::HDBWriteStartup();
  TempDir dir;
  RunningDataBase running;
  LifeDataBase& db = running.db;
  ASSERT_TRUE(OpenWritable(db, dir.Path("db")));
  bool refused = false;
  // The added configuration gives the next flush something to write, and the frame is then told to
  // refuse one write. Both run on the database thread, which owns the open file's state.
  EngineTest::RunOnDataBaseThread(db, [&] {
    HDB::TPDataFile* part = db.SingleDataFile();
    auto* channel = new Client::TPChannel(0x51, 0);
    channel->ChangeTime = ValueFrameTest::At(FileDirTest::kJuly21);
    if (!part->AddChannelConfig(channel)) return;
    part->GetConfigLog()->GetCurrentFrame()->RefuseNextWrite(HDB::HDBERR_FRAME_APPEND);
    refused = true;
  });
  // A return inside the lambda leaves only the lambda, so this flag is what stops the test when
  // the preparation failed.
  ASSERT_TRUE(refused);
  int64_t ids[2] = {};
  for (int i = 0; i < 2; ++i) {
    db.Flush(&ids[i]);
    // Waiting for each report keeps the two flushes apart; overlapping ones could share a result,
    // and the retry would not be seen on its own.
    ASSERT_TRUE(EngineTest::WaitUntil([&] { return db.Reports().size() == static_cast<size_t>(i + 1); }));
  }
  std::vector<std::pair<int64_t, int64_t>> expected = {{ids[0], 1}, {ids[1], 0}};
  EXPECT_EQ(db.Reports(), expected);
  const HDB::SPFailureRecord record = db.GetFailureRecord();
  EXPECT_FALSE(record.Failing());
  EXPECT_EQ(record.Serial, 0u);
  EXPECT_TRUE(record.FirstError.empty());
  EXPECT_EQ(db.State.load(), dsOpen);
  ASSERT_TRUE(CloseAndWait(db));
  FrameTest::ExpectGoodHdbFile(dir.Path("db.hds"));
}

// ---- Fatal file errors ----

// A fatal error on the database thread (a done step) or on another thread (as a worker) while
// a flush is pending and another queued, reported twice: a report line each, the first error
// in the record, every flush reported with 1, closed with the fatal state before, no ticket
// left, a reopen with an empty record.
TEST(LifeCycleFatal, StopsInOrderFromEitherThread) {
  HDB::HDBWriteStartup();
  for (const bool onDataBaseThread : {true, false}) {
    SCOPED_TRACE(onDataBaseThread ? "database thread" : "worker thread");
    TempDir dir;
    RunningDataBase running;
    LifeDataBase& db = running.db;
    ASSERT_TRUE(OpenWritable(db, dir.Path("db")));
    TestSupport::ScopedRecordingLog log;
    int64_t ids[2] = {};
    {
      EngineTest::ThreadGate gate(db);
      // The first call leaves a flush pending and the second one queued behind it, so the fatal
      // stop has to answer both.
      for (int64_t& id : ids) db.Flush(&id);
      if (!onDataBaseThread) {
        db.FatalFileError("a test failure");
        db.FatalFileError("a second failure");
      }
      // From another thread the state turns fatal within the call, although the database thread is
      // still held and has done none of the closing.
      EXPECT_EQ(db.State.load(), onDataBaseThread ? dsOpen : dsFatalError);
    }
    if (onDataBaseThread) {
      EngineTest::RunOnDataBaseThread(db, [&] {
        db.FatalFileError("a test failure");
        db.FatalFileError("a second failure");
      });
    }
    // Nobody calls Close here: the fatal error closes the database by itself.
    ASSERT_TRUE(ClosedAndIdle(db));
    EXPECT_EQ(db.PreviousState.load(), dsFatalError);
    // The search uses the English message text, so these counts depend on the wording in the
    // translator.
    EXPECT_EQ(LifeCycleTest::CountTexts(log, "A fatal error has occured"), 2u) << "each failure is logged";
    EXPECT_EQ(LifeCycleTest::CountTexts(log, "Closed measurementfile"), 1u);
    if (!onDataBaseThread) {
      std::vector<std::pair<int64_t, int64_t>> expected = {{ids[0], 1}, {ids[1], 1}};
      EXPECT_EQ(db.Reports(), expected);
    } else {
      // The gate is already open when the error comes from the database thread, so the flushes
      // have had a chance to run. Their results are therefore left open, and only the number of
      // reports is checked.
      ASSERT_EQ(db.Reports().size(), 2u);
    }
    const HDB::SPFailureRecord record = db.GetFailureRecord();
    EXPECT_TRUE(record.Failing());
    // The second error is logged but not counted, and it does not replace the first text: one stop
    // is one fatal error.
    EXPECT_EQ(record.FatalErrors, 1u);
    EXPECT_EQ(record.FirstError, "a test failure");
    EXPECT_EQ(db.GetOpenTicketId(), 0);
    EXPECT_EQ(db.GetFlushTicketId(), 0);
    EXPECT_EQ(db.QueuedFlushTicketId.load(), 0);
    EXPECT_EQ(db.DataFile.load(), nullptr);
    ASSERT_TRUE(db.Open(dir.Path("db"), false, true, false, false));
    EXPECT_EQ(Settled(db), dsOpen);
    // A new open starts with an empty record, so whoever needs the old failure has to read it
    // before reopening.
    EXPECT_FALSE(db.GetFailureRecord().Failing());
    ASSERT_TRUE(CloseAndWait(db));
  }
}

TEST(LifeCycleFatal, RepeatedCloseInTheFatalStateClosesOnce) {
  HDB::HDBWriteStartup();
  TempDir dir;
  RunningDataBase running;
  LifeDataBase& db = running.db;
  ASSERT_TRUE(OpenWritable(db, dir.Path("db")));
  TestSupport::ScopedRecordingLog log;
  {
    EngineTest::ThreadGate gate(db);
    db.FatalFileError("a test failure");
    // In the fatal state each Close returns true, unlike a second Close during a normal closing,
    // which returns false. The repeated calls must still lead to a single closing.
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(db.Close());
  }
  ASSERT_TRUE(ClosedAndIdle(db));
  EXPECT_EQ(LifeCycleTest::CountTexts(log, "Closed measurementfile"), 1u);
  EXPECT_EQ(db.State.load(), dsClosed);
}

}  // namespace
