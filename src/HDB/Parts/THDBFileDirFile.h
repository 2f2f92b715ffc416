#pragma once
// TPFileDirFile: the directory file (".hdd") of a multi-part database. It keeps the directory's
// header frame and two chains of directory frames (type 2) that list the data parts and the
// long-time mean parts by their time ranges, holds the lists in two maps, hands out the part
// objects that cover a time (creating, opening and listing new parts for writing), closes,
// flushes, unloads and destroys them, keeps the database's size and time limits by deleting
// the oldest parts, and computes the database's time range from the part files on disk. The
// layout is described in docs/hdb-file-format.md.
//
// Ownership: the database owns the directory file; the directory file owns its stream, its
// frames and every part object it made (through the entries of its lists).
// Threads: everything on the database thread, but FlushStream (the flush's IO step) and the
// decoding of its frames (unpack thread). No lock of its own.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Common/Streams/TPFileStream.h"
#include "Common/Values/TPValue.h"
#include "HDB/Engine/THDBCommand.h"
#include "HDB/Engine/THDBFileObject.h"
#include "HDB/Engine/THDBStoreServices.h"
#include "HDB/File/THDBFrameReleaseList.h"
#include "HDB/File/THDBHeaderFrame.h"
#include "HDB/File/THDBSavePass.h"
#include "HDB/Parts/THDBDataFile.h"
#include "HDB/Parts/THDBFileDirFrame.h"
#include "HDB/Parts/THDBMeanValueFile.h"
#include "Platform/FolderListing.h"

namespace HDB {

class TPHistoricalDataBase;

// Results of the directory file.
enum : int {
  HDBERR_DIR_OPEN = -602,              // the existing .hdd file could not be opened (fatal)
  HDBERR_DIR_CREATE = -603,            // the .hdd file could not be created (fatal)
  HDBERR_DIR_NO_DATA_CHAIN = -604,     // the header names no data-part directory frame
  HDBERR_DIR_SUB_SECOND_RANGE = -605,  // a writable open of a part range below 1 s
  HDBERR_DIR_NO_DATA_FRAME = -606,     // AddDataPartEntry without a data-part frame
  HDBERR_DIR_NO_MEAN_FRAME = -607,     // AddMeanPartEntry without a mean-part frame
  HDBERR_DIR_NO_BEGIN = -608,          // DoAddChannelConfig without a begin time
  HDBERR_DIR_PREVIOUS_PART = -609,     // the previous part is neither ready nor opening
  HDBERR_DIR_NEW_PART = -610,          // the new part is neither ready nor opening
  HDBERR_DIR_EXCEPTION = -611,         // an exception in DoAddChannelConfig
  HDBERR_DIR_SIGNATURE = -612,         // the .hdd file has no known signature (fatal)
  HDBERR_DIR_CHAIN = -613,             // a chain link off the frame grid, outside the file or looping (fatal)
};

// Registers the unit's message texts and step names; once, at program start (the part files
// and the constructor make sure).
void HDBFileDirFileStartup();

// Logs the deletion of a part's files by the limits at Notice and counts it in `counter`, or
// its failure at `failedPriority`; answers `deleted`. Every path that deletes a part logs
// through it: the limit check logs its own failed deletion at Error, a part's close at Notice.
bool LogLimitDeletion(bool deleted, const std::string& baseName, std::atomic<uint32_t>& counter, const char* doneKey,
                      const char* failedKey, int failedPriority);

// The UTC date and time of a part's begin as its files name it: "2011-07-21_00-00-00".
std::string FormatPartTime(int64_t begin);
// Reads that text back (exactly 19 characters, a valid date and time): ns since 1979-12-30.
bool ParsePartTime(const std::string& text, int64_t& time);
// Whether `fileName` (without folder) is named like a part file of the multi-part database whose
// directory file is named `base` and ".hdd": `base`, a point, a begin time (ParsePartTime) and the
// extension of a part's file (of any case).
bool IsPartFileName(const std::string& base, const std::string& fileName);
// The longest name (in bytes, without its folder) a directory file may have: its part files
// are named longer by a point and the begin time ("x.2011-07-21_00-00-00.hdi" for "x.hdd"), and
// a file name holds at most 255 bytes.
size_t LongestDirectoryFileName();
// Whether `fileName`, a name in the folder of the multi-part database whose directory file
// without its extension is `basePath`, is one of that database's files: the directory file or
// a part file ("x.2011-07-21_00-00-00.hdi" for "folder/x"; extensions compared without regard
// to case).
bool IsMultiPartFileName(const std::string& basePath, const std::string& fileName);

// One listed part.
template <class Part>
struct SPPartListEntry {
  int64_t Begin = 0;
  int64_t End = 0;
  Part* Object = nullptr;  // the part object while it exists; owned
  bool Missing = false;    // its file was found absent
  bool Deleted = false;    // the limits removed it
};

// The list, chain and objects of one kind of part (data parts or long-time mean parts).
template <class Part>
struct SPPartList {
  std::map<int64_t, SPPartListEntry<Part>> Entries;  // by begin
  std::set<Part*> Open;                               // the part objects that exist
  Part* Current = nullptr;                            // the part last handed out for writing
  std::unique_ptr<TPFileDirFrame> Dir;                // the last frame of the chain
  // Full frames waiting for their links, in chain order: each is kept until its successor has a
  // place, its link is set and its last write is done.
  std::deque<std::unique_ptr<TPFileDirFrame>> PreviousDirs;
};

class TPFileDirFile : public TPFileObject {
 public:
  static constexpr char kExtension[] = ".hdd";
  static constexpr int64_t kDefaultPartRange = kNsPerDay;
  static constexpr int64_t kDefaultMeanPartRange = 28 * kNsPerDay;
  static constexpr int64_t kDefaultRollOverSize = 33'554'432;
  static constexpr int64_t kDefaultMaxPartSize = 4 * kDefaultRollOverSize;
  static constexpr int64_t kDefaultTotalSizeLimit = 510'027'366;
  static constexpr int64_t kEntryCharge = 56;  // HDBObjectMemory per listed part
  // The free bytes of the volume of a folder; false when they cannot be read.
  using TPFreeSpaceReading = std::function<bool(const std::string& folder, int64_t& bytes)>;

