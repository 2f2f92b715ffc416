#pragma once
// Helpers of the life-cycle tests: a write database whose thread runs for the scope, its flush
// reports as they arrive, waits for its states and the log lines of its message keys.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Common/Runtime/TPStringTranslator.h"
#include "HDB/Write/THDBWriteDataBase.h"
#include "support/EngineTestSupport.h"
#include "support/RecordingLog.h"

namespace LifeCycleTest {

// The database under test; its drains can be given work by a test.
class LifeDataBase : public HDB::TPWriteDataBase {
 public:
  explicit LifeDataBase(int64_t id = 1) : TPWriteDataBase(id) {
    SetEventCallback([this](int64_t* id, int64_t* result, void*, int32_t) {
      const std::lock_guard<std::mutex> hold(reportLock_);
      reports_.emplace_back(*id, *result);
      flushTicketsAtReports_.push_back(GetFlushTicketId());
    });
  }

  using TPWriteDataBase::FindTicket;
  using TPWriteDataBase::QueuedFlushTicketId;

  // Runs on every full drain of the add queue (flush, close, stop; database thread), not on
  // the timer's bounded passes, whose number depends on the machine's speed.
  std::function<void()> onDrain;
  // Runs in DoClose right after its state change (database thread).
  std::function<void()> onClosingState;
  // Runs in a fatal error's call before its drop of the queued work (the caller's thread).
  std::function<void()> beforeFatalDrop;

  std::vector<std::pair<int64_t, int64_t>> Reports() {
    const std::lock_guard<std::mutex> hold(reportLock_);
    return reports_;
  }
  // FlushTicketId as each report found it.
  std::vector<int32_t> FlushTicketsAtReports() {
    const std::lock_guard<std::mutex> hold(reportLock_);
    return flushTicketsAtReports_;
  }
  size_t TicketCount() {
    HDB::TPLockHold hold(CommandLock);
    return Commands.size();
  }
  // The tickets whose done step is bound to `tag` and has not run to its end, by ID.
  std::vector<int> TicketsOf(HDB::TPCommandStepTag tag) {
    HDB::TPLockHold hold(CommandLock);
    std::vector<int> ids;
    for (const auto& [id, ticket] : Commands) {
      HDB::TPCommandStepTag found{};
      if (!ticket->DoneCalled && HDB::FindCommandStepTag(ticket->DoneFunc, found) && found == tag) ids.push_back(id);
    }
    return ids;
  }
  uint8_t MeanCode() const { return MeanPrecision; }
  uint8_t MeanFileCode() const { return MeanFilePrecision; }
  void SetMulti(bool multi) { MultiPart = multi; }

 protected:
  int DoAddValues(bool all) override {
    if (all && onDrain) onDrain();
    return 0;
  }
  bool EnterClosing() override {
    const bool fatal = TPWriteDataBase::EnterClosing();
    if (onClosingState) onClosingState();
    return fatal;
  }
  bool DropQueuedWork(uint64_t openSerial) override {
    if (beforeFatalDrop) beforeFatalDrop();
    return TPWriteDataBase::DropQueuedWork(openSerial);
  }

 private:
  std::mutex reportLock_;
  std::vector<std::pair<int64_t, int64_t>> reports_;
  std::vector<int32_t> flushTicketsAtReports_;
};

using RunningDataBase = EngineTest::Running<LifeDataBase>;

// Waits until the open that Open queued has ended; the state it left.
inline HDB::TPDataBaseState Settled(LifeDataBase& db) { return EngineTest::OpenEnded(db); }

// Waits until the database is closed and its tickets are gone.
inline bool ClosedAndIdle(LifeDataBase& db) {
  return EngineTest::WaitUntil([&] { return db.State.load() == HDB::dsClosed && db.TicketCount() == 0; });
}

// Opens the database read-write (made when missing) and waits: true when it is open.
inline bool OpenWritable(LifeDataBase& db, const std::string& path, bool multi = false) {
  return db.Open(path, false, true, multi, false) && Settled(db) == HDB::dsOpen;
}

// Closes the database and waits: true when it is closed without tickets.
inline bool CloseAndWait(LifeDataBase& db) {
  db.Close();
  return ClosedAndIdle(db);
}

// The message keys of the database table whose English text (its part before the first
// argument) starts a log line, in the order logged.
inline std::vector<std::string> LoggedKeys(const TestSupport::RecordingLog& log) {
  static const char* const kKeys[] = {"OpenDataBaseRW", "OpenDataBaseRO", "CreateDataBase", "OpenRWFailed",
                                      "OpenROFailed",   "FileNotFound",   "OpenedDataBase", "CloseDataBase",
                                      "ClosedDataBase", "FatalFileError"};
  std::vector<std::string> keys;
  for (const std::string& text : log.Texts()) {
    for (const char* key : kKeys) {
      const std::string format = GlobalTranslator().Translate(key, LANGUAGE_ENGLISH);
      const std::string head = format.substr(0, format.find('%'));
      if (text.rfind(head, 0) == 0) keys.push_back(key);
    }
  }
  return keys;
}

// The log texts that contain `part`.
inline size_t CountTexts(const TestSupport::RecordingLog& log, const std::string& part) {
  size_t count = 0;
  for (const std::string& text : log.Texts()) count += text.find(part) != std::string::npos;
  return count;
}

}  // namespace LifeCycleTest
