#pragma once
// One historical database: a timer message thread of its own that owns the database's command
// tickets, its IO and unpack worker threads and the registration of its cached objects.
// The creator builds it (its thread does not run yet), calls Resume and waits until
// Initialized; at the end it calls Stop, waits until Initialized is false and deletes the
// object (the destructor ends and joins a thread that still runs).
//
// Threads: the database thread runs Initialization, the timer, the done steps of the tickets,
// the added-value processing, the garbage collection and Finalization; the IO and unpack
// workers take and complete tickets through the hand-off operations; any thread may create,
// release and abort tickets.
// Lock order: "DataBase" before "DataBaseRead" before "DataBaseCommand"; "DataBaseSuspend"
// before "DataBaseCommand"; "DataBaseCommand" before "DataBaseReadGroup". HDBCacheLock() before
// the "DataBaseCommand" of the database whose thread runs a cache pass; nobody waits for
// HDBCacheLock() while holding a lock of a database.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Common/Memory/TPMemManagerAllocator.h"
#include "Common/Runtime/TPCriticalSection.h"
#include "Common/Runtime/TPTimerMsgThread.h"
#include "Common/Time/UTCTime.h"
#include "Common/ValueStreams/TPValueBuffer.h"
#include "Config/TPChannelGroup.h"
#include "HDB/Engine/THDBCachedDataObject.h"
#include "HDB/Engine/THDBCommand.h"
#include "HDB/Engine/THDBFileObject.h"
#include "HDB/Engine/THDBIOThread.h"
#include "HDB/Engine/THDBReadChannelInfo.h"
#include "HDB/Engine/THDBStoreServices.h"
#include "HDB/Engine/THDBUnpackThread.h"

namespace Client {
class TPChannel;
}

namespace HDB {

// The marker the file seam records when a fatal error raises the write fence.
inline constexpr const char* kWriteFenceMark = "write fence raised";

enum TPDataBaseState : uint8_t {
  dsClosed = 0,
  dsOpening = 1,
  dsOpen = 2,
  dsClosing = 3,
  dsFatalError = 4,
};

// Thread messages of the database thread besides those of every message thread.
enum : uint32_t {
  // A read by range is to stop; posted by StopData, taken by the timer before unload requests.
  // wParam: the read group's ID; lParam: the stopped read's serial.
  HDB_MSG_ABORT_READ = 0x2520,
  // wParam: a TPCachedDataObject of this database; lParam: its registration serial.
  HDB_MSG_UNLOAD_OBJECT = 0x2521,
  // wParam: a TPValue for the long-time means; its reference passes to the database thread.
  HDB_MSG_LONG_MEAN_VALUE = 0x2522,
  // A signed 64-bit duration in ns, wParam its high and lParam its low 32 bits: above 60 s the
  // next roll-over check of a multi-part database is due at once.
  HDB_MSG_CLEAR_ROLLOVER = 0x1409,
  // A fatal file error reported on a worker: the database thread does the rest of its work.
  HDB_MSG_FATAL_ERROR = 0x2530,
};

// Registers the engine's message texts with the message catalogue; once, at program start.
void HDBDataBaseStartup();
// The text of an engine message key in the current language, a printf format where the
// message has arguments; a single blank when the catalogue has none.
std::string DataBaseMessageText(const char* key);
// The text of an engine message key in the current language formatted with the arguments.
std::string MessageText(const char* key, ...);

// Counters of the frame layer of one database: any worker counts, the statistics read them.
struct SPFrameStatistics {
  std::atomic<uint64_t> Loads{0};         // frame reads started
  std::atomic<uint32_t> LoadsAborted{0};  // pending loads given up by their owners
  std::atomic<uint32_t> LoadFails{0};
  std::atomic<uint32_t> DecodeErrors{0};
  std::atomic<uint64_t> Stores{0};        // frame writes started
  std::atomic<uint32_t> Retries{0};       // write tries that failed
  std::atomic<uint32_t> StoreFails{0};
  std::atomic<uint32_t> EncodeErrors{0};
};

class TPHistoricalDataBase : public TPTimerMsgThread, public TPDataBaseStoreServices {
 public:
  // Charged to HDBObjectMemory for every database object.
  static constexpr int64_t kObjectMemoryCharge = 5176;
  static constexpr uint32_t kTimerInterval = 200;  // ms
  static constexpr int kOrderedLoadSlots = 64;
  static constexpr int32_t kDefaultFileVersion = 21;
  // Frames are placed and files sized in multiples of this.
  static constexpr int kFileAlignment = 16;
  // The alignment AlignFileSize uses without a database.
  static constexpr uint32_t kNoDataBaseAlignment = 4096;
  static constexpr int32_t kDefaultBeginSearchParts = 2;
  static constexpr uint8_t kDefaultSourcePrecision = 1;

  // An ID of 0 asks for a new one. `clock` as for TPMsgThread: the thread's timer and waits.
  explicit TPHistoricalDataBase(int64_t dataBaseId = 0, std::shared_ptr<TPManualClock> clock = nullptr);
  ~TPHistoricalDataBase() override;

  int64_t GetDataBaseId() const { return DataBaseId; }

