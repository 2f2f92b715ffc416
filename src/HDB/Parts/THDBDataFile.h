#pragma once
// TPDataFile: one part file of a database, the whole ".hds" file of a single-file database or
// one time slice of a multi-part one. It opens or creates the part's files (one ".hds"/".hdp"
// file, or ".hdi", ".hdv" and ".hdm"), owns their streams and every store kept in them (the
// header frame, the value index with its containers, up to two mean classes, the
// configuration log, the no-mean store and, in a single-file database, the user
// configuration), takes values and configurations for them, feeds its mean classes, flushes
// and closes them through the database's tickets and serves reads. The layout of the files is
// described in docs/hdb-file-format.md.
//
// Ownership: the database (single file) or the directory file owns the part; the part owns its
// streams and stores. Values queued while the part opens hold one reference each.
// Threads: everything on the database thread, but FlushStreams (the IO step of a flush),
// SyncNewFiles (the IO step of a new part's open) and
// ExtendTimeRange (the thread that starts storage; firstTime and lastTime are atomics). No
// lock of its own.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Common/Streams/TPFileStream.h"
#include "Common/Time/UTCTime.h"
#include "Common/Values/TPValue.h"
#include "Config/TPChannel.h"
#include "Config/TPChannelGroup.h"
#include "HDB/Engine/THDBCommand.h"
#include "HDB/Engine/THDBFileObject.h"
#include "HDB/Engine/THDBReadChannelInfo.h"
#include "HDB/File/THDBFrameReleaseList.h"
#include "HDB/File/THDBHeaderFrame.h"
#include "HDB/File/THDBSavePass.h"
#include "HDB/Parts/THDBBlockSplitter.h"
#include "HDB/Stores/THDBConfigLog.h"
#include "HDB/Stores/THDBMeanValueClass.h"
#include "HDB/Stores/THDBNoMeanOwner.h"
#include "HDB/Stores/THDBNoMeanValueContainer.h"
#include "HDB/Stores/THDBPartServices.h"
#include "HDB/Stores/THDBUserConfig.h"
#include "HDB/Stores/THDBValueFrameManager.h"

namespace HDB {

class TPHistoricalDataBase;

// Results of a part file.
enum : int {
  HDBERR_PART_OPEN = -301,              // an existing .hds or .hdp file could not be opened
  HDBERR_PART_CREATE = -302,            // a new .hds or .hdp file could not be created
  HDBERR_PART_OPEN_INDEX = -303,        // an existing .hdi file could not be opened
  HDBERR_PART_CREATE_INDEX = -304,      // the .hdi file of a new part could not be created
  HDBERR_PART_CREATE_VALUES = -305,     // the .hdv file of a new part could not be created
  HDBERR_PART_CREATE_MEANS = -306,      // the .hdm file of a new part could not be created
  HDBERR_PART_NOT_READY = -307,         // a read of a part neither ready nor opening
  HDBERR_PART_READ_GROUP = -308,        // a read for a read group that does not exist
  HDBERR_PART_SEARCH_NOT_READY = -309,  // a search of a part neither ready nor opening
  HDBERR_PART_SEARCH_GROUP = -310,      // a search for a read group that does not exist
  HDBERR_PART_INDEX_SIGNATURE = -311,   // the .hds, .hdp or .hdi file has no known signature
  HDBERR_PART_VALUE_SIGNATURE = -312,   // the .hdv file has no known signature
  HDBERR_PART_MEAN_SIGNATURE = -313,    // the .hdm file has no known signature
  HDBERR_PART_OPEN_VALUES = -314,       // the .hdv file of an existing part could not be opened or made
  HDBERR_PART_OPEN_MEANS = -315,        // the .hdm file of an existing part could not be opened or made
};

// Registers the unit's message texts and step names; once, at program start (the constructor
// makes sure of it too).
void HDBDataFileStartup();

class TPDataFile : public TPFileObject, public TPPartServices, public TPNoMeanOwner {
 public:
  static constexpr char kSingleFileExtension[] = ".hds";
  static constexpr char kOnePartExtension[] = ".hdp";
  static constexpr char kIndexExtension[] = ".hdi";
  static constexpr char kValueExtension[] = ".hdv";
  static constexpr char kMeanExtension[] = ".hdm";
  // The second, coarser mean class of a precision code: 0 for none.
  static uint8_t SecondMeanPrecision(uint8_t precision);

