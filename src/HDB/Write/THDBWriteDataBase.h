#pragma once
// TPWriteDataBase: the database with its write path: the registry of write groups, the
// acceptance tests of values (type, tolerance, storage interval), the hand-over of values and
// buffers into the add queue with its back-pressure signal, and the start of storage.
//
// Ownership: the registry holds one reference on each write group, every borrower one more
// (GetWriteGroupRef; released through TPChannelGroup::Release). Every value handed over belongs
// to the database from the call on; the add queue holds one reference per entry.
// The life cycle (THDBLifeCycle*.cpp): Open, Close and Flush queue ticket chains whose done
// steps run on the database thread; a fatal file error stops the database in order and closes
// it; the info block, the storage settings and the flush reports.
//
// Threads: any thread calls the public operations; the database thread drains the queue and
// runs the life cycle's done steps.
// Lock order: the event callback's lock before "DataBase"; "DataBase" before "DataBaseCommand"
// (Open, Close, Flush); "DataBase" before a group's lock; a group's Unlock calls
// ChangeWriteGroup after releasing the group's lock.
// "DataBase" guards WriteGroupMap, the cache of GetWriteGroupID, the add queue and the info
// block.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "Common/Runtime/ProgramVersion.h"
#include "Common/ValueStreams/TPValueBuffer.h"
#include "Common/Values/BlockSampleCodings.h"
#include "Common/Values/TPBlockBoolValue.h"
#include "Common/Time/UTCTime.h"
#include "HDB/Engine/THDBDataBase.h"
#include "HDB/Parts/THDBDataFile.h"
#include "HDB/Parts/THDBFileDirFile.h"
#include "HDB/Write/THDBStatistics.h"
#include "HDB/Write/THDBTriggers.h"
#include "HDB/Write/THDBWriteChannelGroup.h"

namespace HDB {

// The calculations component lives in the read layer above; the database owns it through these.
class TPCalculations;
class TPWriteDataBase;
TPCalculations* NewCalculations(TPWriteDataBase& database);
struct SPCalculationsDeleter {
  void operator()(TPCalculations* calculations) const;
};

// Registers the write path's message texts; once, at program start (the constructor makes sure
// of it too).
void HDBWriteStartup();

// Whether a group with the type mask stores values of the type: 254 always, markers (10),
// classification counters (20) and 253 never, the others by their bit (TypeMaskBit).
bool TypeAccepted(Client::TPValueType type, int64_t mask);

// a + b, held at the ends of int64 instead of wrapping.
int64_t SaturatingAdd(int64_t a, int64_t b);

// One single-step request: one value of every channel of the group, stamped with the request
// time, is stored at the fifth periodic pass that sees the request or at once when the group's
// storage stops.
struct SPSingleStepInfo {
  TPUTCTime Time = TPUTCTime::ZeroTime();
  int64_t GroupId = 0;
  int64_t NotifyId = 0;  // always 0: no report follows a single step
  int32_t PassCount = 0;
};
using TPSingleStepInfoList = std::deque<SPSingleStepInfo>;

class TPWriteDataBase : public TPHistoricalDataBase {
 public:
  // The add queue holds values of at most this many bytes before GetFull answers true.
  static constexpr int64_t kAddQueueByteLimit = 33'554'432;
  // Bytes a queued value counts besides its payload.
  static constexpr int64_t kQueuedValueBytes = 40;
  // Grid values one incoming value may produce before its channel is re-synchronised.
  static constexpr int kMaxCatchUpValues = 2000;
  // Values of type 254 are taken up to this long after the database's last time (ns).
  static constexpr int64_t kLateNoPayloadNs = 120'000'000'000;

  explicit TPWriteDataBase(int64_t dataBaseId = 0);
  ~TPWriteDataBase() override;