  // Set by the application before Open.
  std::atomic<bool> LowPriorityIO{false};   // workers and the thread run at lower priority
  std::atomic<bool> UnloadAfterUse{false};  // stores give their contents back after use
  // Set while the database is closed: its files are opened read-only (none is created), and a
  // close that may skip the final flush of its files does so.
  std::atomic<bool> ReadOnly{false};
  std::atomic<bool> NoFlushOnClose{false};

  // The part file of a single-file database; owned (deleted by the destructor when it is still
  // set). Set and cleared on the database thread, read by any.
  std::atomic<TPFileObject*> DataFile{nullptr};
  // A file of the database was created or deleted since its folder was last synced: the next
  // flush of the file object syncs the folder. Any thread.
  std::atomic<bool> FolderSyncNeeded{false};
  // Raised by a fatal file error, lowered by Open: the streams of the database's files refuse
  // writes, size changes and writable opens while it is up (their fence option). Any thread.
  std::atomic<bool> WriteFence{false};
  // Taken exclusively to raise the fence; the streams' writable opens hold it shared.
  std::shared_mutex WriteFenceLock;

  // Polled by the creator: set at the end of Initialization, cleared at the end of
  // Finalization. InitializationFailed tells a thread that is about to end at once.
  std::atomic<bool> Initialized{false};
  std::atomic<bool> InitializationFailed{false};
  // The worker that could not be started ("IOThread", "UnpackThread") and the system's reason;
  // written by the database thread before it sets InitializationFailed, read after it is set.
  std::string FailedWorkerName;
  std::string FailedWorkerReason;
  std::atomic<TPDataBaseState> State{dsClosed};
  std::atomic<TPDataBaseState> PreviousState{dsClosed};
  // A thread that waits for the database's start or end, its state, its open or flush ticket or
  // a reported event (a channel list, a flush) hands it an event of its own for the time it
  // waits (null: none). The database sets it when Initialized changes, at a fatal file error,
  // after an event callback and after a pass of done steps that changed the state or a ticket.
  // Any thread.
  void SetWaiter(std::shared_ptr<TPEvent> wake);

  // Set when write groups were added, deleted or changed, or when a backup copy failed or the
  // copies succeed again; the timer's refresh of the write groups clears it. Any thread.
  std::atomic<bool> GroupsChanged{false};
  // Storing write groups with a storage interval; the interval update runs while above 0.
  std::atomic<int32_t> IntervalGroupCount{0};

  // Any thread. A closed database (or one stopped by a fatal file error) whose thread was
  // asked to end ends its message loop; false.
  virtual bool Close();

  // Any thread: the path without extension, whose folder holds the database's files, and the
  // folder of the backup copies (empty: none).
  std::string GetDataBasePath() const;
  std::string GetBackupFolder() const;

  // --- Housekeeping requests of a multi-part database's directory file (database thread):
  // the next obligation storage is due 60 s (one-file parts) or 1800 s from now; with one-file
  // parts the next timer tick runs the limit check.
  void SetObligationStorageTime();
  void RequestLimitCheck();
  std::atomic<int64_t> ObligationStorageTime{0};
  std::atomic<bool> LimitCheckRequested{false};

  // --- Services of the file classes, called from the database, IO and unpack threads.
  // The alignment of frames and file sizes: kFileAlignment for every database.
  int GetFileAlignment() const { return kFileAlignment; }
  // Database thread: whether the database is a directory file with part files.
  bool IsMultiPart() const { return MultiPart; }
  // `size` rounded up to the alignment of `database`, or to kNoDataBaseAlignment without one.
  static uint32_t AlignFileSize(const TPHistoricalDataBase* database, uint32_t size);
  // The file format version of new files; only ever goes up.
  int32_t GetFileVersion() const { return FileVersion.load(std::memory_order_acquire); }
  virtual void RaiseFileVersion(int32_t version);
  // A file step failed for good. First the write fence: no file of the database changes from
  // here on. Then dsFatalError (also when the database is in that state already: a second call
  // leaves dsFatalError as the previous state; the failure record keeps the first error), the
  // log line with `error` (already translated), the drop of the open's queued work
  // (DropQueuedWork) and, when it dropped, FatalErrorDropped. Any thread, without waiting for
  // the steps that run; the caller then returns its own negative result.
  void FatalFileError(const std::string& error);
  // A file of the database could not be opened or created: logs `exceptionKey` with the
  // system's `reason` at Error, keeps the reason in the failure record and raises the fatal
  // error `error`; behind the fence of an earlier fatal error (reported already) it does nothing.
  void FileOpenFailed(const char* exceptionKey, const std::string& reason, const std::string& error);
  // A file of the database was not closed cleanly: a Warning for each file; only the first of an
  // open reaches the log view and the console, the others go to the log file alone.
  void LogNotCleanClosed(const std::string& name);
  std::atomic<bool> NotCleanClosedShown{false};  // set by the first such Warning of an open
  SPFrameStatistics FrameStatistics;
  // Database thread or any: files a channel configuration for the configuration logs of the
  // write groups named by `group` (0x12345678: the part of a multi-part database whose range
  // holds `time`). Always takes over the reference of `copy`; false when it was not queued.
  // The write path fills it in; until then the copy is released.
  virtual bool AddChannelConfig(Client::TPChannel* copy, int64_t group, const TPUTCTime& time);

