// Reading a part file for a read group: which store serves the read, the value containers that
// overlap it and the order of their reads (those in memory at once, those to be loaded in the
// order of their first frames in the file), the chain of a part's reads and searches; and the
// part's channel configurations.
#include <algorithm>
#include <cstdio>
#include <deque>
#include <vector>

#include "Common/Runtime/TPException.h"
#include "Common/Runtime/TPLog.h"
#include "HDB/Engine/THDBDataBase.h"
#include "HDB/Engine/THDBGlobals.h"
#include "HDB/Parts/THDBDataFile.h"

namespace HDB {

namespace {

// Type mask bit of the markers (type 10).
constexpr int64_t kMarkerTypeBit = 0x200;
// Code 1: values as they are stored.
constexpr uint8_t kRawPrecision = 1;

// The channels of a read in ascending ID, so that the order of reads and the ties of file
// positions repeat from run to run.
std::vector<int64_t> SortedChannels(const Client::TPChannelIDSet& channels) {
  std::vector<int64_t> sorted(channels.begin(), channels.end());
  std::sort(sorted.begin(), sorted.end());
  return sorted;
}

// The containers of all channels in one order: with several channels, first the containers
// in memory at the front of each channel's list, then always the front container whose first
// frame lies first in the file (ties to the earlier channel); each channel keeps its own time
// order.
template <typename Slice>
std::vector<Slice> MergeReadLists(std::vector<std::deque<Slice>>& lists) {
  std::vector<Slice> merged;
  if (lists.size() == 1) return {lists.front().begin(), lists.front().end()};
  for (std::deque<Slice>& list : lists) {
    while (!list.empty() && !list.front().NotLoaded) {
      merged.push_back(list.front());
      list.pop_front();
    }
  }
  for (;;) {
    std::deque<Slice>* first = nullptr;
    for (std::deque<Slice>& list : lists) {
      if (list.empty()) continue;
      if (!first || list.front().Position < first->front().Position) first = &list;
    }
    if (!first) return merged;
    merged.push_back(first->front());
    first->pop_front();
  }
}

}  // namespace

std::atomic<TPDataFile::TPReadValuesSeam> TPDataFile::ReadValuesSeam{nullptr};
std::atomic<int> TPDataFile::ReadWindow{512};

int TPDataFile::ReadValues(int wait, int64_t groupId) {
  if (const TPReadValuesSeam seam = ReadValuesSeam.load(std::memory_order_acquire)) {
    if (const int answer = seam(*this, groupId); answer != 0) return answer;
  }
  lastAccess_ = Clock();
  SPReadGroupSnapshot snapshot;
  if (!database_->TakeReadGroupSnapshot(groupId, true, snapshot)) return HDBERR_PART_READ_GROUP;
  const Client::SPDataRequest& request = snapshot.Request;
  if (end_ < snapshot.EarliestChannelTime || begin_ > request.EndTime.count) return wait;
  if (!ready_) return QueueAfterOpen(wait, groupId, false);
  // The markers are read first, the other values behind them. A lost no-mean chain (its mean
  // file is missing) fails its read: that read comes last, so that the other values still come.
  const bool markers = (request.TypeMask & kMarkerTypeBit) != 0 && noMeanStore_;
  const bool markersLast = markers && noMeanStore_->IsChainLost();
  int result = markers && !markersLast ? ReadMarkers(wait, groupId) : wait;
  if (request.TypeMask != kMarkerTypeBit) {
    uint8_t code = 0;
    if (TPMeanValueClass* meanClass = MeanClassFor(request.IntervalCode, code)) {
      database_->SetSourcePrecision(&groupId, code);
      // A failing mean read is the read's answer.
      result = meanClass->ReadValues(result, groupId);
    } else {
      result = ReadRawValues(result, groupId, snapshot);
    }
  }
  if (markersLast && result >= 0) result = ReadMarkers(result, groupId);
  return QueueReadDone(result, wait, groupId, false);
}

int TPDataFile::ReadMarkers(int wait, int64_t groupId) {
  const int read = noMeanStore_->ReadValues(wait, groupId);
  return read >= 0 ? read : wait;
}

int TPDataFile::ReadRawValues(int result, int64_t groupId, const SPReadGroupSnapshot& snapshot) {
  database_->SetSourcePrecision(&groupId, kRawPrecision);
  const Client::SPDataRequest& request = snapshot.Request;
  const int64_t endTime = request.EndTime.count;
  // Containers are made as their reads are queued: a long read does not hold them all at once.
  readRests_.erase(groupId);
  std::vector<std::deque<SPReadSlice>> lists;
  bool collecting = false;
  for (const int64_t channel : SortedChannels(snapshot.Channels)) {
    std::deque<SPReadSlice>& list = lists.emplace_back();
    const auto position = snapshot.ReadChannelInfo.find(channel);
    int64_t time = position != snapshot.ReadChannelInfo.end() ? position->second.NextTime : request.BeginTime.count;
    if (end_ < time) continue;
    for (;;) {
      SPValueContainerInfo* info = valueIndex_->FindReadInfo(channel, time);
      if (!info) break;
      TPChannelValueContainer* const made = info->Container;
      const int64_t sliceBegin = made ? made->GetSliceBegin() : info->Begin;
      const int64_t sliceEnd = made ? made->GetSliceEnd() : info->End;
      if (sliceBegin > endTime) break;
      // A container made now would be in memory exactly when its slice was never stored.
      const bool notLoaded = made ? made->IsNotLoaded() : info->Stored;
      if (collecting || notLoaded) {
        // From the first container that must be loaded on, the reads are ordered below.
        collecting = true;
        list.push_back({channel, time, info->FirstFramePosition, notLoaded});
      } else {
        const int read = valueIndex_->ReadContainerOf(channel, *info)->ReadValues(result, groupId);
        if (read > 0) result = read;
      }
      if (request.Option2 == 1 || sliceEnd >= endTime) break;
      time = sliceEnd + 1;
    }
  }
  if (!collecting) return result;
  return QueueReadSlices(result, groupId, MergeReadLists(lists), 0);
}

int TPDataFile::QueueReadSlices(int result, int64_t groupId, std::vector<SPReadSlice> slices, size_t from) {
  const size_t window = static_cast<size_t>(std::max(ReadWindow.load(std::memory_order_relaxed), 1));
  const auto queue = [&](size_t end) {
    for (; from < end; ++from) {
      TPChannelValueContainer* container = valueIndex_->GetReadContainer(slices[from].Channel, slices[from].Time);
      if (!container) continue;
      const int read = container->ReadValues(result, groupId);
      if (read >= 0) result = read;
    }
  };
  queue(std::min(slices.size(), from + window));
  if (from == slices.size()) return result;
  ++pendingReads_;
  const int next = database_->CreateCommand(result, 0, CommandStep<&TPDataFile::ReadNextSlices>(this), &groupId);
  if (next <= 0) {
    // No step to wait with: the rest is queued now.
    --pendingReads_;
    queue(slices.size());
    return result;
  }
  readRests_[groupId] = {std::move(slices), from, CurrentRead().Serial};
  return next;
}

int TPDataFile::ReadNextSlices(int result, SPCommandTicket*, int64_t groupId) {
  if (pendingReads_ > 0) --pendingReads_;
  const auto rest = readRests_.find(groupId);
  // The rest under the ID may be a later read's, of a group made since under it: it stays.
  if (rest == readRests_.end() || rest->second.Serial != CurrentRead().Serial) return result;
  std::vector<SPReadSlice> slices = std::move(rest->second.Slices);
  const size_t from = rest->second.Next;
  readRests_.erase(rest);
  // A failed read passes its failure on down the chain and reads no further, as a queued
  // container's read would.
  if (result < 0) return result;
  return QueueReadSlices(0, groupId, std::move(slices), from);
}

int TPDataFile::SearchPreValues(int wait, int64_t groupId) {
  lastAccess_ = Clock();
  SPReadGroupSnapshot snapshot;
  if (!database_->TakeReadGroupSnapshot(groupId, false, snapshot)) return HDBERR_PART_SEARCH_GROUP;
  if (!ready_) return QueueAfterOpen(wait, groupId, true);
  uint8_t code = 0;
  if (TPMeanValueClass* meanClass = MeanClassFor(snapshot.Request.IntervalCode, code)) {
    return QueueReadDone(meanClass->SearchPreValues(wait, groupId), wait, groupId, true);
  }
  int result = wait;
  for (const int64_t channel : SortedChannels(snapshot.Channels)) {
    const auto position = snapshot.ReadChannelInfo.find(channel);
    if (position == snapshot.ReadChannelInfo.end() || position->second.RemainingCount <= 0) continue;
    const int search = SearchContainerPreValues(result, groupId, channel, position->second.NextTime - 1);
    if (search >= 0) result = search;
  }
  return QueueReadDone(result, wait, groupId, true);
}

int TPDataFile::SearchContainerPreValues(int wait, int64_t groupId, int64_t channelId, int64_t time) {
  TPChannelValueContainer* container = valueIndex_ ? valueIndex_->GetSearchContainer(channelId, time) : nullptr;
  return container ? container->SearchPreValues(wait, groupId) : wait;
}

int TPDataFile::QueueAfterOpen(int wait, int64_t groupId, bool search) {
  if (openTicket_ == 0) return search ? HDBERR_PART_SEARCH_NOT_READY : HDBERR_PART_NOT_READY;
  // Done again, from a fresh look at the group, once the open has finished.
  const TPCommandClosure step =
      search ? CommandStep<&TPDataFile::DoSearchPreValues>(this) : CommandStep<&TPDataFile::DoReadValues>(this);
  const int redo = database_->CreateCommand(wait, openTicket_, step, &groupId);
  return QueueReadDone(redo, wait, groupId, search);
}

int TPDataFile::QueueReadDone(int result, int wait, int64_t groupId, bool search) {
  if (result <= 0 || result == wait) return result;
  ++pendingReads_;
  const TPCommandClosure step =
      search ? CommandStep<&TPDataFile::SearchPreValuesDone>(this) : CommandStep<&TPDataFile::ReadValuesDone>(this);
  if (database_->CreateCommand(result, readTicket_, step, &groupId, {}, false, false, {}, &readTicket_) <= 0) {
    --pendingReads_;
  }
  return result;
}

// The redone read or search runs once the open has ended, or once a fatal error dropped the open's
// tickets: a part still not ready then answers at once (waiting again would never end).
int TPDataFile::DoReadValues(int result, SPCommandTicket* ticket, int64_t groupId) {
  if (result < 0) return result;
  return database_->ReadStepAnswer(ticket, groupId, ready_ ? ReadValues(0, groupId) : HDBERR_PART_NOT_READY);
}

int TPDataFile::DoSearchPreValues(int result, SPCommandTicket* ticket, int64_t groupId) {
  if (result < 0) return result;
  return database_->ReadStepAnswer(ticket, groupId,
                                   ready_ ? SearchPreValues(0, groupId) : HDBERR_PART_SEARCH_NOT_READY);
}

int TPDataFile::ReadValuesDone(int result, SPCommandTicket*, int64_t) {
  --pendingReads_;
  if (database_->GetCurrentId() == readTicket_) readTicket_ = 0;
  return result;
}

int TPDataFile::SearchPreValuesDone(int result, SPCommandTicket* ticket, int64_t groupId) {
  return ReadValuesDone(result, ticket, groupId);
}

// --- Configurations.

void TPDataFile::GetChannelList(Client::TPChannelGroup* group) {
  lastAccess_ = Clock();
  if (!configLog_ || !group) return;
  group->Lock();
  GuardCall("TPDataFile::GetChannelList", [&] {
    group->DelAllChannel();
    const int configured = configLog_->GetChannelCount();
    for (int n = 0; n < configured; ++n) group->AddChannel(configLog_->GetChannelId(static_cast<unsigned>(n)));
    const int stored = valueIndex_ ? valueIndex_->GetChannelCount() : 0;
    // Each channel without a configuration is a line of the log only; one Warning counts them.
    int missing = 0;
    for (int n = 0; n < stored; ++n) {
      const int64_t channel = valueIndex_->GetChannelId(n);
      if (group->CheckChannel(channel)) continue;
      group->AddChannel(channel);
      ++missing;
      // One line a channel for the log file; the count below is the Warning users see.
      LogFormat(LOG_WARNING, LOG_CLASS_SYSTEM, 0, LOG_FLAG_DEBUG | LOG_FLAG_NOVIEW,
                DataBaseMessageText("MissingChannelConfig"), static_cast<unsigned long long>(channel), name_.c_str());
    }
    if (missing > 0)
      LogFormat(LOG_WARNING, LOG_CLASS_SYSTEM, 0, 0, DataBaseMessageText("MissingChannelConfigs"), name_.c_str(),
                missing);
  });
  group->Unlock();
}

Client::TPChannel* TPDataFile::GetChannelConfig(int64_t channelId, const TPUTCTime* time) {
  lastAccess_ = Clock();
  if (!configLog_) return nullptr;
  Client::TPChannel* channel = configLog_->GetChannelConfig(channelId, *time);
  if (channel || !valueIndex_ || !valueIndex_->HasChannel(channelId)) return channel;
  // Values without a stored configuration get a channel of their own.
  channel = new Client::TPUserChannel(channelId, Client::TPChannel::UserTypeMajor, 0);
  char name[32];
  std::snprintf(name, sizeof name, "ChannelID:0x%16.16llX", static_cast<unsigned long long>(channelId));
  channel->SetName(name);
  return channel;
}

bool TPDataFile::AddChannelConfig(Client::TPChannel* channel) {
  lastAccess_ = Clock();
  if (!ready_) return false;
  MarkStored();
  if (!configLog_) return false;
  if (formatVersion_.load() < 23 && database_->CompressedFormat) RaiseFileVersion(23);
  return configLog_->AddChannelConfig(channel);
}

void TPDataFile::CopyChannelConfigs(TPDataFile* target) {
  if (!configLog_ || !target) return;
  const TPUTCTime latest = TPUTCTime::MaxTime();
  const int count = configLog_->GetChannelCount();
  for (int n = 0; n < count; ++n) {
    const int64_t channel = configLog_->GetChannelId(static_cast<unsigned>(n));
    if (channel == 0 || !database_->CheckWriteChannel(&channel)) continue;
    Client::TPChannel* config = configLog_->GetChannelConfig(channel, latest);
    if (config && !target->AddChannelConfig(config)) config->ReleaseReference();
  }
}

}  // namespace HDB
