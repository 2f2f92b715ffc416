/*
 * Turns values that come at irregular times into copies at fixed steps, channel by channel. Add
 * keeps the newest value of a channel; before it replaces the old one, EmitUntil puts copies of
 * the old one at the grid points passed meanwhile. FillUntil does the same up to a given time
 * without a new value. Both need a positive Interval.
 */
#include "Common/ValueStreams/TPEquidistantValueBuffer.h"

#include "Common/Runtime/TPException.h"

namespace Common {

using Client::TPValue;
using Client::TPValueType;

TPEquidistantValueBuffer::~TPEquidistantValueBuffer() { ReleaseChannels(); }

void TPEquidistantValueBuffer::ReleaseChannels() {
  for (auto& [id, channel] : channels_) TPValue::Release(channel.value);
  channels_.clear();
}

void TPEquidistantValueBuffer::Clear() {
  TPValueBuffer::Clear();
  ReleaseChannels();
}

// Once the buffer is overflowed it refuses every further copy, so the grid
// points still due are skipped at once: the same list, the same single log
// line and the same final grid time as copying them one by one.
void TPEquidistantValueBuffer::EmitUntil(SPEquiChannelData& channel, int64_t timeNs, bool force) {
  __int128 distance = static_cast<__int128>(timeNs) - channel.gridTime;
  // With the last grid point at 100, Interval 10 and time 130, copies go to 110 and 120; 130
  // waits, as a value at 130 itself may still replace this one. The grid moves on even when no
  // copy could be made.
  while (distance > Interval) {
    if (IsOverflowed()) {
      const __int128 steps = (distance - 1) / Interval;
      channel.gridTime = static_cast<int64_t>(channel.gridTime + steps * Interval);
      return;
    }
    channel.gridTime += Interval;
    distance -= Interval;
    TPValue* copy = TPValue::NewCopy(*channel.value);
    if (!copy) continue;
    copy->timeNs = channel.gridTime;
    TPValueBuffer::Add(copy, force);
  }
}

bool TPEquidistantValueBuffer::Add(TPValue* value, bool force) {
  if (!value) return false;
  if (Interval <= 0) {
    TPValue::Release(value);
    return false;
  }
  return GuardCall("TPEquidistantValueBuffer::Add", false, [&] {
    if (value->type == TPValueType::BlockTime || value->type == TPValueType::BlockBool) {
      ForEachBlockSample(*value, [this](TPValue* sample) { Add(sample, false); });
      TPValue::Release(value);
      return true;
    }
    SPEquiChannelData& channel = channels_[value->channelId];
    // A first value has no earlier one to copy, so it just sets the grid: time 104 with Interval
    // 10 gives 100, and the first copy is due at 110.
    if (channel.gridTime == 0) {
      channel.gridTime = FloorToMultiple(value->timeNs, Interval);
    } else {
      EmitUntil(channel, value->timeNs, force || !Group());
    }
    TPValue::Release(channel.value);
    channel.value = value;
    return true;
  });
}

void TPEquidistantValueBuffer::FillUntil(const TPUTCTime& time) {
  if (Interval <= 0) return;
  GuardCall("TPEquidistantValueBuffer::FillUntil", [&] {
    for (auto& [id, channel] : channels_)
      if (channel.value) EmitUntil(channel, time.count, !Group());
  });
}

}  // namespace Common