  // Set by a successful open that is not read-only, cleared by the close: values are taken
  // while the database is open and this is set.
  std::atomic<bool> StoringAllowed{false};
  // Storage option of the long-time means; set while the database is closed.
  std::atomic<bool> StoreLongtimeMeanValues{false};
  // Set when a write group changed; the timer runs the check of previous values.
  std::atomic<bool> CheckPreviousValuesPending{false};
  // Whether the .hds or .hdd file existed when Open looked.
  std::atomic<bool> FileExisted{false};
  // The first ticket of a flush queued behind the pending one (0: none).
  std::atomic<int32_t> QueuedFlushTicketId{0};
  // The write group whose storage a fatal file error stopped (0: none).
  std::atomic<int64_t> ResumeStorageGroupId{0};

  // Reports of finished flushes and calculations on the database thread: (id, result, data,
  // size). Called under a lock of its own that installing takes: once a call that installs
  // another (or none) returns, the old one is never called again. Any thread.
  using TPEventCallback = std::function<void(int64_t* id, int64_t* result, void* data, int32_t size)>;
  void SetEventCallback(TPEventCallback callback);

  // --- Calculations (THDBCalculations.*). Any thread: one statistic of a channel over a range;
  // -1 accepted (its report comes through the event callback under *calculationId), 1 not
  // started, 7 bad range, 8 not open, 19 bad channel or type.
  int32_t DatabaseCalculation(int64_t channelId, int8_t type, TPUTCTime from, TPUTCTime to, int64_t* calculationId);
  // Database thread: the start ticket's step and each end of a calculation's read.
  int DoDatabaseCalculation(int previousResult, SPCommandTicket* ticket, int64_t groupId);
  void NextCalculationState(int64_t groupId) override;
  TPCalculations& GetCalculations() { return *Calculations; }
  // The close's sweep of every pending calculation (database thread).
  void CloseAllCalculations();
  // Reports an answered channel list through the event callback (no data).
  void ReportChannelList(int64_t requestId, int64_t code) override;

  // --- Life cycle. Any thread. Open: true when the open was queued; watch State for dsOpen
  // (success) or dsClosed/dsFatalError. Close: true when a close was queued. Flush: 12 when
  // the database is neither opening nor open, else -1 with `*id` the flush's ID.
  bool Open(const std::string& path, bool readOnly, bool readWrite, bool multiPart, bool noFlushOnClose);
  bool Close() override;
  int Flush(int64_t* id);
  // Raises the format version of the database and of its open file object.
  void RaiseFileVersion(int32_t version) override;
  // Database thread: refreshes (or, refresh false, resets) the info block; true when it changed.
  bool UpdateHDBInfo(bool refresh);
  int32_t GetOpenTicketId() const { return OpenTicketId.load(); }
  int32_t GetFlushTicketId() const { return FlushTicketId.load(); }
  // The info block (under "DataBase").
  int64_t GetTotalFileSize();
  TPUTCTime GetFirstTime();
  TPUTCTime GetLastTime();
  // The file objects of the two modes (null when none is open).
  TPDataFile* SingleDataFile() const;
  TPFileDirFile* DirectoryFile() const;
  // The begin times of the listed data parts, oldest first; empty without a directory file.
  // Any thread: taken under "DataBase", which guards the directory's part lists and the file
  // object's exchange.
  std::vector<TPUTCTime> GetDataPartBeginTimes();

  // --- Storage settings (the interval codes and mean options only while closed).
  void SetFileTimeRange(int64_t range);
  void SetMeanValuePrecision(uint8_t code);
  void SetMeanValueFilePrecision(uint8_t code);
  void SetSourceValuePrecision(uint8_t code);
  void SetStoreMeanMinMaxValues(bool on);
  void SetStoreLongtimeMeanValues(bool on);
  uint8_t GetSourceValuePrecision() const { return SourcePrecision; }

  // --- Done steps of the life cycle (database thread).
  int DoOpen(int previousResult, SPCommandTicket* ticket, int64_t argument);
  int OpenDone(int previousResult, SPCommandTicket* ticket, int64_t argument);
  int DoClose(int previousResult, SPCommandTicket* ticket, int64_t argument);
  int DoCloseWait(int previousResult, SPCommandTicket* ticket, int64_t argument);
  int CloseDone(int previousResult, SPCommandTicket* ticket, int64_t argument);
  int DoFlush(int previousResult, SPCommandTicket* ticket, int64_t argument);
  int DoFlush2(int previousResult, SPCommandTicket* ticket, int64_t argument);
  int FlushDone(int previousResult, SPCommandTicket* ticket, int64_t flushId);

