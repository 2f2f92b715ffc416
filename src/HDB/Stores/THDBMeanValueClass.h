#pragma once
// TPMeanValueClass: one mean interval (a time-base code) kept for the values of one part (class
// 0 or 1 of a part file, or the class of a long-time mean file). The front of the class's mean
// stores: it hands values to the containers its mean index finds, loads, saves, unloads and
// releases them through the index, and queues the reads and searches of means for read
// groups, reading loaded containers at once and the others in ascending file position. A code
// beyond the time-base table gives a class without an index, which keeps nothing.
//
// Ownership: the part owns the class; the class owns its mean index (TPMeanValueFrameManager),
// which owns the containers.
// Threads: the database thread. ReadValues and SearchPreValues take the database lock
// "DataBase" (then the read-group lock inside GetReadGroupRef) while they copy a read group.
#include <cstdint>
#include <memory>

#include "Common/Streams/TPFileStream.h"
#include "Common/Values/TPValue.h"
#include "HDB/Stores/THDBMeanValueFrameManager.h"

namespace HDB {

class TPHeaderFrame;
class TPHistoricalDataBase;

// Results of the mean classes.
enum : int {
  HDBERR_MEAN_NO_INDEX_LOAD = -808,   // LoadFromFile of a class without a mean index
  HDBERR_MEAN_NO_INDEX_SAVE = -809,   // SaveToFile of a class without a mean index
  HDBERR_MEAN_READ_UNKNOWN = -810,    // ReadValues for a read group that does not exist
  HDBERR_MEAN_SEARCH_UNKNOWN = -811,  // SearchPreValues for a read group that does not exist
};

class TPMeanValueClass {
 public:
  // The class of `code` of a part from `partBegin` to `partEnd` (ns, inclusive) whose header is
  // `header`, whose mean directory lies in `directoryStream` and whose mean frames lie in
  // `meanStream` (the same stream in a single file). Not loaded: LoadFromFile follows.
  TPMeanValueClass(TPHistoricalDataBase* database, TPHeaderFrame* header, Common::TPFileStream* directoryStream,
                   Common::TPFileStream* meanStream, int64_t partBegin, int64_t partEnd, uint8_t code);
  // Deletes the index (and its containers); ends the class's tickets.
  ~TPMeanValueClass();
  TPMeanValueClass(const TPMeanValueClass&) = delete;
  TPMeanValueClass& operator=(const TPMeanValueClass&) = delete;

  // The index's load and save: a ticket to wait for, `wait`, or -808 / -809 without an index.
  int LoadFromFile(int wait);
  int SaveToFile(int wait);

  // Takes a value into the mean record of its channel and interval; markers and values of
  // type 253 are taken and left out. The caller keeps its reference. False when no container
  // took it (no index, not loaded, refused).
  bool AddValue(Client::TPValue* value);

  // Queues the reads of the group's channels from their read positions to the read's end: the
  // last ticket (one chain), `wait` when nothing was queued, -810 for an unknown group.
  int ReadValues(int wait, int64_t groupId);
  // Queues the searches for earlier means of the group's channels that want some: the last
  // ticket, `wait` when nothing was queued, -811 for an unknown group.
  int SearchPreValues(int wait, int64_t groupId);
  // The search of one channel in the container that begins last at or before `time`: its
  // ticket, or `wait` without such a container.
  int SearchChannelPreValues(int wait, int64_t groupId, int64_t time, int64_t channelId);

  void UnloadAllContainers();
  // The index's release of idle objects: the ticket of its directory's save, 0 or a negative
  // result.
  int ReleaseIdleObjects();

  // --- For the index, the part and the tests (database thread).
  TPMeanValueFrameManager* GetManager() const { return manager_.get(); }
  int32_t GetContainerCount() const { return containerCount_; }
  void AddContainerCount(int32_t delta) { containerCount_ += delta; }
  uint8_t GetCode() const { return code_; }
  int64_t GetPartBegin() const { return partBegin_; }
  int64_t GetPartEnd() const { return partEnd_; }
  // The format version of the file of the mean frames (its signature; the database's version
  // of new files while it has none).
  int32_t GetFileVersion();

 private:
  struct SPGroupCopy;

  // Copies the group's read range, channels and read positions; false for an unknown group.
  bool CopyGroup(int64_t groupId, const char* function, SPGroupCopy& copy);

  TPHistoricalDataBase* const database_;
  std::unique_ptr<TPMeanValueFrameManager> manager_;
  int32_t containerCount_ = 0;
  const uint8_t code_;
  const int64_t partBegin_;
  const int64_t partEnd_;
  Common::TPFileStream* const meanStream_;
};

}  // namespace HDB
