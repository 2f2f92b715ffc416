// The directory file's parts: finding the part of a time (stretching one-file parts, walking
// over parts whose files are missing), creating, opening and listing new parts, handing the
// channel configurations on to a new part, closing, flushing, unloading and destroying parts.
#include <algorithm>
#include <limits>
#include <vector>

#include "Common/Memory/BlockMemManager.h"
#include "Common/Runtime/TPException.h"
#include "Common/Runtime/TPLog.h"
#include "Common/Values/TimeBase.h"
#include "HDB/Engine/THDBDataBase.h"
#include "HDB/Engine/THDBGlobals.h"
#include "HDB/Parts/THDBFileDirFile.h"
#include "Platform/Descriptors.h"
#include "Platform/FileSystem.h"
#include "Platform/VirtualMemory.h"

namespace HDB {

namespace {

// Maps a time to the part object that holds it, and opens, creates, flushes and destroys those
// objects. The public getters try the current part first and otherwise go through GetPart, which
// walks the ordered entries and calls CreatePart when a write finds no part. Work is chained by
// tickets: a positive number is something to wait for, a negative one an error. Close queues
// Flush, DoClose and CloseDone in that order, and a flush itself runs through DoFlush, DoFlush2,
// FlushStream and FlushDone. Under memory or descriptor pressure, UnloadIdleParts drops objects
// while their entries stay listed.
constexpr int64_t kNoArgument = 0;
constexpr int64_t kMinuteNs = 60 * kNsPerSecond;
constexpr int kSmallPartContainers = 128;
constexpr int64_t kIdleNs = 900 * kNsPerSecond;
// Descriptors kept free for what else the program opens (sources, exports, its log): an eighth
// of the limit, at least this many.
constexpr int64_t kDescriptorReserve = 64;

// Addition can overflow only when both operands have the same sign, so the sign of b tells which
// limit was passed. This keeps part ends near the ends of the time axis in order.
int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return sum;
}

// A part without a stream counts as empty, so it is never taken for full.
int64_t FileSize(const Common::TPFileStream* stream) { return stream ? stream->Size() : 0; }

// The two overloads let the templates below ask either kind of part for its loaded containers.
int ContainerCount(const TPDataFile& part) { return part.GetValueContainerCount() + part.GetMeanContainerCount(); }
int ContainerCount(const TPMeanValueFile& part) { return part.GetContainerCount(); }

}  // namespace

// What differs between the two kinds of part.
template <class Part>
struct TPPartKind;

// Only the two specializations are defined, so using the part templates with another type does not
// compile. Data parts take their mean precision from the directory, mean parts from the database.
template <>
struct TPPartKind<TPDataFile> {
  static constexpr bool kMean = false;
  static const char* Extension(const TPFileDirFile& dir) {
    return dir.DataExtension();
  }
  static SPPartDirStatistics& Statistics(TPHistoricalDataBase& database) { return database.DataPartStatistics; }
  static TPDataFile* Make(TPFileDirFile& dir, const std::string& name, int64_t begin, int64_t end) {
    return new TPDataFile(dir.database_, name, begin, end, dir.partMeanPrecision_);
  }
  static int Close(TPDataFile& part, int wait, bool aborting) { return part.Close(wait, aborting); }
};

template <>
struct TPPartKind<TPMeanValueFile> {
  static constexpr bool kMean = true;
  static const char* Extension(const TPFileDirFile&) { return TPMeanValueFile::kExtension; }
  static SPPartDirStatistics& Statistics(TPHistoricalDataBase& database) { return database.MeanPartStatistics; }
  static TPMeanValueFile* Make(TPFileDirFile& dir, const std::string& name, int64_t begin, int64_t end) {
    return new TPMeanValueFile(dir.database_, name, begin, end, dir.database_->GetMeanFilePrecision());
  }
  static int Close(TPMeanValueFile& part, int wait, bool aborting) { return part.Close(wait, aborting); }
};

// Returns one ticket that stands for both. Zero and negative numbers are nothing to wait for:
// Join(0, 7) is 7, Join(7, 7) is 7, and Join(7, 9) makes a command that waits for both. A negative
// first argument is dropped, so errors must be tested before the call.
int TPFileDirFile::Join(int first, int second) {
  if (first <= 0) return second;
  if (second <= 0 || second == first) return first;
  return database_->CreateCommand(first, second, {}, &kNoArgument);
}

bool TPFileDirFile::PartFileExists(const std::string& baseName, const char* extension) const {
  std::string found;
  std::vector<std::string> variants;
  // Case variants of the name count: the part's open names them in its error.
  return Platform::FindFileIgnoringCase(baseName + extension, found, variants) != Platform::TPNameMatch::Missing;
}

