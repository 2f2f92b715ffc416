/*
 * Keeps the running account of storage failures: error counts, the first error and cause, and
 * losses by reason. Writers add to one record under a mutex, while the counts of queued work are
 * atomics raised without it. An acknowledgement moves a baseline forward, and once a fatal error
 * or incomplete close is recorded, work queued past that baseline is reported as unacknowledged.
 * That figure is worked out on demand, so readers get a copy with it filled in.
 */
#include "HDB/Engine/THDBFailureRecord.h"

#include <numeric>

namespace HDB {

namespace {

using TPLossCounts = std::array<uint64_t, kLossReasonCount>;

uint64_t Sum(const TPLossCounts& counts) { return std::accumulate(counts.begin(), counts.end(), uint64_t{0}); }

uint64_t Slot(const TPLossCounts& counts, TPLossReason reason) { return counts[static_cast<size_t>(reason)]; }

// The losses of work that had been queued: all but what was never queued.
uint64_t QueuedLosses(const TPLossCounts& counts) {
  // Unacknowledged is left out because it is derived from this sum; counting it would make a
  // reported figure cancel itself.
  return Sum(counts) - Slot(counts, TPLossReason::RefusedAfterFatal) - Slot(counts, TPLossReason::CopyFailed) -
         Slot(counts, TPLossReason::Unacknowledged);
}

// Queued since the acknowledgement and in no loss count since: those lost counted since may be
// of the same work, so only what goes beyond them is added.
uint64_t Beyond(uint64_t queued, uint64_t acknowledged, uint64_t lossesNow, uint64_t lossesThen) {
  // Both subtractions are unsigned, so neither baseline may exceed its current count. With 100
  // queued, 60 acknowledged and losses grown from 5 to 15, 40 are open, 10 of them already
  // counted, and 30 is returned.
  const uint64_t unacknowledged = queued - acknowledged;
  const uint64_t lostSince = lossesNow - lossesThen;
  return unacknowledged > lostSince ? unacknowledged - lostSince : 0;
}

}  // namespace

uint64_t SPFailureRecord::TotalLostValues() const { return Sum(LostValues); }

uint64_t SPFailureRecord::TotalLostConfigs() const { return Sum(LostConfigs); }

bool SPFailureRecord::Failing() const {
  // Lost means, long mean misses and a recorded cause don't count as failure.
  return FatalErrors > 0 || FailedOpens > 0 || IncompleteCloses > 0 || TotalLostValues() > 0 ||
         TotalLostConfigs() > 0;
}

void TPFailureRecord::NoteErrorLocked(const std::string& error) {
  // Each step of the serial voids an acknowledgement begun under the earlier value.
  ++record_.Serial;
  if (record_.FirstError.empty()) record_.FirstError = error;
}

void TPFailureRecord::Record(TPFailureEvent event, const std::string& error) {
  const std::lock_guard<std::mutex> hold(lock_);
  NoteErrorLocked(error);
  switch (event) {
    case TPFailureEvent::FatalError:
      ++record_.FatalErrors;
      break;
    case TPFailureEvent::FailedOpen:
      ++record_.FailedOpens;
      break;
    case TPFailureEvent::IncompleteClose:
      ++record_.IncompleteCloses;
      break;
    // Has no counter, yet the serial has moved and the error may have become the first one.
    case TPFailureEvent::FailedStore:
      break;
  }
}

void TPFailureRecord::RecordCause(const std::string& cause, int code) {
  const std::lock_guard<std::mutex> hold(lock_);
  // The first non-empty cause stays, together with its code; the serial is left alone.
  if (!record_.FirstCause.empty()) return;
  record_.FirstCause = cause;
  record_.FirstCauseCode = code;
}

void TPFailureRecord::RecordLoss(TPLostValueKind kind, TPLossReason reason, uint64_t count, int64_t channel,
                                 int64_t first, int64_t last, const std::string& error) {
  // Leaving here keeps an empty loss from moving the serial and blocking an acknowledgement.
  if (count == 0) return;
  const std::lock_guard<std::mutex> hold(lock_);
  const size_t slot = static_cast<size_t>(reason);
  switch (kind) {
    case TPLostValueKind::DerivedMeans:
      record_.LostMeans += count;
      // Returns rather than breaks, so lost means neither move the serial nor set the first error.
      return;
    case TPLostValueKind::ChannelConfigs:
      record_.LostConfigs[slot] += count;
      break;
    case TPLostValueKind::RawValues:
      record_.LostValues[slot] += count;
      // Channel 0 stands for no encoding loss noted yet; later ones add to the count but keep the
      // first range.
      if (reason == TPLossReason::Encoding && record_.EncodingChannel == 0) {
        record_.EncodingChannel = channel;
        record_.EncodingFirst = first;
        record_.EncodingLast = last;
      }
      break;
  }
  NoteErrorLocked(error);
}

SPFailureRecord TPFailureRecord::Get(uint64_t longMeanMisses) const {
  SPFailureRecord copy;
  {
    const std::lock_guard<std::mutex> hold(lock_);
    copy = record_;
    const SPQueuedCounts unacknowledged = UnacknowledgedLocked();
    // Assigned, not added: the derived figure replaces whatever the slot held, and only in the
    // copy.
    copy.LostValues[static_cast<size_t>(TPLossReason::Unacknowledged)] = unacknowledged.Values;
    copy.LostConfigs[static_cast<size_t>(TPLossReason::Unacknowledged)] = unacknowledged.Configs;
  }
  copy.LongMeanMisses = longMeanMisses;
  if (copy.Failing()) return copy;
  // A cause alone is no failure either; it tells why a refused open was refused.
  SPFailureRecord derived;
  // Without a failure, the serial and first error are dropped from the result, so a failed store
  // alone doesn't show here.
  derived.FirstCause = copy.FirstCause;
  derived.FirstCauseCode = copy.FirstCauseCode;
  derived.LostMeans = copy.LostMeans;
  derived.LongMeanMisses = copy.LongMeanMisses;
  return derived;
}

uint64_t TPFailureRecord::Serial() const {
  const std::lock_guard<std::mutex> hold(lock_);
  return record_.Serial;
}

bool TPFailureRecord::HadFatalError() const {
  const std::lock_guard<std::mutex> hold(lock_);
  return record_.FatalErrors > 0;
}

void TPFailureRecord::Reset() {
  const std::lock_guard<std::mutex> hold(lock_);
  record_ = SPFailureRecord{};
  queuedValues_ = 0;
  queuedConfigs_ = 0;
  acknowledged_ = SPQueuedCounts{};
  lossesAtAcknowledgement_ = SPQueuedCounts{};
  unacknowledgedTold_ = SPQueuedCounts{};
}

void TPFailureRecord::NoteQueued(TPLostValueKind kind, uint64_t count) {
  std::atomic<uint64_t>& queued = kind == TPLostValueKind::ChannelConfigs ? queuedConfigs_ : queuedValues_;
  // Relaxed order is enough for a bare count; it publishes no other data.
  queued.fetch_add(count, std::memory_order_relaxed);
}

SPQueuedCounts TPFailureRecord::Queued() const {
  return {queuedValues_.load(std::memory_order_relaxed), queuedConfigs_.load(std::memory_order_relaxed)};
}

// The caller reads the serial and the mark before the work is confirmed, then passes both. If the
// serial was 3 and a loss made it 4 meanwhile, the old baseline stays.
void TPFailureRecord::Acknowledge(const SPQueuedCounts& mark, uint64_t serial) {
  const std::lock_guard<std::mutex> hold(lock_);
  if (record_.Serial != serial) return;
  acknowledged_ = mark;
  // Losses up to now belong to the settled part, so later ones alone reduce the open count.
  lossesAtAcknowledgement_ = {QueuedLosses(record_.LostValues), QueuedLosses(record_.LostConfigs)};
}

SPQueuedCounts TPFailureRecord::NewlyUnacknowledged() {
  const std::lock_guard<std::mutex> hold(lock_);
  const SPQueuedCounts now = UnacknowledgedLocked();
  // Repeats are silent, but a change returns the whole total: after 30 was told, 45 yields 45, not
  // 15.
  if (now.Values == unacknowledgedTold_.Values && now.Configs == unacknowledgedTold_.Configs) return {};
  unacknowledgedTold_ = now;
  return now;
}

SPQueuedCounts TPFailureRecord::UnacknowledgedLocked() const {
  // Until a fatal error or incomplete close, queued work is merely pending. The caller must hold
  // the lock.
  if (record_.FatalErrors == 0 && record_.IncompleteCloses == 0) return {};
  const SPQueuedCounts queued = Queued();
  return {Beyond(queued.Values, acknowledged_.Values, QueuedLosses(record_.LostValues),
                 lossesAtAcknowledgement_.Values),
          Beyond(queued.Configs, acknowledged_.Configs, QueuedLosses(record_.LostConfigs),
                 lossesAtAcknowledgement_.Configs)};
}

}  // namespace HDB
