#pragma once
// The failure record of a database: what went wrong since the last Open, read whole by the
// converter to decide whether every accepted value reached the files. Failure events raise a
// serial (the flush reports compare it); counts say what was lost and why. Lost derived data
// (means) is kept apart: it is reported but does not make the record failing.
//
// It also counts what was queued for storing and what the last completed flush acknowledged:
// after a fatal error or a failed close, whatever was queued since and is in no loss count yet
// counts as lost too (a frame in memory, or one written but named by no completed flush).
//
// Threads: any thread records and reads; one mutex guards the record but the queued counts,
// which are atomic (the producers raise them with the queue, under the database's "DataBase").
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace HDB {

// What the lost values of a loss report were.
enum class TPLostValueKind : uint8_t { RawValues, DerivedMeans, ChannelConfigs };

// Why values or configurations were released unstored.
enum class TPLossReason : uint8_t {
  Drain,            // a drain of the add queue could not store them
  Close,            // still queued when the database closed or ended
  FatalPath,        // released by a fatal file error
  StoreDestroyed,   // a store went while it held them modified
  Encoding,         // a frame could not encode them
  MemoryOnly,       // a configuration kept in memory only
  Other,
  // A drain pass released them: the database had no file object, no part took the time, the
  // part was not opened, the part refused them, or the part was still opening while storing
  // was not allowed.
  NoFileObject,
  NoPart,
  PartNotOpened,
  PartRefused,
  PartOpening,
  // Never queued: handed over after a fatal error had stopped the database, or a grid or start
  // value whose copy could not be made.
  RefusedAfterFatal,
  CopyFailed,
  // Queued, but no completed flush acknowledged them before a fatal error or a failed close
  // (counted by Get, never recorded).
  Unacknowledged,
};
inline constexpr size_t kLossReasonCount = 15;

// Failure events that are not losses of values.
enum class TPFailureEvent : uint8_t {
  FatalError,       // a fatal file error stopped the database
  FailedOpen,       // an open ended in failure
  IncompleteClose,  // a step of a close failed
  FailedStore,      // a frame write failed; a later save may still store it (serial only)
};

struct SPFailureRecord {
  uint64_t Serial = 0;      // raised by every failure event but lost derived data
  std::string FirstError;   // the first error text since the last Open
  std::string FirstCause;   // the system's reason of the first file that could not be opened or created
  int FirstCauseCode = 0;   // its error number; 0 when not known
  uint32_t FatalErrors = 0;
  uint32_t FailedOpens = 0;
  uint32_t IncompleteCloses = 0;
  std::array<uint64_t, kLossReasonCount> LostValues{};   // raw values released unstored, by reason
  std::array<uint64_t, kLossReasonCount> LostConfigs{};  // configurations not stored, by reason
  // The first encoding failure: its channel and time span.
  int64_t EncodingChannel = 0;
  int64_t EncodingFirst = 0;
  int64_t EncodingLast = 0;
  // Lost derived data: means that went unstored, and long-time mean misses.
  uint64_t LostMeans = 0;
  uint64_t LongMeanMisses = 0;

  uint64_t TotalLostValues() const;
  uint64_t TotalLostConfigs() const;
  // Whether a count other than lost derived data is above 0.
  bool Failing() const;
};

// How many values and configurations were queued for storing since the Open.
struct SPQueuedCounts {
  uint64_t Values = 0;
  uint64_t Configs = 0;
};

class TPFailureRecord {
 public:
  void Record(TPFailureEvent event, const std::string& error);
  // Keeps the system's reason of a file that could not be opened or created, the first one only.
  void RecordCause(const std::string& cause, int code = 0);
  void RecordLoss(TPLostValueKind kind, TPLossReason reason, uint64_t count, int64_t channel, int64_t first,
                  int64_t last, const std::string& error);
  // The record for the converter: without failing counts only the lost derived data remain
  // (serial and error text are then no failure of their own).
  SPFailureRecord Get(uint64_t longMeanMisses) const;
  uint64_t Serial() const;
  bool HadFatalError() const;
  void Reset();

  // `count` values (RawValues) or configurations (ChannelConfigs) were queued.
  void NoteQueued(TPLostValueKind kind, uint64_t count);
  SPQueuedCounts Queued() const;
  // A flush completed that stored everything queued before `mark`: it is acknowledged, unless a
  // failure event came after the serial `serial` that the flush was judged by.
  void Acknowledge(const SPQueuedCounts& mark, uint64_t serial);
  // What Get adds as lost (slot Unacknowledged): the queued counts since the last
  // acknowledgement less the losses of queued work counted since, zero unless a fatal error or a
  // failed close was recorded; here only when they changed since the last call (to log them
  // once), else zero counts.
  SPQueuedCounts NewlyUnacknowledged();

 private:
  void NoteErrorLocked(const std::string& error);
  SPQueuedCounts UnacknowledgedLocked() const;

  mutable std::mutex lock_;
  SPFailureRecord record_;  // guarded by lock_
  std::atomic<uint64_t> queuedValues_{0};
  std::atomic<uint64_t> queuedConfigs_{0};
  // The last acknowledgement: the queued counts it covered and the losses of queued work counted
  // by then. Guarded by lock_.
  SPQueuedCounts acknowledged_;
  SPQueuedCounts lossesAtAcknowledgement_;
  SPQueuedCounts unacknowledgedTold_;  // guarded by lock_
};

}  // namespace HDB
