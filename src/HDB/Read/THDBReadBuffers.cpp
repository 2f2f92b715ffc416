// The read buffers of TPHistoricalDataBase: the producers' hand-over, the full test with its
// wait ticket, the signal of new data, and the reader's drains. Everything in a buffer and the
// buffer map are touched only under "DataBaseRead".
#include <atomic>
#include <limits>
#include <shared_mutex>
#include <vector>

#include "Common/Runtime/TPException.h"
#include "Common/Runtime/TPLog.h"
#include "HDB/Engine/THDBDataBase.h"
#include "HDB/Engine/THDBGlobals.h"
#include "HDB/Read/THDBReadChannelGroup.h"
#include "HDB/Read/THDBReadValueBuffer.h"

namespace HDB {

using Client::TPValue;

namespace {

constexpr uint32_t kDebugReadValues = 0x40;
constexpr int64_t kNoArgument = 0;

// Null means no buffer is kept under the ID. The pointer is borrowed from the map, so it may be
// used only while the caller still holds ReadLock.
template <class Map>
TPReadValueBuffer* FindBuffer(const Map& buffers, int64_t groupId) {
  const auto found = buffers.find(groupId);
  return found == buffers.end() ? nullptr : found->second;
}

// The flag is tested first so that GetDebugText builds its string only while value logging is on;
// this runs once for each value added.
void LogReadValue(const TPValue* value) {
  if ((HDBDebugFlags.load(std::memory_order_relaxed) & kDebugReadValues) == 0) return;
  LogPrintf(LOG_DEBUG, LOG_CLASS_SYSTEM, 0, 0x14, "AddReadValue: %s", value->GetDebugText().c_str());
}

}  // namespace

// With these three defaults no group counts as a calculation's, so CallNewGroupDataCallback marks
// the buffer and stops short of DoCalculation.
bool TPHistoricalDataBase::IsCalculationGroup(int64_t) { return false; }

void TPHistoricalDataBase::DoCalculation(int64_t) {}

void TPHistoricalDataBase::FailCalculation(int64_t) {}

bool TPHistoricalDataBase::StartReadBuffer(int64_t groupId) {
  return GuardCall("TPHistoricalDataBase::StartReadBuffer", false, [&] {
    TPLockHold read(ReadLock);
    TPReadValueBuffer* buffer = FindBuffer(ReadBufferMap, groupId);
    if (!buffer) return false;
    buffer->Clear();
    buffer->SetMeanInterval(kDefaultSourcePrecision);
    // 0 means that the read has no value count to reach; AddReadValues then skips its completion
    // test.
    buffer->ExpectedCount = static_cast<int32_t>(buffer->Group()->GetRequest().Option2);
    // The ticket is copied before OwnerWord is cleared, because WaitTicket answers from that word.
    // Setting it done lets a producer still waiting on the previous contents go on.
    int ticket = buffer->WaitTicket();
    buffer->OwnerWord = 0;
    if (ticket != 0) SetCommandDone(&ticket);
    return true;
  });
}

void TPHistoricalDataBase::AddReadValue(int64_t groupId, TPValue* value, bool forced) {
  AddReadValues(groupId, &value, 1, forced, false);
}

void TPHistoricalDataBase::AddReadValueBlock(int64_t groupId, TPValue** values, int count) {
  AddReadValues(groupId, values, count, false, true);
}

// Takes over the references of all `count` values. The buffer work is done under ReadLock;
// reaching the expected count is only noted there and acted on after the lock is released.
void TPHistoricalDataBase::AddReadValues(int64_t groupId, TPValue** values, int count, bool forced, bool block) {
  // The values not handed to a buffer are released, also after an exception.
  int taken = 0;
  bool complete = false;
  bool single = false;
  GuardCall(block ? "TPHistoricalDataBase::AddReadValueBlock" : "TPHistoricalDataBase::AddReadValue", [&] {
    TPLockHold read(ReadLock);
    TPReadValueBuffer* buffer = FindBuffer(ReadBufferMap, groupId);
    // A step of an earlier read of the ID hands nothing to the group made since.
    if (!buffer || RunsEarlierRead(*buffer->Group())) return;
    if (block) buffer->NoteBlock(count);
    const Common::TPSettingsRun run(*buffer);
    while (taken < count) {
      // `taken` moves on before Add, so a value passed to Add is not released a second time below.
      // If Add throws on the third of five values, `taken` is 3 and the last two are released.
      TPValue* value = values[taken++];
      LogReadValue(value);
      buffer->Add(value, forced);
    }
    // Tested once after the whole batch, and strictly: with Option2 at 100 it first holds when
    // Added() is 101 or more. Clearing ExpectedCount makes the completion happen once per read.
    if (buffer->ExpectedCount != 0 && buffer->ExpectedCount < buffer->Added()) {
      buffer->ExpectedCount = 0;
      complete = true;
      // Taken from the request, since ExpectedCount was just cleared. It chooses between the two
      // ways of stopping the read below.
      single = buffer->Group()->GetRequest().Option2 == 1;
    }
  });
  for (int i = taken; i < count; ++i) TPValue::Release(values[i]);
  if (!complete) return;
  // DataBaseLock is taken before ReadLock elsewhere, as in IsReadBufferFull, so this step has to
  // wait until ReadLock is free; nesting it in the block above would invert the order and could
  // deadlock.
  GuardCall("TPHistoricalDataBase::AddReadValue", [&] {
    TPLockHold data(DataBaseLock);
    TPHDBReadChannelGroup* group = GetReadGroupRef(groupId);
    if (group) group->SetCountReached();
    Client::TPChannelGroup::Release(group);
  });
  CallNewGroupDataCallback(groupId);
  if (single) {
    StopData(groupId, false);
  } else {
    StopDataAbortCommands(groupId);
  }
}

// Answers the ticket a producer has to wait on, or 0 to go on. Producers that find the buffer full
// share one ticket, which stays in OwnerWord until a drain or a new StartReadBuffer opens it.
int TPHistoricalDataBase::IsReadBufferFull(int64_t groupId) {
  return GuardCall("TPHistoricalDataBase::IsReadBufferFull", 0, [&] {
    TPLockHold data(DataBaseLock);
    TPLockHold read(ReadLock);
    TPReadValueBuffer* buffer = FindBuffer(ReadBufferMap, groupId);
    if (!buffer || !buffer->IsFull() || RunsEarlierRead(*buffer->Group())) return 0;
    if (buffer->WaitTicket() != 0) return buffer->WaitTicket();
    TPHDBReadChannelGroup* group = GetReadGroupRef(groupId);
    // Only an active read gets a ticket. The ticket waits without a time limit, so a producer of a
    // read that nobody drains any more could hang on it.
    if (group && group->GetRequest().Active != 0) {
      const int ticket = CreateCommand(HDB_INFINITE_WAIT, 0, {}, &kNoArgument);
      // A ticket that could not be made is stored as 0, so the producer goes on and adds to the
      // full buffer instead of waiting.
      buffer->OwnerWord = static_cast<uint32_t>(ticket > 0 ? ticket : 0);
    }
    Client::TPChannelGroup::Release(group);
    return buffer->WaitTicket();
  });
}

// Signals new data once: OwnerFlag is set here, and while it stays set further calls return at
// once, however many values arrive. An unmodified buffer gives no signal.
void TPHistoricalDataBase::CallNewGroupDataCallback(int64_t groupId) {
  bool calculation = false;
  GuardCall("TPHistoricalDataBase::CallNewGroupDataCallback", [&] {
    TPLockHold data(DataBaseLock);
    TPLockHold read(ReadLock);
    TPReadValueBuffer* buffer = FindBuffer(ReadBufferMap, groupId);
    if (!buffer || !buffer->Modified || buffer->OwnerFlag || RunsEarlierRead(*buffer->Group())) return;
    buffer->OwnerFlag = true;
    ++buffer->Signals;
    // Asked while DataBaseLock is held, because that lock guards the calculation maps.
    calculation = IsCalculationGroup(groupId);
  });
  // Called with both locks released, since the calculation drains this same buffer and takes the
  // locks itself.
  if (calculation) DoCalculation(groupId);
}

void TPHistoricalDataBase::SetSourcePrecision(const int64_t* groupId, uint8_t code) {
  GuardCall("TPHistoricalDataBase::SetSourcePrecision", [&] {
    TPLockHold read(ReadLock);
    TPReadValueBuffer* buffer = FindBuffer(ReadBufferMap, *groupId);
    // The same code again must return here, because SetMeanInterval would drop intervals that are
    // still open.
    if (!buffer || buffer->InputCode() == code || RunsEarlierRead(*buffer->Group())) return;
    // A new code drops the open intervals of the old one (a flush at MinTime would emit them:
    // the buffer takes a time that went backwards as the end of every interval).
    buffer->SetMeanInterval(code);
  });
}

void TPHistoricalDataBase::ReadValueBuffer(int64_t groupId, Common::TPValueBuffer* destination) {
  if (!destination) return;
  GuardCall("TPHistoricalDataBase::ReadValueBuffer", [&] {
    TPLockHold read(ReadLock);
    TPReadValueBuffer* buffer = FindBuffer(ReadBufferMap, groupId);
    // When CopyTo answers false the wait ticket stays closed, so producers go on waiting.
    if (!buffer || !buffer->CopyTo(*destination, true)) return;
    OpenWaitTicketLocked(*buffer);
  });
}

// True says only that the buffer exists, not that values were moved; the wait ticket is opened in
// either case.
bool TPHistoricalDataBase::ReadValueBuffer(int64_t groupId, Common::TPValueList& target) {
  return GuardCall("TPHistoricalDataBase::ReadValueBuffer", false, [&] {
    TPLockHold read(ReadLock);
    TPReadValueBuffer* buffer = FindBuffer(ReadBufferMap, groupId);
    if (!buffer) return false;
    buffer->MoveTo(target);
    OpenWaitTicketLocked(*buffer);
    return true;
  });
}

TPValue* TPHistoricalDataBase::ReadNextValue(int64_t groupId, bool keep) {
  return GuardCall("TPHistoricalDataBase::ReadNextValue", static_cast<TPValue*>(nullptr), [&]() -> TPValue* {
    TPLockHold read(ReadLock);
    TPReadValueBuffer* buffer = FindBuffer(ReadBufferMap, groupId);
    if (!buffer) return nullptr;
    TPValue* value = buffer->GetNextValue(keep);
    // Producers are let go only when the buffer has no value to give. A reader taking single
    // values must therefore go on until it gets null, or a waiting producer stays blocked.
    if (!value) OpenWaitTicketLocked(*buffer);
    return value;
  });
}

// ReadLock must be held. OwnerWord is cleared along with opening the ticket, so the next full test
// makes a new ticket instead of handing out one that is already done.
void TPHistoricalDataBase::OpenWaitTicketLocked(TPReadValueBuffer& buffer) {
  int ticket = buffer.WaitTicket();
  buffer.OwnerWord = 0;
  if (ticket != 0) SetCommandDone(&ticket);
}

// An unknown group counts as finished. Besides answering, this can end the read itself: when its
// ReadDataDone ticket is no longer live, the group is marked inactive and finished here.
bool TPHistoricalDataBase::IsReadFinished(int64_t groupId) {
  TPHDBReadChannelGroup* group = GetReadGroupRef(groupId);
  if (!group) return true;
  const bool finished = GuardCall("TPHistoricalDataBase::IsReadFinished", true, [&] {
    TPLockHold data(DataBaseLock);
    // A stopped read whose abort the database thread has still to carry out has not ended: that
    // abort would take the steps of a read started now (a closed database aborts no more).
    if (group->AbortPending != 0 && State.load() == dsOpen) return false;
    if (group->GetRequest().Finished != 0) return true;
    // A read whose ReadDataDone ticket was dropped (a fatal file error) has ended without it.
    const int ticket = group->ReadDoneTicket;
    // Finished is looked at again after the ticket was read, so an end noted between the two reads
    // still counts. Without a ticket, Finished alone decides.
    if (ticket == 0 || group->GetRequest().Finished != 0) return group->GetRequest().Finished != 0;
    if (ReadDoneTicketLive(groupId, ticket)) return false;
    group->NoteReadFailure(kReadEndDropped);
    group->Lock();
    group->ReadResult = group->ReadFailure;
    group->Request.Active = 0;
    group->Request.Finished = 1;
    group->ClearChannelReadInfo();
    // The database lock is given up before the group lock, so UnlockQuiet runs without
    // DataBaseLock held.
    data.Unlock();
    group->UnlockQuiet();
    return true;
  });
  Client::TPChannelGroup::Release(group);
  return finished;
}

// Unlike IsReadBufferFull this makes no ticket and does not test the fill level: a full buffer for
// which no producer has asked for a ticket yet gives false. A nonzero Flag3 gives true without a
// look at the buffer.
bool TPHistoricalDataBase::CheckReadBufferFull(int64_t groupId) {
  TPHDBReadChannelGroup* group = GetReadGroupRef(groupId);
  if (!group) return false;
  const bool full = GuardCall("TPHistoricalDataBase::CheckReadBufferFull", false, [&] {
    if (group->GetRequest().Flag3 != 0) return true;
    ReadLock.LockShared();
    const TPReadValueBuffer* buffer = FindBuffer(ReadBufferMap, groupId);
    const bool waiting = buffer && buffer->WaitTicket() != 0;
    ReadLock.UnlockShared();
    return waiting;
  });
  Client::TPChannelGroup::Release(group);
  return full;
}

// Clears the tickets without setting them done, so it wakes no waiting producer. ReadLock must be
// held.
void TPHistoricalDataBase::ForgetReadWaitTicketsLocked() {
  for (const auto& [id, buffer] : ReadBufferMap) buffer->OwnerWord = 0;
}

void TPHistoricalDataBase::SignalStaleReadBuffers(int64_t now) {
  GuardCall("TPHistoricalDataBase::SignalStaleReadBuffers", [&] {
    // The buffers to signal, found under the read lock; each signalled after releasing it.
    std::vector<int64_t> due;
    {
      TPLockHold read(ReadLock);
      for (const auto& [id, buffer] : ReadBufferMap) {
        if (!buffer->Modified || buffer->OwnerFlag || buffer->FirstTime() == 0) continue;
        // The sum is capped at the largest int64_t, as a late first time would otherwise overflow.
        // A capped limit is never below `now`, so such a buffer is not signalled from here.
        const int64_t first = buffer->FirstTime();
        const int64_t limit = first > std::numeric_limits<int64_t>::max() - kNewDataDelayNs
                                  ? std::numeric_limits<int64_t>::max()
                                  : first + kNewDataDelayNs;
        if (limit < now) due.push_back(id);
      }
    }
    // CallNewGroupDataCallback takes DataBaseLock and then ReadLock, so it cannot be called inside
    // the loop above. It checks the buffer again, which covers one drained, signalled or removed
    // in between.
    for (const int64_t id : due) CallNewGroupDataCallback(id);
  });
}

// --- Copies and read positions for the stores.

bool TPHistoricalDataBase::TakeReadGroupSnapshot(int64_t groupId, bool withEarliestTime,
                                                 SPReadGroupSnapshot& snapshot) {
  TPHDBReadChannelGroup* group = GetReadGroupRef(groupId);
  if (!group) return false;
  GuardCall("TPHistoricalDataBase::TakeReadGroupSnapshot", [&] {
    TPLockHold hold(DataBaseLock);
    snapshot.Request = group->GetRequest();
    group->GetChannelList(snapshot.Channels);
    // insert keeps entries that are already there, so the caller should pass a snapshot whose
    // ReadChannelInfo is empty.
    snapshot.ReadChannelInfo.insert(group->ReadChannelInfo.begin(), group->ReadChannelInfo.end());
    if (withEarliestTime) snapshot.EarliestChannelTime = group->GetEarliestChannelTime();
  });
  Client::TPChannelGroup::Release(group);
  return true;
}

bool TPHistoricalDataBase::TakeReadChannelSnapshot(int64_t groupId, int64_t channelId,
                                                   SPReadChannelSnapshot& snapshot, const char* function) {
  bool found = false;
  GuardCall(function, [&] {
    const std::shared_lock<TPCriticalSection> hold(DataBaseLock);
    TPHDBReadChannelGroup* group = GetReadGroupRef(groupId);
    if (!group) return;
    found = true;
    snapshot.Request = group->GetRequest();
    snapshot.Flags = group->GetBufferSettings().optionWord;
    // The position defaults to the begin of the request. A channel without an entry keeps this
    // default and leaves HasPosition untouched, which lets the caller tell the two cases apart.
    snapshot.Position.NextTime = snapshot.Request.BeginTime.count;
    const auto position = group->ReadChannelInfo.find(channelId);
    if (position != group->ReadChannelInfo.end()) {
      snapshot.HasPosition = true;
      snapshot.Position = position->second;
    }
    Client::TPChannelGroup::Release(group);
  });
  return found;
}

void TPHistoricalDataBase::SetReadChannelPosition(int64_t groupId, int64_t channelId, int64_t nextTime,
                                                  int32_t remaining, const char* function) {
  GuardCall(function, [&] {
    TPLockHold hold(DataBaseLock);
    TPHDBReadChannelGroup* group = GetReadGroupRef(groupId);
    if (!group) return;
    const auto position = group->ReadChannelInfo.find(channelId);
    // Only an existing entry is changed. A late call for a channel whose read info was cleared
    // does not bring the entry back.
    if (position != group->ReadChannelInfo.end()) position->second = {nextTime, remaining};
    Client::TPChannelGroup::Release(group);
  });
}

// --- Diagnostics.

uint8_t TPHistoricalDataBase::GetSourcePrecision(int64_t groupId) {
  TPLockHold read(ReadLock);
  const TPReadValueBuffer* buffer = FindBuffer(ReadBufferMap, groupId);
  // 0 also stands for an unknown group.
  return buffer ? buffer->InputCode() : 0;
}

uint32_t TPHistoricalDataBase::NewDataSignals(int64_t groupId) {
  TPLockHold read(ReadLock);
  const TPReadValueBuffer* buffer = FindBuffer(ReadBufferMap, groupId);
  return buffer ? buffer->Signals : 0;
}

std::vector<int32_t> TPHistoricalDataBase::BlockSizes(int64_t groupId) {
  TPLockHold read(ReadLock);
  const TPReadValueBuffer* buffer = FindBuffer(ReadBufferMap, groupId);
  // Returns a copy made under the lock, so the caller can use it while producers go on adding
  // blocks.
  return buffer ? buffer->BlockSizes : std::vector<int32_t>{};
}

int32_t TPHistoricalDataBase::BufferedValues(int64_t groupId) {
  TPLockHold read(ReadLock);
  const TPReadValueBuffer* buffer = FindBuffer(ReadBufferMap, groupId);
  return buffer ? buffer->Count() : 0;
}

}  // namespace HDB
