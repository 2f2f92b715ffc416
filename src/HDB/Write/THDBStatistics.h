#pragma once
// The engine statistics of one database as one snapshot: every counter of the dump and the two
// counters of parts deleted by the limits, each read once, and the 31-line text of the dump
// built from a snapshot, the previous dump's snapshot and the values read outside the counters.
// Plain values: any thread.
#include <cstdint>
#include <string>

namespace HDB {

// A value or mean container line: values offered, refused, kept outside the frames while the
// container loaded, those merged after the load and those dropped, saves asked for and run.
struct SPContainerCounts {
  uint64_t Values = 0;
  uint32_t Fails = 0;
  uint32_t Unframed = 0;
  uint32_t Merged = 0;
  uint32_t UnframedDeleted = 0;
  uint32_t Saves = 0;
  uint32_t SaveRuns = 0;
};

// Payload encodings, decodings and failed decodings of one kind of frame.
struct SPFrameCounts {
  uint32_t Writes = 0;
  uint32_t Loads = 0;
  uint32_t Fails = 0;
};

// The five lines of a value or mean index: its directory frames, their entries and the
// containers it hands out.
struct SPManagerCounts {
  uint32_t FrameNew = 0;
  uint32_t FrameExists = 0;
  uint32_t FrameUpdate = 0;
  uint32_t FrameDelete = 0;
  uint32_t FrameDestruct = 0;
  uint32_t FrameIncomplete = 0;
  uint32_t DirWrites = 0;
  uint32_t DirAdd = 0;
  uint32_t DirAddFails = 0;
  uint64_t DirUpdate = 0;
  uint32_t DirUpdateFails = 0;
  uint32_t WriteExists = 0;
  uint32_t WriteCreate = 0;
  uint32_t WriteNew = 0;
  uint32_t ReadExists = 0;
  uint32_t ReadCreate = 0;
  uint32_t SearchExists = 0;
  uint32_t SearchCreate = 0;
  uint32_t ContainerDelete = 0;
  uint32_t ContainerDestruct = 0;
};

// Part objects of one kind of part of a multi-part database.
struct SPPartCounts {
  uint32_t New = 0;
  uint32_t Exists = 0;
  uint32_t Read = 0;
  uint32_t Delete = 0;
  uint32_t Destruct = 0;
};

struct SPStatisticsSnapshot {
  uint64_t StoredValueTotal = 0;
  uint32_t Flushs = 0;
  uint32_t FlushBusy = 0;
  uint32_t FlushDone = 0;
  uint64_t FrameLoads = 0;
  uint32_t LoadsAborted = 0;
  uint32_t LoadFails = 0;
  uint32_t DecodeErrors = 0;
  uint64_t FrameStores = 0;
  uint32_t StoreRetries = 0;
  uint32_t StoreFails = 0;
  uint32_t EncodeErrors = 0;
  uint32_t ConfigFramesAdded = 0;
  uint32_t ConfigFramesNew = 0;
  uint32_t ConfigFrameWrites = 0;
  uint32_t ConfigFrameLoads = 0;
  uint32_t ConfigFrameFails = 0;
  uint32_t ConfigLogAdded = 0;
  uint32_t ConfigLogWrites = 0;
  uint32_t ConfigLinks = 0;
  uint32_t ConfigLinksWritten = 0;
  uint32_t ConfigLinkFails = 0;
  SPFrameCounts ValueFrames;
  SPContainerCounts ValueContainers;
  SPFrameCounts MeanFrames;  // both mean classes
  SPContainerCounts MeanContainers[2];
  uint32_t MarkerValues = 0;
  uint32_t MarkerFails = 0;
  uint64_t LongValues = 0;
  uint32_t LongFails = 0;
  uint32_t LongKept = 0;
  uint32_t LongHandled = 0;
  uint32_t LongKeptDeleted = 0;
  uint64_t LongNoFile = 0;
  SPManagerCounts ValueManager;
  SPManagerCounts MeanManagers[2];
  SPPartCounts DataParts;
  SPPartCounts MeanParts;
  // Parts deleted by the size, free-space and age limits; counted, not printed.
  uint32_t DeletedDataParts = 0;
  uint32_t DeletedMeanParts = 0;
};

// What the dump prints besides the counters.
struct SPStatisticsOutside {
  std::string Name;  // the database path after its last "/"
  uint32_t Containers = 0;
  uint32_t Channels = 0;
  uint32_t OpenedData = 0;
  uint32_t OpenedMean = 0;
  uint32_t FlushState = 0;  // 0 to 2: a pending flush, a flush queued behind it
  uint32_t Commands = 0;
  uint32_t Async = 0;
  uint32_t Infinite = 0;
  uint32_t Checks = 0;
  uint32_t Released = 0;
};

// The 31 lines of the dump, without a line feed at the end; growth columns are `now` minus
// `previous` in the counter's width.
std::string FormatStatistics(const SPStatisticsSnapshot& now, const SPStatisticsSnapshot& previous,
                             const SPStatisticsOutside& outside);

// The text after the last "/" of a path.
std::string StatisticsName(const std::string& path);

}  // namespace HDB
