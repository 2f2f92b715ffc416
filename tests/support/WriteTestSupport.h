#pragma once
// Helpers of the write-path tests: a database with its write path whose thread never runs
// (the test sets its state and reads the add queue through the hook), one write group with
// channels, values of the kinds the tests hand over, and the value pool's count of cells.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "Common/Memory/TPMemoryBlockManager.h"
#include "Common/Values/TPValue.h"
#include "HDB/Engine/THDBGlobals.h"
#include "HDB/Write/THDBWriteDataBase.h"
#include "support/ValueFrameTestSupport.h"
#include "support/ValuePoolSupport.h"

namespace WriteTest {

using Client::TPValue;
using Client::TPValueKind;
using Client::TPValueType;
using HDB::TPHDBWriteChannelGroup;
using ValueFrameTest::At;
using ValueFrameTest::kSecond;
using ValueFrameTest::kStart;

inline constexpr int64_t kChannelA = 0x2000000000000001;
inline constexpr int64_t kChannelB = 0x2000000000000002;

using TestSupport::ValuePoolBytes;

// The database under test: driven by the test thread, its state set by hand.
class WriteDataBase : public HDB::TPWriteDataBase {
 public:
  WriteDataBase() : TPWriteDataBase(1) { SetDataBasePath("/data/plant"); }

  using TPWriteDataBase::AddingValues;
  using TPWriteDataBase::FailingCopies;
  using TPWriteDataBase::DoAddValues;
  using TPWriteDataBase::PassEndWaiters;
  using TPWriteDataBase::SetDataBasePath;
  using TPWriteDataBase::SetInfo;
  using TPWriteDataBase::TakeQueuedValues;

  void SetMultiPart(bool multiPart) { MultiPart = multiPart; }
  void SetSourcePrecision(uint8_t code) { SourcePrecision = code; }
  void SetShuttingDown(bool down) { ShuttingDown = down; }
  int64_t QueuedBytes() const { return AddQueueBytes.load(); }
  void AddQueuedBytes(int64_t bytes) { AddQueueBytes.fetch_add(bytes); }
  size_t QueueLength() {
    HDB::TPLockHold hold(DataBaseLock);
    return AddValueList.size();
  }
  TPCriticalSection& DataBaseLockOf() { return DataBaseLock; }
  // Open and storing, as an open read-write database is.
  void MakeOpen() {
    State = HDB::dsOpen;
    StoringAllowed = true;
  }
};

// Takes the queued values out and releases them; their times and types as "time:type" with
// times in s after kStart (or ns when not whole seconds).
inline std::vector<std::string> DrainQueue(WriteDataBase& db) {
  std::vector<std::string> entries;
  for (TPValue* value : db.TakeQueuedValues()) {
    const int64_t offset = value->timeNs - kStart;
    const std::string time = offset % kSecond == 0 ? std::to_string(offset / kSecond) + "s"
                                                   : std::to_string(offset) + "ns";
    entries.push_back(time + ":" + std::to_string(static_cast<int>(value->type)));
    TPValue::Release(value);
  }
  return entries;
}

// A write group of the database with the channels, borrowed for the caller.
inline TPHDBWriteChannelGroup* NewGroup(WriteDataBase& db, std::initializer_list<int64_t> channels,
                                        int64_t id = 0) {
  const int64_t groupId = db.CreateWriteGroup(0, 3, id);
  TPHDBWriteChannelGroup* group = db.GetWriteGroupRef(groupId);
  group->Lock();
  for (const int64_t channel : channels) group->AddChannel(channel);
  group->Unlock();
  return group;
}

inline TPValue* Double(int64_t channel, int64_t ns, double number, uint64_t state = 0) {
  return TPValue::NewDouble(channel, At(ns), state, TPValueKind::Sample, number);
}

}  // namespace WriteTest
