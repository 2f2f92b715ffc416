#pragma once
// The channel-configuration log of a part file: for each channel the configurations it had
// from given times on, kept in memory and in the part's index stream as a chain of frames of
// type 5. Each frame holds channel records back to back; records are appended in place behind
// a frame's used part until it is full, then a larger frame is started and linked from its
// predecessor; the part's header names the first frame. The layout is described in
// docs/hdb-file-format.md, the records in docs/config-records.md.
//
// Ownership: the part owns the log; the log owns its frames and one reference of every stored
// configuration; a frame owns one reference of each copy it still has to write.
// Threads: every call, and the done steps of the log's tickets and of its frames' loads, run
// on the database thread; only the frames' read and write steps run on the IO thread. No lock.
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Common/Memory/TPMemManagerAllocator.h"
#include "Common/Streams/TPFileStream.h"
#include "Common/Time/UTCTime.h"
#include "Config/TPChannel.h"
#include "HDB/Engine/THDBStoreServices.h"
#include "HDB/File/THDBFileFrame.h"
#include "HDB/Stores/THDBPartServices.h"

namespace HDB {

class TPConfigLog;

// Frame type 5: channel records back to back behind the header, or (header byte 33) packed as
// one zlib section; with header byte 33 or 32 (the texts are UTF-8) it takes no appends. It
// keeps the copies appended since its last encoding, and those of its pending write until the
// write's result is known.
class TPConfigLogFrame : public TPFileFrame {
 public:
  // Header bytes of this frame type.
  static constexpr size_t kUtf8Byte = 32;
  static constexpr size_t kPackedByte = 33;
  static constexpr int kPackLevel = 8;

  // A new frame of `size` bytes (rounded up to the file alignment; 0: its first encoding sizes
  // it), accepting configurations at once.
  TPConfigLogFrame(TPHistoricalDataBase* database, TPConfigLog* owner, Common::TPFileStream* stream, uint32_t size,
                   int16_t frameNumber);
  // The frame that lies at `position`; it accepts configurations once a load decoded it.
  TPConfigLogFrame(TPHistoricalDataBase* database, TPConfigLog* owner, Common::TPFileStream* stream,
                   int64_t position);
  ~TPConfigLogFrame() override;

  // Appends a copy of `config` for the next write; false when the frame takes no appends (not
  // decoded, full, UTF-8 or packed) or has no room for it (it is then full).
  bool AddChannel(const Client::TPChannel* config);

  // Database thread.
  // Bytes still free for records: the maximum size less the used size after the pending
  // write and the pending records; -1 while the frame has no maximum size.
  int64_t GetRoom() const;
  int64_t GetPendingBytes() const { return pendingBytes_; }
  size_t GetPendingCount() const { return pending_.size(); }
  bool IsUtf8() const;
  bool IsPacked() const;
  int16_t GetFrameNumber() const { return GetHeader().FrameNumber; }
  int64_t GetNextFrame() const { return GetHeader().NextFrame; }
  // The database clock when a configuration was last appended, and before the last decoding.
  int64_t GetChangeTime() const { return changeTime_; }
  int64_t GetLoadTime() const { return loadTime_; }

 protected:
  bool DoStoreToMemStream(int space) override;
  bool DoLoadFromMemStream() override;
  void AfterStoreToFile(int result) override;
  void BeforeLoadFromMemStream() override;

 private:
  Client::TPTextEncoding Encoding() const;
  int64_t Clock() const;
  void ReleaseCarried();
  bool Decode();

  TPConfigLog* const owner_;
  int64_t pendingBytes_ = 0;                 // record sizes of pending_
  std::deque<Client::TPChannel*> pending_;   // one reference each, in append order
  std::vector<Client::TPChannel*> carried_;  // encoded into the pending write; one reference each
  int64_t carriedBytes_ = 0;
  bool sizedByEncoding_ = false;             // the pending write is the first, which sized the frame
  int64_t changeTime_ = 0;
  int64_t loadTime_ = 0;
};

class TPConfigLog {
 public:
  // The group with which a configuration goes on to the following part of a multi-part
  // database.
  static constexpr int64_t kCarryOverGroup = 0x12345678;
  // Charged to HDBObjectMemory: the log, each channel entry, and each configuration beside its
  // record size.
  static constexpr int64_t kObjectBytes = 1028;
  static constexpr int64_t kChannelEntryBytes = 48;
  static constexpr int64_t kConfigBytes = 32;
  // Frame sizes: the first frame with room to grow, and the cap of the doubling.
  static constexpr uint32_t kFirstFrameSize = 8128;
  static constexpr uint32_t kMultiPartFirstFrameSize = 0xFFC0;
  static constexpr uint32_t kLargestFrameSize = 0x1FC00;
  static constexpr uint32_t kMultiPartLargestFrameSize = 0x7FE00;
  // A first encoding of at most this many records leaves the frame room to grow.
  static constexpr int kFewRecords = 2;