  // --- Command tickets. Any thread unless said otherwise.
  // Queues a ticket waiting for up to two others (wait1 HDB_INFINITE_WAIT: until
  // SetCommandDone); its ID, -501 for a wait below 0, or 0 when it could not be made. A wait
  // on a ticket that no longer exists counts as satisfied. `outId` gets the ID before any
  // step of the ticket can run.
  int CreateCommand(int wait1, int wait2, TPCommandClosure done, const int64_t* argument, TPCommandClosure io = {},
                    bool async = false, bool unpack = false, TPCommandClosure abort = {}, int* outId = nullptr);
  // Opens a gate ticket; sets *ticketId to 0 in every case.
  void SetCommandDone(int* ticketId);
  // Files a ticket by its state and wakes the thread that runs it; true when it was filed anew.
  bool CheckCommandReady(int ticketId);
  // Ends a ticket without its remaining steps; its waits and result stay. The caller makes
  // sure that no step of it runs.
  void AbortCommand(int ticketId);
  // Ends all the tickets at once, as AbortCommand does, when none of them has started: each
  // names a live ticket whose IO step (if it has one) and done step have not run and do not run
  // now. Otherwise none is ended; false.
  bool AbortCommandsNotStarted(const int* ticketIds, size_t count);
  // Ends every unfinished ticket that names the object, before the object goes. Returns once
  // no step of such a ticket runs on another thread (it never waits inside a cache pass).
  void AbortObjectCommands(const void* object);
  // Points a ticket's open wait at another ticket (0 or a ticket gone: no waits at all);
  // refused when that ticket is this one or waits for it.
  void ChangeCommandWaitTicket(int ticketId, int newWait);
  // Database thread, every timer tick: releases waits on tickets that no longer exist and
  // breaks circles of tickets that wait for each other when nothing else can run.
  void CheckSelfWaitCommands();
  // The ticket of the ordered load started L ordered loads ago, and the entry of a new one
  // (L = MaxAsyncCommands(), at most 64).
  int GetOrderedLoadTicketId();
  void SetOrderedLoadTicketId(int ticketId);

  // The tickets whose steps run now (0: none), read without a lock.
  int GetCurrentId() const { return CurrentId.load(std::memory_order_acquire); }
  int GetCurrentIOId() const { return CurrentIOId.load(std::memory_order_acquire); }
  int GetCurrentUnpackId() const { return CurrentUnpackId.load(std::memory_order_acquire); }

  // --- Worker hand-off. The IO thread (respectively the unpack thread) takes the next
  // ticket whose step is due, as a copy in `step`, and reports its step's answer when it has
  // run; the answer is filed into the ticket then. 0: no ticket.
  int GetNextIOCommand(SPCommandTicket& step);
  void SetIOCommandComplete(int result);
  int GetNextUnpackCommand(SPCommandTicket& step);
  void SetUnpackCommandComplete(int result);
  void WakeUnpackThread();
  // Any thread, in pairs: no worker starts a step between them. Returns when no more steps
  // run than there are suspenders (each may run inside a step itself); a step that waits in
  // AbortObjectCommands for another step to end does not count (that step may be the
  // suspender's own). No time limit, a warning every 5 s: the callers drop tickets and abort a
  // read's steps only once the counted steps have ended, and every step that could be waiting
  // for a suspender is excused, so the wait closes no circle.
  void SuspendCommands();
  void ResumeCommands();

  // --- The fatal error's drop.
  // Deletes every ticket that does not run now and forgets the read waits, then
  // DropQueuedWorkLocked; "DataBaseRead" and "DataBaseCommand" held. Nothing when the database
  // was opened again since the open `openSerial` names (its tickets went with its close and
  // those queued now are the new open's): false then.
  virtual bool DropQueuedWork(uint64_t openSerial);
  // The derived database's share of the drop, under the drop's locks.
  virtual void DropQueuedWorkLocked();
  // After a drop: the derived database ends the failed open's work (groups, queues, close).
  virtual void FatalErrorDropped();
  // Raised by every open, under "DataBaseCommand": which open a fatal error met.
  std::atomic<uint64_t> OpenSerial{0};

  // --- Diagnostics.
  // The next timer tick (or the next done step) writes the ticket dump.
  void RequestCommandDump();
  void RequestDump() override;
  void DumpCommands();
  // One ticket's dump line; the caller holds "DataBaseCommand".
  void DumpCommandLine(const char* prefix, int ticketId, const SPCommandTicket* ticket);

  // --- Write groups. The number of channels of the first write group (0 without one); takes
  // the shared "DataBase" lock unless the caller holds that lock. Any thread.
  int GetWriteChannelCount(bool alreadyLocked);
  // Whether any write group holds the channel; takes the shared "DataBase" lock. Any thread.
  bool CheckWriteChannel(const int64_t* channelId);
  // The number of write groups, a snapshot read without a lock. Any thread.
  int GetWriteGroupCount();
  // The interval codes of the part means and of the long-time means.
  uint8_t GetMeanPrecision() const { return MeanPrecision; }
  uint8_t GetMeanFilePrecision() const { return MeanFilePrecision; }

