#pragma once
// The read groups of a database as far as its stores use them: the reference-counted read
// group with a read position per channel, the map of read groups, and one read buffer per group
// that takes every value the stores hand over, counts them against a full count, holds the
// producers back with a gate ticket while it is full and a read runs, and signals new data
// once per filling. The read path builds its buffers and the starting and stopping of reads
// on these.
//
// Ownership: the map holds one reference of each group and each buffer another; a holder of
// GetReadGroupRef releases its reference with TPChannelGroup::Release. Buffers own their
// values.
// Threads: any thread. Locks (the database's): "DataBase" guards the groups' read positions and
// is taken before "DataBaseRead", which guards the buffers; "DataBaseReadGroup" guards the map
// and is the innermost: nothing takes another database lock while holding it.
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "Common/Memory/TPMemManagerAllocator.h"
#include "Common/Values/TPValue.h"
#include "Common/ValueStreams/TPValueBuffer.h"
#include "Config/TPChannelGroup.h"

class TPCriticalSection;

namespace HDB {

class TPHistoricalDataBase;

// One channel of a running read.
struct SPReadChannelInfo {
  int64_t NextTime = 0;        // where reading the channel starts; a search for earlier values moves it back
  int32_t RemainingCount = 0;  // earlier values a search still wants; 0 or less: none
};

using TPReadChannelInfoList =
    std::unordered_map<int64_t, SPReadChannelInfo, std::hash<int64_t>, std::equal_to<int64_t>,
                       Common::TPMemManagerAllocator<std::pair<const int64_t, SPReadChannelInfo>>>;

class TPHDBReadChannelGroup : public Client::TPChannelGroup {
 public:
  static constexpr int8_t kPreset = 4;
  static constexpr int kLockLevel = 21;
  static constexpr size_t kInfoBuckets = 100;

  TPHDBReadChannelGroup(int64_t id, int64_t databaseId);
  ~TPHDBReadChannelGroup() override;

  // The read progress of the channels; the caller holds "DataBase".
  // Empties ReadChannelInfo, then enters every channel of the group with `time` and `count`.
  void InitChannelReadInfo(int64_t time, int32_t count);
  void ClearChannelReadInfo();
  // The earliest of the read's begin (the request's begin) and the channels' next times.
  int64_t GetEarliestChannelTime() const;
  // False as soon as a channel still wants values; true for none.
  bool AllChannelsSatisfied() const;

  // Guarded by the database lock "DataBase".
  TPReadChannelInfoList ReadChannelInfo;
};

// A read's copy of its group: the request, the channel set and the read positions, and for a
// read (not a search) the earliest channel time.
struct SPReadGroupSnapshot {
  static constexpr size_t kBuckets = 100;

  Client::SPDataRequest Request;
  Client::TPChannelIDSet Channels{kBuckets};
  TPReadChannelInfoList ReadChannelInfo{kBuckets};
  int64_t EarliestChannelTime = 0;
};

class TPDataBaseReadGroups {
 public:
  TPDataBaseReadGroups(TPHistoricalDataBase& database, TPCriticalSection& dataBaseLock, TPCriticalSection& readLock,
                       TPCriticalSection& readGroupLock);
  // Releases every buffered value and every reference the map and the buffers hold.
  ~TPDataBaseReadGroups();
  TPDataBaseReadGroups(const TPDataBaseReadGroups&) = delete;
  TPDataBaseReadGroups& operator=(const TPDataBaseReadGroups&) = delete;

  // Enters the group with a buffer of its own; the map takes over the caller's reference. A
  // group whose ID is in the map already is released.
  void AddReadGroup(TPHDBReadChannelGroup* group);
  // Opens the buffer's gate, deletes the buffer and takes the group out of the map; false for
  // an unknown ID. A holder of a reference keeps a usable group.
  bool DeleteReadGroup(int64_t groupId);
  // The group with one more reference, null for an unknown ID.
  TPHDBReadChannelGroup* GetReadGroupRef(int64_t groupId);
  bool FindReadGroup(int64_t groupId);
  // The count above which the group's buffer is full; false without a buffer.
  bool SetReadBufferFullCount(int64_t groupId, int32_t count);

  // Producers. The buffer takes over the references; without a buffer they are released.
  void AddReadValue(int64_t groupId, Client::TPValue* value, bool forced);
  void AddReadValueBlock(int64_t groupId, Client::TPValue** values, int count);
  // 0 while the buffer has room (or there is none); else the gate ticket that opens when the
  // reader drains the buffer, made by the first full check while the group's read runs.
  int IsReadBufferFull(int64_t groupId);
  // Signals new data once per filling of the buffer.
  void CallNewGroupDataCallback(int64_t groupId);
  // The time-base code of the values the buffer receives (1, values as stored, until set).
  void SetSourcePrecision(int64_t groupId, uint8_t code);
  uint8_t GetSourcePrecision(int64_t groupId);
  // Copies the group under "DataBase", holding a reference; false for an unknown group. A
  // failure while copying is reported and leaves what was copied.
  bool TakeSnapshot(int64_t groupId, bool withEarliestTime, SPReadGroupSnapshot& snapshot);

  // Reader: moves every buffered value to the end of `target` and opens the gate; false
  // without a buffer.
  bool ReadValueBuffer(int64_t groupId, Common::TPValueList& target);
  // The signals of new data given so far; the values the buffer holds; the sizes of the blocks
  // handed over so far (single values not counted).
  uint32_t NewDataSignals(int64_t groupId);
  std::vector<int32_t> BlockSizes(int64_t groupId);
  int32_t BufferedValues(int64_t groupId);

 private:
  struct SPReadBuffer {
    TPHDBReadChannelGroup* group = nullptr;  // one reference
    Common::TPValueList values;
    int32_t countLimit = Common::TPValueBuffer::DefaultValueLimit;
    int waitTicket = 0;
    bool hasNewValues = false;
    bool signalled = false;
    uint32_t signals = 0;
    uint8_t sourcePrecision = 1;
    std::vector<int32_t> blockSizes;
  };
  using TPReadGroupMap =
      std::unordered_map<int64_t, TPHDBReadChannelGroup*, std::hash<int64_t>, std::equal_to<int64_t>,
                         Common::TPMemManagerAllocator<std::pair<const int64_t, TPHDBReadChannelGroup*>>>;
  using TPReadBufferMap =
      std::unordered_map<int64_t, SPReadBuffer*, std::hash<int64_t>, std::equal_to<int64_t>,
                         Common::TPMemManagerAllocator<std::pair<const int64_t, SPReadBuffer*>>>;

  // With "DataBaseRead" held.
  SPReadBuffer* FindBuffer(int64_t groupId);
  void Append(SPReadBuffer& buffer, Client::TPValue* value);
  // Appends `count` values, releasing those that no buffer takes; `block`: a block handed over.
  void AppendAll(int64_t groupId, Client::TPValue** values, int count, bool block);
  static void DeleteBuffer(SPReadBuffer* buffer);

  TPHistoricalDataBase& database_;
  TPCriticalSection& dataBaseLock_;
  TPCriticalSection& readLock_;
  TPCriticalSection& readGroupLock_;
  TPReadGroupMap groups_;    // guarded by readGroupLock_
  TPReadBufferMap buffers_;  // guarded by readLock_
};

}  // namespace HDB
