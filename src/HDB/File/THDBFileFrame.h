#pragma once
// Frames of database files: the 64-byte frame header, the frame types, and TPFileFrame, the
// base of every frame: placement at 16-byte boundaries at the end of the file, CRC-checked
// headers, rewriting in place, moving to the end of the file, and reading and writing through
// the database's command tickets (or at once, without a database). The frame types supply
// the payload through five virtual operations. The layout is described in
// docs/hdb-file-format.md.
//
// Threads: LoadFromFile, SaveToFile, AbortLoadFromFile, SetNextFramePosition and the frame
// types' setters run on the database thread (or on the unpack thread inside the decoding of
// another frame of the same owner); the read and write steps run on the IO thread, decoding
// on the unpack thread for frames that ask for it, else on the database thread. Any thread
// may read the position, the sizes and the state flags (atomics) and the header (a copy).
// frameLock_ guards the header, its dirty flag, the writes of the full flag and the ticket IDs; it is taken
// before "DataBaseCommand" and never held while a frame type's operation, the log or the
// database's fatal-error handling runs. The payload stream and the write plan pass from step
// to step with the tickets: SaveToFile fills them, the write step empties them, the read step
// fills the payload and the decoding step empties it; a save waits for a pending load and
// its decoding.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Common/Streams/TPFileStream.h"
#include "Common/Streams/TPMemoryStream.h"
#include "HDB/Engine/THDBCommand.h"

namespace HDB {

class TPHistoricalDataBase;
class TPFrameReleaseList;
struct SPFrameStatistics;

enum TFrameType : uint8_t {
  ftHeader = 1,
  ftFileDir = 2,
  ftChannelValue = 3,
  ftFrameDir = 4,
  ftConfigLog = 5,
  ftMeanValue = 6,
  ftMeanFrameDir = 7,
  ftNoMeanValue = 8,
  ftUserConfig = 9,
  ftAlign = 255,
};

// Results of the frame layer.
enum : int {
  HDBERR_FRAME_NO_POSITION = -101,      // a load of a frame that has no place in the file
  HDBERR_FRAME_NOT_LOADABLE = -102,     // already loaded, or nothing to read from
  HDBERR_FRAME_READ = -103,             // the header or payload could not be read or is refused (fatal)
  HDBERR_FRAME_DECODE = -104,           // the payload could not be decoded (fatal unless the type says not)
  HDBERR_FRAME_NOT_INITIALISED = -105,  // a save of a frame without content
  HDBERR_FRAME_ENCODE = -106,           // the payload could not be encoded (fatal)
  HDBERR_FRAME_WRITE_IN_PLACE = -107,   // a write in place reaching outside the frame
  HDBERR_FRAME_APPEND = -108,           // an append beyond the maximum size
  HDBERR_FRAME_WRITE = -109,            // the write failed five times (fatal)
  HDBERR_FRAME_NO_TARGET = -110,        // no file, no signature, no maximum size or nothing encoded
};

inline constexpr int32_t kFrameHeaderSize = 64;
inline constexpr uint32_t kFrameMarker = 0x96696996;
// Frames start at multiples of this.
inline constexpr int64_t kFramePlacement = 16;
inline constexpr int kFrameWriteTries = 5;

// The frame header as it lies in the file (little-endian).
struct SPFrameHeader {
  uint8_t Variant = 0;        // payload variant of the frame type
  uint8_t FrameType = 0;      // TFrameType
  int16_t FrameNumber = 0;    // the frame's number in its chain
  uint8_t Full = 0;           // the frame type declared the frame full
  uint8_t Reserved[3] = {};
  uint32_t MaximumSize = 0;   // bytes the frame owns, header included
  int32_t UsedSize = 0;       // bytes in use, header included; 0 in align frames
  int64_t NextFrame = 0;      // the next frame of the chain; 0 none
  uint8_t TypeSpecific[28] = {};
  uint32_t FrameMarker = 0;
  uint32_t PayloadCrc = 0;    // 0 = none
  uint32_t HeaderCrc = 0;     // over the header with this field 0; 0 = not checked
};
static_assert(sizeof(SPFrameHeader) == kFrameHeaderSize);

// Registers the frame layer's message texts and step names; once, at program start (the
// frame constructors make sure of it too).
void HDBFileFrameStartup();

// How a frame waits between two tries of a failed write (the tests count instead of
// sleeping). Returns the previous one. Any thread.
using TPRetrySleep = void (*)(unsigned milliseconds);
TPRetrySleep SetFrameRetrySleep(TPRetrySleep sleep);

class TPFileFrame {
 public:
  // A new frame; its first write places it at the end of the file.
  TPFileFrame(TPHistoricalDataBase* database, Common::TPFileStream* stream, TFrameType frameType);
  // The frame that lies at `position`; its header is read by its first load.
  TPFileFrame(TPHistoricalDataBase* database, Common::TPFileStream* stream, TFrameType frameType, int64_t position);
  // Ends the frame's tickets (EndCommands) and frees the payload.
  virtual ~TPFileFrame();
  TPFileFrame(const TPFileFrame&) = delete;
  TPFileFrame& operator=(const TPFileFrame&) = delete;

