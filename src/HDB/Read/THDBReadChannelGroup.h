#pragma once
// TPHDBReadChannelGroup: the handle through which a caller reads one database: its channel set
// (the TPChannelGroup base), the request of the read that runs on it and a read position per
// channel. Reference counted: the database's map, the group's read buffer and every temporary
// holder each hold one reference; the release that takes the count to 0 destroys the group.
//
// Threads: any. The read positions are guarded by the database lock "DataBase"; the read flags
// (Active, Finished, Flag3) are written holding "DataBase" and the group's lock, and read under
// the group's shared lock (GetRequest, GetBufferSettings).
#include <atomic>
#include <cstdint>

#include "Common/Time/UTCTime.h"
#include "Config/TPChannelGroup.h"
#include "HDB/Engine/THDBReadChannelInfo.h"

namespace HDB {

class TPHDBReadChannelGroup : public Client::TPChannelGroup {
 public:
  static constexpr int8_t kPreset = 4;
  static constexpr int kLockLevel = 21;
  static constexpr size_t kInfoBuckets = 100;
  // The second flag word's mark of a group that only reads.
  static constexpr int64_t kReadOnlyStatus = 0x2;

  TPHDBReadChannelGroup(int64_t id, int64_t databaseId, int8_t preset = kPreset);
  ~TPHDBReadChannelGroup() override;
  // Takes over the other group's channel-group contents (AddReadGroup); the read positions and
  // the serial and outcome of this group's reads stay its own.
  TPHDBReadChannelGroup& operator=(const TPHDBReadChannelGroup& other) {
    Client::TPChannelGroup::operator=(other);
    return *this;
  }

  // The read-info operations; the caller holds "DataBase".
  // Every channel of the group with that next time and remaining count.
  void InitChannelReadInfo(int64_t time, int32_t count);
  void ClearChannelReadInfo();
  // The earliest of the request's begin and all next times.
  int64_t GetEarliestChannelTime() const;
  // No channel wants earlier values any more.
  bool AllChannelsSatisfied() const;
  static int64_t GetEarliestChannelTime(const TPHDBReadChannelGroup& group) { return group.GetEarliestChannelTime(); }

  // Sets the mark of a read that passed its maximum count (Flag3), inside the group's lock, and
  // notes the count limit as the read's stop cause unless one came first; the caller holds
  // "DataBase".
  void SetCountReached();
  // Notes the read's first failure and first stop cause; the caller holds "DataBase". Steps
  // dropped unrun fail only a read that no stop had ended before.
  void NoteReadFailure(int32_t code) {
    if (code == HDB_READ_STEPS_DROPPED && ReadStopCause != 0) return;
    if (code < 0 && ReadFailure == 0) ReadFailure = code;
  }
  void NoteReadStop(int32_t cause) {
    if (cause > 0 && ReadStopCause == 0) ReadStopCause = cause;
  }

  // Guarded by "DataBase".
  TPUTCTime SearchTime;
  TPReadChannelInfoList ReadChannelInfo;
  // The outcome of the running read so far: its first failure (a negative code, 0: none) and
  // the cause of its first stop (a positive stop code, 0: none); the ending read's ReadDataDone
  // ticket (0: not yet queued). ReadResult is the last ended read's outcome, set before
  // Finished turns 1.
  int32_t ReadFailure = 0;
  int32_t ReadStopCause = 0;
  int32_t ReadDoneTicket = 0;
  int32_t ReadResult = 0;
  // The serial of the group's last started read, unique in its database (0: none yet); its
  // steps carry it. Written under "DataBase", read by steps without it.
  std::atomic<uint64_t> ReadSerial{0};
  // The serial of a read a foreign stop asked the database thread to abort, until that thread
  // has done so (0: none). A new read of the group waits for it.
  uint64_t AbortPending = 0;
};

}  // namespace HDB