  // Keeps the arguments; touches no file. `name` is the base name without extension.
  TPDataFile(TPHistoricalDataBase* database, const std::string& name, int64_t begin, int64_t end,
             uint8_t meanPrecision);
  // Closes the part at once, without a flush (CloseDone), and ends the tickets that name it.
  ~TPDataFile() override;

  // --- Opening. Opens or creates the files and the stores and queues the open chain behind
  // `waitTicket`: the chain's last ticket (kept as the open ticket) or a negative result.
  int Open(int waitTicket);
  // Stretches the part's end to `time` when that is later.
  void ExtendEnd(int64_t time);

  // --- Flushing and closing; each answers the ticket to wait for.
  int Flush(int waitTicket);
  int Close(int waitTicket, bool allowSkipFlush);
  // A flush, then all containers leave memory; the part stays open.
  int Unload(int waitTicket);
  void UnloadAllContainers();
  // Its saves' writes in place that name frames go out behind one barrier at their end.
  void ReleaseIdleObjects() override;
  void BeginSavePasses() override;
  int EndSavePasses(int waitTicket) override;
  int GetMeanContainerCount() const;
  // Raises the format version and rewrites the signature of every file of the part; false when
  // the part is at that version already, is not writable, or a signature could not be written
  // (a fatal file error of the database).
  bool RaiseFileVersion(int32_t version) override;

  // --- Storing. True: the part took over the caller's reference; false: the caller keeps it.
  bool AddValue(Client::TPValue* value);
  // Hands a stored value to the part's means; the caller keeps its reference.
  void AddToMeanValues(Client::TPValue* value) override;
  // Widens the first and last time to a storage's range. Any thread.
  void ExtendTimeRange(const TPUTCTime& begin, const TPUTCTime& end);

  // --- Reading and configurations.
  int ReadValues(int wait, int64_t groupId);
  // Test seam: while set, asked first by every ReadValues; an answer other than 0 is the read's
  // answer and nothing is read. Set and cleared while no read runs.
  using TPReadValuesSeam = int (*)(TPDataFile& part, int64_t groupId);
  static std::atomic<TPReadValuesSeam> ReadValuesSeam;
  // The containers a raw read queues at a time; the next ones are queued once the read has
  // passed them, so a read of any length holds the steps and frames of this many at most.
  // A setting for tests; 512 by default.
  static std::atomic<int> ReadWindow;
  int SearchPreValues(int wait, int64_t groupId);
  int SearchContainerPreValues(int wait, int64_t groupId, int64_t channelId, int64_t time) override;
  // Replaces the group's channels by those of the part.
  void GetChannelList(Client::TPChannelGroup* group);
  // A new configuration (the caller owns it) of the channel at `time`, or null.
  Client::TPChannel* GetChannelConfig(int64_t channelId, const TPUTCTime* time);
  // True: the configuration log took the caller's reference; false: the caller keeps it.
  bool AddChannelConfig(Client::TPChannel* channel);
  // Hands the latest configuration of every channel that a write group holds to `target`.
  void CopyChannelConfigs(TPDataFile* target);

