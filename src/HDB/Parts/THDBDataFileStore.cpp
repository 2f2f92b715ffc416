// Storing values into a part file: markers into its no-mean store, everything else into the
// value container of its channel; the part's format version, value count and time range.
#include "Common/Runtime/TPLog.h"
#include "HDB/Engine/THDBDataBase.h"
#include "HDB/Engine/THDBGlobals.h"
#include "HDB/Parts/THDBDataFile.h"

namespace HDB {

using Client::TPValue;
using Client::TPValueType;

namespace {

constexpr int32_t kPayloadVersion = 22;     // the first format of types 18 to 20 and above 252
constexpr int32_t kCompressedVersion = 23;  // the format of packed value blocks

bool NeedsPayloadVersion(TPValueType type) {
  const auto code = static_cast<uint8_t>(type);
  return (code >= 18 && code <= 20) || code > 252;
}

}  // namespace

bool TPDataFile::AddValue(TPValue* value) {
  lastAccess_ = Clock();
  if (!writable_) {
    if (!closing_) {
      LogFormat(LOG_ERROR, LOG_CLASS_SYSTEM, 0, 0, DataBaseMessageText("ReadOnlyFile"), name_.c_str());
    }
    return false;
  }
  // Before its open has completed the part writes no header: the write path holds values back
  // until the part is ready.
  if (!openDone_) return StoreFailed(*value, false);
  MarkStored();
  RaiseForType(value->type);
  const int64_t channel = value->channelId;
  const int64_t time = value->timeNs;
  if (value->type == TPValueType::Marker || value->type == TPValueType::NoMeanNone) {
    if (!noMeanStore_ || !noMeanStore_->AddValue(value)) return StoreFailed(*value, noMeanStore_ != nullptr);
    AddToMeanValues(value);
    TPValue::Release(value);
    writeErrorLogged_ = false;
    NoteTimes(time, time);
    return true;
  }
  int64_t end = time;
  const uint32_t samples = TPChannelValueContainer::SamplesOf(*value, end);
  valueCount_ += samples;
  TPChannelValueContainer* container = valueIndex_->GetWriteContainer(channel, value);
  // A container that refuses the value at its size limit has ended its slice: asked again,
  // the index starts the channel's next container for a value behind that slice.
  bool stored = container && container->AddValue(value);
  if (!stored && container) {
    TPChannelValueContainer* next = valueIndex_->GetWriteContainer(channel, value);
    stored = next && next->AddValue(value);
    if (!stored) {
      database_->ReportLostValues(channel, time, end, samples, "its value container refused it",
                                  TPLostValueKind::RawValues, TPLossReason::Drain);
    }
  }
  if (!stored) return StoreFailed(*value, container != nullptr);
  writeErrorLogged_ = false;
  NoteTimes(time, end);
  return true;
}

void TPDataFile::MarkStored() {
  ++storeSerial_;
  if (dirty_) return;
  // The first change after a flush marks the file on disk as not closed cleanly.
  dirty_ = true;
  header_->SetCleanlyClosed(false);
}

void TPDataFile::RaiseForType(TPValueType type) {
  const int32_t version = formatVersion_.load();
  if (version >= kCompressedVersion) return;
  if (database_->CompressedFormat) {
    RaiseFileVersion(kCompressedVersion);
  } else if (version < kPayloadVersion && NeedsPayloadVersion(type)) {
    RaiseFileVersion(kPayloadVersion);
  }
}

bool TPDataFile::StoreFailed(const TPValue& value, bool storeExisted) {
  StopInDebugger();
  if (writeErrorLogged_) return false;
  LogFormat(LOG_ERROR, LOG_CLASS_SYSTEM, 0, 0, DataBaseMessageText("CannotWriteValue"),
            static_cast<unsigned long long>(value.channelId), storeExisted ? 1 : 0);
  writeErrorLogged_ = true;
  return false;
}

void TPDataFile::NoteTimes(int64_t first, int64_t last) {
  int64_t known = firstTime_.load(std::memory_order_relaxed);
  while (first < known && !firstTime_.compare_exchange_weak(known, first, std::memory_order_relaxed)) {
  }
  known = lastTime_.load(std::memory_order_relaxed);
  while (last > known && !lastTime_.compare_exchange_weak(known, last, std::memory_order_relaxed)) {
  }
}

void TPDataFile::ExtendTimeRange(const TPUTCTime& begin, const TPUTCTime& end) {
  const bool beginAccepted = begin.IsDuration() || (begin.IsValid() && begin.count > TPUTCTime::MinTime().count);
  const bool endAccepted = end.IsDuration() || (end.IsValid() && end.count < TPUTCTime::MaxTime().count);
  if (beginAccepted && endAccepted) NoteTimes(begin.count, end.count);
}

}  // namespace HDB