  // --- Registry. Group IDs are never 0 for a registered group.
  // A new write group (id 0: a new ID) registered under its ID; 0 while shutting down.
  int64_t CreateWriteGroup(uint8_t defaultFlag, uint8_t preset, int64_t id);
  // The ID of the index-th group in the registry's order, 0 beyond the end.
  int64_t GetWriteGroupID(int index);
  // The group with one reference for the caller, null when the ID is not registered.
  TPHDBWriteChannelGroup* GetWriteGroupRef(int64_t groupId);
  bool FindWriteGroup(int64_t groupId);
  // Registers the group, taking over the caller's reference; a registered ID is assigned the
  // group's settings and channels when they differ.
  void AddWriteGroup(TPHDBWriteChannelGroup* group);
  void DelWriteGroup(int64_t groupId);
  bool DeleteWriteGroup(int64_t groupId);
  // The groups' change callback: re-applies the database to the group.
  void ChangeWriteGroup(int64_t groupId);
  // Applies the database's state and settings to the group without a callback.
  void DoChangeWriteGroup(int64_t groupId);
  void ChangeAllWriteGroups();

  // --- Acceptance tests, with "DataBase" held by the caller. None takes over the caller's
  // reference; where a test keeps or queues the value it takes one of its own.
  bool AcceptValueType(const Client::TPValue* value, TPHDBWriteChannelGroup* group);
  bool CheckValueTolerance(Client::TPValue* value, TPHDBWriteChannelGroup* group);
  // True only for a group without a storage interval; else the test queues grid values itself.
  bool CheckValueInterval(Client::TPValue* value, TPHDBWriteChannelGroup* group);

  // --- Hand-over. The database owns the value (and the buffer's values) from the call on.
  // Group 0: the first write group. True when the value (or its replacement) was queued.
  bool AddValue(Client::TPValue* value, int64_t groupId);
  // `values` handed over in order as AddValue hands over each, under one hold of "DataBase" and
  // with one wake of the database thread. False when a value was refused because the database
  // no longer stores: the hand-over ends there (`handed` counts that value, the values after it
  // stay the caller's). `refused` counts the other refusals; `taken` (when given, one entry a
  // value) tells which of the handed values were queued.
  bool AddValues(Client::TPValue* const* values, size_t count, int64_t groupId, size_t& handed, size_t& refused,
                 bool* taken);
  // True when the database is open and storing and the group stores; the buffer is empty
  // afterwards.
  bool AddValueBuffer(Common::TPValueBuffer* buffer, int64_t groupId);
  // True: wait before handing over more values.
  bool GetFull();
  // One wait of a producer's loop while GetFull answers true, instead of a sleep of
  // `milliseconds`: while a drain pass runs, until it ends (at most `milliseconds`); otherwise
  // the whole `milliseconds`. Any thread but the database thread.
  void WaitWhileFull(int milliseconds);
  // Opens the storage window of a group over [from, to].
  bool StartStorage(int64_t groupId, TPUTCTime from, TPUTCTime to, bool acceptEarlyValues);

