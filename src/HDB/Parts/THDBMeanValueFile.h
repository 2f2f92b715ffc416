#pragma once
// TPMeanValueFile: one long-time mean part (".hdl") of a multi-part database: the means of one
// interval and the values without means (markers, type 253) over a time range longer than a
// data part's, kept in one file by a mean class and a no-mean store. It opens or creates the
// file, takes values (queued while it opens), flushes, unloads, closes and, when the limits
// say so, deletes the file. The layout is described in docs/hdb-file-format.md.
//
// Ownership: the directory file owns it; it owns its stream, header frame and stores, and one
// reference of every value queued while it opens.
// Threads: the database thread, but DoFlush2 (the flush's IO step). No lock of its own.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Common/Streams/TPFileStream.h"
#include "Common/Values/TPValue.h"
#include "HDB/Engine/THDBCommand.h"
#include "HDB/File/THDBFileFrame.h"
#include "HDB/File/THDBFrameReleaseList.h"
#include "HDB/File/THDBHeaderFrame.h"
#include "HDB/File/THDBSavePass.h"
#include "HDB/Stores/THDBMeanValueClass.h"
#include "HDB/Stores/THDBNoMeanOwner.h"
#include "HDB/Stores/THDBNoMeanValueContainer.h"

namespace HDB {

class TPHistoricalDataBase;

// Results of a long-time mean file.
enum : int {
  HDBERR_MEANFILE_OPEN = -901,        // the existing file could not be opened (fatal)
  HDBERR_MEANFILE_CREATE = -902,      // the new file could not be created (fatal)
  HDBERR_MEANFILE_NOT_OPEN = -903,    // a read of a file neither open nor opening
  HDBERR_MEANFILE_SEARCH = -904,      // a search of a file neither open nor opening
  HDBERR_MEANFILE_SIGNATURE = -905,   // no known signature (fatal); a read for an unknown group
};

// The IO step of a flush of a file of a multi-part database: puts the stream's bytes on the
// disk and, when files were made or deleted since, the entries of the folder of `path`. A
// failure is a fatal file error of the database (the page cache cannot be trusted after it):
// -109; else 0.
int SyncStreamAndFolder(TPHistoricalDataBase& database, Common::TPFileStream& stream, const std::string& path);

// Registers the unit's step names; once (the constructor makes sure).
void HDBMeanValueFileStartup();

class TPMeanValueFile final : public TPNoMeanOwner {
 public:
  static constexpr char kExtension[] = ".hdl";
  static constexpr int64_t kObjectCharge = 128;  // HDBObjectMemory while the object exists
  static constexpr int64_t kMarkerTypeBit = 0x200;  // a read group's TypeMask asks for markers

  TPMeanValueFile(TPHistoricalDataBase* database, const std::string& baseName, int64_t begin, int64_t end,
                  uint8_t precisionCode);
  // Closes at once (CloseDone), without a flush, and ends the tickets that name it.
  ~TPMeanValueFile();
  TPMeanValueFile(const TPMeanValueFile&) = delete;
  TPMeanValueFile& operator=(const TPMeanValueFile&) = delete;

  int Open(int wait);
  int Close(int wait, bool aborting);
  int Flush(int wait);
  int Unload(int wait);
  void UnloadAllContainers();
  // Its saves' writes in place that name frames go out behind one barrier at their end.
  void ReleaseIdleObjects();
  // A save pass around the saves queued next, and the ticket that ends it behind `wait`.
  void BeginSavePasses();
  int EndSavePasses(int wait);
  // The caller keeps its reference; false when the value was refused.
  bool AddValue(Client::TPValue* value);
  int ReadValues(int wait, int64_t groupId);
  int SearchPreValues(int wait, int64_t groupId);
  bool RaiseFileVersion(int32_t version) override;
  void ExtendEnd(int64_t time);
  int GetContainerCount() const;