  // --- The write path's services to the mean stores (database thread); until the write path
  // fills them in they answer as a database without write groups: no earlier value, and a
  // derived value handed on goes nowhere.
  // The latest kept value of the channel before `time`, with one reference for the caller;
  // null when there is none.
  virtual Client::TPValue* SearchPreviousValue(int64_t channelId, int64_t time);
  // Hands a derived value to the part whose range holds its time (multi-part) and to its mean
  // classes; the caller keeps its reference.
  virtual void AddToPartMeanValues(Client::TPValue* value);
  // Hands a value to the long-time means of its time; the caller keeps its reference.
  virtual void AddToLongMeanValues(Client::TPValue* value);
  // Whether values handed to the long-time means are kept.
  virtual bool KeepsLongMeanValues() const;
  // The lock "DataBase", for the stores that read a group's request under it.
  TPCriticalSection& GetDataBaseLock() { return DataBaseLock; }

  // --- Read groups and their read buffers (src/HDB/Read). Any thread; a group holder releases
  // its reference with TPChannelGroup::Release.
  // A new group with a buffer of its own under a new ID (or `groupId` when not 0); 0 while the
  // database shuts down or when the ID is taken: then nothing was made.
  int64_t CreateReadGroup(int8_t preset, int64_t groupId = 0);
  // Enters a group; the map takes over the caller's reference. A group whose ID is in the map
  // already hands its differing contents to the stored one and is released.
  void AddReadGroup(TPHDBReadChannelGroup* group);
  // The group's ID at position `index` of the map (an index below 0: the first), 0 past the end.
  int64_t GetReadGroupID(int32_t index);
  int32_t GetReadGroupCount() const { return ReadGroupCount.load(std::memory_order_acquire); }
  // Ends the group's read, opens and deletes its buffer and takes it out of the map; false for
  // an unknown ID. A holder of a reference keeps a usable group.
  bool DeleteReadGroup(int64_t groupId);
  // Takes the group out of the map (and its pending channel-list request); its buffer stays.
  void DelReadGroup(int64_t groupId);
  // The group with one more reference, null for an unknown ID. A step of an earlier read of the
  // ID (its group deleted, another made under the ID) finds no group: its read has ended.
  TPHDBReadChannelGroup* GetReadGroupRef(int64_t groupId);
  // Whether a read group with this ID exists (as GetReadGroupRef finds it); its done steps take
  // turns with the others.
  virtual bool FindReadGroup(int64_t groupId);
  // The answer of a read step of the group: one below 0 while the group is gone is marked as
  // the end of that read alone (ReadGroupGoneAnswer).
  int ReadStepAnswer(SPCommandTicket* ticket, int64_t groupId, int answer);
  // The full count of the group's buffer (at most 4,194,304); false without a buffer.
  bool SetReadBufferFullCount(int64_t groupId, int32_t count);
  // The change callback of every read group.
  void ChangeReadGroup(int64_t groupId);
  // Arms the group's buffer for a read that starts: cleared, source code 1, expected count the
  // request's maximum count, no wait ticket; false without a buffer.
  bool StartReadBuffer(int64_t groupId);

  // Producers (read steps; no database lock held). The values' references pass in every case:
  // without a buffer they are released. A read that passes its expected count is ended.
  void AddReadValue(int64_t groupId, Client::TPValue* value, bool forced);
  void AddReadValueBlock(int64_t groupId, Client::TPValue** values, int count);
  // 0 while the buffer has room; else the wait ticket that opens when the reader drains it,
  // made by the first full check while the group's read runs (0 when it does not).
  int IsReadBufferFull(int64_t groupId);
  // Signals new data once per filling of the buffer.
  void CallNewGroupDataCallback(int64_t groupId);
  // The time-base code of the values that follow; a new code drops the open intervals.
  void SetSourcePrecision(const int64_t* groupId, uint8_t code);
  // Copies of the group under "DataBase"; false for an unknown group. A failure while copying
  // is reported and leaves what was copied.
  bool TakeReadGroupSnapshot(int64_t groupId, bool withEarliestTime, SPReadGroupSnapshot& snapshot);
  bool TakeReadChannelSnapshot(int64_t groupId, int64_t channelId, SPReadChannelSnapshot& snapshot,
                               const char* function);
  // Moves the channel's read position, under "DataBase"; nothing for an unknown group or channel.
  void SetReadChannelPosition(int64_t groupId, int64_t channelId, int64_t nextTime, int32_t remaining,
                              const char* function);

  // Reader. ReadValueBuffer moves every buffered value to the end of the destination and opens
  // the wait ticket (not when the destination is overflowed); the list form: false without a
  // buffer. ReadNextValue: the first value (with `keep` the buffer keeps it until the next
  // call), null when empty, which opens the wait ticket.
  void ReadValueBuffer(int64_t groupId, Common::TPValueBuffer* destination);
  bool ReadValueBuffer(int64_t groupId, Common::TPValueList& target);
  Client::TPValue* ReadNextValue(int64_t groupId, bool keep);
  // The group's read has ended (true without the group); the read passed its maximum count or
  // its producers are held back (false without the group).
  bool IsReadFinished(int64_t groupId);
  bool CheckReadBufferFull(int64_t groupId);

  // The timer's step: signals new data of every buffer that has unsignalled values whose first
  // value lies more than 3 s before `now` (ns).
  static constexpr int64_t kNewDataDelayNs = 3'000'000'000;
  void SignalStaleReadBuffers(int64_t now);

