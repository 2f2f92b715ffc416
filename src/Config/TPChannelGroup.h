#pragma once
// TPChannelGroup: a storage or read group: the IDs of its channels, storage
// settings, triggers, tolerances, limits, status fields the database engine
// publishes, and the embedded data request. Stored as a configuration record
// of version 17. The engine derives its write and read groups from it and
// shares a group through RefCount.
//
// Threads: any thread may call. GroupLock ("ChannelGroup") guards every field.
// Changes run inside a bracket: Lock or TryLock, the changing operations
// (which take no lock of their own), Unlock; an Unlock that ends a modifying
// bracket calls OnGroupChanged after releasing the lock. Two groups are locked
// together only by LockPair, which never waits for the second lock while it
// holds the first.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "Common/Runtime/TPCriticalSection.h"
#include "Common/ValueStreams/TPGroupSettings.h"
#include "Config/TPRWObject.h"

namespace Client {

using TPChannelIDSet =
    std::unordered_set<int64_t, std::hash<int64_t>, std::equal_to<int64_t>, Common::TPMemManagerAllocator<int64_t>>;
using TPChannelToleranceMap =
    std::unordered_map<int64_t, double, std::hash<int64_t>, std::equal_to<int64_t>,
                       Common::TPMemManagerAllocator<std::pair<const int64_t, double>>>;

// A start or stop trigger; the write path evaluates the modes.
struct SPTrigger {
  int16_t Mode = 0;  // 0: none
  TPUTCTime Time = TPUTCTime::ZeroTime();
  int64_t ChannelId = 0;

  bool operator==(const SPTrigger& other) const;
};

// The data request of a group: the storage or read window and what it accepts.
struct SPDataRequest {
  static constexpr int64_t DefaultTypeMask = 0x7FEBF;  // every type bit but 6 and 8

  TPUTCTime BeginTime = TPUTCTime::ZeroTime();
  TPUTCTime EndTime = TPUTCTime::ZeroTime();
  int64_t TypeMask = DefaultTypeMask;  // bit n-1 accepts type code n (types 1-5, 7, 8, ...)
  int64_t KindMask = 1;                // bit k-1 accepts kind k
  uint32_t Option1 = 0;
  uint32_t Option2 = 0;
  uint32_t Option3 = 0;
  uint8_t IntervalCode = 1;  // time-base code
  uint8_t Active = 0;
  uint8_t Finished = 1;
  uint8_t Flag1 = 0;
  uint8_t Flag2 = 0;
  uint8_t Flag3 = 0;

  bool operator==(const SPDataRequest& other) const;
};

class TPChannelGroup : public TPRightsObject, public TPGroupSettings {
 public:
  static constexpr uint32_t CurrentVersion = 17;
  static constexpr int64_t FlagChanged = 0x1;     // set by an Unlock after a modifying change
  static constexpr int64_t FlagFixedList = 0x2;   // the channel list may not change
  static constexpr int64_t LocalFlags = 0x600000; // bits 21 and 22: never copied or compared

  // All defaults, then the preset's flags, storage options and class (preset
  // 0 and values outside 1 to 14 set nothing and take `defaultFixed` as the
  // fixed flag). The lock level goes to the lock.
  TPChannelGroup(int64_t id, bool defaultFixed, int8_t preset, int64_t ownerId, int lockLevel);

  int32_t GetStreamSize(TPTextEncoding encoding) const override;
  // The current time as change time, and the open bracket counts as modifying.
  void Touch() override;
  bool Write(Common::TPMemoryStream& stream, TPTextEncoding encoding) const override;
  bool Read(Common::TPMemoryStream& stream, TPTextEncoding encoding) override;

  // The changing operations: only inside an open bracket, refused for a
  // fixed list. AddChannel refuses ID 0 and answers true for a present ID.
  virtual bool AddChannel(const int64_t& channelId);
  virtual bool DelChannel(const int64_t& channelId);
  virtual bool DelAllChannel();
  void SetChannelList(const TPChannelIDSet& ids);

  // Copies the configured fields under both locks (LockPair); keeps the
  // target's OwnerId, callback, RefCount, lock and Flags bits 21 and 22.
  virtual TPChannelGroup& operator=(const TPChannelGroup& other);
  bool operator==(const TPChannelGroup& other) const;
  bool operator!=(const TPChannelGroup& other) const { return !(*this == other); }