  // Queues a read of the frame (and its decoding) waiting for `waitTicket`; 0 asks for an
  // ordered load (it waits for the load queued as many ordered loads before as may run at
  // once). Answers the ticket to wait for: a join with a load still pending or decoding,
  // `waitTicket` when the frame is loaded, or a negative result. Without a database the frame
  // is read and decoded at once and the answer is the result.
  int LoadFromFile(int waitTicket);
  // The owner gave the pending load up itself: counts it and forgets the load.
  void AbortLoadFromFile();
  // Encodes the frame when it changed and queues its write waiting for `waitTicket`; a save
  // while a write is pending is chained behind it, one while a load is pending runs after
  // it. Answers the ticket to wait for, `waitTicket` when there is nothing to write, or a
  // negative result. Without a database the frame is written at once and the answer is the
  // result.
  int SaveToFile(int waitTicket);
  // SaveToFile once `waitTicket` is done, so that the write holds what the steps before it set
  // (the positions of first frames, which their saves learn when they are written). Answers
  // the ticket to wait for or a negative result; without a database, SaveToFile at once.
  int SaveToFileAfter(int waitTicket);
  // Links the next frame of the chain; false when it is linked so already, or (with a
  // database) when another link is set: a link is set once.
  bool SetNextFramePosition(int64_t position);
  // Test seam: the next write step writes nothing and answers `result` (a code of a write
  // refused before any byte reached the file: -107, -108 or -110). Any thread.
  void RefuseNextWrite(int result);
  // Writes the header of a free-space frame of `size` bytes at `position`; false (with the
  // system's error code in *error) when the stream refused the bytes. Any thread.
  static bool WriteFreeSpace(Common::TPFileStream& stream, int64_t position, uint32_t size, int* error);
  // Writes what the save passes of `list` kept, behind one data sync of each of its streams
  // that received appended frames since its last sync; 0 or a negative result (a failed sync
  // or write is fatal; after a failed sync nothing kept is written). Any thread.
  static int WriteKept(TPHistoricalDataBase* database, TPFrameReleaseList& list);
  // Closes the save pass `opened` counts (when one is open) and writes what it kept; WriteKept's
  // result. `opened` is the file object's count of the passes it opened in `list`.
  static int EndSavePass(TPHistoricalDataBase* database, TPFrameReleaseList& list, std::atomic<int>& opened);
  // Closes every pass `opened` counts and writes what the list kept: before the file object's
  // streams go.
  static void EndAllSavePasses(TPHistoricalDataBase* database, TPFrameReleaseList& list, std::atomic<int>& opened);