  // --- Storing (THDBStoring.cpp, THDBStopStorage.cpp, THDBLastValueLists.cpp).
  // Closes the storage window of a group: final updates, the add queue drained, a closing
  // value per channel queued and a flush queued (its ID in *flushId, 0 when none). Any thread.
  bool StopStorage(int64_t groupId, int64_t* flushId);
  // Queues a channel configuration for the write group (0: the first; kCarryOverGroup: the
  // existing data part of its time). Takes over the reference; true when queued. Any thread.
  bool AddChannelConfig(Client::TPChannel* copy, int64_t group, const TPUTCTime& time) override;
  // The newest kept value of the channel before `time` (shared for the caller), null when
  // none. Any thread.
  Client::TPValue* SearchPreviousValue(int64_t channelId, int64_t time) override;
  // The channel's newest value by time from the latest-value list (or the newest kept beside
  // it) and the add queue (shared for the caller), null when none or when the newest queued one
  // is a text. Any thread.
  Client::TPValue* SearchLatestValue(int64_t channelId);
  // Drops the lists of channels that no write group (with a trigger, for the combine list)
  // holds any more. Any thread.
  void CheckPreviousValues();
  // The combine-value list's search for a trigger: the newest kept value of the channel
  // before `time` (shared for the caller), null when none. Any thread.
  Client::TPValue* SearchPreviousTriggerValue(int64_t channelId, int64_t time);
  // The kept value of the channel at exactly `time`, or else the oldest one after it (shared
  // for the caller), null when none. Any thread.
  Client::TPValue* SearchNextEqualTriggerValue(int64_t channelId, int64_t time);
  // Appends a single-step request of the group for `time`. Any thread.
  void AddSingleStep(const TPUTCTime& time, int64_t groupId);
  // Database thread: the next timer tick drains the whole queue.
  std::atomic<bool> DrainAllRequested{false};
  // Waits of a foreign StopStorage that ended after kDrainWaitMs without a drain.
  std::atomic<uint32_t> DrainWaitTimeouts{0};
  // Values stored into data parts of a multi-part database since the object exists.
  std::atomic<int64_t> StoredValueTotal{0};
  // --- Statistics (THDBStatistics.cpp). Every counter of the dump and the two counters of
  // parts deleted by the limits, each read once. Any thread.
  SPStatisticsSnapshot GetStatisticsSnapshot() const;
  // Database thread: logs the counters with their growth since the previous dump (Debug).
  void DumpStatistics();
  // The start (wall clock) of the latest drain pass; zero time before the first.
  TPUTCTime GetLastAddValuesTime();
  // The group ID of configurations carried into the next part of a multi-part database.
  static constexpr int64_t kCarryOverGroup = 0x12345678;
  // The longest a foreign StopStorage waits for one drain (ms), the length of a bounded pass
  // (ns) and the values a latest-value list keeps.
  static constexpr int64_t kDrainWaitMs = 10'000;
  static constexpr int64_t kPassLengthNs = 20'000'000;
  static constexpr int32_t kLastValueCount = 32;

  // The kept values of one channel, newest first; one reference each. A value more than 10 s
  // older than the newest empties the list; the newest by time then waits beside it in Newest
  // (one reference) until a value at or after its time comes, so that the closing and forced
  // values never take a late value's payload. Null while the list's front is the newest.
  struct SPLastValueList {
    Common::TPValueList Values;
    int32_t Count = 0;
    Client::TPValue* Newest = nullptr;
  };

  // --- Copies of the write path: the value pool's deep copy (with a new time and state) and
  // the sharing rule of values; null when the pool gives no cell.
  Client::TPValue* CopyValue(const Client::TPValue& source, int64_t timeNs, uint64_t state);
  Client::TPValue* ShareValue(Client::TPValue* value);