  // --- Ticket steps (database thread, but DoFlush2 and SyncNewFile on the IO thread).
  int DoOpen(int result, SPCommandTicket* ticket, int64_t argument);
  int OpenDone(int result, SPCommandTicket* ticket, int64_t argument);
  int SyncNewFile(int result, SPCommandTicket* ticket, int64_t argument);  // IO step
  int CloseDone(int result, SPCommandTicket* ticket, int64_t argument);
  int DoFlush(int result, SPCommandTicket* ticket, int64_t argument);
  int DoFlush2(int result, SPCommandTicket* ticket, int64_t argument);
  int FlushDone(int result, SPCommandTicket* ticket, int64_t argument);
  int UnloadDone(int result, SPCommandTicket* ticket, int64_t argument);
  int DoReadValues(int result, SPCommandTicket* ticket, int64_t groupId);
  int ReadValuesDone(int result, SPCommandTicket* ticket, int64_t groupId);
  int DoSearchPreValues(int result, SPCommandTicket* ticket, int64_t groupId);
  int SearchPreValuesDone(int result, SPCommandTicket* ticket, int64_t groupId);

  // --- TPNoMeanOwner.
  int32_t GetFormatVersion() override { return formatVersion_; }
  std::string GetPartName() override;

  // --- State (database thread).
  const std::string& GetName() const { return baseName_; }
  std::string GetPath() const { return path_.empty() ? baseName_ + kExtension : path_; }
  int64_t GetBegin() const { return begin_; }
  int64_t GetEnd() const { return end_; }
  uint8_t GetPrecisionCode() const { return precisionCode_; }
  bool IsWritable() const { return writable_; }
  bool IsReady() const { return open_; }
  bool IsDirty() const { return changed_; }
  bool IsDeleteOnClose() const { return deleteOnClose_; }
  void SetDeleteOnClose(bool deleteOnClose) { deleteOnClose_ = deleteOnClose; }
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
  int64_t GetLastAccess() const { return lastAccess_; }
  size_t GetQueuedValueCount() const { return pending_.size(); }
  Common::TPFileStream* GetValueStream() const { return stream_.get(); }
  TPHeaderFrame* GetHeader() const { return header_.get(); }
  TPMeanValueClass* GetMeanClass() const { return meanClass_.get(); }
  TPNoMeanValueContainer* GetNoMeanStore() const { return noMeanStore_.get(); }
  const TPFrameReleaseList& GetReleaseList() const { return releaseList_; }

 private:
  int64_t Clock() const;
  int Join(int first, int second);
  int FailFile(int result, const char* exceptionKey, const char* errorKey, const std::string& reason);
  void CreateStores();
  int QueueReadDone(int result, int wait, int64_t groupId, bool search);
  void ReleasePending();
  void DeleteFile();

  TPHistoricalDataBase* const database_;
  const std::string baseName_;
  std::string path_;  // the file as found (its extension in any case) or made
  const int64_t begin_;
  int64_t end_;
  const uint8_t precisionCode_;
  bool writable_ = false;
  bool open_ = false;
  bool closing_ = false;
  bool changed_ = false;
  bool deleteOnClose_ = false;
  bool new_ = false;
  bool cutShort_ = false;  // new_ in a file found blank: its making was cut short
  int32_t formatVersion_;
  int openTicket_ = 0;
  int readTicket_ = 0;
  int flushTicket_ = 0;
  int pendingReads_ = 0;
  int64_t lastAccess_;
  std::unique_ptr<Common::TPFileStream> stream_;
  std::unique_ptr<TPHeaderFrame> header_;
  std::unique_ptr<TPAlignFrame> align_;
  std::unique_ptr<TPMeanValueClass> meanClass_;
  std::unique_ptr<TPNoMeanValueContainer> noMeanStore_;
  std::vector<Client::TPValue*> pending_;
  TPFrameReleaseList releaseList_;
  std::atomic<uint64_t> releaseMark_{0};
  std::atomic<int> savePasses_{0};  // save passes opened in releaseList_ and not yet ended
  // The passes around the timer's saves and the release of idle objects.
  TPSavePass otherSaves_{database_, releaseList_, savePasses_, this};
};

}  // namespace HDB