  // Keeps the arguments; touches no file. `name` is the database path without extension.
  TPFileDirFile(TPHistoricalDataBase* database, const std::string& name, bool singleFileParts);
  // Closes at once (CloseDone), without a flush, and ends the tickets that name it.
  ~TPFileDirFile() override;

  // --- Opening and the chains.
  int Open(int waitTicket);
  int AddDataPartEntry(int waitTicket, int64_t begin, int64_t end, TPDataFile* part);
  int AddMeanPartEntry(int waitTicket, int64_t begin, int64_t end, TPMeanValueFile* part);
  bool RaiseFileVersion(int32_t version);

  // --- Parts (forWrite creates a part where none is listed). Each answers the ticket to wait
  // for before the part may be used.
  int GetDataPart(int waitTicket, const int64_t* time, const int64_t* limit, const int64_t* towards, bool forWrite,
                  TPDataFile** out);
  void GetWritePart(const int64_t* time, TPDataFile** out);
  int GetReadPart(int waitTicket, const int64_t* time, const int64_t* limit, const int64_t* towards,
                  TPDataFile** out);
  bool DataPartExists(const int64_t* time);
  int64_t GetPreviousPartBeginTime(const int64_t* time);
  int GetMeanPart(int waitTicket, const int64_t* time, const int64_t* limit, const int64_t* towards, bool forWrite,
                  TPMeanValueFile** out);
  void GetWriteMeanPart(const int64_t* time, TPMeanValueFile** out);
  int GetReadMeanPart(int waitTicket, const int64_t* time, const int64_t* limit, const int64_t* towards,
                      TPMeanValueFile** out);
  int Close(int waitTicket, bool aborting);
  int Flush(int waitTicket);
  int Unload(int waitTicket);
  // Its saves of the directory's frames and header go out behind one barrier at their end.
  void UnloadIdleParts() override;
  void ReleaseIdleObjects() override;
  // The save passes of every part in memory.
  void BeginSavePasses() override;
  int EndSavePasses(int waitTicket) override;
  void GetPartCounts(int* dataParts, int* meanParts) const;
  // The database's hooks: derived values to the part of their time, values to the long-time
  // mean part of their time (a value without one counts as missed).
  void AddToPartMeanValues(Client::TPValue* value) override;
  void AddToLongMeanValues(Client::TPValue* value) override;
  bool KeepsLongMeanValues() const override;
  // Logs the misses of long-time mean values counted since the last report, once, with their
  // number (the write path calls it once per drain pass; the close calls it).
  void ReportLongMeanMisses();