  // Bracket. Lock: waits; true when this call took the lock (then the bracket
  // opens). TryLock: true when the caller holds the lock afterwards (the
  // bracket opens also on a re-entry). Unlock: marks a modifying bracket in
  // Flags and, when the lock is free, calls OnGroupChanged.
  bool Lock() const;
  bool TryLock() const;
  void Unlock();
  // Leaves the lock without a mark or callback.
  void UnlockQuiet() const;
  // Empties OnGroupChanged under the lock: an Unlock running now either called it already or
  // finds it empty.
  void ClearChangeCallback();
  // Both groups' locks, a first; sleeps 1 ms between tries.
  static void LockPair(const TPChannelGroup& a, const TPChannelGroup& b);
  static void UnlockPair(const TPChannelGroup& a, const TPChannelGroup& b);

  // Read without the lock.
  int GetChannelCount() const { return channelCount_.load(std::memory_order_relaxed); }
  // The ID at `position` of the set's (stable) iteration order, 0 beyond the
  // end; the next position costs one step.
  int64_t GetChannelID(unsigned position);
  void GetChannelList(TPChannelIDSet& ids) const;
  bool CheckChannel(int64_t channelId) const;
  // The channel's tolerance, -1.0 when it has none.
  double GetChannelTolerance(int64_t channelId) const;

  // The buffer settings are the data request's: Active, BeginTime, EndTime,
  // Option1 (values wanted before the begin), KindMask, TypeMask and
  // IntervalCode, with Flags as the option word. Under the shared lock.
  SPGroupSettings GetBufferSettings() const override;
  std::string GetGroupName() const override;

  // The data request, copied under the shared lock.
  SPDataRequest GetRequest() const;

  // Gives up one reference; the holder whose release took RefCount from 1 to 0 destroys the
  // group. Null does nothing. Any thread.
  static void Release(TPChannelGroup* group);

  std::atomic<int32_t> RefCount{1};
  // Called with the group's ID after a modifying bracket; set before the
  // group is shared.
  std::function<void(int64_t)> OnGroupChanged;
  const int64_t OwnerId;

  // Guarded by GroupLock.
  uint32_t Version = CurrentVersion;
  int64_t Flags = 0;
  int64_t StatusFlags = 0;
  std::string Name = "unknown";
  std::string Text1;
  int64_t Param1 = 0;
  int64_t Param2 = 0;
  int64_t Param3 = 0;
  int64_t Param4 = 0;
  int64_t DatabaseId = 0;
  int64_t Param5 = 0;
  int64_t Param6 = 0;
  int16_t GroupClass = 0;
  SPTrigger StartTrigger;
  SPTrigger StopTrigger;
  int64_t StorageOptions = 0;
  double Tolerance = -1.0;
  TPUTCTime StorageInterval = TPUTCTime::ZeroTime();
  TPUTCTime PreStartTime = TPUTCTime::ZeroTime();
  uint8_t MeanIntervalCode = 0;
  uint8_t SourcePrecisionCode = 0;
  uint32_t Param7 = 0;
  uint32_t Limit1 = 0;
  int64_t Limit2 = 0;
  int64_t Limit3 = 0;
  std::string Text2;
  std::string Text3;
  int64_t DatabaseStatus = 0;
  uint32_t DatabaseError = 0;
  std::string DatabasePath;
  TPUTCTime FirstTime = TPUTCTime::ZeroTime();
  TPUTCTime LastTime = TPUTCTime::ZeroTime();
  int64_t DatabaseSize = 0;
  SPDataRequest Request;

 protected:
  // The group's lock itself, for derived groups that guard their own members with it and
  // read fields without opening a bracket.
  TPCriticalSection& GetGroupLock() const { return GroupLock; }
  // CheckChannel and GetChannelTolerance for a caller that holds GroupLock.
  bool CheckChannelLocked(int64_t channelId) const;
  double ChannelToleranceLocked(int64_t channelId) const;

  // Guarded by GroupLock.
  TPChannelIDSet ChannelIDs;
  std::unique_ptr<TPChannelToleranceMap> Tolerances;

 private:
  bool InBracket() const { return inChange_.load(std::memory_order_relaxed); }
  bool ChangeAllowed() const;
  // After every change of ChannelIDs.
  void ChannelSetChanged();
  void CopyFields(const TPChannelGroup& other);
  bool EqualFields(const TPChannelGroup& other) const;
  void WriteFields(TPRecordWriter& writer) const;
  bool ReadFields(TPRecordReader& reader);

  mutable TPCriticalSection GroupLock;
  // Set while a bracket is open; tested by the changing operations.
  mutable std::atomic<bool> inChange_{false};
  mutable bool modified_ = false;  // guarded by GroupLock: the open bracket changed the group
  std::atomic<int> channelCount_{0};
  int32_t lastPosition_ = -1;                  // guarded by GroupLock
  TPChannelIDSet::const_iterator lastIterator_;  // guarded by GroupLock
};

}  // namespace Client