  // --- Ticket steps (database thread, but FlushStreams and SyncNewFiles on the IO thread).
  int DoOpen(int result, SPCommandTicket* ticket, int64_t argument);
  int OpenDone(int result, SPCommandTicket* ticket, int64_t argument);
  int DoFlush(int result, SPCommandTicket* ticket, int64_t argument);
  int DoFlush2(int result, SPCommandTicket* ticket, int64_t argument);
  int FlushStreams(int result, SPCommandTicket* ticket, int64_t argument);
  // The IO step of a new part's open: syncs the files its creation wrote.
  int SyncNewFiles(int result, SPCommandTicket* ticket, int64_t argument);
  int FlushDone(int result, SPCommandTicket* ticket, int64_t argument);
  int CloseDone(int result, SPCommandTicket* ticket, int64_t argument);
  int UnloadDone(int result, SPCommandTicket* ticket, int64_t argument);
  int DoReadValues(int result, SPCommandTicket* ticket, int64_t groupId);
  int ReadValuesDone(int result, SPCommandTicket* ticket, int64_t groupId);
  int DoSearchPreValues(int result, SPCommandTicket* ticket, int64_t groupId);
  int SearchPreValuesDone(int result, SPCommandTicket* ticket, int64_t groupId);
  // Queues the next window of a raw read's containers once the window before has been read.
  int ReadNextSlices(int result, SPCommandTicket* ticket, int64_t groupId);
  // An open of a part that was not closed cleanly: the stores have loaded, their values are
  // counted (the containers one by one) for the part's count and time range.
  int CountStores(int result, SPCommandTicket* ticket, int64_t argument);
  int CountNextSlice(int result, SPCommandTicket* ticket, int64_t argument);

  // --- The stores' side of the part (TPPartServices, TPNoMeanOwner).
  Common::TPFileStream* GetIndexStream() override { return indexStream_; }
  Common::TPFileStream* GetValueStream() override { return valueStream_; }
  Common::TPFileStream* GetMeanStream() override { return meanStream_; }
  TPHeaderFrame* GetHeader() override { return header_.get(); }
  int32_t GetFormatVersion() override { return formatVersion_.load(std::memory_order_acquire); }
  int64_t GetBegin() override { return begin_; }
  int64_t GetEnd() override { return end_; }
  TPValueFrameManager* GetValueIndex() override { return valueIndex_.get(); }
  void AddValueContainerCount(int32_t delta) override { valueContainerCount_ += delta; }
  void NoteStoredValues(int64_t samples, int64_t first, int64_t last) override;
  std::string GetPartName() override;

  // --- State (database thread).
  const std::string& GetName() const { return name_; }
  // The paths of the files in use (empty for a slot without a file of its own).
  const std::string& GetIndexPath() const { return indexPath_; }
  const std::string& GetValuePath() const { return valuePath_; }
  const std::string& GetMeanPath() const { return meanPath_; }
  bool IsWritable() const { return writable_; }
  bool IsReady() const { return ready_; }
  bool IsOpened() const { return opened_; }
  bool IsClosing() const { return closing_; }
  bool IsDirty() const { return dirty_; }
  bool IsNew() const { return new_; }
  int GetOpenTicket() const { return openTicket_; }
  int GetFlushTicket() const { return flushTicket_; }
  int GetReadTicket() const { return readTicket_; }
  int GetPendingReads() const { return pendingReads_; }
  // A read's abort removed the pending done step `ticketId` (database thread): one pending step
  // less (never below 0), and no read ticket when it was that one.
  void ReadStepAborted(int ticketId) {
    if (pendingReads_ > 0) --pendingReads_;
    if (readTicket_ == ticketId) readTicket_ = 0;
  }
  uint8_t GetMeanPrecision() const { return meanPrecision_; }
  uint8_t GetSecondMeanPrecision() const { return secondMeanPrecision_; }
  int64_t GetLastAccess() const { return lastAccess_; }
  int64_t GetFirstTime() const { return firstTime_.load(std::memory_order_relaxed); }
  int64_t GetLastTime() const { return lastTime_.load(std::memory_order_relaxed); }
  int64_t GetValueCount() const { return valueCount_; }
  int32_t GetValueContainerCount() const { return valueContainerCount_; }
  void SetDeleteOnClose(bool deleteOnClose) { deleteOnClose_ = deleteOnClose; }
  bool IsDeleteOnClose() const { return deleteOnClose_; }
  TPConfigLog* GetConfigLog() const { return configLog_.get(); }
  TPMeanValueClass* GetMeanClass() const { return meanClass_.get(); }
  TPMeanValueClass* GetSecondMeanClass() const { return secondMeanClass_.get(); }
  size_t GetQueuedValueCount() const { return queuedValues_.size(); }
  const TPFrameReleaseList& GetReleaseList() const { return releaseList_; }
  TPNoMeanValueContainer* GetNoMeanStore() const { return noMeanStore_.get(); }
  TPUserConfig* GetUserConfig() const { return userConfig_.get(); }