  // --- Limits and time range.
  void CheckDataBaseLimit(int days, int64_t maxTotalSize, int64_t minFreeSpace);
  int64_t GetPartEndTime(int64_t time, bool meanPart) const;
  int64_t GetTotalFileSize() const;
  void CalcTimeRange();
  int64_t GetFirstTime() const { return firstTime_; }
  int64_t GetLastTime() const { return lastTime_; }
  void UpdateFirstTime(int64_t time);
  void UpdateLastTime(int64_t time);
  // Adds values stored into the data parts to the header's value count.
  void AddValueCount(int64_t count) { valueCount_ += count; }
  void SetFileTimeRange(int64_t range);

  // --- Ticket steps (database thread, but FlushStream on the IO thread).
  int DoOpen(int result, SPCommandTicket* ticket, int64_t argument);
  int DoReadNextDataDir(int result, SPCommandTicket* ticket, int64_t argument);
  int DoReadNextMeanDir(int result, SPCommandTicket* ticket, int64_t argument);
  int NewDataFrameWritten(int result, SPCommandTicket* ticket, int64_t argument);
  int NewMeanFrameWritten(int result, SPCommandTicket* ticket, int64_t argument);
  int FreeAlignFrame(int result, SPCommandTicket* ticket, int64_t argument);
  int DoAddChannelConfig(int result, SPCommandTicket* ticket, int64_t begin);
  int DoClose(int result, SPCommandTicket* ticket, int64_t aborting);
  int CloseDone(int result, SPCommandTicket* ticket, int64_t argument);
  int DoFlush(int result, SPCommandTicket* ticket, int64_t argument);
  int DoFlush2(int result, SPCommandTicket* ticket, int64_t argument);
  int FlushStream(int result, SPCommandTicket* ticket, int64_t argument);
  int FlushDone(int result, SPCommandTicket* ticket, int64_t argument);

  // --- Seams of the tests and the benchmark: part sizes, free space.
  void SetPartSizes(int64_t rollOverSize, int64_t maxPartSize, int64_t totalSizeLimit);
  void SetFreeSpaceReading(TPFreeSpaceReading reading) { freeSpace_ = std::move(reading); }
  // The mean precision code of new data part objects (the database's store-mean option; 0: no
  // means), set by the life cycle before the open.
  void SetPartMeanPrecision(uint8_t code) { partMeanPrecision_ = code; }

  // --- State (database thread).
  const std::string& GetName() const { return name_; }
  bool IsWritable() const { return writable_; }
  bool IsSingleFileParts() const { return singleFileParts_; }
  int32_t GetFormatVersion() const { return formatVersion_; }
  int64_t GetPartRange() const { return partRange_; }
  int64_t GetMeanPartRange() const { return meanPartRange_; }
  int64_t GetValueCount() const { return valueCount_; }
  int GetFlushTicket() const { return flushTicket_; }
  bool IsNothingToUnload() const { return nothingToUnload_; }
  TPHeaderFrame* GetHeader() const { return header_.get(); }
  Common::TPFileStream* GetStream() const { return stream_.get(); }
  const SPPartList<TPDataFile>& DataParts() const { return data_; }
  const SPPartList<TPMeanValueFile>& MeanParts() const { return mean_; }
  // The base name of the part that begins at `begin`: the path without extension, a point and
  // the begin's UTC date and time.
  std::string PartName(int64_t begin) const;
  // The extension of a data part's (first) file.
  const char* DataExtension() const {
    return singleFileParts_ ? TPDataFile::kOnePartExtension : TPDataFile::kIndexExtension;
  }

 private:
  template <class Part>
  friend struct TPPartKind;

  // --- Opening (THDBFileDirFile.cpp).
  int64_t Clock() const;
  int32_t NewFrameCapacity() const;
  // Writes what the save passes kept, then lets the stream go.
  void DropStream();
  int FailOpen(int result, const char* exceptionKey, const char* errorKey, const std::string& reason);
  int OpenNewFile(int waitTicket);
  template <class Part>
  int ReadNextDir(SPPartList<Part>& list, int result, bool meanChain);
  template <class Part>
  int AddPartEntry(SPPartList<Part>& list, int waitTicket, int64_t begin, int64_t end, Part* part, uint8_t kind);
  template <class Part>
  int NewFrameWritten(SPPartList<Part>& list, int result, bool meanChain);
  // Names the chain's first frame in the header once it has a place, links every waiting frame
  // whose successor has one, and lets go of the linked frames whose writes are done: the ticket
  // to wait for (a step that lets go of the frames it linked), 0 when nothing was written, or a
  // negative result.
  template <class Part>
  int LinkWaitingFrames(SPPartList<Part>& list, bool meanChain);
  // A link read from a frame: 0, or a multiple of 16 inside the file not visited yet. False
  // (after a fatal report) for any other.
  bool CheckLink(int64_t next, std::set<int64_t>& visited);