 protected:
  void Finalization() override;
  void HandleThreadMessage(TPThreadMessage& message, bool& handled) override;
  // DoClose's state change: dsClosing, unless the state is dsFatalError (also when a fatal error
  // sets it meanwhile); true for the fatal state.
  virtual bool EnterClosing();
  // --- Timer housekeeping (THDBTimer.cpp, THDBFlushSchedule.cpp, THDBObligationStorage.cpp):
  // the steps after the clock of a counted tick, each on its ticks; database thread.
  void TimerSteps(uint32_t tick) override;
  // Whether value memory presses on the cache: more than the value share of what the objects
  // leave of the cache budget.
  static bool CachePressure();
  bool TakeDrainAllRequest() override { return DrainAllRequested.exchange(false); }
  virtual void CheckAllTriggers();
  virtual void SignalNewData();
  // Queues the saves of the changed stores that are due, in file order, chained.
  virtual void FlushSchedule();
  // --- Triggers (THDBTriggers.cpp); every caller holds "DataBase".
  // Advances the group's trigger state with the buffer's values (null: the timer's call without
  // values), queues start and due end values, and gives the window in *begin and *end (ns).
  void CheckTriggers(TPHDBWriteChannelGroup* group, Common::TPValueBuffer* buffer, int64_t* begin, int64_t* end);
  // Queues for every channel of the group a copy of its latest kept value before `time`, at
  // `time` and marked Intermittent, and asks the next tick to drain all.
  void QueueTriggerEndValues(TPHDBWriteChannelGroup* group, int64_t time);
  // The trigger state by write-group ID; guarded by DataBaseLock.
  TPTriggerInfoMap TriggerInfoMap;
  // Unloads the stores not accessed for HDBUnloadIdleTime seconds.
  virtual void UnloadIdleObjects();
  virtual void TimerDumpStatistics();
  virtual void UpdateInfoStep();
  virtual void CheckPreviousValuesStep();
  virtual void ReportCalculationTimeouts();
  bool IsCalculationGroup(int64_t groupId) override;
  void DoCalculation(int64_t groupId) override;
  void FailCalculation(int64_t groupId) override;
  virtual void ReportFlushProgress();
  // The size, free-space and age limits of the groups handed to the directory file's check.
  virtual void LimitCheck();
  virtual void CheckDataBaseLimit(int32_t days, int64_t maxTotalSize, int64_t minFreeSpace);
  virtual void RollOverCheck();
  virtual void DailyFlush();
  // A value at the begin of the current data part for every channel whose latest value lies
  // before it (Forced); needs the directory file.
  virtual void ObligationStorage();
  // The ticket of the last save the flush schedule queued (0: none).
  int32_t SaveChainTicketId = 0;
  // The timer and the close dump the statistics in a development build (tests switch it).
  bool DevelopmentBuild = IsDevelopmentBuild(false);
  // The values the dump prints besides the counters; database thread.
  SPStatisticsOutside GetStatisticsOutside();
  // The snapshot of the previous dump (zero before the first); database thread.
  SPStatisticsSnapshot PreviousStatistics;

  // The info block that write groups mirror, set as the life cycle sets it.
  void SetInfo(int64_t totalFileSize, const TPUTCTime& firstTime, const TPUTCTime& lastTime);
  // Releases every queued value and configuration, reporting them lost for `reason`, and drops
  // the pending single-step requests; the count released.
  size_t ReleaseQueuedWork(TPLossReason reason);

  // Appends the value to the add queue (its reference goes to the queue); "DataBase" held.
  void QueueValueLocked(Client::TPValue* value);
  // Takes every queued value out (the caller owns them) and lowers the byte count.
  std::vector<Client::TPValue*> TakeQueuedValues();
  // Releases the queued values, reporting them as lost; the count released.
  size_t ReleaseQueuedValues(TPLossReason reason = TPLossReason::Close);
  // Work handed over that the database refused because it does not store: after a fatal error
  // since the Open it is reported lost (the writer meant it stored), else it is only refused.
  void ReportRefusedAfterFatal(TPLostValueKind kind, uint32_t count, int64_t channelId, int64_t first, int64_t last);
  void ReleaseRefused(Client::TPValue* value);

  // The add queue. Guarded by DataBaseLock, but the byte count (read by GetFull).
  std::deque<Client::TPValue*> AddValueList;
  std::atomic<int64_t> AddQueueBytes{0};
  // Set while a drain pass runs on the database thread.
  std::atomic<bool> AddingValues{false};
  // Producers waiting for the pass to end (WaitWhileFull): the pass wakes them when it ends.
  std::mutex PassEndLock;
  std::condition_variable PassEnded;
  std::atomic<int> PassEndWaiters{0};
  // Test seam: the next this many copies of the write path fail as if the pool had no cell.
  std::atomic<int32_t> FailingCopies{0};

