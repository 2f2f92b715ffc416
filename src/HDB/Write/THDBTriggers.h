#pragma once
// The trigger state of the write groups that store only inside trigger windows: per group the
// window [Begin, End] that AddValueBuffer applies, whether it is open, the end values still to
// be queued and the last seen values of the trigger channels.
//
// Ownership: an entry holds one reference on each of its two values; erasing an entry, clearing
// the map and the map's destructor release them.
// Threads: the owner database guards the map with "DataBase".
#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "Common/Time/UTCTime.h"
#include "Common/Values/TPValue.h"

namespace HDB {

// The trigger state of one write group.
struct SPTriggerInfo {
  // The empty window of a trigger that never started admits no value.
  int64_t Begin = TPUTCTime::MaxTime().count;
  int64_t End = TPUTCTime::MinTime().count;
  // End + 1.5 s (saturated) while the end values of a closed window are pending; 0: none.
  int64_t EndFillTime = 0;
  // The End of the closed window whose end values are pending (kept apart from EndFillTime,
  // which cannot give it back once the addition saturated).
  int64_t EndValuesTime = 0;
  Client::TPValue* LastStartValue = nullptr;  // last value of the start channel (modes 3-5)
  Client::TPValue* LastStopValue = nullptr;   // last value of the stop channel (modes 3, 4)
  bool Triggered = false;                     // the window is open
};

// TriggerInfoMap: the entries by write-group ID.
class TPTriggerInfoMap {
 public:
  TPTriggerInfoMap() = default;
  ~TPTriggerInfoMap() { Clear(); }
  TPTriggerInfoMap(const TPTriggerInfoMap&) = delete;
  TPTriggerInfoMap& operator=(const TPTriggerInfoMap&) = delete;

  // The group's entry, null without one.
  SPTriggerInfo* Find(int64_t groupId);
  // The group's entry; a new one has the empty window and `created` is set.
  SPTriggerInfo& FindOrCreate(int64_t groupId, bool& created);
  // Removes the group's entry and releases its values.
  void Erase(int64_t groupId);
  // Removes every entry and releases their values.
  void Clear();
  size_t Size() const { return entries_.size(); }

  // The entries in map order; the caller adds and removes none while it walks them.
  auto begin() { return entries_.begin(); }
  auto end() { return entries_.end(); }

 private:
  std::unordered_map<int64_t, SPTriggerInfo> entries_;
};

// Replaces the value in `slot` by `value` (null: none), releasing the one it held.
void ReplaceTriggerValue(Client::TPValue*& slot, Client::TPValue* value);

}  // namespace HDB
