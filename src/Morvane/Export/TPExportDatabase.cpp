// The export seam over an open database.
#include "Morvane/Export/TPExportDatabase.h"

#include <chrono>

#include "Common/Runtime/WaitProcessingMessages.h"
#include "HDB/Read/THDBReadChannelGroup.h"
#include "HDB/Write/THDBWriteDataBase.h"
#include "Platform/StopSignal.h"

namespace Morvane {

// The group comes as a counted reference, so the count is copied out before the reference is given
// back, and both exits leave no reference behind. The -1 keeps a missing group apart from an
// existing one without channels, which gives 0.
int32_t TPHdbExportDatabase::GroupChannelCount(int64_t groupId) {
  HDB::TPHDBReadChannelGroup* group = database_.GetReadGroupRef(groupId);
  if (!group) return -1;
  const int32_t count = group->GetChannelCount();
  Client::TPChannelGroup::Release(group);
  return count;
}

bool TPHdbExportDatabase::StartChannelConfig(int64_t groupId, const TPUTCTime& time) {
  return database_.StartChannelConfig(groupId, time);
}

Client::TPValue* TPHdbExportDatabase::ReadNextValue(int64_t groupId) { return database_.ReadNextValue(groupId, false); }

TPUTCTime TPHdbExportDatabase::GetFirstTime() { return database_.GetFirstTime(); }

TPUTCTime TPHdbExportDatabase::GetLastTime() { return database_.GetLastTime(); }

std::string TPHdbExportDatabase::GetBasePath() { return database_.GetDataBasePath(); }

bool TPHdbExportDatabase::IsMultiPart() { return database_.IsMultiPart(); }

bool TPHdbExportDatabase::StoresMeans() { return database_.StoreMeanMinMaxValues.load(); }

uint8_t TPHdbExportDatabase::GetMeanCode() { return database_.GetMeanPrecision(); }

// An earlier hold is given back first, so there is at most one at a time, and after a false the
// earlier one is gone too. The other methods still look the group up by its id; held_ only carries
// the reference.
bool TPHdbExportDatabase::HoldGroup(int64_t groupId) {
  ReleaseGroup();
  held_ = database_.GetReadGroupRef(groupId);
  return held_ != nullptr;
}

// Clearing held_ lets an explicit release be followed by the destructor's without giving the same
// reference back twice.
void TPHdbExportDatabase::ReleaseGroup() {
  if (!held_) return;
  Client::TPChannelGroup::Release(held_);
  held_ = nullptr;
}

// Works on a reference of its own, whatever HoldGroup holds. An empty `channels` leaves the group
// without channels and still answers true.
bool TPHdbExportDatabase::SetGroupChannels(int64_t groupId, const std::vector<int64_t>& channels) {
  HDB::TPHDBReadChannelGroup* group = database_.GetReadGroupRef(groupId);
  if (!group) return false;
  group->Lock();
  group->DelAllChannel();
  for (const int64_t channel : channels) group->AddChannel(channel);
  // Unlock still uses the group, so it must come before the release.
  group->Unlock();
  Client::TPChannelGroup::Release(group);
  return true;
}

bool TPHdbExportDatabase::SetReadBufferFullCount(int64_t groupId, int32_t count) {
  return database_.SetReadBufferFullCount(groupId, count);
}

bool TPHdbExportDatabase::StartData(int64_t groupId, TPUTCTime begin, TPUTCTime end, uint8_t timeBaseCode,
                                    uint64_t valueTypeMask, uint64_t valueKindMask, int32_t preValueCount,
                                    int32_t maxValueCount) {
  return database_.StartData(groupId, begin, end, timeBaseCode, valueTypeMask, valueKindMask, preValueCount,
                             maxValueCount);
}

bool TPHdbExportDatabase::IsReadFinished(int64_t groupId) { return database_.IsReadFinished(groupId); }

bool TPHdbExportDatabase::CheckReadBufferFull(int64_t groupId) { return database_.CheckReadBufferFull(groupId); }

bool TPHdbExportDatabase::StopData(int64_t groupId) { return database_.StopData(groupId, false); }

void TPHdbExportDatabase::ReadValueBuffer(int64_t groupId, Common::TPValueBuffer& destination) {
  database_.ReadValueBuffer(groupId, &destination);
}

int32_t TPHdbExportDatabase::GetReadResult(int64_t groupId) { return database_.GetReadResult(groupId); }

// The steady clock counts from an arbitrary start, so only the difference of two readings means
// something: 2'000'000'000 between them is two seconds, even if the system time was set meanwhile.
int64_t SPExportTimings::Clock() const {
  if (clock) return clock();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void SPExportTimings::Wait(uint16_t milliseconds) const {
  if (wait)
    wait(milliseconds);
  else
    WaitProcessingMessages(milliseconds);
}

TPUTCTime SPExportTimings::Now() const { return now ? now() : TPUTCTime::Now(true); }

// A given function replaces the stop signal instead of adding to it.
bool SPExportTimings::Stopped() const { return stopped ? stopped() : Platform::StopRequested(); }

// One record for the whole process, made at the first call. It is handed out by mutable reference,
// so a changed wait or limit stays in force until it is set back.
SPExportTimings& ExportTimings() {
  static SPExportTimings timings;
  return timings;
}

}  // namespace Morvane