  // --- Storing (database thread; the two drains take "DataBase" themselves).
  int DoAddValues(bool all) override;
  int DoAddChannelConfigs() override;
  // Values accepted but not yet stored: in the add queue or parked (reading by range).
  bool ValuesWaiting() override;
  // The interval and single-step updates (THDBStorageUpdates.cpp); "DataBase" taken inside.
  void DoIntervalUpdate(const int64_t* groupId) override;
  void DoSingleStepUpdate(const int64_t* groupId) override;
  // The lists' updates; "DataBase" held. Neither takes the caller's reference.
  void UpdateLastValueList(Client::TPValue* value);
  void UpdateCombineValueList(Client::TPValue* value);
  // Foreign thread: waits until a pass that ended after the drain generation `seen` was read
  // leaves the queue empty, at most kDrainWaitMs. Database thread: returns at once.
  void WaitForDataBaseThread(uint64_t seen);
  uint64_t GetDrainedGeneration();
  // Releases the queued configurations, reporting them lost for `reason`; the count released.
  size_t ReleaseQueuedConfigs(TPLossReason reason);
  // Releases every value kept in both lists and empties them; "DataBase" held.
  void ReleaseValueLists();

  // A queued configuration: its time (0: the latest timer tick) and one reference of it.
  struct SPChannelList {
    int64_t Time = 0;
    Client::TPChannel* Config = nullptr;
  };
  // Appends the configuration to ChannelConfigList; "DataBase" held.
  void QueueConfigLocked(const SPChannelList& entry);
  using TPLastValueListMap = std::unordered_map<int64_t, SPLastValueList>;
  // Guarded by DataBaseLock.
  TPLastValueListMap LastValueListMap;
  // The list the last update went to (values come in runs of one channel); null after an
  // erase from the map. Guarded by DataBaseLock.
  SPLastValueList* LastUpdatedList = nullptr;
  int64_t LastUpdatedChannel = 0;
  TPLastValueListMap CombineValueListMap;
  std::deque<SPChannelList> ChannelConfigList;
  // Values parked during a pass; empty between passes. Database thread, under DataBaseLock.
  std::deque<Client::TPValue*> WaitingValueList;
  // Pending single-step requests in the order they were made; guarded by DataBaseLock.
  TPSingleStepInfoList SingleStepInfoList;

 private:
  using WriteGroupMapIterator = ChannelGroupMap::iterator;

  // A pending flush request: its report, what it compares the failure serial with, and what it
  // acknowledges when it completes: the work queued before the DoFlush whose drain it shares.
  struct SPPendingFlush {
    int64_t FlushId = 0;
    uint64_t BaseSerial = 0;      // the serial at the last report before the request
    int32_t QueuedWaitsFor = 0;   // its own DoFlush waits for this FlushDone (queued flush)
    int32_t DrainTicket = 0;      // that DoFlush ticket
    bool Drained = false;         // it ran: Mark holds the queued counts before its drain
    SPQueuedCounts Mark;
  };
  // Notes the queued counts at the start of the current DoFlush in the requests that share it.
  void MarkFlushDrain();
  // Logs what FailureRecord counts as lost for want of a completed flush, when anything.
  void LogUnacknowledged();

  // --- Life cycle helpers (THDBLifeCycle*.cpp).
  // The open tickets that drained work waits for (0: none).
  struct SPParkedWork {
    int values = 0;
    int configs = 0;
  };
  // Drains what is queued (each queue only when it holds work).
  SPParkedWork DrainForWait();
  // Stops the storage of every write group (the close).
  void StopAllStorage();
  // The fatal error's work on the database thread: groups, queued work, close.
  void FatalErrorRest();
  // The fatal error's drop: keeps the flush IDs of dropped reports, zeroes the flush tickets and
  // forgets a fatal close chain that went with the drop.
  void DropQueuedWorkLocked() override;
  // The rest of the fatal error, on the database thread (posted from any other).
  void FatalErrorDropped() override;
  int QueueDoClose();
  // Whether the running DoClose carries the fatal close: no other DoClose or CloseDone of the
  // fatal state is queued; it then marks itself. CommandLock held.
  bool ClaimFatalCloseLocked();
  // Reports the flushes a fatal error dropped, with 1.
  void ReportDroppedFlushes();
  // Whether the file opens as the database would open it; else the reason in `error`, its
  // system error number kept as the failure record's first cause.
  bool TryFile(const std::string& fileName, bool readOnly, std::string& error);
  int DoOpenFailed(int result, const char* key, const std::string& fileName);
  void TakeHeaderSettings();
  void CallEvent(int64_t id, int64_t result, void* data = nullptr, int32_t size = 0);
  friend class TPCalculations;
  void DeleteFileObject();
  uint8_t ClampPrecision(uint8_t code, uint8_t shortest, uint8_t longest) const;