// The step to which one-file parts are cut and stretched: a minute for data, one interval of the
// database's mean precision for means. A code outside the table falls back to its first interval.
int64_t TPFileDirFile::GridStep(bool meanPart) const {
  if (!meanPart) return kMinuteNs;
  const uint8_t code = database_->GetMeanFilePrecision();
  return Client::TimeBaseIntervals[code < Client::kTimeBaseCodeCount ? code : 0];
}

// --- Finding and creating parts.

bool TPFileDirFile::DescriptorsShort() const {
  const int64_t limit = Platform::OpenFileLimit();
  const int64_t reserve = std::max(kDescriptorReserve, limit / 8);
  // A part holds at most three files (one with one-file parts) and a long-time mean part one:
  // the parts' own count is enough to know that no shortage is near, and saves the look.
  const int64_t perPart = singleFileParts_ ? 1 : 3;
  const int64_t partFiles = static_cast<int64_t>(data_.Open.size()) * perPart + static_cast<int64_t>(mean_.Open.size());
  if (partFiles + 2 * reserve < limit) return false;
  const int64_t open = Platform::OpenDescriptorCount();
  return open >= 0 && open + reserve >= limit;
}

int64_t TPFileDirFile::HeldBytes() {
  return Common::MemoryManagerAllocatedBytes() + static_cast<int64_t>(Platform::HeapAllocatedBytes());
}

// Measured against the amount held at open, so memory taken before then is not charged to the
// parts. The result can be negative, which never counts as pressure.
int64_t TPFileDirFile::HeldSinceOpen() const { return HeldBytes() - heldAtOpen_; }

bool TPFileDirFile::PartPressure() const {
  // The parts' objects and the containers they keep loaded (their values and means) are held
  // until the part goes; the engine's charges of them leave out about half of what a 64-bit
  // build allocates, so the allocators' own count stands beside them.
  const int64_t quarter = static_cast<int64_t>(HDBCacheSize.load() / 4);
  return quarter < HDBObjectMemory.load() || quarter < HeldSinceOpen() || DescriptorsShort();
}

// Enters the object in the entry, the open set and Current before opening it, so that another
// request made while the open is pending finds this object through HandOut and does not make a
// second one for the same file. On failure all three are undone and the negative code is returned.
template <class Part>
int TPFileDirFile::OpenPart(SPPartList<Part>& list, SPPartListEntry<Part>& entry, Part* part, int waitTicket) {
  entry.Object = part;
  list.Open.insert(part);
  list.Current = part;
  const int opened = part->Open(waitTicket);
  if (opened >= 0) return opened;
  // A part that failed to open has no header and no stores: it goes at once.
  entry.Object = nullptr;
  list.Open.erase(part);
  list.Current = nullptr;
  delete part;
  return opened;
}

// Hands out an object that exists already. The caller must wait for the returned ticket, since the
// part may still be opening. When the part is refused, the output stays null and the ticket comes
// back unchanged, so callers must test the pointer and not the number.
template <class Part>
int TPFileDirFile::HandOut(SPPartList<Part>& list, SPPartListEntry<Part>& entry, int waitTicket, bool forWrite,
                           Part** out) {
  Part* part = entry.Object;
  if (part->IsDeleteOnClose()) return waitTicket;
  // A full one-file part takes no more values, but its values are read like any other part's.
  if (singleFileParts_ && forWrite && FileSize(part->GetValueStream()) >= maxPartSize_) return waitTicket;
  *out = part;
  // Only a write moves Current; a read of old data must not take that place from the part being
  // written.
  if (forWrite) list.Current = part;
  return Join(waitTicket, part->GetOpenTicket());
}

