/*
 * Keeps a next time and a remaining count for each channel of a read group, filled from its
 * current channel set by InitChannelReadInfo, so that a read can tell how far back it must begin
 * and whether its counts are met.
 */
#include "HDB/Read/THDBReadChannelGroup.h"

#include <algorithm>

#include "HDB/Engine/THDBGlobals.h"

namespace HDB {

TPHDBReadChannelGroup::TPHDBReadChannelGroup(int64_t id, int64_t databaseId, int8_t preset)
    : TPChannelGroup(id, false, preset, databaseId, kLockLevel), ReadChannelInfo(kInfoBuckets) {
  StatusFlags |= kReadOnlyStatus;
}

TPHDBReadChannelGroup::~TPHDBReadChannelGroup() { ClearChannelReadInfo(); }

void TPHDBReadChannelGroup::InitChannelReadInfo(int64_t time, int32_t count) {
  ReadChannelInfo.clear();
  Client::TPChannelIDSet channels;
  GetChannelList(channels);
  for (const int64_t channel : channels) ReadChannelInfo[channel] = {time, count};
}

void TPHDBReadChannelGroup::ClearChannelReadInfo() { ReadChannelInfo.clear(); }

int64_t TPHDBReadChannelGroup::GetEarliestChannelTime() const {
  // With a begin of 100 and next times of 80 and 120 the result is 80; without positions it is the
  // begin.
  int64_t earliest = GetRequest().BeginTime.count;
  for (const auto& [channel, info] : ReadChannelInfo) earliest = std::min(earliest, info.NextTime);
  return earliest;
}

bool TPHDBReadChannelGroup::AllChannelsSatisfied() const {
  // With no positions at all the answer is true.
  return std::none_of(ReadChannelInfo.begin(), ReadChannelInfo.end(),
                      [](const auto& entry) { return entry.second.RemainingCount > 0; });
}

void TPHDBReadChannelGroup::SetCountReached() {
  TPLockHold hold(GetGroupLock());
  Request.Flag3 = 1;
  NoteReadStop(HDB_READ_STOPPED_BY_COUNT);
}

}  // namespace HDB
