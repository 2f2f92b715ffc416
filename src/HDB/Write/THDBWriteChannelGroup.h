#pragma once
// TPHDBWriteChannelGroup: the handle through which a caller stores values into one database:
// a channel group with one record of write state per channel, which the acceptance tests of
// the write path read and change. The database creates it and keeps it in its registry;
// callers borrow it by reference count (RefCount, released through TPChannelGroup::Release).
//
// Threads: any thread. The group's lock (GroupLock, recursive) guards WriteChannelInfoMap and
// every SPWriteChannelInfo besides the base's fields; the database lock "DataBase" may be held
// when it is taken, never the other way round.
#include <cstdint>
#include <functional>
#include <unordered_map>

#include "Common/Memory/TPMemManagerAllocator.h"
#include "Common/Values/TPValue.h"
#include "Config/TPChannelGroup.h"

namespace HDB {

// The write state of one channel of a write group. Holds one reference on each value it
// points to; whoever removes the entry or a pointer releases them.
struct SPWriteChannelInfo {
  double MinValue = 0.0;          // value range of the relative tolerance
  double MaxValue = 0.0;
  int64_t NextIntervalTime = 0;   // next grid point still to be stored (ns)
  int64_t LastStoreTime = 0;      // wall-clock time of the last store or re-synchronisation (ns)
  int64_t LastUpdateTime = 0;     // wall-clock time the interval test last received a value (ns)
  Client::TPValue* LastValue = nullptr;     // tolerance reference, last grid value
  Client::TPValue* PendingValue = nullptr;  // latest value inside the current grid step

  // Releases both values and sets the pointers to null.
  void ReleaseValues();
};

// The settings of a write group that the write path reads for one value or buffer, copied
// under the group's shared lock.
struct SPWriteGroupSettings {
  int64_t Flags = 0;
  int64_t StatusFlags = 0;
  int64_t StorageOptions = 0;
  double Tolerance = -1.0;
  int64_t StorageInterval = 0;  // ns; not above 0: none
  uint8_t SourcePrecision = 0;
  int16_t StartMode = 0;
  int16_t StopMode = 0;
  TPUTCTime StartTime = TPUTCTime::ZeroTime();
  TPUTCTime EndTime = TPUTCTime::ZeroTime();
  TPUTCTime FirstTime = TPUTCTime::ZeroTime();
  TPUTCTime LastTime = TPUTCTime::ZeroTime();
  int64_t TypeMask = 0;
  bool AcceptEarlyValues = false;
  bool Storing = false;

  bool HasTrigger() const { return StartMode != 0 && StopMode != 0; }
};

class TPHDBWriteChannelGroup : public Client::TPChannelGroup {
 public:
  using TPWriteChannelInfoMap =
      std::unordered_map<int64_t, SPWriteChannelInfo, std::hash<int64_t>, std::equal_to<int64_t>,
                         Common::TPMemManagerAllocator<std::pair<const int64_t, SPWriteChannelInfo>>>;

  // Flags (the storage flags) and StatusFlags bits the write path uses.
  static constexpr int64_t FlagStorageStarted = 0x10;
  static constexpr int64_t FlagNoFlushPreset = 0x20;
  static constexpr int64_t StatusStoringNow = 0x01;
  static constexpr int64_t StatusReadOnly = 0x02;

  TPHDBWriteChannelGroup(int64_t id, uint8_t defaultFlag, uint8_t preset, int64_t dataBaseId);
  ~TPHDBWriteChannelGroup() override;

  // The channel operations of the base, keeping one entry per channel of the set; they work
  // through a fixed channel list (the fixed bit is cleared and set again under the lock).
  bool AddChannel(const int64_t& channelId) override;
  bool DelChannel(const int64_t& channelId) override;
  bool DelAllChannel() override;
  // The base's copy, then channels new to the set get a zero entry and entries of channels
  // that left it go; entries of channels that stay keep their state.
  TPChannelGroup& operator=(const TPChannelGroup& other) override;

  // Every entry loses its interval bookkeeping and its values; ranges and LastUpdateTime stay.
  void InitChannelInfo();
  // MinValue and MaxValue from two range ends (the smaller first unless b > a fails: then b is
  // the minimum); false for a channel without an entry.
  bool SetChannelValueRange(const int64_t& channelId, const double& a, const double& b);

  // The settings the write path reads, under the shared lock.
  SPWriteGroupSettings GetWriteSettings() const;
  // The same with the channel's part of the acceptance tests, under one hold of the group's
  // lock: whether the set holds `channelId`, and the channel's own tolerance (below 0: none).
  SPWriteGroupSettings GetWriteSettings(int64_t channelId, bool& holdsChannel, double& channelTolerance) const;
  // The group's lock, held exclusively by the acceptance tests around FindChannelInfo.
  TPCriticalSection& WriteLock() const { return GetGroupLock(); }
  // The channel's entry, null without one; the caller holds WriteLock.
  SPWriteChannelInfo* FindChannelInfo(int64_t channelId);
  // Calls `visit` for every entry in map order; the caller holds WriteLock, and `visit` adds no
  // channel and removes none.
  void ForEachChannelInfo(const std::function<void(int64_t, SPWriteChannelInfo&)>& visit);
  // A copy of the channel's entry (values not shared), for tests and reports; false without
  // one. Takes the lock.
  bool GetChannelInfo(int64_t channelId, SPWriteChannelInfo& info) const;
  size_t GetChannelInfoCount() const;

 private:
  // The write settings; the caller holds the group's lock.
  SPWriteGroupSettings WriteSettingsLocked() const;
  // Runs `change` (a base channel operation) under the lock with the fixed bit cleared, then
  // `reconcile` when it answered true.
  bool ChangeChannels(const std::function<bool()>& change, const std::function<void()>& reconcile);
  void EraseEntry(TPWriteChannelInfoMap::iterator entry);
  void ReleaseAllEntries();

  TPWriteChannelInfoMap WriteChannelInfoMap;  // guarded by the group's lock
};

}  // namespace HDB
