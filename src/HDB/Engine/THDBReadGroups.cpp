/*
 * Keeps the read groups of a database and one value buffer for each, in two maps under separate
 * locks. Read steps append values to a buffer, and the reader takes them all at once with
 * ReadValueBuffer. When a buffer holds more than its limit, IsReadBufferFull hands out a ticket to
 * wait for, which taking the values or deleting the group completes. The map and the buffer each
 * own a reference to the group. Where several locks are held together, the order is dataBaseLock_,
 * readLock_, readGroupLock_.
 */
#include "HDB/Engine/THDBReadGroups.h"

#include <algorithm>
#include <shared_mutex>
#include <utility>

#include "Common/Runtime/TPCriticalSection.h"
#include "Common/Runtime/TPException.h"
#include "HDB/Engine/THDBDataBase.h"
#include "HDB/Engine/THDBGlobals.h"

namespace HDB {

using Client::TPValue;

namespace {

constexpr size_t kMapBuckets = 100;
constexpr int64_t kNoArgument = 0;

}  // namespace

TPHDBReadChannelGroup::TPHDBReadChannelGroup(int64_t id, int64_t databaseId)
    : TPChannelGroup(id, false, kPreset, databaseId, kLockLevel), ReadChannelInfo(kInfoBuckets) {}

TPHDBReadChannelGroup::~TPHDBReadChannelGroup() { ReadChannelInfo.clear(); }

// Gives every channel of the group the same start. Clearing first drops the positions of channels
// that have left the group; the shared group lock covers the walk over ChannelIDs.
void TPHDBReadChannelGroup::InitChannelReadInfo(int64_t time, int32_t count) {
  ReadChannelInfo.clear();
  std::shared_lock hold(GetGroupLock());
  for (const int64_t channel : ChannelIDs) ReadChannelInfo[channel] = {time, count};
}

void TPHDBReadChannelGroup::ClearChannelReadInfo() { ReadChannelInfo.clear(); }

// The request's begin time is the upper bound, and the result when there are no positions. With a
// begin of 1000 and next times 900 and 1200 it is 900.
int64_t TPHDBReadChannelGroup::GetEarliestChannelTime() const {
  int64_t earliest = Request.BeginTime.count;
  for (const auto& [channel, info] : ReadChannelInfo) earliest = std::min(earliest, info.NextTime);
  return earliest;
}

// Remaining counts of 0 and -1 give true, 0 and 2 give false. A group without positions counts as
// satisfied.
bool TPHDBReadChannelGroup::AllChannelsSatisfied() const {
  return std::none_of(ReadChannelInfo.begin(), ReadChannelInfo.end(),
                      [](const auto& entry) { return entry.second.RemainingCount > 0; });
}

TPDataBaseReadGroups::TPDataBaseReadGroups(TPHistoricalDataBase& database, TPCriticalSection& dataBaseLock,
                                           TPCriticalSection& readLock, TPCriticalSection& readGroupLock)
    : database_(database),
      dataBaseLock_(dataBaseLock),
      readLock_(readLock),
      readGroupLock_(readGroupLock),
      groups_(kMapBuckets),
      buffers_(kMapBuckets) {}

// Takes no locks, so no other thread may use the object by now. Buffers and map entries each
// release their own group reference.
TPDataBaseReadGroups::~TPDataBaseReadGroups() {
  for (const auto& [id, buffer] : buffers_) DeleteBuffer(buffer);
  buffers_.clear();
  for (const auto& [id, group] : groups_) Client::TPChannelGroup::Release(group);
  groups_.clear();
}

// Releases the buffer's references to its values and its group. The caller must take the pointer
// out of buffers_ or clear the map afterwards.
void TPDataBaseReadGroups::DeleteBuffer(SPReadBuffer* buffer) {
  for (TPValue* value : buffer->values) TPValue::Release(value);
  Client::TPChannelGroup::Release(buffer->group);
  delete buffer;
}

// Takes over the caller's reference: it goes into the map, or is released when the ID is already
// there.
void TPDataBaseReadGroups::AddReadGroup(TPHDBReadChannelGroup* group) {
  if (!group) return;
  GuardCall("TPHistoricalDataBase::AddReadGroup", [&] {
    const int64_t id = group->ID;
    {
      TPLockHold hold(readGroupLock_);
      if (!groups_.emplace(id, group).second) {
        // The lock is left first, so that a release that destroys the group does not run under it.
        hold.Unlock();
        Client::TPChannelGroup::Release(group);
        return;
      }
    }
    TPLockHold hold(readLock_);
    if (buffers_.count(id) != 0) return;
    auto* buffer = new SPReadBuffer;
    buffer->group = GetReadGroupRef(id);
    buffers_.emplace(id, buffer);
  });
}

// Its own reference keeps the group alive until the end. The buffer goes first and its ticket is
// completed, so that a step waiting for room can go on. False means the ID was unknown.
bool TPDataBaseReadGroups::DeleteReadGroup(int64_t groupId) {
  return GuardCall("TPHistoricalDataBase::DeleteReadGroup", false, [&] {
    TPHDBReadChannelGroup* group = GetReadGroupRef(groupId);
    if (!group) return false;
    {
      TPLockHold hold(readLock_);
      const auto found = buffers_.find(groupId);
      if (found != buffers_.end()) {
        SPReadBuffer* buffer = found->second;
        buffers_.erase(found);
        database_.SetCommandDone(&buffer->waitTicket);
        DeleteBuffer(buffer);
      }
    }
    // Stays null when another call removed the entry in between.
    TPHDBReadChannelGroup* mapped = nullptr;
    {
      TPLockHold hold(readGroupLock_);
      const auto found = groups_.find(groupId);
      if (found != groups_.end()) {
        mapped = found->second;
        groups_.erase(found);
      }
    }
    Client::TPChannelGroup::Release(mapped);
    Client::TPChannelGroup::Release(group);
    return true;
  });
}

TPHDBReadChannelGroup* TPDataBaseReadGroups::GetReadGroupRef(int64_t groupId) {
  readGroupLock_.LockShared();
  const auto found = groups_.find(groupId);
  TPHDBReadChannelGroup* group = found == groups_.end() ? nullptr : found->second;
  // Counted while the shared lock is held: DeleteReadGroup needs the lock exclusively to erase the
  // entry, so it cannot drop the map's reference between the search and this line. The caller must
  // release the reference.
  if (group) group->RefCount.fetch_add(1);
  readGroupLock_.UnlockShared();
  return group;
}

bool TPDataBaseReadGroups::FindReadGroup(int64_t groupId) {
  readGroupLock_.LockShared();
  const bool found = groups_.count(groupId) != 0;
  readGroupLock_.UnlockShared();
  return found;
}

bool TPDataBaseReadGroups::SetReadBufferFullCount(int64_t groupId, int32_t count) {
  TPLockHold hold(readLock_);
  SPReadBuffer* buffer = FindBuffer(groupId);
  if (buffer) buffer->countLimit = count;
  return buffer != nullptr;
}

// The caller holds readLock_ and uses the pointer only under it, because DeleteReadGroup deletes
// the buffer under that lock.
TPDataBaseReadGroups::SPReadBuffer* TPDataBaseReadGroups::FindBuffer(int64_t groupId) {
  const auto found = buffers_.find(groupId);
  return found == buffers_.end() ? nullptr : found->second;
}

void TPDataBaseReadGroups::Append(SPReadBuffer& buffer, TPValue* value) {
  buffer.values.push_back(value);
  buffer.hasNewValues = true;
}

// A single value leaves no entry in the block sizes.
void TPDataBaseReadGroups::AddReadValue(int64_t groupId, TPValue* value, bool) {
  AppendAll(groupId, &value, 1, false);
}

void TPDataBaseReadGroups::AddReadValueBlock(int64_t groupId, TPValue** values, int count) {
  AppendAll(groupId, values, count, true);
}

void TPDataBaseReadGroups::AppendAll(int64_t groupId, TPValue** values, int count, bool block) {
  // The values not taken are released, also after an exception.
  int taken = 0;
  GuardCall("TPHistoricalDataBase::AddReadValueBlock", [&] {
    TPLockHold hold(readLock_);
    SPReadBuffer* buffer = FindBuffer(groupId);
    if (!buffer) return;
    if (block) buffer->blockSizes.push_back(count);
    // The count rises only after a value is stored. If the second of three values throws, taken is
    // 1 and the loop below releases the second and third; without a buffer it releases all three.
    for (; taken < count; ++taken) Append(*buffer, values[taken]);
  });
  for (int i = taken; i < count; ++i) TPValue::Release(values[i]);
}

// Returns 0 when reading may go on, else the ticket to wait for. The limit itself still fits: with
// a limit of 100, 100 values give 0 and 101 give a ticket.
int TPDataBaseReadGroups::IsReadBufferFull(int64_t groupId) {
  return GuardCall("TPHistoricalDataBase::IsReadBufferFull", 0, [&] {
    TPLockHold data(dataBaseLock_);
    TPLockHold read(readLock_);
    SPReadBuffer* buffer = FindBuffer(groupId);
    if (!buffer || static_cast<int64_t>(buffer->values.size()) <= buffer->countLimit) return 0;
    // Callers that find the buffer full share one ticket, so a single completion frees them all.
    if (buffer->waitTicket != 0) return buffer->waitTicket;
    TPHDBReadChannelGroup* group = GetReadGroupRef(groupId);
    // Nobody is made to wait for an inactive request: no ticket is created and 0 is returned.
    if (group && group->GetRequest().Active != 0) {
      buffer->waitTicket = database_.CreateCommand(HDB_INFINITE_WAIT, 0, {}, &kNoArgument);
    }
    Client::TPChannelGroup::Release(group);
    return buffer->waitTicket;
  });
}

// Signals at most once between two calls of ReadValueBuffer, however many values arrive. After
// five values, three calls raise the count by one.
void TPDataBaseReadGroups::CallNewGroupDataCallback(int64_t groupId) {
  TPLockHold data(dataBaseLock_);
  TPLockHold read(readLock_);
  SPReadBuffer* buffer = FindBuffer(groupId);
  if (!buffer || !buffer->hasNewValues || buffer->signalled) return;
  buffer->signalled = true;
  ++buffer->signals;
}

void TPDataBaseReadGroups::SetSourcePrecision(int64_t groupId, uint8_t code) {
  TPLockHold hold(readLock_);
  SPReadBuffer* buffer = FindBuffer(groupId);
  if (buffer) buffer->sourcePrecision = code;
}

uint8_t TPDataBaseReadGroups::GetSourcePrecision(int64_t groupId) {
  TPLockHold hold(readLock_);
  const SPReadBuffer* buffer = FindBuffer(groupId);
  return buffer ? buffer->sourcePrecision : 0;
}

// False means the group is unknown, and the snapshot is then untouched.
bool TPDataBaseReadGroups::TakeSnapshot(int64_t groupId, bool withEarliestTime, SPReadGroupSnapshot& snapshot) {
  TPHDBReadChannelGroup* group = GetReadGroupRef(groupId);
  if (!group) return false;
  GuardCall("TPHistoricalDataBase::TakeReadGroupSnapshot", [&] {
    TPLockHold hold(dataBaseLock_);
    snapshot.Request = group->GetRequest();
    group->GetChannelList(snapshot.Channels);
    // insert keeps entries that are already there, so the snapshot must come in with an empty
    // position table.
    snapshot.ReadChannelInfo.insert(group->ReadChannelInfo.begin(), group->ReadChannelInfo.end());
    if (withEarliestTime) snapshot.EarliestChannelTime = group->GetEarliestChannelTime();
  });
  Client::TPChannelGroup::Release(group);
  return true;
}

bool TPDataBaseReadGroups::ReadValueBuffer(int64_t groupId, Common::TPValueList& target) {
  TPLockHold hold(readLock_);
  SPReadBuffer* buffer = FindBuffer(groupId);
  if (!buffer) return false;
  // splice moves the list nodes without copying, so the references pass to the target and the
  // buffer is left empty.
  target.splice(target.end(), buffer->values);
  buffer->hasNewValues = false;
  buffer->signalled = false;
  // Completed after the values are out, so that a resumed step finds room.
  database_.SetCommandDone(&buffer->waitTicket);
  return true;
}

uint32_t TPDataBaseReadGroups::NewDataSignals(int64_t groupId) {
  TPLockHold hold(readLock_);
  const SPReadBuffer* buffer = FindBuffer(groupId);
  return buffer ? buffer->signals : 0;
}

// Returns a copy, valid after the lock is left. ReadValueBuffer does not clear the sizes, so they
// cover every block since the buffer was made.
std::vector<int32_t> TPDataBaseReadGroups::BlockSizes(int64_t groupId) {
  TPLockHold hold(readLock_);
  const SPReadBuffer* buffer = FindBuffer(groupId);
  return buffer ? buffer->blockSizes : std::vector<int32_t>{};
}

int32_t TPDataBaseReadGroups::BufferedValues(int64_t groupId) {
  TPLockHold hold(readLock_);
  const SPReadBuffer* buffer = FindBuffer(groupId);
  return buffer ? static_cast<int32_t>(buffer->values.size()) : 0;
}

}  // namespace HDB
