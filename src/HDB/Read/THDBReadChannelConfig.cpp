// Channel lists and configurations read back. The two requests leave their time in
// ConfigSearchTimeMap (one pending request per group) and queue a done step; the step takes the
// request out and answers from the single data file or from the data part of the time, which
// it opens first when needed, running again behind the opening with the request put back.
// Lock order: "DataBase", then a group's lock. The configuration values are collected under
// "DataBase" and handed to the read buffer after it is released.
#include "HDB/Read/THDBReadChannelConfig.h"

#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "Common/Runtime/IDFactory.h"
#include "Common/Runtime/TPException.h"
#include "Common/Runtime/TPLog.h"
#include "Config/TPChannel.h"
#include "HDB/Engine/THDBDataBase.h"
#include "HDB/Engine/THDBGlobals.h"
#include "HDB/Parts/THDBDataFile.h"
#include "HDB/Parts/THDBFileDirFile.h"
#include "HDB/Read/THDBReadChannelGroup.h"
#include "HDB/Write/THDBWriteDataBase.h"

namespace HDB {

using Client::TPValue;

namespace {

constexpr uint32_t kDebugRequests = 0x1;
// The group flag that refuses configuration requests.
constexpr int64_t kNoConfigFlag = 0x4;

struct SPGroupRelease {
  void operator()(Client::TPChannelGroup* group) const { Client::TPChannelGroup::Release(group); }
};
using TPGroupHold = std::unique_ptr<Client::TPChannelGroup, SPGroupRelease>;

void RegisterSteps() {
  static std::once_flag registered;
  std::call_once(registered, [] {
    RegisterCommandStep<&TPHistoricalDataBase::DoGetChannelList>(TPCommandStepTag::HistoricalDataBase_DoGetChannelList);
    RegisterCommandStep<&TPHistoricalDataBase::DoStartChannelConfig>(
        TPCommandStepTag::HistoricalDataBase_DoStartChannelConfig);
  });
}

TPUTCTime UtcAt(int64_t ns) {
  TPUTCTime time;
  time.count = ns;
  time.zone = 0;
  time.daylight = 0;
  time.flags = TPUTCTime::FlagValid;
  return time;
}

int64_t SaturatingSum(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

void LogRequest(const char* format, int64_t groupId, int64_t time) {
  if ((HDBDebugFlags.load(std::memory_order_relaxed) & kDebugRequests) == 0) return;
  LogPrintf(LOG_DEBUG, LOG_CLASS_SYSTEM, 0, 0x14, format, static_cast<unsigned long long>(groupId),
            UtcAt(time).ToShortString().c_str());
}

// One more reference of the group in the map; null when the ID is not there.
template <class Map>
Client::TPChannelGroup* TakeGroup(const Map& groups, int64_t groupId) {
  const auto found = groups.find(groupId);
  if (found == groups.end()) return nullptr;
  found->second->RefCount.fetch_add(1, std::memory_order_acq_rel);
  return found->second;
}

// The group's channels in the order of its set, as positions 0, 1, ... name them.
std::vector<int64_t> ChannelOrder(Client::TPChannelGroup& group) {
  std::vector<int64_t> order;
  group.Lock();
  for (unsigned position = 0;; ++position) {
    const int64_t channel = group.GetChannelID(position);
    if (channel == 0) break;
    order.push_back(channel);
  }
  group.UnlockQuiet();
  return order;
}

// The configuration of a channel that the part does not know: a user channel named after its ID.
Client::TPChannel* UnknownChannel(int64_t channelId) {
  auto* channel = new Client::TPUserChannel(channelId, Client::TPChannel::UserTypeMajor, 0);
  char name[32];
  std::snprintf(name, sizeof name, "ChannelID:0x%16.16llX", static_cast<unsigned long long>(channelId));
  channel->SetName(name);
  return channel;
}

// A configuration value as the read delivers it; null when the pool has no cell (the
// configuration is released then).
TPValue* ConfigValue(Client::TPChannel* config) {
  TPValue* value = TPValue::NewChannelConfig(config);
  if (value) value->state |= kConfigValueState;
  return value;
}

// Where a request is answered from.
struct SPConfigSource {
  bool hasFile = false;         // the single data file or the directory file is there
  TPDataFile* part = nullptr;   // null: no part covers the time
  TPFileDirFile* directory = nullptr;
  int wait = 0;                 // above 0: the part opens; the step runs again behind this ticket
};

// The single data file, or the data part holding the time (or the last one before it; a time
// before the first part has none). A part that cannot be opened counts as none.
SPConfigSource FindConfigSource(TPFileObject* object, bool multiPart, int64_t time) {
  SPConfigSource source;
  if (!multiPart) {
    source.part = dynamic_cast<TPDataFile*>(object);
    source.hasFile = source.part != nullptr;
    return source;
  }
  source.directory = dynamic_cast<TPFileDirFile*>(object);
  if (!source.directory) return source;
  source.hasFile = true;
  const auto& entries = source.directory->DataParts().Entries;
  if (entries.empty() || time < entries.begin()->first) return source;
  const int64_t from = TPUTCTime::MinTime().count;
  const int64_t to = time < source.directory->GetLastTime() ? TPUTCTime::MaxTime().count : time;
  TPDataFile* part = nullptr;
  const int wait = source.directory->GetReadPart(0, &time, &from, &to, &part);
  if (wait < 0 || !part) return source;
  if (!part->IsReady()) {
    source.wait = wait > 0 ? wait : part->GetOpenTicket();
    if (source.wait <= 0) return source;
  }
  source.part = part;
  return source;
}

using TPRequestMap = std::unordered_map<int64_t, SPConfigSearchTimeList>;

// Takes the group's pending request out unanswered; its ID, 0 without one. "DataBase" held.
int64_t DropRequest(TPRequestMap& requests, int64_t groupId) {
  const auto entry = requests.find(groupId);
  if (entry == requests.end()) return 0;
  const int64_t requestId = entry->second.RequestId;
  requests.erase(entry);
  return requestId;
}

// Takes the group's pending request out and finds where it is answered from; false without a
// request. While the part opens, the request goes back and `step` is queued again behind the
// opening: `result` becomes the new ticket's ID (unchanged, the request dropped, when none
// could be made). "DataBase" held.
bool TakeRequest(TPHistoricalDataBase& database, TPRequestMap& requests, int64_t groupId, TPFileObject* file,
                 bool multiPart, const TPCommandClosure& step, SPConfigSearchTimeList& request,
                 SPConfigSource& source, int& result) {
  const auto entry = requests.find(groupId);
  if (entry == requests.end()) return false;
  request = entry->second;
  requests.erase(entry);
  source = FindConfigSource(file, multiPart, request.Time);
  if (source.wait <= 0) return true;
  requests[groupId] = request;
  const int ticket = database.CreateCommand(source.wait, 0, step, &groupId);
  if (ticket > 0) {
    result = ticket;
  } else {
    requests.erase(groupId);
  }
  return true;
}

}  // namespace

int TPHistoricalDataBase::GetChannelList(int64_t groupId, const TPUTCTime& time, int64_t* requestId) {
  RegisterSteps();
  const TPDataBaseState state = State.load();
  if (state == dsFatalError) return HDB_CHANNEL_LIST_FATAL;
  if (state != dsOpen) return HDB_CHANNEL_LIST_NOT_OPEN;
  return GuardCall("TPHistoricalDataBase::GetChannelList", int{HDB_CHANNEL_LIST_NOT_OPEN}, [&]() -> int {
    TPLockHold data(DataBaseLock);
    if (!FindReadGroup(groupId) && WriteGroupMap.count(groupId) == 0) return HDB_CHANNEL_LIST_NO_GROUP;
    LogRequest("Get channel list for Group: %16.16llX, Time: %s", groupId, time.count);
    const auto id = static_cast<int64_t>(NewID());
    ConfigSearchTimeMap[groupId] = {time.count, id};
    if (requestId) *requestId = id;
    CreateCommand(OpenTicketId.load(), 0, CommandStep<&TPHistoricalDataBase::DoGetChannelList>(this), &groupId);
    return HDB_CHANNEL_LIST_QUEUED;
  });
}

bool TPHistoricalDataBase::StartChannelConfig(int64_t groupId, const TPUTCTime& time) {
  RegisterSteps();
  if (State.load() != dsOpen) return false;
  return GuardCall("TPHistoricalDataBase::StartChannelConfig", false, [&] {
    TPLockHold data(DataBaseLock);
    const TPGroupHold group(GetReadGroupRef(groupId));
    if (!group) return false;
    group->Lock();
    const int64_t flags = group->Flags;
    group->UnlockQuiet();
    if ((flags & kNoConfigFlag) != 0) return false;
    LogRequest("Start read channel config for Group: %16.16llX, Time: %s", groupId, time.count);
    ConfigSearchTimeMap[groupId].Time = time.count;
    return CreateCommand(0, 0, CommandStep<&TPHistoricalDataBase::DoStartChannelConfig>(this), &groupId) > 0;
  });
}

int TPHistoricalDataBase::DoGetChannelList(int, SPCommandTicket*, int64_t groupId) {
  int result = HDBERR_CHANNEL_LIST;
  int64_t requestId = 0;  // the request this step ends (0: none, or it waits for a part)
  int64_t code = 0;
  DoAddChannelConfigs();
  TPGroupHold group;
  GuardCall("TPHistoricalDataBase::DoGetChannelList", [&] {
    TPLockHold data(DataBaseLock);
    group.reset(GetReadGroupRef(groupId));
    if (!group) group.reset(TakeGroup(WriteGroupMap, groupId));
    if (!group) {
      requestId = DropRequest(ConfigSearchTimeMap, groupId);
      return;
    }
    SPConfigSearchTimeList request;
    SPConfigSource source;
    if (!TakeRequest(*this, ConfigSearchTimeMap, groupId, DataFile.load(), MultiPart,
                     CommandStep<&TPHistoricalDataBase::DoGetChannelList>(this), request, source, result)) {
      return;
    }
    // Put back behind the part's opening: answered by the step that runs then.
    if (source.wait > 0 && result > 0) return;
    requestId = request.RequestId;
    if (!source.hasFile || source.wait > 0) return;
    result = 0;
    code = HDB_NO_DATA;
    if (!source.part) return;
    group->Lock();
    source.part->GetChannelList(group.get());
    if (group->GetChannelCount() != 0) code = 0;
    // The group reports its change once "DataBase" is free.
    data.Unlock();
    group->Unlock();
  });
  group.reset();
  // Every request this step ends is answered, a failed one with the step's result.
  if (requestId != 0) ReportChannelList(requestId, result == 0 ? code : result);
  return result;
}

int TPHistoricalDataBase::DoStartChannelConfig(int, SPCommandTicket*, int64_t groupId) {
  int result = HDBERR_CHANNEL_CONFIG;
  std::vector<TPValue*> values;
  std::vector<int64_t> unknown;
  int64_t time = 0;
  bool calculation = false;
  bool calculationGroup = false;
  DoAddChannelConfigs();
  TPGroupHold group;
  GuardCall("TPHistoricalDataBase::DoStartChannelConfig", [&] {
    TPLockHold data(DataBaseLock);
    group.reset(GetReadGroupRef(groupId));
    calculationGroup = group && IsCalculationGroup(groupId);
    SPConfigSearchTimeList request;
    SPConfigSource source;
    if (!group || !TakeRequest(*this, ConfigSearchTimeMap, groupId, DataFile.load(), MultiPart,
                               CommandStep<&TPHistoricalDataBase::DoStartChannelConfig>(this), request, source,
                               result)) {
      return;
    }
    if (!source.hasFile || source.wait > 0) return;
    time = request.Time;
    result = 0;
    calculation = calculationGroup;
    const TPUTCTime at = UtcAt(time);
    for (const int64_t channel : ChannelOrder(*group)) {
      Client::TPChannel* config = source.part ? source.part->GetChannelConfig(channel, &at) : nullptr;
      if (!config) {
        config = UnknownChannel(channel);
        unknown.push_back(channel);
      }
      if (TPValue* value = ConfigValue(config)) values.push_back(value);
    }
    // The read that usually follows will want the next part: its opening starts now.
    if (!source.part || !source.directory || calculation || group->GetRequest().Active != 0) return;
    const int64_t ahead = SaturatingSum(time, source.directory->GetPartRange());
    if (ahead >= source.directory->GetLastTime()) return;
    const int64_t from = TPUTCTime::MinTime().count;
    const int64_t to = TPUTCTime::MaxTime().count;
    TPDataFile* next = nullptr;
    source.directory->GetReadPart(0, &ahead, &from, &to, &next);
  });
  group.reset();
  for (const int64_t channel : unknown) {
    LogPrintf(LOG_WARNING, LOG_CLASS_SYSTEM, 0, 0,
              "Channel configuration for Group: %16.16llX: channel 0x%16.16llX unknown at %s, delivered as "
              "ChannelID:0x%16.16llX",
              static_cast<unsigned long long>(groupId), static_cast<unsigned long long>(channel),
              UtcAt(time).ToShortString().c_str(), static_cast<unsigned long long>(channel));
  }
  for (TPValue* value : values) AddReadValue(groupId, value, true);
  if (!values.empty()) CallNewGroupDataCallback(groupId);
  if (calculation) NextCalculationState(groupId);
  // A calculation whose configuration read failed ends; one that waits for a part comes again.
  if (calculationGroup && result < 0) FailCalculation(groupId);
  return result;
}

void TPHistoricalDataBase::ReportChannelList(int64_t, int64_t) {}

void TPHistoricalDataBase::NextCalculationState(int64_t) {}

void TPWriteDataBase::ReportChannelList(int64_t requestId, int64_t code) { CallEvent(requestId, code); }

}  // namespace HDB