  // Any thread.
  TFrameType GetFrameType() const { return frameType_; }
  int64_t GetPosition() const { return position_.load(std::memory_order_acquire); }
  uint32_t GetMaximumSize() const { return maximumSize_.load(std::memory_order_acquire); }
  int32_t GetCurrentSize() const { return currentSize_.load(std::memory_order_acquire); }
  // The used size the file will have once the pending write is done (the current size when
  // none is pending; 0 for a frame never encoded).
  int32_t GetExpectedSize() const { return expectedSize_.load(std::memory_order_acquire); }
  SPFrameHeader GetHeader() const;
  bool IsLoaded() const { return loaded_.load(std::memory_order_acquire); }
  bool IsLoadPending() const { return loadPending_.load(std::memory_order_acquire); }
  bool IsStored() const { return stored_.load(std::memory_order_acquire); }
  bool IsWritten() const { return written_.load(std::memory_order_acquire); }
  bool IsModified() const { return modified_.load(std::memory_order_acquire); }
  bool IsInitialised() const { return initialised_.load(std::memory_order_acquire); }
  bool IsDecoded() const { return decoded_.load(std::memory_order_acquire); }
  // The frame type's full flag (written into the header at the next write).
  bool IsFull() const;
  // The header changed since it was last written.
  bool IsHeaderDirty() const;
  // The pending tickets; 0 none.
  int GetLoadTicket() const;
  int GetStoreTicket() const;
  // No write is queued or chained and nothing changed since the last one: the frame may go.
  bool IsSaveSettled() const;

 protected:
  // Encodes the payload into the payload stream behind its 64 reserved bytes; `space` is the
  // largest size the stream may reach in the frame's place. May set the write position, the
  // full flag, header fields and a relocation. False: encoding failed.
  virtual bool DoStoreToMemStream(int space);
  // Decodes the payload stream (exactly the used size - 64 bytes from position 0) and checks
  // the payload CRC when it is set. False: decoding failed.
  virtual bool DoLoadFromMemStream();
  // The size of a new frame, header included.
  virtual int GetFrameSize();
  // After every write step (on the database thread), with the write's own result: 0, or the
  // code of a write that did not happen (-107 to -110). A write whose wait failed still
  // writes, and its own result may be 0.
  virtual void AfterStoreToFile(int result);
  // Before decoding.
  virtual void BeforeLoadFromMemStream();
  // Why the last decoding failed, when the frame knows more than that it did (a parser's
  // message); empty otherwise. Its failure line names it after the file.
  virtual std::string DecodeFailureCause() const;

  // The first step of every derived destructor: ends the frame's tickets, waiting for a step
  // of them that runs on another thread, so that none calls into a part already destroyed.
  void EndCommands();

  TPHistoricalDataBase* DataBase() const { return dataBase_; }
  Common::TPFileStream* Stream() const { return stream_; }
  Common::TPMemoryStream& Payload() { return *payload_; }
  // For packing the payload in place (ZipStream).
  std::unique_ptr<Common::TPMemoryStream>& PayloadStream() { return payload_; }