 private:
  // One file of the part being opened: its path and stream, and whether it starts anew (made
  // now, or found empty or all zeros behind its signature).
  struct SPPartFile {
    std::string path;
    std::unique_ptr<Common::TPFileStream> stream;
    bool created = false;
    bool fresh = false;
  };
  // How a file of the part is opened, what a missing one does, and the results of failures.
  struct SPFileRole {
    const char* extension;
    bool readOnly;
    bool createMissing;
    bool optional;  // a missing file that is not made leaves its slot empty
    int openFailure;
    int createFailure;
  };

  // --- Opening (THDBDataFile.cpp).
  bool IsSingleFileDataBase() const;
  bool IsOneFilePart() const;
  int64_t Clock() const;
  int OpenOneFile();
  int OpenThreeFiles();
  // Opens, makes or starts anew one file; 0 or the role's failure (reported).
  int OpenPartFile(const SPFileRole& role, SPPartFile& file);
  int CreatePartFile(const SPFileRole& role, SPPartFile& file);
  int FailFile(int result, const char* exceptionKey, const char* errorKey, const std::string& path,
               const std::string& reason);
  void TakeFiles(SPPartFile& index, SPPartFile& values, SPPartFile& means);
  void DropStreams();
  int CheckSignatures();
  int OpenNewPart(int wait);
  int OpenExistingPart(int wait);
  void CreateStores();
  // Queues the loads of the stores in their order, each behind the one before (a new part's
  // value index and mean classes saved behind their loads); the last ticket or the first
  // negative answer.
  int LoadStores(int wait);
  int Join(int first, int second);

  // --- Flushing and closing (THDBDataFileFlush.cpp).
  void LogFlushFailure(int result);
  bool SyncStream(Common::TPFileStream* stream);
  // Syncs the folder when a file was made in it since its last sync; false (fatal) on failure.
  bool SyncFolderIfNeeded();
  void DeleteFiles();

  // --- Mean classes (THDBDataFileMeans.cpp): made from the precision codes, fed with values
  // (blocks split first), values queued while the part opens, and the class that serves a read.
  void CreateMeanClasses();
  // The part's mean classes that exist, first class first.
  std::vector<TPMeanValueClass*> MeanClasses() const;
  // A part without means: the value to the long-time means, a block split at their interval.
  void AddToLongMeanValuesSplit(Client::TPValue* value);
  void HandOn(Client::TPValue* value);
  void Route(Client::TPValue* value);
  void HandOnQueuedValues();
  void ReleaseQueuedValues();
  // The class whose interval serves a read of the time-base code (null: none); its code.
  TPMeanValueClass* MeanClassFor(uint8_t intervalCode, uint8_t& code) const;

  // --- Storing (THDBDataFileStore.cpp).
  bool StoreFailed(const Client::TPValue& value, bool storeExisted);
  void RaiseForType(Client::TPValueType type);
  // Marks the part as changed since its last flush: the file on disk says not cleanly closed.
  void MarkStored();
  void NoteTimes(int64_t first, int64_t last);

  // --- Reading (THDBDataFileRead.cpp).
  int QueueReadDone(int result, int wait, int64_t groupId, bool search);
  int QueueAfterOpen(int wait, int64_t groupId, bool search);
  // The no-mean store's read behind `wait`; `wait` when it answers a failure at once.
  int ReadMarkers(int wait, int64_t groupId);
  int ReadRawValues(int result, int64_t groupId, const SPReadGroupSnapshot& snapshot);
  // A container of a raw read to be queued: the lookup that finds it and what orders it.
  struct SPReadSlice {
    int64_t Channel = 0;
    int64_t Time = 0;      // GetReadContainer(Channel, Time) finds it
    int64_t Position = 0;  // its first frame's place in the file
    bool NotLoaded = true;
  };
  // Queues the reads of slices[from...] up to one window, chained after `result`, and the step
  // that queues the rest; the ticket to wait for.
  int QueueReadSlices(int result, int64_t groupId, std::vector<SPReadSlice> slices, size_t from);