// Finds the part for a time, or the nearest one a read may go on to. The limit is the earliest end
// a part may have, and towards gives a read its direction. With parts 0..99 and 200..299, a read
// at 150 with limit 150 and towards 250 gives the second part; with towards 150 it gives none;
// with limit and towards 50 it gives the first part.
template <class Part>
int TPFileDirFile::GetPart(SPPartList<Part>& list, int waitTicket, int64_t time, int64_t limit, int64_t towards,
                           bool forWrite, Part** out) {
  using Kind = TPPartKind<Part>;
  *out = nullptr;
  auto& entries = list.Entries;
  // The candidate is the last part beginning at or before the time, or the first part of all when
  // the time lies before every begin.
  auto candidate = entries.upper_bound(time);
  const bool beforeAll = candidate == entries.begin();
  if (!beforeAll) --candidate;
  if (!beforeAll && time > candidate->second.End && limit > candidate->second.End) {
    SPPartListEntry<Part>& entry = candidate->second;
    auto next = std::next(candidate);
    bool stretched = false;
    // Only a loaded one-file part still below the roll-over size is stretched. Any other write
    // behind its end goes to a new part.
    if (singleFileParts_ && forWrite && entry.Object &&
        FileSize(entry.Object->GetValueStream()) < partRollOverSize_) {
      // The part reaches the end of the value's own grid step, never into the next part.
      const int64_t step = GridStep(Kind::kMean);
      // With a step of 60, time 130 gives 120 + 59 = 179. If the next part begins at 150 the end
      // is cut to 149, so parts never overlap.
      int64_t newEnd = SaturatingAdd(FloorToMultiple(time, step), step - 1);
      if (next != entries.end()) newEnd = std::min(newEnd, next->second.Begin - 1);
      // The directory's entry is extended first. If that is refused, the entry and the object keep
      // their old end and the write goes on to CreatePart.
      if (list.Dir && list.Dir->ExtendEntryEnd(entry.Begin, newEnd)) {
        entry.End = std::max(entry.End, newEnd);
        entry.Object->ExtendEnd(newEnd);
        if (!Kind::kMean && lastTime_ <= newEnd) lastTime_ = SaturatingAdd(newEnd, 1);
        stretched = true;
      }
    }
    if (!stretched) candidate = next;
  }
  // A read for a time in a gap or before every part goes on to the next part up to `towards`:
  // a read walks the parts from behind each part's end, and stopping at the first gap would end
  // it there with every later part unread.
  if (candidate == entries.end() || (forWrite && time < candidate->second.Begin)) {
    return forWrite ? CreatePart(list, waitTicket, time, out) : waitTicket;
  }
  const char* extension = Kind::Extension(*this);
  for (;;) {
    SPPartListEntry<Part>& entry = candidate->second;
    // Walking back must stop at the limit. When time, limit and towards are equal, this confines
    // the search to the part holding that time.
    if (entry.End < limit) return waitTicket;
    if (!forWrite && entry.Begin > std::max(time, towards)) return waitTicket;
    if (entry.Object) return HandOut(list, entry, waitTicket, forWrite, out);
    const std::string name = PartName(entry.Begin);
    bool exists = false;
    // An entry found missing is not looked up on disk again by later reads; a write or a new
    // folder scan clears the flag.
    if (!entry.Missing) {
      exists = PartFileExists(name, extension);
      entry.Missing = !exists;
    }
    if (exists || forWrite) {
      // A part removed by the size or time limits is not created again, even for a write into its
      // range.
      if (entry.Deleted) return waitTicket;
      // A write to a listed part whose file is absent creates the file anew, which is possible
      // only in a writable database.
      if (!exists && (database_->ReadOnly.load() || !writable_)) return waitTicket;
      SPPartDirStatistics& statistics = Kind::Statistics(*database_);
      (exists ? (forWrite ? statistics.Exists : statistics.Read) : statistics.New).fetch_add(1, std::memory_order_relaxed);
      entry.Missing = false;
      // A part object more under pressure: idle ones go first.
      if (PartPressure()) UnloadIdleParts();
      Part* part = Kind::Make(*this, name, entry.Begin, entry.End);
      const int opened = OpenPart(list, entry, part, waitTicket);
      if (opened < 0) return opened;
      *out = part;
      // A newly opened part may later be one to unload, so the search in UnloadIdleParts is
      // allowed again.
      nothingToUnload_ = false;
      return opened;
    }
    // Reading a part whose file is absent: on in the direction of `towards`.
    if (towards > time) {
      if (++candidate == entries.end()) return waitTicket;
    } else {
      if (candidate == entries.begin()) return waitTicket;
      --candidate;
    }
  }
}