  TPHDBWriteChannelGroup* FindGroupLocked(int64_t groupId) const;
  void InsertGroupLocked(TPHDBWriteChannelGroup* group);
  void EraseGroupLocked(ChannelGroupMap::iterator entry);
  void ApplyDataBaseLocked(TPHDBWriteChannelGroup& group);
  bool AcceptsNow();
  // Group 0 resolved to the first group's ID; "DataBase" held.
  int64_t ResolveGroupLocked(int64_t groupId);
  // A non-sample value made a sample aligned to the group's source precision; null when the
  // private copy it needs could not be made (the value is released then).
  Client::TPValue* NormaliseValue(Client::TPValue* value, uint8_t sourcePrecision);
  bool PassesTolerance(Client::TPValue* value, TPHDBWriteChannelGroup* group, const SPWriteGroupSettings& settings);
  // The same with the channel's own tolerance fetched already (below 0: none).
  bool PassesTolerance(Client::TPValue* value, TPHDBWriteChannelGroup* group, const SPWriteGroupSettings& settings,
                       double channelTolerance);
  bool PassesInterval(Client::TPValue* value, TPHDBWriteChannelGroup* group, const SPWriteGroupSettings& settings);
  // Stores the start value of an interval grid (unless the group's 0x10 option says not to).
  void StoreStartValue(Client::TPValue* value, const SPWriteGroupSettings& settings);
  // The position hints of one catch-up's block lookups.
  struct SPGridCursors {
    Client::SPBlockReadCursor block;
    Client::SPBoolBlockReadCursor boolBlock;
  };
  // The grid value of the held value at `gridTime`; null for a block without samples or a
  // copy the pool could not give (reported as lost).
  Client::TPValue* MakeGridValue(Client::TPValue* pending, int64_t gridTime, SPGridCursors& cursors);
  // The channel restarts its grid on the value: held and last value, next grid point after
  // `gridFrom`, times, start value.
  void Resynchronise(SPWriteChannelInfo& info, Client::TPValue* value, int64_t gridFrom, int64_t interval,
                     int64_t now, const SPWriteGroupSettings& settings);
  // Queues the grid values from the next grid point up to the value's time (at most
  // kMaxCatchUpValues) and holds the value.
  void CatchUp(SPWriteChannelInfo& info, Client::TPValue* value, int64_t interval, int64_t now,
               const SPWriteGroupSettings& settings);
  bool TakeCopyFault();
  // A copy the database needed for itself could not be made: one grid or start value lost.
  void ReportLostCopy(const Client::TPValue& value, int64_t timeNs);
  // The value's way after the window tests of AddValue; false: not queued, `value` (possibly
  // a replacement, or null) is the caller's to release.
  bool AddValueLocked(Client::TPValue*& value, int64_t groupId);
  // The trigger window of one buffer; Active false: the group has no trigger.
  struct SPTriggerWindow {
    bool Active = false;
    int64_t Begin = 0;
    int64_t End = 0;
  };
  // One value of a buffer, as AddValueLocked.
  bool TakeBufferValue(Client::TPValue*& value, TPHDBWriteChannelGroup* group, const SPWriteGroupSettings& settings,
                       int64_t groupId, int64_t lower, int64_t upper, const SPTriggerWindow& window,
                       Common::TPValueBuffer& buffer);
  bool AddBufferLocked(Common::TPValueBuffer& buffer, int64_t groupId);
  // Trigger helpers (THDBTriggers.cpp), "DataBase" held.
  // Whether the value lies in the window; past its End the channel's end value is queued at End
  // and, when it was, the channel's remaining values leave the buffer released.
  bool PassesTriggerWindow(const Client::TPValue& value, const SPTriggerWindow& window, Common::TPValueBuffer& buffer);
  // Queues the channel's end value at `time`; true when one was queued.
  bool QueueTriggerEndValue(int64_t channelId, int64_t time);
  void QueueTriggerStartValues(TPHDBWriteChannelGroup& group, const Common::TPValueBuffer* buffer, int64_t begin);
  // Whether the group's trigger state lets it store now: no entry, or an open window.
  bool TriggerAllowsStoring(int64_t groupId);
  // Splits a block that reaches over [lower, upper] into samples handed to AddValue; true when
  // it was split (the block is then the caller's to release).
  bool SplitBlock(Client::TPValue* value, int64_t groupId, bool lowerValid, int64_t lower, bool upperValid,
                  int64_t upper);
  // Queues the value, or (but for a block) a copy moved to `lower` when it lies before it; false
  // when the copy could not be made (the value is released then).
  bool PlaceValueLocked(Client::TPValue*& value, bool lowerValid, int64_t lower);
  void SignalAdded();

