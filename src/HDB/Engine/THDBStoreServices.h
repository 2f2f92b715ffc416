#pragma once
// What a database offers its value stores besides the tickets: the storage options they read,
// the database clock, the statistics of the value frames, containers and indexes, the
// value-memory deltas of the add pass, the count of pending container saves and the report of
// values that could not be stored. A base of TPHistoricalDataBase, so that the
// stores reach these under the database's names (CompressedFormat, LastTimerTime,
// ReportLostValues, ...).
//
// Threads: the options are set while the database is closed, read by any thread; the clock is
// taken by the database thread's timer (or set by a test) and read by any thread; the
// statistics count on any thread; the two deltas belong to the database thread; a loss report
// may come from any thread.
#include <atomic>
#include <cstdint>
#include <string>

#include "HDB/Engine/THDBFailureRecord.h"

namespace HDB {

// Counters of the value frames: encodings count on the database thread, decodings on the
// unpack thread.
struct SPValueFrameStatistics {
  std::atomic<uint32_t> Writes{0};  // payload encodings
  std::atomic<uint32_t> Loads{0};   // payload decodings
  std::atomic<uint32_t> Fails{0};   // payload decodings that failed
};

// Counters of the configuration logs: the frame counters count appends, frames started,
// encodings and decodings of configuration-log frames; the log counters count recorded
// configurations, saves with changes, links queued for new frames and their outcome. The
// database thread counts; any thread reads them.
struct SPConfigLogStatistics {
  // "Config Frames:"
  std::atomic<uint32_t> FrameConfigsAdded{0};
  std::atomic<uint32_t> FramesNew{0};
  std::atomic<uint32_t> FrameWrites{0};
  std::atomic<uint32_t> FrameLoads{0};
  std::atomic<uint32_t> FrameFails{0};
  // "Config Log  :"
  std::atomic<uint32_t> LogConfigsAdded{0};
  std::atomic<uint32_t> LogWrites{0};
  std::atomic<uint32_t> Links{0};
  std::atomic<uint32_t> LinksWritten{0};
  std::atomic<uint32_t> LinkFails{0};
};

// Counters of the no-mean stores (markers and values without payload): values offered and
// values refused. The database thread counts; any thread reads them.
struct SPNoMeanStatistics {
  std::atomic<uint64_t> Values{0};
  std::atomic<uint32_t> Fails{0};
};

// Counters of the value containers; the database thread counts.
struct SPValueContainerStatistics {
  std::atomic<uint64_t> ValuesOffered{0};
  std::atomic<uint32_t> ValuesRefused{0};
  std::atomic<uint32_t> ValuesQueued{0};    // arrived while their container was loading
  std::atomic<uint32_t> QueuedReplayed{0};  // queued values inserted after the load
  std::atomic<uint32_t> QueuedDropped{0};   // queued values released by a destroyed container
  std::atomic<uint32_t> SaveRequests{0};
  std::atomic<uint32_t> SavesRun{0};
};

// Counters of the value indexes of the parts and their directory frames; the database thread
// counts (a directory frame's decoding on the unpack thread).
struct SPValueIndexStatistics {
  // Directory frames made for a new part or a full current frame, read at opening, read again
  // for an update, released from memory, destroyed with the index, destroyed unsaved.
  std::atomic<uint32_t> DirFramesNew{0};
  std::atomic<uint32_t> DirFramesExists{0};
  std::atomic<uint32_t> DirFramesUpdate{0};
  std::atomic<uint32_t> DirFramesDelete{0};
  std::atomic<uint32_t> DirFramesDestruct{0};
  std::atomic<uint32_t> DirFramesIncomplete{0};
  std::atomic<uint32_t> DirFrameWrites{0};
  std::atomic<uint32_t> EntryAdds{0};
  std::atomic<uint32_t> EntryAddFails{0};
  std::atomic<uint64_t> EntryUpdates{0};
  std::atomic<uint32_t> EntryUpdateFails{0};
  // Containers found (exists) or made (create, new) for writing, reading and searching.
  std::atomic<uint32_t> WriteExists{0};
  std::atomic<uint32_t> WriteCreate{0};
  std::atomic<uint32_t> WriteNew{0};
  std::atomic<uint32_t> ReadExists{0};
  std::atomic<uint32_t> ReadCreate{0};
  std::atomic<uint32_t> SearchExists{0};
  std::atomic<uint32_t> SearchCreate{0};
  std::atomic<uint32_t> ContainersDelete{0};    // idle containers deleted
  std::atomic<uint32_t> ContainersDestruct{0};  // deleted with their index
  std::atomic<uint32_t> DroppedDirUpdates{0};   // queued entry updates lost with their index
};

// Counters of mean stores (slot 1: stores whose mean directories and mean frames share one file,
// as in a single file, a one-file part or a long-time mean part; slot 0: those of a part's
// separate index and mean files): mean frames, containers, mean indexes and directory frames. The
// database thread counts, frame decodings on the unpack thread; any thread reads them.
struct SPMeanStatistics {
  // Mean frames: payload encodings, decodings and failed decodings.
  std::atomic<uint32_t> FrameWrites{0};
  std::atomic<uint32_t> FrameLoads{0};
  std::atomic<uint32_t> FrameFails{0};
  // Mean containers.
  std::atomic<uint64_t> ValuesOffered{0};
  std::atomic<uint32_t> ValuesRefused{0};
  std::atomic<uint32_t> ValuesDeferred{0};    // arrived while their container was loading
  std::atomic<uint32_t> DeferredReplayed{0};  // deferred values added after the load
  std::atomic<uint32_t> DeferredDropped{0};   // deferred values released by a destroyed container
  std::atomic<uint32_t> FrameLimitRefused{0};  // refused: the container has its last frame number
  std::atomic<uint32_t> SaveRequests{0};
  std::atomic<uint32_t> SavesRun{0};
  // The mean index and its directory frames: the counters of a value index.
  SPValueIndexStatistics Index;
  std::atomic<uint32_t> EntriesSkipped{0};  // damaged directory entries left out at opening
};

// Flushes of the database's file objects: every flush asked for, those asked for while one was
// pending, and those finished. The database thread counts; any thread reads them.
struct SPFlushStatistics {
  std::atomic<uint32_t> Flushs{0};
  std::atomic<uint32_t> Busy{0};
  std::atomic<uint32_t> Done{0};
  // The write barrier's data syncs before in-place rewrites that point to appended frames,
  // and the time they took (ns).
  std::atomic<uint32_t> BarrierSyncs{0};
  std::atomic<uint64_t> BarrierSyncNs{0};
};

// Counters of one kind of part of a multi-part database (data parts, long-time mean parts):
// part objects made for writing a part without a file (New), for writing an existing file
// (Exists) and for reading (Read), destroyed as idle (Delete) and when the directory file
// closes (Destruct), and parts that the size and time limits deleted. The database thread
// counts; any thread reads them.
struct SPPartDirStatistics {
  std::atomic<uint32_t> New{0};
  std::atomic<uint32_t> Exists{0};
  std::atomic<uint32_t> Read{0};
  std::atomic<uint32_t> Delete{0};
  std::atomic<uint32_t> Destruct{0};
  std::atomic<uint32_t> LimitDeleted{0};
};

// Counters of the long-time mean files: values handed to them, refused, queued while a file
// opened, queued values handed on after the open and dropped at a close, and values for which
// no long-time mean file existed (Misses). The database thread counts; any thread reads them.
struct SPLongMeanStatistics {
  std::atomic<uint64_t> Values{0};
  std::atomic<uint32_t> Refused{0};
  std::atomic<uint32_t> Queued{0};
  std::atomic<uint32_t> QueuedHandedOn{0};
  std::atomic<uint32_t> Dropped{0};
  std::atomic<uint64_t> Misses{0};
};

// A reading of a clock: ns since 1979-12-30 00:00 UTC.
using TPClockReading = int64_t (*)();

class TPDataBaseStoreServices {
 public:
  TPDataBaseStoreServices(const TPDataBaseStoreServices&) = delete;
  TPDataBaseStoreServices& operator=(const TPDataBaseStoreServices&) = delete;