// Works out bounds that overlap no listed part, opens the part, lists it in the directory and
// queues the copying of the channel configurations. If the open fails, nothing has been listed and
// the object is deleted.
template <class Part>
int TPFileDirFile::CreatePart(SPPartList<Part>& list, int waitTicket, int64_t time, Part** out) {
  using Kind = TPPartKind<Part>;
  if (database_->ReadOnly.load() || !writable_ || !header_) return waitTicket;
  Kind::Statistics(*database_).New.fetch_add(1, std::memory_order_relaxed);
  // The header stops claiming a clean state before the new part exists. DoFlush2 sets the claim
  // again once a flush has covered all listed parts.
  header_->SetCleanlyClosed(false);
  auto& entries = list.Entries;
  int64_t begin = 0;
  int64_t end = 0;
  if (singleFileParts_) {
    const int64_t step = GridStep(Kind::kMean);
    const int64_t stepStart = FloorToMultiple(time, step);
    const int64_t stepEnd = SaturatingAdd(stepStart, step - 1);
    if (!entries.empty() && time > entries.rbegin()->second.End) {
      const int64_t lastEnd = entries.rbegin()->second.End;
      // Right behind the last part when that ended less than a step before the time.
      begin = SaturatingAdd(time, -step) <= lastEnd ? lastEnd + 1 : stepStart;
      end = stepEnd;
    } else {
      // A time in a gap (or before the first part): the step, cut to the gap.
      auto next = entries.upper_bound(time);
      begin = stepStart;
      end = stepEnd;
      // In a gap between an end of 130 and a begin of 170, time 150 with step 60 first gives
      // 120..179, then 131..169 after both cuts.
      if (next != entries.begin()) begin = std::max(begin, SaturatingAdd(std::prev(next)->second.End, 1));
      if (next != entries.end()) end = std::min(end, next->second.Begin - 1);
    }
  } else {
    const int64_t range = Kind::kMean ? meanPartRange_ : partRange_;
    // With a range of 100, time 250 gives the part 200..299. The range must not be 0 here;
    // SetFileTimeRange puts the default in its place.
    begin = FloorToMultiple(time, range);
    end = SaturatingAdd(begin, range - 1);
  }
  if (PartPressure()) UnloadIdleParts();
  Part* part = Kind::Make(*this, PartName(begin), begin, end);
  list.Current = part;
  list.Open.insert(part);
  int t = part->Open(waitTicket);
  if (t < 0) {
    list.Open.erase(part);
    list.Current = nullptr;
    delete part;
    return t;
  }
  *out = part;
  const int opened = t;
  if constexpr (Kind::kMean) {
    t = AddMeanPartEntry(t, begin, end, part);
  } else {
    t = AddDataPartEntry(t, begin, end, part);
  }
  if (t < 0) t = opened;
  if constexpr (!Kind::kMean) {
    const int64_t argument = begin;
    // Queued behind the open, because configurations can be copied only into a ready part. Its
    // ticket replaces the one returned, so the caller waits for the copy too.
    const int copy =
        database_->CreateCommand(t, 0, CommandStep<&TPFileDirFile::DoAddChannelConfig>(this), &argument);
    if (copy > 0) t = copy;
    database_->SetObligationStorageTime();
  }
  // A new part adds to the total size, so this is the point at which the limits are checked again.
  database_->RequestLimitCheck();
  return t;
}

int TPFileDirFile::GetDataPart(int waitTicket, const int64_t* time, const int64_t* limit, const int64_t* towards,
                               bool forWrite, TPDataFile** out) {
  return GetPart(data_, waitTicket, *time, *limit, *towards, forWrite, out);
}

// Gives the part for a value, or null if there is none. The open ticket is not passed on, so the
// part may still be opening and the caller must test its state, as AddToPartMeanValues does.
void TPFileDirFile::GetWritePart(const int64_t* time, TPDataFile** out) {
  TPDataFile* current = data_.Current;
  if (current && current->GetBegin() <= *time && *time <= current->GetEnd()) {
    // A full part gives null rather than a new part, because a second part for the same time would
    // overlap this one.
    const bool full = singleFileParts_ && FileSize(current->GetValueStream()) >= maxPartSize_;
    *out = full ? nullptr : current;
    return;
  }
  GetDataPart(0, time, time, time, true, out);
}

int TPFileDirFile::GetReadPart(int waitTicket, const int64_t* time, const int64_t* limit, const int64_t* towards,
                               TPDataFile** out) {
  TPDataFile* current = data_.Current;
  if (current && current->GetBegin() <= *time && *time <= current->GetEnd()) {
    *out = current;
    return Join(waitTicket, current->GetOpenTicket());
  }
  return GetDataPart(waitTicket, time, limit, towards, false, out);
}

int TPFileDirFile::GetMeanPart(int waitTicket, const int64_t* time, const int64_t* limit, const int64_t* towards,
                               bool forWrite, TPMeanValueFile** out) {
  *out = nullptr;
  // A directory that keeps no long-time means neither opens nor creates mean parts; the null
  // output tells the caller so.
  if (!header_ || header_->Fields().StoreLongtimeMeanValues == 0) return waitTicket;
  return GetPart(mean_, waitTicket, *time, *limit, *towards, forWrite, out);
}

void TPFileDirFile::GetWriteMeanPart(const int64_t* time, TPMeanValueFile** out) {
  TPMeanValueFile* current = mean_.Current;
  if (current && current->GetBegin() <= *time && *time <= current->GetEnd()) {
    const bool full = singleFileParts_ && FileSize(current->GetValueStream()) >= maxPartSize_;
    *out = full ? nullptr : current;
    return;
  }
  GetMeanPart(0, time, time, time, true, out);
}

int TPFileDirFile::GetReadMeanPart(int waitTicket, const int64_t* time, const int64_t* limit, const int64_t* towards,
                                   TPMeanValueFile** out) {
  TPMeanValueFile* current = mean_.Current;
  if (current && current->GetBegin() <= *time && *time <= current->GetEnd()) {
    *out = current;
    return Join(waitTicket, current->GetOpenTicket());
  }
  return GetMeanPart(waitTicket, time, limit, towards, false, out);
}