  // --- Reading by range (src/HDB/Read/THDBReadRange.cpp, THDBReadStop.cpp).
  // Any thread: checks the request, writes it into the group and queues the read's steps; false
  // when refused (not open, unknown group, bad times, option bits 0x4/0x8, or the group's
  // previous read has not finished).
  bool StartData(int64_t groupId, TPUTCTime begin, TPUTCTime end, uint8_t timeBaseCode, uint64_t valueTypeMask,
                 uint64_t valueKindMask, int32_t preValueCount, int32_t maxValueCount);
  // Any thread: ends the group's read as its reader; true when this call stopped a running read.
  // Virtual for the tests' spies.
  virtual bool StopData(int64_t groupId, bool abortCommands);
  // Database thread: aborts the pending tickets of the group's read but its ReadDataDone: of the
  // read whose step calls it, else of the group's last started read.
  virtual void StopDataAbortCommands(int64_t groupId);
  // The outcome of the group's last ended read: a negative code when it failed, else the
  // HDB_READ_STOPPED_BY_* code of its first stop, else 0; 0 for an unknown group.
  int32_t GetReadResult(int64_t groupId);
  // The read's steps (database thread), with the group ID as argument.
  int AddLatestValues(int previousResult, SPCommandTicket* ticket, int64_t groupId);
  int FindBeginTimes(int previousResult, SPCommandTicket* ticket, int64_t groupId);
  int DoFindBeginTimes(int previousResult, SPCommandTicket* ticket, int64_t groupId);
  int DoStartData(int previousResult, SPCommandTicket* ticket, int64_t groupId);
  int ReadNextData(int previousResult, SPCommandTicket* ticket, int64_t groupId);
  int ReadDataDone(int previousResult, SPCommandTicket* ticket, int64_t groupId);
  // Failures of the read's steps, the outcome of a read whose ReadDataDone was dropped, and of
  // a read some of whose steps were ended unrun because what they read went away.
  static constexpr int kReadStartFailed = -509;
  static constexpr int kReadNextFailed = -512;
  static constexpr int kReadBeginFailed = -513;
  static constexpr int kReadEndDropped = -514;
  static constexpr int kReadStepsDropped = HDB_READ_STEPS_DROPPED;

  // --- Channel lists and configurations read back (src/HDB/Read/THDBReadChannelConfig.cpp).
  // Requests of any thread; the answers come from done steps on the database thread.
  // GetChannelList: the group's (read or write) channel set becomes the channels of the data
  // part of `time`; -1 when queued (*requestId names its report), 1 not open, 41 fatal error,
  // 3 no such group. The report of a queued request carries 0 or 10102 (answered), or -510
  // when its step ended it without an answer (its group or data file gone). StartChannelConfig: one configuration value per channel of the read
  // group, valid at `time`, into its buffer; false when not open, not a read group or refused.
  int GetChannelList(int64_t groupId, const TPUTCTime& time, int64_t* requestId);
  bool StartChannelConfig(int64_t groupId, const TPUTCTime& time);
  int DoGetChannelList(int previousResult, SPCommandTicket* ticket, int64_t groupId);
  int DoStartChannelConfig(int previousResult, SPCommandTicket* ticket, int64_t groupId);
  // Seams: the report of an answered channel list (the write path's event callback) and the
  // next step of a calculation whose configurations were delivered.
  virtual void ReportChannelList(int64_t requestId, int64_t code);
  virtual void NextCalculationState(int64_t groupId);

  // Diagnostics of a group's buffer: its source code (0 without a buffer), its signals of new
  // data, the sizes of the first blocks handed over since it was armed, the values it holds.
  uint8_t GetSourcePrecision(int64_t groupId);
  uint32_t NewDataSignals(int64_t groupId);
  std::vector<int32_t> BlockSizes(int64_t groupId);
  int32_t BufferedValues(int64_t groupId);

  // --- Cached objects of this database (the constructors and destructors of the stores).
  bool AddCachedDataObject(TPCachedDataObject* object);
  bool DelCachedDataObject(TPCachedDataObject* object);

  // --- Cache budget. A database thread (after loads and part openings) reports the bytes it
  // has just added to value or mean memory, or 0 to only check. When memory is over the
  // budget, one pass at a time in the process unloads the least recently used idle objects:
  // the calling thread's own at once, others through HDB_MSG_UNLOAD_OBJECT to their thread.
  // A call that finds a pass running returns at once. With `wait` the caller pauses briefly
  // while memory stays over the budget and other threads have unloads to do.
  static void CheckCache(uint32_t addedBytes, bool wait);
  // Database thread: idle parts and objects of the database's files give their memory back.
  void GarbageCollection();

 protected:
  // Sets the waiter's event, if one is handed over.
  void WakeWaiter();