  TPConfigLog(TPHistoricalDataBase* database, TPPartServices* part);
  // Ends the log's tickets, deletes every frame and releases every configuration.
  ~TPConfigLog();
  TPConfigLog(const TPConfigLog&) = delete;
  TPConfigLog& operator=(const TPConfigLog&) = delete;

  // Records a configuration and takes over the caller's reference (true); false only while the
  // log is not ready (the caller keeps it). An equal configuration with the same change time
  // is released and appends nothing.
  bool AddChannelConfig(Client::TPChannel* config);
  // A new copy (owned by the caller) of the configuration valid at `time`: the latest whose
  // change time is not later, or the earliest when all are later; null while not loaded or for
  // an unknown channel.
  Client::TPChannel* GetChannelConfig(int64_t channelId, const TPUTCTime& time) const;
  bool HasChannelConfig(int64_t channelId) const;
  int GetChannelCount() const;
  // The channel at that position of the log's order; 0 while not loaded or past the end.
  int64_t GetChannelId(unsigned index) const;

  // Writes what is pending and links new frames; the ticket to wait for, `wait` when nothing
  // was queued, or a negative result.
  int SaveToFile(int wait);
  // Loads the chain the part's header names (or starts frame 0 of a part without one); the
  // ticket to wait for. The log is ready once the last frame has been decoded.
  int LoadFromFile(int wait);

  // Database thread.
  bool IsReady() const { return ready_; }
  bool IsLoaded() const { return loaded_; }
  bool IsModified() const { return modified_; }
  TPConfigLogFrame* GetCurrentFrame() const { return current_; }
  int GetLinkTicket() const { return linkTicket_; }
  size_t GetOpenLinkCount() const { return links_.size(); }
  int64_t GetAccountedBytes() const { return accounted_; }

 private:
  friend class TPConfigLogFrame;
  using TPChannelConfigMap = std::map<int64_t, Client::TPChannel*, std::less<int64_t>,
                                      Common::TPMemManagerAllocator<std::pair<const int64_t, Client::TPChannel*>>>;
  using TPChannelMap = std::unordered_map<int64_t, TPChannelConfigMap, std::hash<int64_t>, std::equal_to<int64_t>,
                                          TPAllocator<std::pair<const int64_t, TPChannelConfigMap>>>;
  // A frame whose first write still has to be recorded: in the header (the first frame) or
  // as the next frame of its predecessor. Named by its serial in the ticket's argument.
  struct SPOpenLink {
    uint64_t serial = 0;
    TPConfigLogFrame* newFrame = nullptr;
    TPConfigLogFrame* previous = nullptr;  // null for the first frame of the chain
    bool queued = false;                   // a NewFrameWritten ticket for it is pending
  };

  static void Startup();
  // Stores `config` under its change time (taking the caller's reference); false when an
  // equal one is stored there.
  bool Insert(Client::TPChannel* config, bool loading);
  void Account(int64_t bytes);
  template <class T>
  void Count(std::atomic<T> SPConfigLogStatistics::*counter);
  // The next frame after `previous`, with room for a record of `recordSize` bytes at least.
  uint32_t NextFrameSize(const TPConfigLogFrame& previous, int64_t recordSize) const;
  int64_t Align(int64_t size) const;
  TPConfigLogFrame* Adopt(std::unique_ptr<TPConfigLogFrame> frame);
  // Deletes the frames that neither the log nor an open link names any more.
  void DropUnusedFrames();
  bool NamedAsNewFrame(const TPConfigLogFrame* frame) const;
  std::list<SPOpenLink>::iterator FindLink(uint64_t serial);
  int QueueLink(SPOpenLink& link, int wait, int previousLink);
  // A configuration no frame can hold: it stays in memory only and is reported.
  void ReportUnplaced(const Client::TPChannel& config, int64_t recordSize) const;

  // Ticket steps.
  int NewFrameWritten(int result, SPCommandTicket* ticket, int64_t serial);
  int LoadNextFrame(int result, SPCommandTicket* ticket, int64_t argument);

  TPHistoricalDataBase* const dataBase_;
  TPPartServices* const part_;
  bool modified_ = false;
  bool ready_ = false;
  bool loaded_ = false;
  int linkTicket_ = 0;  // the pending NewFrameWritten ticket; 0 none
  TPConfigLogFrame* previous_ = nullptr;  // the frame before the current one until its link is queued
  TPConfigLogFrame* current_ = nullptr;   // the frame new configurations are appended to
  std::vector<std::unique_ptr<TPConfigLogFrame>> frames_;  // every frame the log holds
  std::list<SPOpenLink> links_;
  uint64_t lastLinkSerial_ = 0;
  std::unordered_set<int64_t> visited_;  // positions of the chain loaded so far
  TPChannelMap channels_;
  int64_t accounted_ = kObjectBytes;  // added to HDBObjectMemory
};

}  // namespace HDB