  // Changes the header under the frame's lock and marks it to be written.
  template <class Change>
  void ChangeHeader(Change&& change) {
    const std::lock_guard<std::mutex> hold(frameLock_);
    change(header_);
    headerDirty_ = true;
  }
  void MarkHeaderDirty() {
    ChangeHeader([](SPFrameHeader&) {});
  }
  // Sets header fields of a frame that is not in the file yet without asking for a write: they
  // go out with its first write (constructors).
  template <class Change>
  void PresetHeader(Change&& change) {
    const std::lock_guard<std::mutex> hold(frameLock_);
    change(header_);
  }
  void SetPayloadCrc(uint32_t crc);
  // Whether the payload as read matches the header's payload CRC (true when it has none).
  bool PayloadCrcMatches();
  void SetFull(bool full);
  // The size the frame owns; 0 takes GetFrameSize (rounded up to 16) at the next save.
  void SetMaximumSize(uint32_t size) { maximumSize_.store(size, std::memory_order_release); }
  // From DoStoreToMemStream only (the write step takes them over): the next write of the
  // encoded bytes goes to this file position (a write in place), or moves the frame to the end
  // of the file with the new maximum size.
  void SetWritePosition(int64_t position) { writePosition_ = position; }
  void Relocate(uint32_t newMaximumSize);
  void SetModified() { modified_.store(true, std::memory_order_release); }
  // The next write is not kept by an open save pass: it goes out behind the write barrier at
  // once (a change that must reach the file before the writes queued after it).
  void WriteNextAtOnce() { writeAtOnce_.store(true, std::memory_order_release); }
  // After a write that did not happen (AfterStoreToFile with a negative result): the next
  // encoding counts from the used size the file has.
  void ResetExpectedSize() {
    expectedSize_.store(currentSize_.load(std::memory_order_acquire), std::memory_order_release);
  }
  void SetInitialised() { initialised_.store(true, std::memory_order_release); }
  void SetDecoded(bool decoded) { decoded_.store(decoded, std::memory_order_release); }
  // Set by the constructors of frame types: decode on the unpack thread; a decoding failure
  // that only this frame suffers (the frame stays undecoded, its load succeeds).
  void SetUnpack(bool unpack) { unpack_ = unpack; }
  void SetDecodeFailureFatal(bool fatal) { decodeFailureFatal_ = fatal; }

 private:
  friend void HDBFileFrameStartup();
  struct SPWritePlan;

  // Ticket steps.
  int DoLoadFromFile(int previousResult, SPCommandTicket* ticket, int64_t argument);
  int DoLoadFromFileDone(int previousResult, SPCommandTicket* ticket, int64_t argument);
  int DoStoreToFile(int previousResult, SPCommandTicket* ticket, int64_t argument);
  int DoStoreToFileDone(int previousResult, SPCommandTicket* ticket, int64_t argument);
  int DoSaveToFile(int previousResult, SPCommandTicket* ticket, int64_t argument);

  // A ticket that waits for `waitTicket` and `ticket`; frameLock_ held.
  int JoinLocked(int waitTicket, int ticket);
  // Reads the header and payload; false when they cannot be read or are refused.
  bool ReadFrame();
  // The write of the write step: 0 or a negative result.
  int WriteStep();
  // Encodes a modified frame for its next write; 0 or a negative result.
  int Encode();
  // Places the frame and decides what its write puts where; frameLock_ held.
  void PlanWriteLocked(SPWritePlan& plan);
  // Whether the planned in-place write may name other frames: positions in the header and the
  // directory frames, or the frame's chain link.
  bool MayNameFrames(const SPWritePlan& plan) const;
  // The write barrier: syncs the file object's streams that received appended frames since
  // their last sync (after the writes a save pass kept), so that an in-place write never names
  // a frame the disk may not hold yet; 0 or a negative result (a failed sync is fatal).
  int SyncAppendedFrames();
  static int SyncAppendedStreams(TPHistoricalDataBase* database, const std::vector<Common::TPFileStream*>& streams);
  // Hands the planned write to the open save pass of the file object; false when none is open
  // (or the frame's place is not in the file yet).
  bool KeepPlanned(const SPWritePlan& plan);
  // The bytes of the planned write, in the order they are written; the count.
  struct SPWriteRange {
    int64_t offset;
    const void* data;
    int64_t size;
  };
  int PlannedRanges(const SPWritePlan& plan, SPWriteRange (&ranges)[2]);
  // After the planned write succeeded: the frame takes its place, sizes and header.
  void TakePlannedPlace(const SPWritePlan& plan);
  // After the planned write was refused or failed: the frame keeps the place it had.
  void KeepOldPlace(const SPWritePlan& plan);
  // Reports a write that would reach outside the frame.
  void LogWriteTooLarge(const SPWritePlan& plan) const;
  // Writes as planned, with retries; 0 or a negative result.
  int WritePlanned(const SPWritePlan& plan);
  // Runs `attempt` (which answers what failed, or nullptr) up to kFrameWriteTries times.
  template <class Attempt>
  int WriteWithRetries(Attempt&& attempt);
  template <class Attempt>
  static int WriteWithRetries(TPHistoricalDataBase* database, Common::TPFileStream& stream, Attempt&& attempt);
  // Lays an align frame over the place a moved frame left.
  int FreeOldPlace(int64_t position, uint32_t size);
  // The place a moved frame left: freed at once, or kept for the release list of its stream.
  int LeaveOldPlace(int64_t position, uint32_t size);
  // The bytes behind the payload's reserved header.
  int64_t PayloadBytes() const;
  // Adds one to a counter of the database's frame statistics.
  template <class T>
  void Count(std::atomic<T> SPFrameStatistics::*counter);
  // Hands a failure to the database's fatal-error handling, or to the log without one.
  void ReportFatal(const std::string& text);
  static void ReportFatal(TPHistoricalDataBase* database, const std::string& text);
  // A write that failed raises the failure serial of the database (a later save may still
  // store what it held).
  void NoteFailedStore(int result) const;
  static void NoteFailedStore(TPHistoricalDataBase* database, const Common::TPFileStream* stream, int result);