  using CommandTicketMap = std::map<int, SPCommandTicket*, std::less<int>,
                                    Common::TPMemManagerAllocator<std::pair<const int, SPCommandTicket*>>>;
  using TPObjectTicketIndex = std::multimap<const void*, int, std::less<const void*>,
                                            Common::TPMemManagerAllocator<std::pair<const void* const, int>>>;
  using TPTicketObjectIndex =
      std::unordered_multimap<int, TPObjectTicketIndex::iterator, std::hash<int>, std::equal_to<int>,
                              TPAllocator<std::pair<const int, TPObjectTicketIndex::iterator>>>;
  struct SPCachedObjectEntry {
    TPCachedDataObjectList::iterator Position;
    uint64_t Serial;
  };
  // Groups by ID; the map holds one reference of each.
  using ChannelGroupMap =
      std::unordered_map<int64_t, Client::TPChannelGroup*, std::hash<int64_t>, std::equal_to<int64_t>,
                         Common::TPMemManagerAllocator<std::pair<const int64_t, Client::TPChannelGroup*>>>;
  using TPCachedObjectMap =
      std::unordered_map<TPCachedDataObject*, SPCachedObjectEntry, std::hash<TPCachedDataObject*>,
                         std::equal_to<TPCachedDataObject*>,
                         TPAllocator<std::pair<TPCachedDataObject* const, SPCachedObjectEntry>>>;

  // A step that runs now: the thread running it, the result its ticket carried when it
  // started and the objects the ticket names.
  struct SPRunningStep {
    uint32_t ThreadId = 0;
    int32_t GivenResult = 0;
    std::array<const void*, 3> Objects{};
  };

  // Which threads a filing asks to run.
  struct SPWakeMarks {
    bool DataBase = false;
    bool IO = false;
    bool Unpack = false;
  };

  void Initialization() override;
  void Finalization() override;
  void HandleThreadMessage(TPThreadMessage& message, bool& handled) override;
  // Database thread: runs the due done steps; true when one ran.
  bool ExecuteOnWakeUp() override;
  // One tick: ticket checks and dumps, then (unless closing, stopped or shutting down) the
  // pending abort-read and unload messages, the tick count and TimerSteps.
  void TimerEvent() override;
  // The steps of a counted tick `tick`: the write path's updates and drain, the clock and the
  // garbage collection; the write path adds its housekeeping after them.
  virtual void TimerSteps(uint32_t tick);
  // Whether this tick's drain takes the whole add queue (the request is taken with it).
  virtual bool TakeDrainAllRequest() { return false; }
  // Database thread, when AddEvent is set: the interval and single-step updates of all write
  // groups, a time-bounded pass over the added values and the queued channel configurations.
  // An exception skips the remaining steps of the run.
  virtual void ProcessAddValues();
  // The write path's steps of ProcessAddValues (group ID 0: all write groups); they do
  // nothing until the write path fills them in. The two drains answer 0 or the ticket that
  // completes when the parts they parked work for have opened.
  virtual void DoIntervalUpdate(const int64_t* groupId);
  virtual void DoSingleStepUpdate(const int64_t* groupId);
  virtual int DoAddValues(bool all);
  virtual int DoAddChannelConfigs();
  // The file layer's collection of idle memory, dispatched by GarbageCollection: the directory
  // file's of a multi-part database (nothing until the directory file comes), the part file's
  // of a single-file one.
  virtual void UnloadIdleParts();
  virtual void ReleaseIdleObjects();

  // Set by the life cycle while the database is closed.
  void SetDataBasePath(const std::string& path);
  void SetBackupFolder(const std::string& folder);

  // The rest runs with CommandLock held.
  int NewTicketLocked(int wait1, int wait2, const TPCommandClosure& done, int64_t argument,
                      const TPCommandClosure& io, bool async, bool unpack, const TPCommandClosure& abort);
  bool FileCommandLocked(int ticketId, SPWakeMarks& marks);
  void WakeLocked(const SPWakeMarks& marks);
  void PruneCompletedCommands();
  // Whether ticket `start` waits for `target`, directly or through waits on older tickets.
  bool CommandWaitsOn(int start, int target);
  // Whether `waitId` names a ticket made before `holder`.
  bool IsOlderTicket(int waitId, const SPCommandTicket* holder) const;
  void DeleteAllTicketsLocked();
  // Deletes every ticket whose step does not run now; those that run lose their waits and
  // waiters.
  void DropQueuedTicketsLocked();
  SPCommandTicket* FindTicket(int ticketId) const;

  int64_t DataBaseId;

  // The five locks, in construction order.
  TPCriticalSection DataBaseLock;
  TPCriticalSection ReadGroupLock;
  TPCriticalSection ReadLock;
  TPCriticalSection CommandLock;
  TPCriticalSection SuspendLock;

  // Read groups. Guarded by ReadGroupLock: the map (one reference each) and the position of
  // the last GetReadGroupID. Guarded by ReadLock: the buffers and everything in them.
  // Guarded by DataBaseLock: the pending channel-list requests and the groups of calculations.
  using TPReadBufferMap =
      std::unordered_map<int64_t, TPReadValueBuffer*, std::hash<int64_t>, std::equal_to<int64_t>,
                         Common::TPMemManagerAllocator<std::pair<const int64_t, TPReadValueBuffer*>>>;
  ChannelGroupMap ReadGroupMap;
  std::atomic<int32_t> ReadGroupCount{0};
  ChannelGroupMap::iterator ReadGroupCursor;
  int32_t ReadGroupCursorIndex = -1;
  TPReadBufferMap ReadBufferMap;
  std::unordered_map<int64_t, SPConfigSearchTimeList> ConfigSearchTimeMap;