// Looks on the disk as well, because a file may have gone since the last scan set the flags.
bool TPFileDirFile::DataPartExists(const int64_t* time) {
  auto entry = data_.Entries.upper_bound(*time);
  if (entry == data_.Entries.begin()) return false;
  --entry;
  if (*time > entry->second.End || entry->second.Missing) return false;
  return PartFileExists(PartName(entry->second.Begin), DataExtension());
}

// With parts beginning at 0, 100 and 200, time 250 gives 100. Time 50 gives 0, as the first part
// has no predecessor, and a time before all parts comes back unchanged, so a loop that walks back
// must stop when the time no longer gets smaller.
int64_t TPFileDirFile::GetPreviousPartBeginTime(const int64_t* time) {
  auto entry = data_.Entries.upper_bound(*time);
  if (entry == data_.Entries.begin()) return *time;
  --entry;
  if (entry != data_.Entries.begin()) --entry;
  return entry->second.Begin;
}

void TPFileDirFile::AddToPartMeanValues(Client::TPValue* value) {
  TPDataFile* part = nullptr;
  const int64_t time = value->timeNs;
  GetWritePart(&time, &part);
  // A value that meets no writable part is left out of the part's means.
  if (part && part->IsWritable()) part->AddToMeanValues(value);
}

bool TPFileDirFile::KeepsLongMeanValues() const {
  return header_ && header_->Fields().StoreLongtimeMeanValues != 0;
}

void TPFileDirFile::AddToLongMeanValues(Client::TPValue* value) {
  if (!KeepsLongMeanValues()) return;
  TPMeanValueFile* part = nullptr;
  const int64_t time = value->timeNs;
  GetWriteMeanPart(&time, &part);
  if (part) {
    part->AddValue(value);
  } else {
    // Misses are only counted here, since a log line for each value would flood the log;
    // ReportLongMeanMisses writes the sum.
    database_->LongMeanStatistics.Misses.fetch_add(1, std::memory_order_relaxed);
  }
}

void TPFileDirFile::ReportLongMeanMisses() {
  const uint64_t misses = database_->LongMeanStatistics.Misses.load(std::memory_order_relaxed);
  // Only misses added since the last report are logged, so repeated calls do not count them twice.
  if (misses == reportedMisses_) return;
  LogPrintf(LOG_WARNING, LOG_CLASS_SYSTEM, 0, LOG_FLAG_DEBUG,
            "%llu values of %s found no long-time mean part; their long-time means are missing",
            static_cast<unsigned long long>(misses - reportedMisses_), name_.c_str());
  reportedMisses_ = misses;
}

// Copies the channel configurations of the part just before into the part that begins at the given
// time. If either part is still opening, the step queues itself again behind that part's open
// ticket and starts from the top. It ends with 0 when there is nothing to copy from, such as for
// the very first part.
int TPFileDirFile::DoAddChannelConfig(int r, SPCommandTicket*, int64_t begin) {
  if (r < 0) return r;
  if (begin == 0) return HDBERR_DIR_NO_BEGIN;
  return GuardCall("TPFileDirFile::DoAddChannelConfig", int{HDBERR_DIR_EXCEPTION}, [&]() -> int {
    TPDataFile* created = nullptr;
    // Passing the begin as time, limit and towards allows only the part itself, not a neighbour.
    const int t = GetReadPart(0, &begin, &begin, &begin, &created);
    if (!created) return 0;
    const TPCommandClosure again = CommandStep<&TPFileDirFile::DoAddChannelConfig>(this);
    if (!created->IsReady()) {
      // Not ready and without an open ticket means the open has failed; waiting again would never
      // end.
      if (created->GetOpenTicket() == 0) return HDBERR_DIR_NEW_PART;
      return database_->CreateCommand(t, created->GetOpenTicket(), again, &begin);
    }
    auto entry = data_.Entries.find(created->GetBegin());
    if (entry == data_.Entries.end() || entry == data_.Entries.begin()) return 0;
    const int64_t previousBegin = std::prev(entry)->second.Begin;
    TPDataFile* previous = nullptr;
    const int u = GetReadPart(0, &previousBegin, &previousBegin, &previousBegin, &previous);
    // The predecessor's file may be absent, in which case the new part starts without copied
    // configurations.
    if (!previous) return 0;
    if (previous->IsReady()) {
      previous->CopyChannelConfigs(created);
      return 0;
    }
    if (previous->GetOpenTicket() != 0) return database_->CreateCommand(u, previous->GetOpenTicket(), again, &begin);
    return HDBERR_DIR_PREVIOUS_PART;
  });
}

// --- Closing, flushing, unloading.

int TPFileDirFile::Close(int waitTicket, bool aborting) {
  if (header_) waitTicket = Join(waitTicket, header_->GetStoreTicket());
  if (!(aborting && database_->NoFlushOnClose)) waitTicket = Flush(waitTicket);
  const int64_t argument = aborting ? 1 : 0;
  return database_->CreateCommand(waitTicket, 0, CommandStep<&TPFileDirFile::DoClose>(this), &argument);
}

