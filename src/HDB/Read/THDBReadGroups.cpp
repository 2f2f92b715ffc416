// The read groups of TPHistoricalDataBase: making, finding, enumerating and deleting them.
// Lock order: "DataBase", "DataBaseRead", "DataBaseCommand", then "DataBaseReadGroup", which is
// innermost; a group's own lock only after the first two.
#include <atomic>
#include <shared_mutex>
#include <vector>

#include "Common/Runtime/IDFactory.h"
#include "Common/Runtime/TPException.h"
#include "HDB/Engine/THDBDataBase.h"
#include "HDB/Engine/THDBGlobals.h"
#include "HDB/Read/THDBReadChannelGroup.h"
#include "HDB/Read/THDBReadValueBuffer.h"

namespace HDB {

namespace {

// An unchecked cast, valid only for groups from ReadGroupMap, whose inserts here all take a
// TPHDBReadChannelGroup.
TPHDBReadChannelGroup* AsReadGroup(Client::TPChannelGroup* group) { return static_cast<TPHDBReadChannelGroup*>(group); }

void TakeReference(Client::TPChannelGroup* group) { group->RefCount.fetch_add(1, std::memory_order_acq_rel); }

}  // namespace

// A groupId of 0 asks for a fresh ID. The reference the group starts with becomes the map's; the
// one taken below goes to the buffer. Returns 0 when shutting down, when the ID is already in
// either map, or when a step fails.
int64_t TPHistoricalDataBase::CreateReadGroup(int8_t preset, int64_t groupId) {
  if (ShuttingDown) return 0;
  TPHDBReadChannelGroup* group = nullptr;
  TPReadValueBuffer* buffer = nullptr;
  bool entered = false;
  GuardCall("TPHistoricalDataBase::CreateReadGroup", [&] {
    const int64_t id = groupId != 0 ? groupId : static_cast<int64_t>(NewID());
    group = new TPHDBReadChannelGroup(id, DataBaseId, preset);
    group->OnGroupChanged = [this](int64_t changed) { ChangeReadGroup(changed); };
    TPLockHold read(ReadLock);
    // The flag is tested again under the lock that DeleteAllReadGroups passes through.
    // ReadBufferMap is checked on its own because a buffer can outlast its group's map entry.
    if (ShuttingDown || ReadBufferMap.count(id) != 0) return;
    TPLockHold groups(ReadGroupLock);
    if (ReadGroupMap.count(id) != 0) return;
    TakeReference(group);
    buffer = new TPReadValueBuffer(id, group);
    ReadBufferMap.emplace(id, buffer);
    ReadGroupMap.reserve(ReadGroupMap.size() + 1);
    ReadGroupMap.emplace(id, group);
    ReadGroupCount.fetch_add(1, std::memory_order_acq_rel);
    // An insert may rehash the map and invalidate the cursor; -1 makes the next GetReadGroupID
    // start from the beginning.
    ReadGroupCursorIndex = -1;
    entered = true;
  });
  if (entered) return group->ID;
  // Nothing stays: the buffer (with its reference) and the group go.
  GuardCall("TPHistoricalDataBase::CreateReadGroup", [&] {
    if (!buffer) return;
    TPLockHold read(ReadLock);
    const auto found = ReadBufferMap.find(buffer->Group()->ID);
    // The pointer comparison spares a buffer that another create entered under the same ID.
    if (found != ReadBufferMap.end() && found->second == buffer) ReadBufferMap.erase(found);
  });
  delete buffer;
  Client::TPChannelGroup::Release(group);
  return 0;
}

// Consumes the caller's reference: a new ID hands it to the map, while a known ID only copies the
// contents into the stored group and then releases the one passed in.
void TPHistoricalDataBase::AddReadGroup(TPHDBReadChannelGroup* group) {
  if (!group) return;
  GuardCall("TPHistoricalDataBase::AddReadGroup", [&] {
    {
      TPLockHold groups(ReadGroupLock);
      const auto found = ReadGroupMap.find(group->ID);
      if (found == ReadGroupMap.end()) {
        ReadGroupMap.emplace(group->ID, group);
        ReadGroupCount.fetch_add(1, std::memory_order_acq_rel);
        ReadGroupCursorIndex = -1;
        return;
      }
      TPHDBReadChannelGroup* stored = AsReadGroup(found->second);
      if (*stored != *group) *stored = *group;
    }
    Client::TPChannelGroup::Release(group);
  });
}

// Enumerates by position, keeping a cursor between calls so that rising indexes cost one step
// each. A negative index counts as 0, and 0 is returned past the end. Any insert or erase resets
// the cursor, so positions hold only while the map stays unchanged.
int64_t TPHistoricalDataBase::GetReadGroupID(int32_t index) {
  return GuardCall("TPHistoricalDataBase::GetReadGroupID", int64_t{0}, [&]() -> int64_t {
    TPLockHold groups(ReadGroupLock);
    if (ReadGroupMap.empty()) {
      ReadGroupCursorIndex = -1;
      return 0;
    }
    if (index < 0) index = 0;
    // The cursor only moves forward: at position 2, index 3 takes one step, but index 1 starts
    // over from the first entry.
    if (ReadGroupCursorIndex < 0 || ReadGroupCursorIndex > index) {
      ReadGroupCursor = ReadGroupMap.begin();
      ReadGroupCursorIndex = 0;
    }
    while (ReadGroupCursorIndex < index && ReadGroupCursor != ReadGroupMap.end()) {
      ++ReadGroupCursor;
      ++ReadGroupCursorIndex;
    }
    if (ReadGroupCursor == ReadGroupMap.end()) {
      ReadGroupCursorIndex = -1;
      return 0;
    }
    return ReadGroupCursor->first;
  });
}

// True when the current read names this group's ID but carries another serial than the group's
// last started read. With serial 5 running and ReadSerial at 6, the lookups below treat the group
// as absent, so an outdated step cannot touch the newer read.
bool TPHistoricalDataBase::RunsEarlierRead(const TPHDBReadChannelGroup& group) {
  const SPCurrentRead read = CurrentRead();
  return read.Serial != 0 && read.Argument == group.ID && read.Serial != group.ReadSerial.load();
}

TPHDBReadChannelGroup* TPHistoricalDataBase::GetReadGroupRef(int64_t groupId) {
  ReadGroupLock.LockShared();
  const auto found = ReadGroupMap.find(groupId);
  Client::TPChannelGroup* group = found == ReadGroupMap.end() ? nullptr : found->second;
  if (group && RunsEarlierRead(*AsReadGroup(group))) group = nullptr;
  // Taken before the shared lock is released; otherwise DelReadGroup could erase and destroy the
  // group between the lookup and the count. The caller owes one Release.
  if (group) TakeReference(group);
  ReadGroupLock.UnlockShared();
  return AsReadGroup(group);
}

// Same test as GetReadGroupRef but without a reference, so the answer can be outdated once the
// lock is released.
bool TPHistoricalDataBase::FindReadGroup(int64_t groupId) {
  ReadGroupLock.LockShared();
  const auto found = ReadGroupMap.find(groupId);
  const bool known = found != ReadGroupMap.end() && !RunsEarlierRead(*AsReadGroup(found->second));
  ReadGroupLock.UnlockShared();
  return known;
}

// A snapshot of the IDs: a group may be gone by the time its ID is used.
std::vector<int64_t> TPHistoricalDataBase::ReadGroupIds() {
  std::vector<int64_t> ids;
  GuardCall("TPHistoricalDataBase::ReadGroupIds", [&] {
    const std::shared_lock<TPCriticalSection> hold(ReadGroupLock);
    ids.reserve(ReadGroupMap.size());
    for (const auto& entry : ReadGroupMap) ids.push_back(entry.first);
  });
  return ids;
}

// Only a negative answer triggers the lookup; if the group is then gone, ReadGroupGoneAnswer
// decides the result instead.
int TPHistoricalDataBase::ReadStepAnswer(SPCommandTicket* ticket, int64_t groupId, int answer) {
  return answer < 0 && !FindReadGroup(groupId) ? ReadGroupGoneAnswer(ticket, answer) : answer;
}

bool TPHistoricalDataBase::SetReadBufferFullCount(int64_t groupId, int32_t count) {
  return GuardCall("TPHistoricalDataBase::SetReadBufferFullCount", false, [&] {
    TPLockHold read(ReadLock);
    const auto found = ReadBufferMap.find(groupId);
    if (found == ReadBufferMap.end()) return false;
    found->second->SetFullCount(count);
    return true;
  });
}

void TPHistoricalDataBase::ChangeReadGroup(int64_t groupId) {
  TPLockHold groups(ReadGroupLock);
  ReadGroupMap.find(groupId);
}

// Takes the group and its pending configuration request out under "DataBase", so a step holding
// that lock sees both or neither. The buffer stays in ReadBufferMap.
void TPHistoricalDataBase::DelReadGroup(int64_t groupId) {
  GuardCall("TPHistoricalDataBase::DelReadGroup", [&] {
    Client::TPChannelGroup* group = nullptr;
    TPLockHold data(DataBaseLock);
    {
      TPLockHold groups(ReadGroupLock);
      const auto found = ReadGroupMap.find(groupId);
      if (found == ReadGroupMap.end()) return;
      group = found->second;
      ReadGroupMap.erase(found);
      ReadGroupCount.fetch_sub(1, std::memory_order_acq_rel);
      ReadGroupCursorIndex = -1;
    }
    ConfigSearchTimeMap.erase(groupId);
    data.Unlock();
    // Other holders can keep the group alive after this, so its callback, which captures the
    // database, is cleared before the map's reference goes.
    group->ClearChangeCallback();
    Client::TPChannelGroup::Release(group);
  });
}

// The order is: stop the read, remove the buffer, then remove the map entry. The reference taken
// here keeps the group alive until its callback is cleared.
bool TPHistoricalDataBase::DeleteReadGroup(int64_t groupId) {
  TPHDBReadChannelGroup* group = GetReadGroupRef(groupId);
  if (!group) return false;
  GuardCall("TPHistoricalDataBase::DeleteReadGroup", [&] {
    StopData(groupId, false);
    TPReadValueBuffer* buffer = nullptr;
    {
      TPLockHold read(ReadLock);
      const auto found = ReadBufferMap.find(groupId);
      if (found != ReadBufferMap.end()) {
        buffer = found->second;
        ReadBufferMap.erase(found);
        int ticket = buffer->WaitTicket();
        buffer->OwnerWord = 0;
        // The buffer's wait ticket is completed here, because the buffer that holds it is about to
        // be deleted.
        if (ticket != 0) SetCommandDone(&ticket);
      }
    }
    // Its values and its reference on the group go with it.
    delete buffer;
  });
  group->ClearChangeCallback();
  Client::TPChannelGroup::Release(group);
  // Called after "DataBaseRead" is released, since DelReadGroup takes "DataBase", which comes
  // first in the lock order.
  DelReadGroup(groupId);
  return true;
}

void TPHistoricalDataBase::DeleteAllReadGroups() {
  GuardCall("TPHistoricalDataBase::DeleteAllReadGroups", [&] {
    // A create that tested the shutting-down flag before it was set has entered its group
    // once this lock is ours.
    { TPLockHold read(ReadLock); }
    while (GetReadGroupCount() > 0) {
      const int64_t id = GetReadGroupID(0);
      // Position 0 is asked for each time because every deletion shifts the rest; a group that
      // cannot be deleted ends the loop instead of repeating it forever.
      if (id == 0 || !DeleteReadGroup(id)) break;
    }
    // Buffers whose group left the map by DelReadGroup alone.
    TPReadBufferMap left;
    {
      TPLockHold read(ReadLock);
      // Swapped out so that the buffers are deleted without holding the lock.
      left.swap(ReadBufferMap);
    }
    for (const auto& [id, buffer] : left) delete buffer;
  });
}

}  // namespace HDB