  // Seams of the calculations (src/HDB/Read/THDBCalculations.*), which the write path's
  // database fills in. IsCalculationGroup: whether the group is a running calculation's; the
  // caller holds "DataBase". DoCalculation: the evaluation of a calculation's new data, outside
  // every lock. FailCalculation: the calculation's configuration read failed (database thread).
  virtual bool IsCalculationGroup(int64_t groupId);
  virtual void DoCalculation(int64_t groupId);
  virtual void FailCalculation(int64_t groupId);
  // Finalization and the destructor: every read group deleted (the creates that raced the
  // shutdown included).
  void DeleteAllReadGroups();
  // A fatal file error dropped every ticket: no buffer keeps a wait ticket ID. The caller holds
  // ReadLock.
  void ForgetReadWaitTicketsLocked();
  // Reading by range. StopRead: StopData with the stop's cause (0: none to note) and whether
  // the read's own ReadDataDone calls it. StopAllReads: the close's stop of every read group
  // (database thread). ValuesWaiting: values accepted but not yet stored ("DataBase" taken).
  // NextReadTimeMap: where a multi-part read goes on; database thread only.
  bool StopRead(int64_t groupId, bool abortCommands, int32_t cause, bool fromReadDone);
  void StopAllReads();
  // The IDs of the read groups now in the map.
  std::vector<int64_t> ReadGroupIds();
  // Aborts the pending steps of read `serial` of the group but its ReadDataDone (serial 0: of
  // every read of the ID); database thread.
  void AbortReadCommands(int64_t groupId, uint64_t serial);
  // The calling thread runs a step of a read of the group other than its current one.
  static bool RunsEarlierRead(const TPHDBReadChannelGroup& group);
  virtual bool ValuesWaiting() { return false; }
  bool ReadDoneTicketLive(int64_t groupId, int ticketId);
  // The handler of a foreign stop's message: ends the queued steps of the stopped read, and
  // only of that read (a group made since under the same ID keeps its read's steps).
  void AbortStoppedRead(int64_t groupId, uint64_t serial);
  // Ends the group's wait for the abort of read `serial` (a later stop may have named another).
  void ClearAbortPending(TPHDBReadChannelGroup& group, uint64_t serial);
  // The serial of the last read started on this database (StartData); serials are never reused,
  // whatever group ID a read has.
  std::atomic<uint64_t> LastReadSerial{0};
  std::unordered_map<int64_t, int64_t> NextReadTimeMap;
  // The hand-over of AddReadValue and AddReadValueBlock; `block` records the block's size.
  void AddReadValues(int64_t groupId, Client::TPValue** values, int count, bool forced, bool block);
  // Completes the buffer's wait ticket, if any; the caller holds ReadLock.
  void OpenWaitTicketLocked(TPReadValueBuffer& buffer);

  // A multi-part database: its directory file is in use. Set by Open, read by any thread.
  std::atomic<bool> MultiPart{false};
  // Settings, set while the database is closed (database thread or before Resume).
  std::atomic<int32_t> FileVersion{kDefaultFileVersion};
  int32_t BeginSearchParts = kDefaultBeginSearchParts;
  uint8_t MeanPrecision;
  uint8_t MeanFilePrecision;
  uint8_t SourcePrecision = kDefaultSourcePrecision;

  // Database thread.
  std::shared_ptr<TPEvent> AddEvent;  // set by accepting values; registered by Initialization
  uint32_t TickCount = 0;
  std::minstd_rand ReadPickRandom;  // picks among the due done steps of read groups
  std::atomic<bool> ShuttingDown{false};
  std::atomic<bool> DumpRequested{false};

  // Guarded by CommandLock.
  CommandTicketMap Commands;  // every live ticket; owns the records
  CommandTicketMap Completed;
  CommandTicketMap Ready;
  CommandTicketMap Read;
  CommandTicketMap IO;
  CommandTicketMap AsyncIO;
  CommandTicketMap Unpack;
  TPObjectTicketIndex ObjectTicketIndex;
  TPTicketObjectIndex TicketObjectIndex;
  int32_t NextTicketId = 0;
  uint64_t LastTicketSequence = 0;
  int32_t InfiniteWaitCount = 0;
  int32_t AsyncCount = 0;
  int32_t CheckCount = 0;
  int32_t ReleaseCount = 0;
  // Tickets of the life cycle; written under CommandLock (FlushDone: under DataBaseLock),
  // polled by any thread.
  std::atomic<int32_t> OpenTicketId{0};
  std::atomic<int32_t> FlushTicketId{0};
  int32_t OrderedLoadIndex = 0;
  std::array<int32_t, kOrderedLoadSlots> OrderedLoadRing{};
  SPRunningStep RunningDone;
  SPRunningStep RunningIO;
  SPRunningStep RunningUnpack;
  TPThreadPtr<TPDataBaseIOThread> IOThread;
  TPThreadPtr<TPDataBaseUnpackThread> UnpackThread;
  // Written under CommandLock, read anywhere.
  std::atomic<int32_t> CurrentId{0};
  std::atomic<int32_t> CurrentIOId{0};
  std::atomic<int32_t> CurrentUnpackId{0};
  std::atomic<int32_t> SuspendCount{0};

