#pragma once
// Read groups for the tests: a group made by the database, given the request and the read
// positions that a read's start writes, and its buffer armed for the read.
#include <cstdint>
#include <vector>

#include "Config/TPChannelGroup.h"
#include "HDB/Engine/THDBDataBase.h"
#include "HDB/Engine/THDBGlobals.h"
#include "HDB/Read/THDBReadChannelGroup.h"

namespace ReadGroupTest {

// Writes the channels, the request (the further flags cleared; a running read not finished) and every channel's
// read position {request begin, before} into the group, then arms its buffer; false for an
// unknown group.
inline bool WriteReadRequest(HDB::TPHistoricalDataBase& db, int64_t groupId, const std::vector<int64_t>& channels,
                             const Client::SPDataRequest& request, int32_t before) {
  HDB::TPHDBReadChannelGroup* group = db.GetReadGroupRef(groupId);
  if (!group) return false;
  group->Lock();
  for (const int64_t channel : channels) group->AddChannel(channel);
  group->UnlockQuiet();
  {
    HDB::TPLockHold hold(db.GetDataBaseLock());
    group->Lock();
    group->Request = request;
    group->Request.Flag1 = 0;
    group->Request.Flag2 = 0;
    group->Request.Flag3 = 0;
    if (request.Active != 0) group->Request.Finished = 0;
    group->UnlockQuiet();
    group->InitChannelReadInfo(request.BeginTime.count, before);
  }
  Client::TPChannelGroup::Release(group);
  return db.StartReadBuffer(groupId);
}

}  // namespace ReadGroupTest