  TPHistoricalDataBase* const database_;
  const std::string name_;
  const int64_t begin_;
  int64_t end_;

  bool writable_ = false;
  bool ready_ = false;
  bool closing_ = false;
  bool dirty_ = false;
  bool writeErrorLogged_ = false;
  bool deleteOnClose_ = false;
  bool opened_ = false;    // Open answered a ticket; Close clears it
  bool openDone_ = false;  // an open completed without error; never cleared
  bool new_ = false;       // the open made a new part
  bool cutShort_ = false;  // new_ in an index file found blank: its making was cut short
  bool flushFailureLogged_ = false;
  uint8_t meanPrecision_;
  uint8_t secondMeanPrecision_;
  std::atomic<int32_t> formatVersion_;
  int openTicket_ = 0;
  int readTicket_ = 0;
  int flushTicket_ = 0;
  int pendingReads_ = 0;  // read done steps and window steps queued
  // The containers each group's raw read has still to queue, from Next on, and the serial of
  // that read (database thread).
  struct SPReadRest {
    std::vector<SPReadSlice> Slices;
    size_t Next = 0;
    uint64_t Serial = 0;
  };
  std::unordered_map<int64_t, SPReadRest> readRests_;
  // The slices an open's count walks (Time: the slice's begin), and the next one to count.
  std::vector<SPReadSlice> countSlices_;
  size_t countNext_ = 0;
  // Counts the values and configurations stored; a flush's header says cleanly closed only
  // when none came after its saves were queued (the count at that time).
  uint64_t storeSerial_ = 0;
  uint64_t flushSerial_ = 0;

  // The slots; the value and mean slots name the index stream in a one-file part.
  std::unique_ptr<Common::TPFileStream> ownedIndex_;
  std::unique_ptr<Common::TPFileStream> ownedValues_;
  std::unique_ptr<Common::TPFileStream> ownedMeans_;
  Common::TPFileStream* indexStream_ = nullptr;
  Common::TPFileStream* valueStream_ = nullptr;
  Common::TPFileStream* meanStream_ = nullptr;
  std::string indexPath_;
  std::string valuePath_;
  std::string meanPath_;
  // The places of moved frames, freed by the first flush that completes after the move; the
  // flush's generation mark, set by its DoFlush (its DoFlush2 for the final flush of a close)
  // and read by its FlushStreams (0: nothing to free).
  TPFrameReleaseList releaseList_;
  std::atomic<uint64_t> releaseMark_{0};
  std::atomic<int> savePasses_{0};  // save passes opened in releaseList_ and not yet ended
  // The passes around the timer's saves and the release of idle objects.
  TPSavePass otherSaves_{database_, releaseList_, savePasses_, this};

  int64_t lastAccess_;
  std::atomic<int64_t> firstTime_;
  std::atomic<int64_t> lastTime_;

  std::unique_ptr<TPHeaderFrame> header_;
  std::unique_ptr<TPValueFrameManager> valueIndex_;
  std::unique_ptr<TPMeanValueClass> meanClass_;
  std::unique_ptr<TPMeanValueClass> secondMeanClass_;
  std::vector<Client::TPValue*> queuedValues_;  // one reference each, in arrival order
  std::unique_ptr<TPNoMeanValueContainer> noMeanStore_;
  std::unique_ptr<TPConfigLog> configLog_;
  std::unique_ptr<TPUserConfig> userConfig_;
  int32_t valueContainerCount_ = 0;
  int64_t valueCount_ = 0;
};

}  // namespace HDB
