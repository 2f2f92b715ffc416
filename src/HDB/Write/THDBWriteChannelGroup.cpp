/*
 * Keeps a map of per-channel write state in step with the channel set of the base group. Adding,
 * deleting and clearing channels all run through ChangeChannels, which changes the base's set
 * first and then the map; assignment reconciles the two afterwards. Map entries hold value
 * references through raw pointers, so every removal has to release them explicitly. Callers either
 * receive copies of the settings and entries, or work on live entries while holding the group's
 * lock themselves.
 */
#include "HDB/Write/THDBWriteChannelGroup.h"

#include <shared_mutex>

#include "Common/Runtime/TPException.h"

namespace HDB {

namespace {

// A starting size only; the map grows past it as channels are added.
constexpr size_t kHashBuckets = 100;
constexpr int kGroupLockLevel = 0;

}  // namespace

void SPWriteChannelInfo::ReleaseValues() {
  Client::TPValue::Release(LastValue);
  Client::TPValue::Release(PendingValue);
  // An entry can outlive its values, as after InitChannelInfo, so cleared pointers keep a later
  // call from releasing the same reference twice.
  LastValue = nullptr;
  PendingValue = nullptr;
}

TPHDBWriteChannelGroup::TPHDBWriteChannelGroup(int64_t id, uint8_t defaultFlag, uint8_t preset, int64_t dataBaseId)
    : TPChannelGroup(id, defaultFlag != 0, static_cast<int8_t>(preset), dataBaseId, kGroupLockLevel),
      WriteChannelInfoMap(kHashBuckets) {}

TPHDBWriteChannelGroup::~TPHDBWriteChannelGroup() {
  TPLockHolder hold(GetGroupLock());
  ReleaseAllEntries();
}

void TPHDBWriteChannelGroup::EraseEntry(TPWriteChannelInfoMap::iterator entry) {
  // Must precede the erase: the entry has no destructor that releases its values, so erasing first
  // would leak both references.
  entry->second.ReleaseValues();
  WriteChannelInfoMap.erase(entry);
}

void TPHDBWriteChannelGroup::ReleaseAllEntries() {
  for (auto& [channelId, info] : WriteChannelInfoMap) info.ReleaseValues();
  WriteChannelInfoMap.clear();
}

bool TPHDBWriteChannelGroup::ChangeChannels(const std::function<bool()>& change,
                                            const std::function<void()>& reconcile) {
  TPLockHolder hold(GetGroupLock());
  // Remembers whether the list was fixed, so that a group without the bit does not gain it at the
  // end.
  const bool fixed = (Flags & FlagFixedList) != 0;
  Flags &= ~FlagFixedList;
  const bool changed = change();
  // When the base refuses the change, the map stays untouched and still matches the set.
  if (changed) GuardCall("TPHDBWriteChannelGroup::ChangeChannels", [&] { reconcile(); });
  if (fixed) Flags |= FlagFixedList;
  return changed;
}

bool TPHDBWriteChannelGroup::AddChannel(const int64_t& channelId) {
  return ChangeChannels([&] { return TPChannelGroup::AddChannel(channelId); },
                        [&] { WriteChannelInfoMap.try_emplace(channelId); });
}

bool TPHDBWriteChannelGroup::DelChannel(const int64_t& channelId) {
  return ChangeChannels([&] { return TPChannelGroup::DelChannel(channelId); },
                        [&] {
                          const auto entry = WriteChannelInfoMap.find(channelId);
                          if (entry != WriteChannelInfoMap.end()) EraseEntry(entry);
                        });
}

bool TPHDBWriteChannelGroup::DelAllChannel() {
  return ChangeChannels([&] { return TPChannelGroup::DelAllChannel(); }, [&] { ReleaseAllEntries(); });
}

Client::TPChannelGroup& TPHDBWriteChannelGroup::operator=(const TPChannelGroup& other) {
  if (this == &other) return *this;
  TPChannelGroup::operator=(other);
  TPLockHolder hold(GetGroupLock());
  GuardCall("TPHDBWriteChannelGroup::operator =", [&] {
    // With channels {2, 3} assigned over entries {1, 2}, this loop adds 3 and the next one erases
    // 1, while 2 keeps its state.
    for (const int64_t channelId : ChannelIDs) WriteChannelInfoMap.try_emplace(channelId);
    for (auto entry = WriteChannelInfoMap.begin(); entry != WriteChannelInfoMap.end();) {
      // Taken before the erase, which invalidates only the iterator of the erased entry.
      const auto next = std::next(entry);
      if (!ChannelIDs.contains(entry->first)) EraseEntry(entry);
      entry = next;
    }
  });
  return *this;
}

void TPHDBWriteChannelGroup::InitChannelInfo() {
  TPLockHolder hold(GetGroupLock());
  for (auto& [channelId, info] : WriteChannelInfoMap) {
    info.NextIntervalTime = 0;
    info.LastStoreTime = 0;
    info.ReleaseValues();
  }
}

bool TPHDBWriteChannelGroup::SetChannelValueRange(const int64_t& channelId, const double& a, const double& b) {
  TPLockHolder hold(GetGroupLock());
  SPWriteChannelInfo* info = FindChannelInfo(channelId);
  if (!info) return false;
  // Ends 5 and 2 fail the test and are swapped, giving minimum 2 and maximum 5.
  const bool ordered = b > a;
  info->MinValue = ordered ? a : b;
  info->MaxValue = ordered ? b : a;
  return true;
}

SPWriteGroupSettings TPHDBWriteChannelGroup::GetWriteSettings() const {
  std::shared_lock hold(GetGroupLock());
  return WriteSettingsLocked();
}

SPWriteGroupSettings TPHDBWriteChannelGroup::GetWriteSettings(int64_t channelId, bool& holdsChannel,
                                                              double& channelTolerance) const {
  // One hold for all three reads, so membership, tolerance and settings describe the same moment.
  std::shared_lock hold(GetGroupLock());
  holdsChannel = CheckChannelLocked(channelId);
  channelTolerance = ChannelToleranceLocked(channelId);
  return WriteSettingsLocked();
}

SPWriteGroupSettings TPHDBWriteChannelGroup::WriteSettingsLocked() const {
  SPWriteGroupSettings settings;
  settings.Flags = Flags;
  settings.StatusFlags = StatusFlags;
  settings.StorageOptions = StorageOptions;
  settings.Tolerance = Tolerance;
  settings.StorageInterval = StorageInterval.count;
  settings.SourcePrecision = SourcePrecisionCode;
  settings.StartMode = StartTrigger.Mode;
  settings.StopMode = StopTrigger.Mode;
  settings.StartTime = Request.BeginTime;
  settings.EndTime = Request.EndTime;
  settings.FirstTime = FirstTime;
  settings.LastTime = LastTime;
  settings.TypeMask = Request.TypeMask;
  settings.AcceptEarlyValues = Request.Option1 != 0;
  settings.Storing = Request.Active != 0;
  return settings;
}

// The pointer stays valid when other channels are added, since a rehash does not move elements,
// but not once this entry is erased.
SPWriteChannelInfo* TPHDBWriteChannelGroup::FindChannelInfo(int64_t channelId) {
  const auto entry = WriteChannelInfoMap.find(channelId);
  return entry == WriteChannelInfoMap.end() ? nullptr : &entry->second;
}

void TPHDBWriteChannelGroup::ForEachChannelInfo(const std::function<void(int64_t, SPWriteChannelInfo&)>& visit) {
  // An insertion from the callback could rehash the map and invalidate the loop's iterator.
  for (auto& [channelId, info] : WriteChannelInfoMap) visit(channelId, info);
}

bool TPHDBWriteChannelGroup::GetChannelInfo(int64_t channelId, SPWriteChannelInfo& info) const {
  std::shared_lock hold(GetGroupLock());
  const auto entry = WriteChannelInfoMap.find(channelId);
  if (entry == WriteChannelInfoMap.end()) return false;
  // Copies the raw pointers without taking references, so the receiver must not call ReleaseValues
  // on its copy.
  info = entry->second;
  return true;
}

size_t TPHDBWriteChannelGroup::GetChannelInfoCount() const {
  std::shared_lock hold(GetGroupLock());
  return WriteChannelInfoMap.size();
}

}  // namespace HDB