  TPHistoricalDataBase* const dataBase_;
  Common::TPFileStream* const stream_;
  const TFrameType frameType_;

  mutable std::mutex frameLock_;
  SPFrameHeader header_;     // guarded by frameLock_; its CRC field stays 0
  bool headerDirty_ = false;  // guarded by frameLock_
  // Changed under frameLock_; read without it (IsFull is asked for every value a frame takes).
  std::atomic<bool> full_{false};
  int loadTicket_ = 0;        // guarded by frameLock_; set until the decoding has run
  int storeTicket_ = 0;       // guarded by frameLock_
  int chainedSaveTicket_ = 0;  // guarded by frameLock_

  std::atomic<int64_t> position_{0};  // 0: not placed yet
  std::atomic<uint32_t> maximumSize_{0};
  std::atomic<int32_t> currentSize_{0};   // used size of what is in the file
  std::atomic<int32_t> expectedSize_{0};  // used size once the pending write is done
  std::atomic<bool> loaded_{false};
  std::atomic<bool> loadPending_{false};
  std::atomic<bool> stored_{false};
  std::atomic<bool> written_{false};
  std::atomic<bool> modified_{false};
  std::atomic<bool> initialised_{false};
  std::atomic<bool> decoded_{false};

  // Handed from step to step with the tickets.
  std::unique_ptr<Common::TPMemoryStream> payload_;
  int64_t writePosition_ = 0;  // 0: append behind the used part
  bool relocate_ = false;
  std::atomic<int> ownWriteResult_{0};  // of the last write step, for its done step
  // The place the last write step left for the stream's release list (size 0: none).
  int64_t leftPosition_ = 0;
  uint32_t leftSize_ = 0;
  std::atomic<int> refuseNextWrite_{0};  // test seam: the code the next write answers
  std::atomic<bool> writeAtOnce_{false};

  // Set by the constructors of frame types.
  bool unpack_ = false;
  bool decodeFailureFatal_ = true;

  bool commandsEnded_ = false;  // owner thread only
};

// Free space: a frame of type 255 that fills `size` bytes (at least 64); only its header is
// written, with used size 0.
class TPAlignFrame : public TPFileFrame {
 public:
  TPAlignFrame(TPHistoricalDataBase* database, Common::TPFileStream* stream, uint32_t size);
  ~TPAlignFrame() override;

 protected:
  bool DoStoreToMemStream(int space) override;
  bool DoLoadFromMemStream() override;
};

}  // namespace HDB