int TPFileDirFile::DoClose(int r, SPCommandTicket*, int64_t aborting) {
  // Cleared first, so that no part is created and no directory save starts while the parts are
  // closing.
  writable_ = false;
  int t = 0;
  if (r >= 0) {
    GuardCall("TPFileDirFile::DoClose", [&] {
      for (auto& [begin, entry] : data_.Entries) {
        if (!entry.Object) continue;
        const int closed = entry.Object->Close(t, aborting != 0);
        // A failed close keeps the ticket of the last good one, so the remaining parts are still
        // closed in turn.
        if (closed >= 0) t = closed;
      }
      for (auto& [begin, entry] : mean_.Entries) {
        if (!entry.Object) continue;
        const int closed = entry.Object->Close(t, aborting != 0);
        if (closed >= 0) t = closed;
      }
    });
  }
  ReportLongMeanMisses();
  return database_->CreateCommand(t, 0, CommandStep<&TPFileDirFile::CloseDone>(this), &kNoArgument);
}

// Deletes the objects before the entries that own them. The memory charge is given back by the
// number of entries, so it must be taken off before the list is cleared.
template <class Part>
void TPFileDirFile::DestroyParts(SPPartList<Part>& list) {
  SPPartDirStatistics& statistics = TPPartKind<Part>::Statistics(*database_);
  for (auto& [begin, entry] : list.Entries) {
    if (entry.Object) {
      statistics.Destruct.fetch_add(1, std::memory_order_relaxed);
      delete entry.Object;
      entry.Object = nullptr;
    }
  }
  HDBObjectMemory.fetch_sub(static_cast<uint64_t>(kEntryCharge) * list.Entries.size());
  {
    // The list is emptied under the database lock, so a thread that holds this lock never sees the
    // entries vanish.
    TPLockHold data(database_->GetDataBaseLock());
    list.Entries.clear();
  }
  list.Open.clear();
  list.Current = nullptr;
  list.Dir.reset();
  list.PreviousDirs.clear();
}

// The result of the earlier steps is ignored: everything is released even after a failed close, as
// nothing runs later that could do it.
int TPFileDirFile::CloseDone(int, SPCommandTicket*, int64_t) {
  GuardCall("TPFileDirFile::CloseDone", [this] {
    header_.reset();
    align_.reset();
    data_.Dir.reset();
    data_.PreviousDirs.clear();
    mean_.Dir.reset();
    mean_.PreviousDirs.clear();
    DropStream();
    DestroyParts(data_);
    DestroyParts(mean_);
    listing_.reset();
  });
  // Set after the guarded block, so that they hold even if releasing something in it fails.
  writable_ = false;
  flushTicket_ = 0;
  return 0;
}

// Queues a full flush and returns its ticket. A flush that is still running is waited for, so two
// never work on the directory at once. The data parts are flushed here, then DoFlush takes the
// mean parts and the directory frames, so the directory is saved behind the data it lists.
int TPFileDirFile::Flush(int waitTicket) {
  SPFlushStatistics& statistics = database_->FlushStatistics;
  statistics.Flushs.fetch_add(1, std::memory_order_relaxed);
  if (flushTicket_ != 0) {
    statistics.Busy.fetch_add(1, std::memory_order_relaxed);
    waitTicket = Join(waitTicket, flushTicket_);
  }
  for (auto& [begin, entry] : data_.Entries) {
    if (!entry.Object) continue;
    const int flushed = entry.Object->Flush(waitTicket);
    if (flushed >= 0) waitTicket = flushed;
  }
  const int t = database_->CreateCommand(waitTicket, 0, CommandStep<&TPFileDirFile::DoFlush>(this), &kNoArgument);
  if (t < 0) return t;
  return database_->CreateCommand(t, 0, CommandStep<&TPFileDirFile::FlushDone>(this), &kNoArgument,
                                  CommandStep<&TPFileDirFile::FlushStream>(this), false, false, {}, &flushTicket_);
}