  // Guarded by HDBCacheLock().
  TPCachedObjectMap CachedObjectMap;

  // Guarded by DataBaseLock; filled by the write path.
  ChannelGroupMap WriteGroupMap;
  // The entries of WriteGroupMap, changed with it.
  std::atomic<int32_t> WriteGroupCount{0};

 private:
  enum class TPStepThread { DataBase, IO, Unpack };

  template <class Worker>
  void StartWorker(TPThreadPtr<Worker>& slot, const char* name);
  template <class Worker>
  void StopWorker(TPThreadPtr<Worker>& slot, int64_t patienceSeconds, const char* name);
  // HDB_MSG_LONG_MEAN_VALUE: the value goes to the long-time means while the database is open;
  // the message's reference is released in every case.
  void AddLongMeanValueOfMessage(Client::TPValue* value);
  void ReleaseQueuedLongMeanValues();
  // HDB_MSG_CLEAR_ROLLOVER: the duration of the message's two halves; one above 60 s clears
  // the next obligation-storage time, so that the next roll-over check runs it.
  static int64_t RollOverDuration(uintptr_t high, intptr_t low);
  void ClearRollOver(int64_t duration);
  // Hands the pending unload messages (with `abortReads`, and the abort-read messages, always
  // first) to HandleThreadMessage; other messages stay queued.
  void TakeUnloadRequests(bool abortReads = false);
  // The write path's updates, the drain (bounded unless `all`) and the configurations.
  void RunAddSteps(bool all);
  void UnloadObject(TPCachedDataObject* object, uint64_t serial);
  // With CommandLock held: whether a step of a ticket naming the object runs on a thread other
  // than `self`, so that the object must not give its contents back now.
  bool ObjectStepRunning(const TPCachedDataObject* object, uint32_t self) const;
  bool RunDoneSteps();
  void AnswerPings();
  void CompleteWorkerStep(TPStepThread thread, int result, const char* function);

  // With CommandLock held.
  SPRunningStep& Running(TPStepThread thread);
  std::atomic<int32_t>& CurrentOf(TPStepThread thread);
  int TakeStepLocked(TPStepThread thread, int ticketId, SPCommandTicket* ticket, SPCommandTicket& step);
  void EndStepLocked(TPStepThread thread);
  SPCommandTicket* FirstDueLocked(CommandTicketMap& table, bool SPCommandTicket::*called, int& ticketId);
  bool IsStepRunning(int ticketId) const;
  void CompleteStepLocked(SPCommandTicket* ticket, int ticketId, int givenResult, int result, bool answeredGroupGone);
  void StoreFollowUpLocked(SPCommandTicket* ticket, int ticketId, int followUp);
  bool IsLiveWait(int waitId) const;
  void SetWait1Locked(SPCommandTicket* ticket, int waitId);
  void ClearWaitsLocked(SPCommandTicket* ticket);
  void RegisterWaiterLocked(SPCommandTicket* waited, int waiterId);
  bool PruneCommandLocked(int ticketId, SPCommandTicket* ticket, SPWakeMarks& marks);
  void HandOverWaiterLocked(int waiterId, int finishedId, SPCommandTicket* finished, SPCommandTicket* successor,
                            bool& firstHandOver, SPWakeMarks& marks);
  void IndexObjectsLocked(int ticketId, const SPCommandTicket* ticket);
  void RemoveIndexLocked(int ticketId);
  void FinishUnrunLocked(int ticketId, SPCommandTicket* ticket);
  void AbortObjectTicketsLocked(const void* object);
  bool ObjectStepRunsElsewhere(const void* object, uint32_t self) const;
  bool RunsStepLocked(uint32_t thread) const;
  // The three step slots: the ticket ID that runs (0: none) and its step's record.
  std::array<std::pair<const std::atomic<int32_t>*, const SPRunningStep*>, 3> RunningSteps() const;
  bool ReleaseUnknownWaitsLocked(SPWakeMarks& marks);
  bool ReleaseSelfWaitLocked(SPWakeMarks& marks);
  void ReleaseWaitLocked(int ticketId, SPCommandTicket* ticket, int32_t& wait, const char* format,
                         SPWakeMarks& marks);

  // What a waiter awaits of the done steps.
  struct SPWaitedState {
    TPDataBaseState state;
    int32_t openTicket;
    int32_t flushTicket;
    bool operator==(const SPWaitedState&) const = default;
  };
  SPWaitedState WaitedState() const { return {State.load(), OpenTicketId.load(), FlushTicketId.load()}; }
  std::mutex WaiterLock;
  std::shared_ptr<TPEvent> Waiter;  // guarded by WaiterLock

  mutable std::mutex PathLock;
  std::string DataBasePath;  // guarded by PathLock
  std::string BackupFolder;  // guarded by PathLock

  // Step ends, for AbortObjectCommands waiting on another thread's step.
  std::mutex StepEndLock;
  std::condition_variable StepEnded;
  std::atomic<uint64_t> StepEndCount{0};
  std::atomic<int> StepEndWaiters{0};
  // Steps whose thread waits in AbortObjectCommands for another thread's step to end.
  std::atomic<int> StepsWaitingInAbort{0};
};

}  // namespace HDB
