// The acceptance tests of TPWriteDataBase: type filter, tolerance band and storage interval,
// and the write path's copies.
#include <cmath>
#include <limits>

#include "Common/Runtime/TPException.h"
#include "Common/Values/BlockSampleCodings.h"
#include "Common/Values/TPBlockBoolValue.h"
#include "HDB/Write/THDBWriteDataBase.h"

namespace HDB {

using Client::TPValue;
using Client::TPValueType;

namespace {

// StorageOptions bit: no value of its own at the start of a channel's interval grid.
constexpr int64_t kOptionGridOnly = 0x10;
constexpr char kCopyLost[] = "no memory for a copy of the write path";

// Other types, blocks included, have no band: PassesTolerance lets them through without reading or
// changing the channel's last value.
bool IsToleranceType(TPValueType type) {
  return type == TPValueType::Int64 || type == TPValueType::Float || type == TPValueType::Double;
}

// |a - b| <= tolerance; integers compare exactly, a NaN difference is outside every band.
bool WithinTolerance(const TPValue& a, const TPValue& b, double tolerance) {
  if (a.type == TPValueType::Int64 && b.type == TPValueType::Int64) {
    // The difference of two 64-bit integers can need 65 bits, hence 128. Going through double
    // would lose small steps of large numbers: 2^53 and 2^53 + 1 would look equal, while here they
    // differ by 1 and fail a tolerance of 0.
    __int128 difference = static_cast<__int128>(a.GetInt64()) - b.GetInt64();
    if (difference < 0) difference = -difference;
    return static_cast<long double>(difference) <= static_cast<long double>(tolerance);
  }
  return std::fabs(a.GetDouble() - b.GetDouble()) <= tolerance;
}

// The first grid point after t: floor(t / interval) * interval + interval, in 128 bits and
// saturated to 64.
int64_t GridEnd(int64_t t, int64_t interval) {
  // Division truncates towards zero, so a negative t off the grid needs one step down to become a
  // floor. With interval 5, t = -7 gives quotient -1, corrected to -2, and the end -5; t = 10
  // gives 15, since a time on the grid belongs to the step it opens. The interval must be above 0,
  // which PassesInterval ensures.
  __int128 quotient = t / interval;
  if (t % interval != 0 && t < 0) --quotient;
  const __int128 end = quotient * interval + interval;
  if (end > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(end);
}

// Replaces a held value, releasing the old one.
void Hold(TPValue*& slot, TPValue* value) {
  // The slot takes over the caller's reference to the new value; null leaves it empty. Callers
  // pass a fresh share, which is made before the old value is released, so holding the same value
  // again is harmless.
  TPValue::Release(slot);
  slot = value;
}

}  // namespace

// NoPayload passes whatever the mask says and the three types below fail whatever it says; the
// mask decides about the rest.
bool TypeAccepted(TPValueType type, int64_t mask) {
  if (type == TPValueType::NoPayload) return true;
  if (type == TPValueType::Marker || type == TPValueType::ClassificationCounter || type == TPValueType::NoMeanNone)
    return false;
  const int bit = Common::TypeMaskBit(type);
  // A negative bit means the type has no place in the mask; testing it first keeps it out of the
  // shift.
  return bit >= 0 && ((static_cast<uint64_t>(mask) >> bit) & 1) != 0;
}

// ---- Copies ----

Client::TPValue* TPWriteDataBase::CopyValue(const TPValue& source, int64_t timeNs, uint64_t state) {
  if (TakeCopyFault()) return nullptr;
  return TPValue::NewCopy(source, timeNs, state);
}

Client::TPValue* TPWriteDataBase::ShareValue(TPValue* value) {
  // A value with a heap payload is tested first, so sharing it neither fails here nor uses up one
  // of the counted faults.
  if (!value->HasHeapPayload() && TakeCopyFault()) return nullptr;
  return TPValue::Share(value);
}

bool TPWriteDataBase::TakeCopyFault() {
  int32_t left = FailingCopies.load();
  // A failed exchange reloads `left`, so two threads cannot take the same count. With 1 left, one
  // thread exchanges it for 0 and returns true; the other reloads 0 and returns false.
  while (left > 0 && !FailingCopies.compare_exchange_weak(left, left - 1)) {
  }
  return left > 0;
}

void TPWriteDataBase::ReportLostCopy(const TPValue& value, int64_t timeNs) {
  ReportLostValues(value.channelId, timeNs, timeNs, 1, kCopyLost, TPLostValueKind::RawValues,
                   TPLossReason::CopyFailed);
}

// ---- The three tests ----

bool TPWriteDataBase::AcceptValueType(const TPValue* value, TPHDBWriteChannelGroup* group) {
  return TypeAccepted(value->type, group->GetWriteSettings().TypeMask);
}

bool TPWriteDataBase::CheckValueTolerance(TPValue* value, TPHDBWriteChannelGroup* group) {
  return PassesTolerance(value, group, group->GetWriteSettings());
}

bool TPWriteDataBase::CheckValueInterval(TPValue* value, TPHDBWriteChannelGroup* group) {
  return PassesInterval(value, group, group->GetWriteSettings());
}

bool TPWriteDataBase::PassesTolerance(TPValue* value, TPHDBWriteChannelGroup* group,
                                      const SPWriteGroupSettings& settings) {
  // Tested here as well as in the overload, to spare other types the lookup of the channel
  // tolerance.
  if (!IsToleranceType(value->type)) return true;
  return PassesTolerance(value, group, settings, group->GetChannelTolerance(value->channelId));
}

bool TPWriteDataBase::PassesTolerance(TPValue* value, TPHDBWriteChannelGroup* group,
                                      const SPWriteGroupSettings& settings, double channelTolerance) {
  if (!IsToleranceType(value->type)) return true;
  double tolerance = channelTolerance;
  // A negative channel tolerance selects the group's Tolerance, taken as a fraction of the
  // channel's range: 0.01 with a range of 0 to 200 gives a band of 2.
  const bool relative = tolerance < 0;
  if (relative) tolerance = settings.Tolerance;
  // None, or a NaN or infinite tolerance: every value passes.
  if (!(tolerance >= 0) || !std::isfinite(tolerance)) return true;
  TPLockHolder hold(group->WriteLock());
  return GuardCall("TPHistoricalDataBase::CheckValueTolerance", true, [&] {
    SPWriteChannelInfo* info = group->FindChannelInfo(value->channelId);
    if (!info) return true;
    if (!info->LastValue) {
      // The first value has nothing to be compared with and becomes the reference. If the share
      // fails, the slot stays null and the next value counts as the first again.
      info->LastValue = ShareValue(value);
      return true;
    }
    bool banded = true;
    if (relative) {
      // A range never set (0 to 0) gives a band of 0: exact repetitions only. A band that is not
      // finite (an infinite range) would drop every change of the value: no band then.
      tolerance *= info->MaxValue - info->MinValue;
      banded = std::isfinite(tolerance);
    }
    // A changed state passes even when the number repeats. A dropped value leaves the reference
    // alone, so slow drift adds up: with tolerance 1, after 10.0 the value 10.6 is dropped, but
    // 11.2 passes because it is 1.2 away from 10.0.
    if (banded && WithinTolerance(*value, *info->LastValue, tolerance) && value->state == info->LastValue->state)
      return false;
    Hold(info->LastValue, ShareValue(value));
    return true;
  });
}

// Queues the value that opens a grid, at its own time; of a block only the first sample is taken.
void TPWriteDataBase::StoreStartValue(TPValue* value, const SPWriteGroupSettings& settings) {
  if (settings.StorageOptions & kOptionGridOnly) return;
  TPValue* start = nullptr;
  if (value->type == TPValueType::BlockTime) {
    start = value->GetBlockSample(0, nullptr);
  } else if (value->type == TPValueType::BlockBool) {
    start = value->GetBoolBlockSample(0, nullptr);
  } else {
    start = ShareValue(value);
    if (!start) ReportLostCopy(*value, value->timeNs);
  }
  if (start) QueueValueLocked(start);
}

// Gives the held value as it stood at gridTime, as a new reference for the caller, or null. The
// cursors live through one CatchUp, so that successive grid points can go on reading the block
// from where the last one stopped.
TPValue* TPWriteDataBase::MakeGridValue(TPValue* pending, int64_t gridTime, SPGridCursors& cursors) {
  TPValue* grid = nullptr;
  if (pending->type == TPValueType::BlockTime) {
    grid = pending->GetBlockSampleAtTime(gridTime, &cursors.block);
    const uint32_t count = pending->GetBlockSampleCount();
    // A block with no sample for the grid time gives its last one, so its final value carries on
    // over the gap.
    if (!grid && count > 0) grid = pending->GetBlockSample(count - 1, nullptr);
  } else if (pending->type == TPValueType::BlockBool) {
    TPUTCTime at = pending->GetStamp();
    at.count = gridTime;
    grid = pending->GetBoolBlockSampleAtTime(at);
    const uint32_t count = pending->GetBoolBlockSampleCount();
    if (!grid && count > 0) grid = pending->GetBoolBlockSample(count - 1, &cursors.boolBlock);
  } else {
    grid = CopyValue(*pending, gridTime, pending->state);
    if (!grid) ReportLostCopy(*pending, gridTime);
    return grid;
  }
  // A block sample brings its own time; the stored value must lie exactly on the grid point.
  if (grid) grid->timeNs = gridTime;
  return grid;
}

void TPWriteDataBase::Resynchronise(SPWriteChannelInfo& info, TPValue* value, int64_t gridFrom, int64_t interval,
                                    int64_t now, const SPWriteGroupSettings& settings) {
  // Restarts the channel's grid: the value becomes both the held and the last value, and the next
  // grid point is the first one after gridFrom.
  Hold(info.PendingValue, ShareValue(value));
  Hold(info.LastValue, ShareValue(value));
  info.NextIntervalTime = GridEnd(gridFrom, interval);
  info.LastStoreTime = now;
  info.LastUpdateTime = now;
  StoreStartValue(value, settings);
}

bool TPWriteDataBase::PassesInterval(TPValue* value, TPHDBWriteChannelGroup* group,
                                     const SPWriteGroupSettings& settings) {
  const int64_t interval = settings.StorageInterval;
  // True is returned only here, for a group without an interval. Otherwise the value is held and
  // the grid values are queued from inside, so the caller gets false and releases its own
  // reference.
  if (interval <= 0) return true;
  TPLockHolder hold(group->WriteLock());
  GuardCall("TPHistoricalDataBase::CheckValueInterval", [&] {
    SPWriteChannelInfo* info = group->FindChannelInfo(value->channelId);
    if (!info) return;
    const int64_t now = TPUTCTime::NowNs(false);
    const int64_t t = value->timeNs;
    if (!info->PendingValue) {
      const int64_t start = settings.StartTime.count;
      // The grid of an early first value begins at the start of storage, so no grid points arise
      // before it: with start 100, interval 10 and t = 70 the next point is 110.
      Resynchronise(*info, value, t > start ? t : start, interval, now, settings);
      return;
    }
    if (t >= info->NextIntervalTime) {
      CatchUp(*info, value, interval, now, settings);
      return;
    }
    // Without a last grid value the held value's time tells an older value from one inside
    // the step.
    const TPValue* reference = info->LastValue ? info->LastValue : info->PendingValue;
    if (t < reference->timeNs) {
      Resynchronise(*info, value, t, interval, now, settings);
      return;
    }
    // Inside a step the newest value replaces the held one and nothing is queued; the last value
    // before a grid point is the one stored for it.
    Hold(info->PendingValue, ShareValue(value));
    info->LastUpdateTime = now;
  });
  return false;
}

void TPWriteDataBase::CatchUp(SPWriteChannelInfo& info, TPValue* value, int64_t interval, int64_t now,
                              const SPWriteGroupSettings& settings) {
  const int64_t t = value->timeNs;
  SPGridCursors cursors;
  TPValue* lastGrid = nullptr;  // queued; alive while "DataBase" is held
  int produced = 0;
  bool emptyBlock = false;
  // With interval 10, next point 30 and a value at 52, the held value is queued for 30, 40 and 50,
  // and the next point becomes 60. A value at exactly 50 stops the loop before 50: it is held and
  // supplies that point itself later.
  while (info.NextIntervalTime < t && produced < kMaxCatchUpValues) {
    TPValue* grid = MakeGridValue(info.PendingValue, info.NextIntervalTime, cursors);
    if (!grid && (info.PendingValue->type == TPValueType::BlockTime ||
                  info.PendingValue->type == TPValueType::BlockBool)) {
      // A held block without samples cannot advance the grid.
      emptyBlock = true;
      break;
    }
    if (grid) {
      QueueValueLocked(grid);
      lastGrid = grid;
    }
    // A scalar copy that failed counts too, so the limit bounds the loop even when memory is
    // short.
    ++produced;
    info.NextIntervalTime = GridEnd(info.NextIntervalTime, interval);
  }
  Hold(info.PendingValue, nullptr);
  Hold(info.LastValue, nullptr);
  // After a gap too long to fill, the remaining points are skipped and the grid starts again at
  // the new value.
  if (produced == kMaxCatchUpValues || emptyBlock) {
    Resynchronise(info, value, t, interval, now, settings);
    return;
  }
  info.PendingValue = ShareValue(value);
  // The last grid value becomes the time reference for spotting older values; without one,
  // PassesInterval falls back on the held value.
  info.LastValue = lastGrid ? ShareValue(lastGrid) : nullptr;
  info.LastStoreTime = now;
  info.LastUpdateTime = now;
}

}  // namespace HDB