// Saves the mean parts and then the directory frames as one chain of tickets. The header comes
// later, in DoFlush2.
int TPFileDirFile::DoFlush(int r, SPCommandTicket*, int64_t) {
  if (r < 0 || !writable_) return r;
  // The saves below hold every part listed so far.
  flushSerial_ = addSerial_;
  // Their writes in place that name frames wait in the pass for FlushStream, behind one sync of
  // the frames appended; frames moved before now are named anew by them.
  releaseList_.BeginSavePass(savePasses_);
  // The mark separates places given up before this flush from those given up during it;
  // FlushStream may release only the former.
  releaseMark_ = releaseList_.Advance();
  int t = 0;
  const auto chain = [&t](int answer) {
    if (answer >= 0) t = answer;
  };
  for (auto& [begin, entry] : mean_.Entries) {
    if (entry.Object) chain(entry.Object->Flush(t));
  }
  // Full frames still waiting for their links are written and linked within the flush.
  const auto saveChain = [&](auto& list, TPCommandClosure link) {
    // Earlier frames are saved before the current one, and the linking step waits for both, so
    // that a link is not written ahead of the frame it names.
    for (auto& frame : list.PreviousDirs) chain(frame->SaveToFile(t));
    if (list.Dir) chain(list.Dir->SaveToFile(t));
    if (!list.PreviousDirs.empty()) chain(database_->CreateCommand(t, 0, link, &kNoArgument));
  };
  saveChain(data_, CommandStep<&TPFileDirFile::NewDataFrameWritten>(this));
  if (mean_.Dir && header_ && header_->Fields().StoreLongtimeMeanValues != 0) {
    saveChain(mean_, CommandStep<&TPFileDirFile::NewMeanFrameWritten>(this));
  }
  return database_->CreateCommand(t, 0, CommandStep<&TPFileDirFile::DoFlush2>(this), &kNoArgument);
}

int TPFileDirFile::DoFlush2(int r, SPCommandTicket*, int64_t) {
  if (r < 0 || !writable_) return r;
  if (!header_) return 0;
  header_->SetValueCount(valueCount_);
  // A part listed after DoFlush may be in no save.
  if (addSerial_ == flushSerial_) header_->SetCleanlyClosed(true);
  return header_->SaveToFile(0);
}

// Ends the save pass and syncs the file, also when an earlier step failed. The earlier error is
// still returned after the sync.
int TPFileDirFile::FlushStream(int r, SPCommandTicket*, int64_t) {
  const int kept = TPFileFrame::EndSavePass(database_, releaseList_, savePasses_);
  if (kept < 0) return kept;
  if (!stream_) return 0;
  const int synced = SyncStreamAndFolder(*database_, *stream_, name_);
  if (synced < 0) return synced;
  // Only what a completed flush put on the disk frees the places of moved frames.
  if (r >= 0) releaseList_.Release(releaseMark_.exchange(0));
  return r < 0 ? r : 0;
}

int TPFileDirFile::FlushDone(int, SPCommandTicket*, int64_t) {
  database_->FlushStatistics.Done.fetch_add(1, std::memory_order_relaxed);
  // A later flush may have put its own ticket here already; clearing that one would let a third
  // flush start beside it.
  if (database_->GetCurrentId() == flushTicket_) flushTicket_ = 0;
  return 0;
}

int TPFileDirFile::Unload(int waitTicket) {
  int t = waitTicket;
  for (auto& [begin, entry] : data_.Entries) {
    // The larger number wins, so a negative answer from one part does not lose the ticket of those
    // before it.
    if (entry.Object) t = std::max(entry.Object->Unload(t), t);
  }
  for (auto& [begin, entry] : mean_.Entries) {
    if (entry.Object) t = std::max(entry.Object->Unload(t), t);
  }
  return t;
}

void TPFileDirFile::ReleaseIdleObjects() {
  for (TPDataFile* part : data_.Open) part->ReleaseIdleObjects();
  for (TPMeanValueFile* part : mean_.Open) part->ReleaseIdleObjects();
}

// Walks the open sets rather than the entries, since only loaded parts can have saves to collect.
// Each begin is matched by EndSavePasses.
void TPFileDirFile::BeginSavePasses() {
  for (TPDataFile* part : data_.Open) part->BeginSavePasses();
  for (TPMeanValueFile* part : mean_.Open) part->BeginSavePasses();
}

int TPFileDirFile::EndSavePasses(int waitTicket) {
  int wait = waitTicket;
  for (TPDataFile* part : data_.Open) wait = part->EndSavePasses(wait);
  for (TPMeanValueFile* part : mean_.Open) wait = part->EndSavePasses(wait);
  return wait;
}

// Counts loaded objects, not listed entries.
void TPFileDirFile::GetPartCounts(int* dataParts, int* meanParts) const {
  *dataParts = 0;
  *meanParts = 0;
  for (const auto& [begin, entry] : data_.Entries) *dataParts += entry.Object ? 1 : 0;
  for (const auto& [begin, entry] : mean_.Entries) *meanParts += entry.Object ? 1 : 0;
}