  // --- Parts (THDBFileDirFileParts.cpp).
  template <class Part>
  int GetPart(SPPartList<Part>& list, int waitTicket, int64_t time, int64_t limit, int64_t towards, bool forWrite,
              Part** out);
  template <class Part>
  int CreatePart(SPPartList<Part>& list, int waitTicket, int64_t time, Part** out);
  template <class Part>
  int HandOut(SPPartList<Part>& list, SPPartListEntry<Part>& entry, int waitTicket, bool forWrite, Part** out);
  template <class Part>
  int OpenPart(SPPartList<Part>& list, SPPartListEntry<Part>& entry, Part* part, int waitTicket);
  template <class Part>
  void UnloadIdle(SPPartList<Part>& list, bool pressure);
  // Whether the parts press on the process: the object memory or what the parts hold passes a
  // quarter of the cache budget, or the descriptors left are fewer than the reserve that the
  // files of further parts and the rest of the program need.
  bool PartPressure() const;
  bool DescriptorsShort() const;
  // The memory the database's objects hold, as their allocators count it (the pools, the block
  // managers and the C heap), beyond what they held when the directory file was opened.
  int64_t HeldSinceOpen() const;
  static int64_t HeldBytes();
  template <class Part>
  void DestroyParts(SPPartList<Part>& list);
  bool PartFileExists(const std::string& baseName, const char* extension) const;
  int64_t GridStep(bool meanPart) const;
  int Join(int first, int second);

  // --- Limits (THDBFileDirFileLimits.cpp).
  template <class Part>
  int64_t OldestExisting(const SPPartList<Part>& list, const char* extension) const;
  void RemoveOldestData(int64_t dataEnd);
  void RemoveOldestMean(int64_t meanEnd);
  bool DeletePartFiles(const std::string& baseName, const std::vector<const char*>& extensions) const;
  template <class Part>
  void ScanPartFiles(SPPartList<Part>& list, const char* extension, bool widen, int64_t& minBegin, int64_t& maxEnd,
                     bool& found);
  bool IsOwnFileName(const std::string& fileName) const;
  // Whether the file of the data part that begins at `begin` says it was closed cleanly, with
  // its header in `payload`; false when it cannot be read.
  bool CleanDataPartHeader(int64_t begin, SPHeaderPayload& payload) const;
  // The begin of the data part found on disk that ends at `end` (`end` itself for a file the
  // directory does not list).
  int64_t BeginOfPartEndingAt(int64_t end) const;

  TPHistoricalDataBase* const database_;
  const std::string name_;
  bool writable_ = false;
  bool singleFileParts_;
  bool nothingToUnload_ = true;
  bool newFile_ = false;
  int flushTicket_ = 0;
  int32_t formatVersion_;
  std::unique_ptr<Common::TPFileStream> stream_;
  int64_t partRollOverSize_ = kDefaultRollOverSize;
  int64_t maxPartSize_ = kDefaultMaxPartSize;
  int64_t totalSizeLimit_ = kDefaultTotalSizeLimit;
  int64_t valueCount_ = 0;
  int64_t firstTime_;
  int64_t lastTime_;
  int64_t partRange_;
  int64_t meanPartRange_;
  std::unique_ptr<TPHeaderFrame> header_;
  std::unique_ptr<TPAlignFrame> align_;
  SPPartList<TPDataFile> data_;
  SPPartList<TPMeanValueFile> mean_;
  // Chain positions visited while the chains are read.
  std::set<int64_t> visitedData_;
  std::set<int64_t> visitedMean_;
  // Parts added since the flush's DoFlush began: its header says cleanly closed only without.
  uint64_t addSerial_ = 0;
  uint64_t flushSerial_ = 0;
  uint64_t reportedMisses_ = 0;
  uint8_t partMeanPrecision_ = 0;
  int64_t heldAtOpen_ = 0;  // HeldSinceOpen's base
  // The folder's names from the open to the close: the looks for part files that may differ in
  // case do not read the folder again for each part.
  std::unique_ptr<Platform::TPFolderListing> listing_;
  TPFreeSpaceReading freeSpace_;
  // The places of moved frames and the save passes of the file, as a part file keeps them: a
  // flush's writes in place that name frames wait in its pass for FlushStream.
  TPFrameReleaseList releaseList_;
  std::atomic<uint64_t> releaseMark_{0};
  std::atomic<int> savePasses_{0};  // save passes opened in releaseList_ and not yet ended
  TPSavePass idleSaves_{database_, releaseList_, savePasses_, this};
};

}  // namespace HDB
