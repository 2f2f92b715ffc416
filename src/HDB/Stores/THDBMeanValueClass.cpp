/*
 * Keeps the means of one interval for one part by passing the work to a mean index and its
 * containers. Values go to the container that the index names for their channel and time. Reads
 * and searches work on a copy of the read group and pass a ticket from container to container, so
 * that each request waits for the one before. Without an index the calls return an error, false,
 * zero or the caller's ticket.
 */
#include "HDB/Stores/THDBMeanValueClass.h"

#include <algorithm>
#include <climits>
#include <vector>

#include "Common/Runtime/TPException.h"
#include "Common/Runtime/TPLog.h"
#include "Common/Time/UTCTime.h"
#include "Common/Values/TimeBase.h"
#include "HDB/Engine/THDBDataBase.h"
#include "HDB/Engine/THDBGlobals.h"
#include "HDB/Engine/THDBReadChannelInfo.h"
#include "HDB/File/THDBFileSignature.h"

namespace HDB {

using Client::TPValue;
using Client::TPValueType;

struct TPMeanValueClass::SPGroupCopy {
  int64_t begin = 0;
  // Exclusive: ReadValues stops at a container that begins at this time.
  int64_t end = 0;
  Client::TPChannelIDSet channels;
  TPReadChannelInfoList positions;
};

TPMeanValueClass::TPMeanValueClass(TPHistoricalDataBase* database, TPHeaderFrame* header,
                                   Common::TPFileStream* directoryStream, Common::TPFileStream* meanStream,
                                   int64_t partBegin, int64_t partEnd, uint8_t code)
    : database_(database), code_(code), partBegin_(partBegin), partEnd_(partEnd), meanStream_(meanStream) {
  HDBObjectMemory.fetch_add(sizeof(TPMeanValueClass));
  // manager_ stays null here, which is why the methods below test it before use.
  if (code >= Client::kTimeBaseCodeCount) {
    LogPrintf(LOG_ERROR, LOG_CLASS_SYSTEM, 0, 0, "Mean class of %s: precision code %d has no interval, no means kept",
              meanStream ? meanStream->FileName().c_str() : "", static_cast<int>(code));
    return;
  }
  manager_ = std::make_unique<TPMeanValueFrameManager>(database, this, header, directoryStream, meanStream, code);
}

TPMeanValueClass::~TPMeanValueClass() {
  // Reset by hand so that the index and its containers go before the class's commands are aborted;
  // as a member it would be destroyed only after this body.
  manager_.reset();
  HDBObjectMemory.fetch_sub(sizeof(TPMeanValueClass));
  database_->AbortObjectCommands(this);
}

int32_t TPMeanValueClass::GetFileVersion() {
  const int version = meanStream_ ? ReadFileSignature(*meanStream_) : 0;
  return version != 0 ? version : database_->GetFileVersion();
}

int TPMeanValueClass::LoadFromFile(int wait) {
  return manager_ ? manager_->LoadFromFile(wait) : HDBERR_MEAN_NO_INDEX_LOAD;
}

int TPMeanValueClass::SaveToFile(int wait) {
  return manager_ ? manager_->SaveToFile(wait) : HDBERR_MEAN_NO_INDEX_SAVE;
}

bool TPMeanValueClass::AddValue(TPValue* value) {
  if (!manager_ || !value) return false;
  // Reported as taken, so that the caller does not see a refusal. The index test comes first, so a
  // class without an index refuses even these.
  if (value->type == TPValueType::Marker || value->type == TPValueType::NoMeanNone) return true;
  TPChannelMeanValueContainer* container = manager_->GetWriteContainer(value->channelId, value->timeNs);
  return container && container->AddValue(value);
}

void TPMeanValueClass::UnloadAllContainers() {
  if (manager_) manager_->UnloadAllContainers();
}

int TPMeanValueClass::ReleaseIdleObjects() { return manager_ ? manager_->ReleaseIdleObjects() : 0; }

// --- Reading and searching.

bool TPMeanValueClass::CopyGroup(int64_t groupId, const char* function, SPGroupCopy& copy) {
  (void)function;
  SPReadGroupSnapshot snapshot;
  if (!database_->TakeReadGroupSnapshot(groupId, false, snapshot)) return false;
  copy.begin = snapshot.Request.BeginTime.count;
  copy.end = snapshot.Request.EndTime.count;
  copy.channels.swap(snapshot.Channels);
  copy.positions.swap(snapshot.ReadChannelInfo);
  return true;
}

int TPMeanValueClass::ReadValues(int wait, int64_t groupId) {
  SPGroupCopy copy;
  if (!CopyGroup(groupId, "TPMeanValueClass::ReadValues", copy)) return HDBERR_MEAN_READ_UNKNOWN;
  // Tested after the group, so an unknown group gives its error even in a class without an index.
  if (!manager_) return wait;
  int result = wait;
  // Each read waits for the last good ticket. With wait 5, a read that returns 6 and then one that
  // returns -1, the next read still waits for 6.
  const auto readOn = [&result, groupId](TPChannelMeanValueContainer* container) {
    const int read = container->ReadValues(result, groupId);
    if (read >= 0) result = read;
  };
  // Loaded containers are read at once; from the first that is not on, every container is
  // collected, by channel in slice order.
  bool queueing = false;
  // One list per channel, empty ones included, in the order of copy.channels.
  std::vector<std::vector<TPChannelMeanValueContainer*>> lists;
  for (const int64_t channel : copy.channels) {
    lists.emplace_back();
    const auto position = copy.positions.find(channel);
    // A channel without a read position starts at the beginning of the read.
    int64_t time = position != copy.positions.end() ? position->second.NextTime : copy.begin;
    if (time > partEnd_) continue;
    bool found = false;
    for (;;) {
      TPChannelMeanValueContainer* container = manager_->GetReadContainer(channel, time);
      if (!container || container->GetBegin() >= copy.end) break;
      found = true;
      // Stays set for the later channels too. If a channel's slices are loaded, not loaded,
      // loaded, the first is read at once and the other two are collected, as is everything after
      // them.
      if (!queueing && container->IsNotLoaded()) queueing = true;
      if (queueing) {
        lists.back().push_back(container);
      } else {
        readOn(container);
      }
      // Leaving before the step also keeps the + 1 from overflowing: an end of INT64_MAX is never
      // below copy.end.
      if (container->GetEnd() >= copy.end) break;
      time = container->GetEnd() + 1;
    }
    if (!found && (HDBDebugFlags.load(std::memory_order_relaxed) & kDebugLines) != 0) {
      LogPrintf(LOG_DEBUG, LOG_CLASS_SYSTEM, 0, LOG_FLAG_NOVIEW | LOG_FLAG_DEBUG,
                "No MeanContainer found, Group: %16.16llX, From: %s, To: %s",
                static_cast<unsigned long long>(groupId), TPUTCTime{copy.begin}.ToShortString().c_str(),
                TPUTCTime{copy.end}.ToShortString().c_str());
    }
  }
  if (!queueing) return result;
  // With one channel there is nothing to interleave, so its slices are read in time order wherever
  // they lie in the file.
  if (copy.channels.size() == 1) {
    for (TPChannelMeanValueContainer* container : lists.front()) readOn(container);
    return result;
  }
  // Several channels: first the loaded heads of every list, then by the place of frame 0 in
  // the file, so that the loads move forward through it (the earlier list first on a tie).
  std::vector<size_t> fronts(lists.size(), 0);
  for (size_t i = 0; i < lists.size(); ++i) {
    while (fronts[i] < lists[i].size() && !lists[i][fronts[i]]->IsNotLoaded()) readOn(lists[i][fronts[i]++]);
  }
  // Only the fronts are compared, so each channel keeps its slice order. With fronts at 8192 and
  // 4096 the second list is read first, then its next container is compared with 8192. The loop
  // ends when no list has a front left.
  for (;;) {
    size_t next = lists.size();
    for (size_t i = 0; i < lists.size(); ++i) {
      if (fronts[i] == lists[i].size()) continue;
      if (next == lists.size() || lists[i][fronts[i]]->GetFirstFramePosition() <
                                      lists[next][fronts[next]]->GetFirstFramePosition()) {
        next = i;
      }
    }
    if (next == lists.size()) break;
    readOn(lists[next][fronts[next]++]);
  }
  return result;
}

int TPMeanValueClass::SearchPreValues(int wait, int64_t groupId) {
  SPGroupCopy copy;
  if (!CopyGroup(groupId, "TPMeanValueClass::SearchPreValues", copy)) return HDBERR_MEAN_SEARCH_UNKNOWN;
  int result = wait;
  for (const int64_t channel : copy.channels) {
    const auto position = copy.positions.find(channel);
    if (position == copy.positions.end() || position->second.RemainingCount < 1) continue;
    const int64_t next = position->second.NextTime;
    // The search starts just before the next value to read: a NextTime of 1000 looks for the
    // container at 999. INT64_MIN is passed as it is, since subtracting from it would overflow.
    const int searched = SearchChannelPreValues(result, groupId, next == INT64_MIN ? next : next - 1, channel);
    if (searched >= 0) result = searched;
  }
  return result;
}

int TPMeanValueClass::SearchChannelPreValues(int wait, int64_t groupId, int64_t time, int64_t channelId) {
  TPChannelMeanValueContainer* container = manager_ ? manager_->GetSearchContainer(channelId, time) : nullptr;
  return container ? container->SearchPreValues(wait, groupId) : wait;
}

}  // namespace HDB