// Goes through the loaded, ready parts and destroys those that are idle and clean. A part with
// changes is flushed now and can go only in a later call, because its object must outlive the
// flush. The entry stays listed, so GetPart can make the object again.
template <class Part>
void TPFileDirFile::UnloadIdle(SPPartList<Part>& list, bool pressure) {
  SPPartDirStatistics& statistics = TPPartKind<Part>::Statistics(*database_);
  // In begin order, over a snapshot: a destroyed part leaves the set.
  std::vector<Part*> parts;
  for (auto& [begin, entry] : list.Entries) {
    if (entry.Object && entry.Object->IsReady()) parts.push_back(entry.Object);
  }
  const int64_t now = Clock();
  // The current part of a writable database stays: a one-file part is stretched only while its
  // object exists.
  for (Part* part : parts) {
    const bool kept = writable_ && part == list.Current;
    const bool busy = ContainerCount(*part) > 0 || part->GetPendingReads() > 0;
    // Without pressure a part last used at 1'000 s is kept until 1'900 s; under pressure the
    // waiting time is 0.
    const bool young = now < SaturatingAdd(part->GetLastAccess(), pressure ? 0 : kIdleNs);
    if (busy || young || kept) {
      // Under pressure a part with unsaved changes is flushed, so that its containers can be
      // unloaded once the flush is done and the part go after them.
      if (pressure && !kept && part->IsDirty() && part->GetFlushTicket() == 0) part->Flush(0);
      part->ReleaseIdleObjects();
      continue;
    }
    if (part->IsDirty() || part->GetFlushTicket() != 0 || part->GetOpenTicket() != 0) {
      part->Flush(0);
      continue;
    }
    statistics.Delete.fetch_add(1, std::memory_order_relaxed);
    // Every pointer to the part is removed before the delete, so that no getter can hand out a
    // destroyed object.
    if (list.Current == part) list.Current = nullptr;
    const auto entry = list.Entries.find(part->GetBegin());
    if (entry != list.Entries.end() && entry->second.Object == part) entry->second.Object = nullptr;
    list.Open.erase(part);
    delete part;
  }
}

// Frees memory and descriptors, then saves what the directory has changed. Under pressure one call
// empties the containers of at most one part, the one unused for the longest time, so a working
// set is given up step by step.
void TPFileDirFile::UnloadIdleParts() {
  const bool pressure = PartPressure();
  if (pressure && !database_->UnloadAfterUse && !nothingToUnload_) {
    // Assumed until a part is found. With no candidate, later calls skip the search until GetPart
    // opens another part.
    nothingToUnload_ = true;
    // A candidate must be ready, clean and without pending work, and hold fewer than 128
    // containers. The pointers are compared as void because the same test serves both kinds of
    // part against both Current pointers.
    const auto idle = [this](const auto* part) {
      return part->IsReady() && !part->IsDirty() && part->GetFlushTicket() == 0 && part->GetOpenTicket() == 0 &&
             part->GetPendingReads() == 0 && ContainerCount(*part) < kSmallPartContainers &&
             !(writable_ && (static_cast<const void*>(part) == data_.Current ||
                             static_cast<const void*>(part) == mean_.Current));
    };
    TPDataFile* oldestData = nullptr;
    for (auto& [begin, entry] : data_.Entries) {
      TPDataFile* part = entry.Object;
      if (part && idle(part) && (!oldestData || part->GetLastAccess() < oldestData->GetLastAccess())) oldestData = part;
    }
    TPMeanValueFile* oldestMean = nullptr;
    for (auto& [begin, entry] : mean_.Entries) {
      TPMeanValueFile* part = entry.Object;
      if (part && idle(part) && (!oldestMean || part->GetLastAccess() < oldestMean->GetLastAccess())) oldestMean = part;
    }
    // On equal access times the mean part is chosen.
    if (oldestData && (!oldestMean || oldestData->GetLastAccess() < oldestMean->GetLastAccess())) {
      oldestData->UnloadAllContainers();
      oldestData->ReleaseIdleObjects();
      nothingToUnload_ = false;
    } else if (oldestMean) {
      oldestMean->UnloadAllContainers();
      oldestMean->ReleaseIdleObjects();
      nothingToUnload_ = false;
    }
  }
  // Runs after the containers were emptied, so a part left with none can be destroyed in this same
  // call.
  UnloadIdle(data_, pressure);
  UnloadIdle(mean_, pressure);
  if (!writable_) return;
  // The saves below are bracketed as one group: their tickets are joined, and the end of the group
  // is queued behind all of them.
  idleSaves_.Begin();
  int saved = 0;
  const auto chain = [&](int ticket) {
    if (ticket > 0) saved = Join(saved, ticket);
  };
  if (data_.Dir) chain(data_.Dir->SaveToFile(0));
  if (mean_.Dir && header_ && header_->Fields().StoreLongtimeMeanValues != 0) chain(mean_.Dir->SaveToFile(0));
  if (header_) {
    header_->SetValueCount(valueCount_);
    // An unchanged header is not written, so calls on an idle database do not rewrite it each
    // time.
    if (header_->IsModified() || header_->IsHeaderDirty()) chain(header_->SaveToFile(0));
  }
  idleSaves_.QueueEnd(saved);
}

}  // namespace HDB
