/*
 * Keeps the state that the stores of a database share with other threads: the clock of the last
 * timer tick, the published value memory and the record of losses and failures.
 */
#include "HDB/Engine/THDBStoreServices.h"

#include <cinttypes>
#include <cstdio>

#include "Common/Runtime/TPLog.h"
#include "Common/Time/UTCTime.h"
#include "Common/Time/UTCTimeText.h"
#include "HDB/Engine/THDBGlobals.h"

namespace HDB {

// Ticks once at construction, so that LastTimerTime holds a time before the first timer tick.
TPDataBaseStoreServices::TPDataBaseStoreServices() { TickClock(); }

void TPDataBaseStoreServices::SetClockReading(TPClockReading reading) {
  clockReading_.store(reading, std::memory_order_release);
}

void TPDataBaseStoreServices::TickClock() {
  const TPClockReading reading = clockReading_.load(std::memory_order_acquire);
  LastTimerTime.store(reading ? reading() : TPUTCTime::Now(false).count, std::memory_order_release);
}

void TPDataBaseStoreServices::PublishValueMemoryDeltas() {
  // The first delta is widened to 64 bits, so that the sum of two large int32 deltas cannot
  // overflow.
  HDBValueMemory.fetch_add(int64_t{ValueMemoryDelta} + FrameMemoryDelta);
  ValueMemoryDelta = 0;
  FrameMemoryDelta = 0;
}

void TPDataBaseStoreServices::ReportLostValues(int64_t channelId, int64_t firstTime, int64_t lastTime, uint32_t count,
                                               const std::string& reason, TPLostValueKind kind,
                                               TPLossReason cause) {
  const bool raw = kind == TPLostValueKind::RawValues;
  const char* const what = raw ? "raw values" : kind == TPLostValueKind::DerivedMeans ? "derived means" : "configurations";
  char text[512];
  // snprintf cuts the text at 511 characters; log and failure record get the same, possibly
  // shortened, text.
  std::snprintf(text, sizeof text, "Values lost: channel %016" PRIX64 ", %u %s from %s to %s: %s",
                static_cast<uint64_t>(channelId), count, what, NsToLocalString(firstTime).c_str(),
                NsToLocalString(lastTime).c_str(), reason.c_str());
  LogString(raw ? LOG_ERROR : LOG_WARNING, LOG_CLASS_SYSTEM, text, 0);
  FailureRecord.RecordLoss(kind, cause, count, channelId, firstTime, lastTime, text);
}

void TPDataBaseStoreServices::RecordFailure(TPFailureEvent event, const std::string& error) {
  FailureRecord.Record(event, error);
}

SPFailureRecord TPDataBaseStoreServices::GetFailureRecord() const {
  // The misses are counted outside the record and joined in at each reading.
  return FailureRecord.Get(LongMeanStatistics.Misses.load(std::memory_order_relaxed));
}

}  // namespace HDB
