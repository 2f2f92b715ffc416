// The engine statistics: the snapshot of the counters, the text of the dump and the dump itself,
// from the timer every minute and at the close, in a development build only.
#include "HDB/Write/THDBStatistics.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "Common/Runtime/TPException.h"
#include "Common/Runtime/TPLog.h"
#include "HDB/Engine/THDBGlobals.h"
#include "HDB/Write/THDBWriteDataBase.h"

namespace HDB {

namespace {

// Appends one printf-formatted line, with a line feed before every line but the first.
__attribute__((format(printf, 2, 3))) void AppendLine(std::string& text, const char* format, ...) {
  // Output beyond 511 characters is cut, not split into a second line, so one call adds one line
  // as long as the format and its strings contain no line feed.
  char line[512];
  va_list args;
  va_start(args, format);
  // vsnprintf returns the length the full text would have had, which can exceed the buffer, or a
  // negative number on a formatting error.
  const int length = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  // The separator goes in before the new line rather than after it, which leaves the finished text
  // without a trailing line feed.
  if (!text.empty()) text += '\n';
  // The clamp keeps the append inside the buffer: a wanted length of 600 appends the 511
  // characters really written. After a formatting error nothing is appended, but the separator
  // already stands, so later lines keep their position.
  if (length > 0) text.append(line, std::min<size_t>(static_cast<size_t>(length), sizeof line - 1));
}

// uint64_t is unsigned long on some platforms, while %llu demands unsigned long long; the format
// attribute on AppendLine has the compiler check this. Pass every 64-bit counter through here.
unsigned long long Wide(uint64_t value) { return value; }

// The growth of a counter since the previous dump, in the counter's own width and unsigned.
template <class T>
T Growth(T now, T previous) {
  // Unsigned subtraction stays right across one wrap of the counter: with 32 bits, previous
  // 4294967290 and now 5 give 11. The cast brings the result back to T where a narrower type would
  // have been promoted to int.
  return static_cast<T>(now - previous);
}

// Only the writes get a growth column in parentheses; loads and fails are totals.
void AppendFrames(std::string& text, const char* label, const SPFrameCounts& now, const SPFrameCounts& previous) {
  AppendLine(text, "%s: writes: %u (%u), loads: %u, fails: %u", label, now.Writes, Growth(now.Writes, previous.Writes),
             now.Loads, now.Fails);
}

void AppendContainers(std::string& text, const char* label, const SPContainerCounts& now,
                      const SPContainerCounts& previous) {
  // Missed is what was kept outside the frames and not merged, so it still includes the dropped
  // values: 10 kept, 7 merged and 2 dropped print missed 3, deleted 2. The save column works
  // alike: requests minus runs is what was asked for but has not run.
  AppendLine(text, "%s: values: %llu (%llu), fails: %u; unframed: missed: %u, deleted: %u; save: %u (%u), missed: %u",
             label, Wide(now.Values), Wide(Growth(now.Values, previous.Values)), now.Fails,
             static_cast<uint32_t>(now.Unframed - now.Merged), now.UnframedDeleted, now.Saves,
             Growth(now.Saves, previous.Saves), static_cast<uint32_t>(now.Saves - now.SaveRuns));
}

// Adds five lines, of which only the first carries the label. The other four are tied to their
// index by position alone, so they must stay directly behind it.
void AppendManager(std::string& text, const char* label, const SPManagerCounts& now, const SPManagerCounts& previous) {
  AppendLine(text, "%s: frames: new: %u, exists: %u, update: %u, delete: %u, destruct: %u, incomplete: %u", label,
             now.FrameNew, now.FrameExists, now.FrameUpdate, now.FrameDelete, now.FrameDestruct, now.FrameIncomplete);
  // No operation deletes directory entries: their counts print 0.
  AppendLine(text,
             " Frames      : writes: %u (%u); add: %u (fails: %u), update: %llu (fails: %u), delete: %u (fails: %u)",
             now.DirWrites, Growth(now.DirWrites, previous.DirWrites), now.DirAdd, now.DirAddFails, Wide(now.DirUpdate),
             now.DirUpdateFails, 0u, 0u);
  AppendLine(text, " Containers  : write: exists: %u, create: %u, new: %u", now.WriteExists, now.WriteCreate,
             now.WriteNew);
  AppendLine(text, "             : read : exists: %u, create: %u; search: exists: %u, create: %u", now.ReadExists,
             now.ReadCreate, now.SearchExists, now.SearchCreate);
  AppendLine(text, "             : delete: %u, destruct: %u", now.ContainerDelete, now.ContainerDestruct);
}

// The kind is printed as passed; callers pad it to equal width to keep the columns of both lines
// aligned.
void AppendParts(std::string& text, const char* kind, const SPPartCounts& now) {
  AppendLine(text, "Directory    : %s: write: new: %u, exists: %u; read: %u; delete: %u, destruct: %u", kind, now.New,
             now.Exists, now.Read, now.Delete, now.Destruct);
}

template <class T>
T Load(const std::atomic<T>& counter) {
  // Relaxed order suffices for a single counter but orders nothing between counters: a snapshot
  // taken while other threads count can mix slightly different moments.
  return counter.load(std::memory_order_relaxed);
}

// The initializer is positional and must follow the field order of SPContainerCounts. Most fields
// are uint32_t, so swapping two of them would still compile and print under the wrong heading.
SPContainerCounts ReadContainers(const SPValueContainerStatistics& counters) {
  return {Load(counters.ValuesOffered),  Load(counters.ValuesRefused), Load(counters.ValuesQueued),
          Load(counters.QueuedReplayed), Load(counters.QueuedDropped), Load(counters.SaveRequests),
          Load(counters.SavesRun)};
}

// Maps the mean counters onto the same fields as the overload above, deferred values taking the
// place of queued ones, so AppendContainers can print both kinds.
SPContainerCounts ReadContainers(const SPMeanStatistics& counters) {
  return {Load(counters.ValuesOffered),    Load(counters.ValuesRefused),   Load(counters.ValuesDeferred),
          Load(counters.DeferredReplayed), Load(counters.DeferredDropped), Load(counters.SaveRequests),
          Load(counters.SavesRun)};
}

// Assigns by field name, so unlike the positional readers it does not depend on the declaration
// order. A field added to SPManagerCounts stays 0 until it gets a line here.
SPManagerCounts ReadManager(const SPValueIndexStatistics& counters) {
  SPManagerCounts counts;
  counts.FrameNew = Load(counters.DirFramesNew);
  counts.FrameExists = Load(counters.DirFramesExists);
  counts.FrameUpdate = Load(counters.DirFramesUpdate);
  counts.FrameDelete = Load(counters.DirFramesDelete);
  counts.FrameDestruct = Load(counters.DirFramesDestruct);
  counts.FrameIncomplete = Load(counters.DirFramesIncomplete);
  counts.DirWrites = Load(counters.DirFrameWrites);
  counts.DirAdd = Load(counters.EntryAdds);
  counts.DirAddFails = Load(counters.EntryAddFails);
  counts.DirUpdate = Load(counters.EntryUpdates);
  counts.DirUpdateFails = Load(counters.EntryUpdateFails);
  counts.WriteExists = Load(counters.WriteExists);
  counts.WriteCreate = Load(counters.WriteCreate);
  counts.WriteNew = Load(counters.WriteNew);
  counts.ReadExists = Load(counters.ReadExists);
  counts.ReadCreate = Load(counters.ReadCreate);
  counts.SearchExists = Load(counters.SearchExists);
  counts.SearchCreate = Load(counters.SearchCreate);
  counts.ContainerDelete = Load(counters.ContainersDelete);
  counts.ContainerDestruct = Load(counters.ContainersDestruct);
  return counts;
}

// Positional again, in the field order of SPPartCounts. LimitDeleted has no place in that struct;
// GetStatisticsSnapshot reads it separately.
SPPartCounts ReadParts(const SPPartDirStatistics& counters) {
  return {Load(counters.New), Load(counters.Exists), Load(counters.Read), Load(counters.Delete),
          Load(counters.Destruct)};
}

}  // namespace

std::string StatisticsName(const std::string& path) {
  // "/data/plant" gives "plant", a path without a slash comes back whole, and a path ending in a
  // slash gives an empty name.
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Works on its three arguments alone, without locks or access to the database, so equal input
// gives equal text.
std::string FormatStatistics(const SPStatisticsSnapshot& now, const SPStatisticsSnapshot& previous,
                             const SPStatisticsOutside& outside) {
  std::string text;
  // The name has no length limit here; a very long one pushes the counts behind it past the cut in
  // AppendLine.
  AppendLine(text, "DataBase: %s; Values: %llu; Containers: %u; Channels: %u; Opened data: %u, mean: %u",
             outside.Name.c_str(), Wide(now.StoredValueTotal), outside.Containers, outside.Channels, outside.OpenedData,
             outside.OpenedMean);
  AppendLine(text, "Flush state: %u; Flushs: %u (busy: %u), done: %u (%u), Commands: %u, async: %u, infinite: %u",
             outside.FlushState, now.Flushs, now.FlushBusy, now.FlushDone, Growth(now.FlushDone, previous.FlushDone),
             outside.Commands, outside.Async, outside.Infinite);
  AppendLine(text, "Checks: %u (released: %u)", outside.Checks, outside.Released);
  AppendLine(text, "Frames Loads : %llu, aborted: %u, fails: %u, decodeErr: %u", Wide(now.FrameLoads), now.LoadsAborted,
             now.LoadFails, now.DecodeErrors);
  AppendLine(text, "Frames Stores: %llu (%llu), retries: %u, fails: %u, encodeErr: %u", Wide(now.FrameStores),
             Wide(Growth(now.FrameStores, previous.FrameStores)), now.StoreRetries, now.StoreFails, now.EncodeErrors);
  AppendLine(text, "Config Frames: configs added: %u; new: %u, writes: %u (%u), loads: %u, fails: %u",
             now.ConfigFramesAdded, now.ConfigFramesNew, now.ConfigFrameWrites,
             Growth(now.ConfigFrameWrites, previous.ConfigFrameWrites), now.ConfigFrameLoads, now.ConfigFrameFails);
  AppendLine(text, " Config Log  : configs added: %u; writes: %u (%u); Link: %u (written: %u, fails: %u)",
             now.ConfigLogAdded, now.ConfigLogWrites, Growth(now.ConfigLogWrites, previous.ConfigLogWrites),
             now.ConfigLinks, now.ConfigLinksWritten, now.ConfigLinkFails);
  AppendFrames(text, "Value Frames ", now.ValueFrames, previous.ValueFrames);
  AppendContainers(text, " Containers  ", now.ValueContainers, previous.ValueContainers);
  // One frame line covers both mean classes, because the snapshot sums them; the containers follow
  // per class.
  AppendFrames(text, "Mean Frames  ", now.MeanFrames, previous.MeanFrames);
  AppendContainers(text, " Containers 0", now.MeanContainers[0], previous.MeanContainers[0]);
  AppendContainers(text, " Containers 1", now.MeanContainers[1], previous.MeanContainers[1]);
  AppendLine(text, "Marker       : values: %u, fails: %u", now.MarkerValues, now.MarkerFails);
  // Missed is again a difference, kept minus handed on, and so includes the deleted ones: 8 kept,
  // 5 handed on and 1 dropped print missed 3, deleted 1.
  AppendLine(text, "Long Files   : values: %llu (%llu), fails: %u; uncalculated: missed: %u, deleted: %u; noFile: %llu",
             Wide(now.LongValues), Wide(Growth(now.LongValues, previous.LongValues)), now.LongFails,
             static_cast<uint32_t>(now.LongKept - now.LongHandled), now.LongKeptDeleted, Wide(now.LongNoFile));
  AppendManager(text, "ValueManager ", now.ValueManager, previous.ValueManager);
  AppendManager(text, "MeanManager 0", now.MeanManagers[0], previous.MeanManagers[0]);
  AppendManager(text, "MeanManager 1", now.MeanManagers[1], previous.MeanManagers[1]);
  AppendParts(text, "value", now.DataParts);
  AppendParts(text, "mean ", now.MeanParts);
  return text;
}

// Takes no lock and changes nothing; each value comes from its own atomic load.
SPStatisticsSnapshot TPWriteDataBase::GetStatisticsSnapshot() const {
  SPStatisticsSnapshot s;
  s.StoredValueTotal = static_cast<uint64_t>(Load(StoredValueTotal));
  s.Flushs = Load(FlushStatistics.Flushs);
  s.FlushBusy = Load(FlushStatistics.Busy);
  s.FlushDone = Load(FlushStatistics.Done);
  s.FrameLoads = Load(FrameStatistics.Loads);
  s.LoadsAborted = Load(FrameStatistics.LoadsAborted);
  s.LoadFails = Load(FrameStatistics.LoadFails);
  s.DecodeErrors = Load(FrameStatistics.DecodeErrors);
  s.FrameStores = Load(FrameStatistics.Stores);
  s.StoreRetries = Load(FrameStatistics.Retries);
  s.StoreFails = Load(FrameStatistics.StoreFails);
  s.EncodeErrors = Load(FrameStatistics.EncodeErrors);
  const SPConfigLogStatistics& config = ConfigLogStatistics;
  s.ConfigFramesAdded = Load(config.FrameConfigsAdded);
  s.ConfigFramesNew = Load(config.FramesNew);
  s.ConfigFrameWrites = Load(config.FrameWrites);
  s.ConfigFrameLoads = Load(config.FrameLoads);
  s.ConfigFrameFails = Load(config.FrameFails);
  s.ConfigLogAdded = Load(config.LogConfigsAdded);
  s.ConfigLogWrites = Load(config.LogWrites);
  s.ConfigLinks = Load(config.Links);
  s.ConfigLinksWritten = Load(config.LinksWritten);
  s.ConfigLinkFails = Load(config.LinkFails);
  s.ValueFrames = {Load(ValueFrameStatistics.Writes), Load(ValueFrameStatistics.Loads),
                   Load(ValueFrameStatistics.Fails)};
  s.ValueContainers = ReadContainers(ContainerStatistics);
  // The frame counts of both slots are added up, starting from the zeros of the default
  // initializers, while containers and index stay separate per slot.
  for (int slot = 0; slot < 2; ++slot) {
    const SPMeanStatistics& mean = MeanStatistics[slot];
    s.MeanFrames.Writes += Load(mean.FrameWrites);
    s.MeanFrames.Loads += Load(mean.FrameLoads);
    s.MeanFrames.Fails += Load(mean.FrameFails);
    s.MeanContainers[slot] = ReadContainers(mean);
    s.MeanManagers[slot] = ReadManager(mean.Index);
  }
  // The snapshot field has 32 bits, so the cast keeps only the low 32 bits of the count.
  s.MarkerValues = static_cast<uint32_t>(Load(NoMeanStatistics.Values));
  s.MarkerFails = Load(NoMeanStatistics.Fails);
  s.LongValues = Load(LongMeanStatistics.Values);
  s.LongFails = Load(LongMeanStatistics.Refused);
  s.LongKept = Load(LongMeanStatistics.Queued);
  s.LongHandled = Load(LongMeanStatistics.QueuedHandedOn);
  s.LongKeptDeleted = Load(LongMeanStatistics.Dropped);
  s.LongNoFile = Load(LongMeanStatistics.Misses);
  s.ValueManager = ReadManager(IndexStatistics);
  s.DataParts = ReadParts(DataPartStatistics);
  s.MeanParts = ReadParts(MeanPartStatistics);
  s.DeletedDataParts = Load(DataPartStatistics.LimitDeleted);
  s.DeletedMeanParts = Load(MeanPartStatistics.LimitDeleted);
  return s;
}

// Takes the cache lock and CommandLock one after the other, never nested, so this method sets no
// lock order between them.
SPStatisticsOutside TPWriteDataBase::GetStatisticsOutside() {
  SPStatisticsOutside outside;
  outside.Name = StatisticsName(GetDataBasePath());
  {
    // The inner scope releases the cache lock before the channel count and the directory are
    // asked.
    TPLockHold hold(HDBCacheLock());
    outside.Containers = static_cast<uint32_t>(CachedObjectMap.size());
  }
  outside.Channels = static_cast<uint32_t>(GetWriteChannelCount(false));
  // DirectoryFile is called only for a multi-part database. Otherwise, or without a directory,
  // both opened counts keep their 0.
  if (const TPFileDirFile* directory = MultiPart.load() ? DirectoryFile() : nullptr) {
    int data = 0;
    int mean = 0;
    directory->GetPartCounts(&data, &mean);
    outside.OpenedData = static_cast<uint32_t>(data);
    outside.OpenedMean = static_cast<uint32_t>(mean);
  }
  // Held until the return, so the flush state and the command counts below are read under one hold
  // of the lock.
  TPLockHold hold(CommandLock);
  // Each ticket id counts as one when it is not 0: a pending flush alone gives 1, with another
  // queued behind it 2.
  outside.FlushState = (FlushTicketId.load() != 0 ? 1u : 0u) + (QueuedFlushTicketId.load() != 0 ? 1u : 0u);
  outside.Commands = static_cast<uint32_t>(Commands.size());
  outside.Async = static_cast<uint32_t>(AsyncCount);
  outside.Infinite = static_cast<uint32_t>(InfiniteWaitCount);
  outside.Checks = static_cast<uint32_t>(CheckCount);
  outside.Released = static_cast<uint32_t>(ReleaseCount);
  return outside;
}

// The snapshot is taken once and then serves as the base of the next dump. Counts added while the
// text is built therefore show up in the next growth instead of being lost. PreviousStatistics is
// used without a lock here, so two dumps must not overlap.
void TPWriteDataBase::DumpStatistics() {
  const SPStatisticsSnapshot now = GetStatisticsSnapshot();
  // The outside values are read after the counters and can be slightly newer. Against an all-zero
  // previous snapshot, each growth column equals its total.
  const std::string text = FormatStatistics(now, PreviousStatistics, GetStatisticsOutside());
  LogString(LOG_DEBUG, LOG_CLASS_SYSTEM, text, LOG_FLAG_NOVIEW);
  PreviousStatistics = now;
}

void TPWriteDataBase::TimerDumpStatistics() {
  DumpStatistics();
  // Tickets that exist while none runs and none is queued for a thread: nothing will run them.
  bool stuck = false;
  {
    TPLockHold hold(CommandLock);
    // Commands must be non-empty while all three current ids are 0 and all four queues are empty;
    // a single running or queued ticket is enough to clear the suspicion. All tests share one hold
    // of CommandLock, so they describe one state.
    stuck = GetCurrentId() == 0 && GetCurrentIOId() == 0 && GetCurrentUnpackId() == 0 && !Commands.empty() &&
            IO.empty() && Ready.empty() && Read.empty() && Unpack.empty();
  }
  // Called after the scope above has released CommandLock; only the flag is carried out of it.
  if (stuck) DumpCommands();
}

}  // namespace HDB