  // --- Storage options, set while the database is closed.
  // Value blocks may be packed and new parts go to format 23; set only by tests.
  std::atomic<bool> CompressedFormat{false};
  // Each data part of a multi-part database is one file.
  std::atomic<bool> OnePartFiles{false};
  // The files are written for throughput: value blocks are packed at zlib level 4.
  std::atomic<bool> HighThroughput{false};
  // Means are stored with their minimum and maximum (the directory file's option).
  std::atomic<bool> StoreMeanMinMaxValues{false};

  // --- The database clock: the time of the current timer tick.
  std::atomic<int64_t> LastTimerTime{0};
  // The clock's source for the coming ticks (null: the system clock, without precision).
  void SetClockReading(TPClockReading reading);
  // LastTimerTime := a reading of the clock's source (at every timer tick).
  void TickClock();

  SPValueFrameStatistics ValueFrameStatistics;
  SPConfigLogStatistics ConfigLogStatistics;
  SPNoMeanStatistics NoMeanStatistics;
  SPValueContainerStatistics ContainerStatistics;
  SPValueIndexStatistics IndexStatistics;
  SPMeanStatistics MeanStatistics[2];
  SPFlushStatistics FlushStatistics;
  SPPartDirStatistics DataPartStatistics;
  SPPartDirStatistics MeanPartStatistics;
  SPLongMeanStatistics LongMeanStatistics;

  // The span of one data part of a multi-part database (ns; 0: none); set while closed.
  std::atomic<int64_t> FileTimeRange{0};

  // Container saves queued and not yet done: raised for each save a container queues, lowered
  // when it is done or merged into another. Any thread reads it (the write back-pressure).
  std::atomic<int32_t> PendingContainerSaves{0};

  // --- Value memory that the value containers and the value frames took on the database
  // thread since the last publication; database thread only.
  int32_t ValueMemoryDelta = 0;
  int32_t FrameMemoryDelta = 0;
  // Adds both deltas to HDBValueMemory in one atomic addition and sets them to 0 (the end of
  // an add pass, and the database thread's end).
  void PublishValueMemoryDeltas();

  // Logs one line about `count` values of a channel, from `firstTime` to `lastTime`, that
  // could not be stored, and why: an error for raw values, a warning for derived means and for
  // channel configurations kept in memory only; enters them in the failure record.
  void ReportLostValues(int64_t channelId, int64_t firstTime, int64_t lastTime, uint32_t count,
                       const std::string& reason, TPLostValueKind kind,
                       TPLossReason cause = TPLossReason::Other);
  // Enters a failure event (a fatal error, a failed open or close, a failed store) with its
  // error text in the failure record.
  void RecordFailure(TPFailureEvent event, const std::string& error);
  // The failure record since the last Open (kept after the close). Any thread.
  SPFailureRecord GetFailureRecord() const;

 protected:
  TPDataBaseStoreServices();
  ~TPDataBaseStoreServices() = default;

  TPFailureRecord FailureRecord;

 private:
  std::atomic<TPClockReading> clockReading_{nullptr};
};

}  // namespace HDB