  // --- Storing helpers (THDBStoring.cpp).
  struct SPPass;
  // Routes one dequeued value (its reference is consumed: stored, parked or released).
  void StoreValue(Client::TPValue* value, SPPass& pass);
  // The pass's end: lost counts into the failure record and one Error line.
  void ReportPassLosses(const SPPass& pass, const char* what, TPLostValueKind kind);
  // Marks the end of a pass that left the queue empty and wakes the waiters.
  void NoteQueueDrained();
  // StopStorage; on the database thread it drains the queue itself instead of waiting.
  bool StopStorageOn(int64_t groupId, int64_t* flushId, bool onDataBaseThread);
  // The interval update's visit of one group (final: the group's stop); group lock held.
  void RepeatHeldValues(TPHDBWriteChannelGroup& group, int64_t groupId, int64_t interval, bool final);
  // Queues one value of every channel of the request's group; "DataBase" held.
  void CarryOutSingleStep(const SPSingleStepInfo& request);
  // The closing value of a channel for StopStorage, null for none (THDBStopStorage.cpp).
  Client::TPValue* MakeClosingValue(int64_t channelId, int64_t start, int64_t end, bool endBounded, bool keepTime);

  // Taken before "DataBase"; recursive, so that a callback may install another.
  std::recursive_mutex EventLock;
  TPEventCallback EventCallback;  // guarded by EventLock
  // Guards its state with "DataBase"; declared last, so that it goes first.
  std::unique_ptr<TPCalculations, SPCalculationsDeleter> Calculations{NewCalculations(*this)};
  // Guarded by FlushLock: the pending flush reports by their FlushDone ticket, the IDs of
  // reports a fatal error dropped (reported by the fatal close), the serial at the last report.
  std::mutex FlushLock;
  std::map<int, SPPendingFlush> PendingFlushes;
  std::vector<int64_t> KeptFlushIds;
  uint64_t LastReportSerial = 0;
  // The fatal close chain: its DoClose, then its CloseDone (0: none queued); written under
  // CommandLock.
  std::atomic<int32_t> FatalCloseTicketId{0};

  // Guarded by DataBaseLock.
  int WriteGroupCacheIndex = -1;
  WriteGroupMapIterator WriteGroupCacheIterator;
  int64_t TotalFileSize = 0;
  TPUTCTime FirstTime = TPUTCTime::ZeroTime();
  TPUTCTime LastTime = TPUTCTime::ZeroTime();
  TPUTCTime LastAddValuesTime = TPUTCTime::ZeroTime();

  // Drains that left the queue empty, counted for WaitForDataBaseThread; guarded by DrainLock.
  std::mutex DrainLock;
  std::condition_variable QueueDrained;
  uint64_t DrainedGeneration = 0;
};

}  // namespace HDB
