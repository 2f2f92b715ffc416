/*
 * Keeps a group's settings and its set of channel IDs consistent while threads share them, and
 * turns them into a versioned record and back. A change runs from Lock or TryLock through the
 * changing methods, which report it by Touch, to Unlock, which marks the group and calls the
 * callback once the lock is free. Assignment and comparison hold both groups through LockPair and
 * leave quietly, without mark or callback. WriteFields and ReadFields walk the same field order,
 * and ReadFields fills what an older record lacks with defaults. The channel count and the
 * iteration cursor are derived from ChannelIDs and must be refreshed after each change of it.
 */
#include "Config/TPChannelGroup.h"

#include <iterator>
#include <shared_mutex>

#include "Common/Runtime/ProgramVersion.h"
#include "Common/Runtime/TPException.h"
#include "Platform/OsThread.h"

namespace Client {

namespace {

// The record without the five texts' bytes, the channel IDs, the tolerance
// entries and the rights block.
constexpr int32_t kFixedRecordSize = 380;
constexpr uint32_t kLockSpinCount = 2048;
constexpr unsigned kPairRetryMs = 1;
constexpr double kNoTolerance = -1.0;
// Consulted in ReadFields to derive Request.Flag2 for records older than version 14.
constexpr int64_t kFlagBit7 = 0x80;

// Versions in which fields entered the record.
enum : uint32_t {
  // ReadFields reads a field when the record's version is at least its constant: a version 9
  // record supplies Flag1 but takes the default for Param4. Changing a value would shift every
  // later read in records written before.
  kGroupClassVersion = 2,
  kDatabaseSizeVersion = 3,
  kOption1Version = 4,
  kOption2Version = 5,
  kFinishedVersion = 6,
  kParam5Version = 7,
  kOption3Version = 8,
  kFlag1Version = 9,
  kParam4Version = 10,
  kFlag3Version = 11,
  kPreStartVersion = 12,
  kMeanIntervalVersion = 13,
  kFlag2Version = 14,
  kSourcePrecisionVersion = 15,
  kTolerancesVersion = 16,
  kRightsVersion = 17,
};

// `fixed` replaces the constructor's `defaultFixed`, so a valid preset alone decides whether
// kFixedFlags are added.
struct SPPreset {
  int64_t flags;
  int64_t storageOptions;
  int16_t groupClass;
  bool fixed;
};

// Presets 1 to 14.
constexpr SPPreset kPresets[] = {
    {0xC1, 0, 4, false},   {0x41, 0, 4, false},    {0x28, 1, 3, false},  {0x8000, 0, 4, false},
    {0x20, 13, 1, true},   {0x228, 1, 3, false},   {0x40, 0, 4, false},  {0x228, 1, 5, false},
    {0x422, 0, 2, false},  {0x800, 13, 1, true},   {0x1040, 0, 4, false}, {0x2020, 5, 1, true},
    {0x8041, 0, 4, false}, {0x40000, 0, 6, false},
};
constexpr int kPresetCount = static_cast<int>(std::size(kPresets));
// Contains FlagFixedList (0x2), so a fixed group refuses channel changes. Preset 5, for example,
// ends with Flags 0x20 | 0x6 = 0x26.
constexpr int64_t kFixedFlags = 0x6;

// Both groups for the scope, by LockPair.
class PairHold {
 public:
  // Holds references only, so both groups must outlive it. The destructor leaves through
  // UnlockQuiet, and copying is deleted because a second holder would unlock the pair twice.
  PairHold(const TPChannelGroup& a, const TPChannelGroup& b) : a_(a), b_(b) { TPChannelGroup::LockPair(a_, b_); }
  ~PairHold() { TPChannelGroup::UnlockPair(a_, b_); }
  PairHold(const PairHold&) = delete;
  PairHold& operator=(const PairHold&) = delete;

 private:
  const TPChannelGroup& a_;
  const TPChannelGroup& b_;
};

// The order here must match GetTrigger, as the record carries no field names.
void PutTrigger(TPRecordWriter& writer, const SPTrigger& trigger) {
  writer.Put(trigger.Mode);
  writer.PutTime(trigger.Time);
  writer.Put(trigger.ChannelId);
}

bool GetTrigger(TPRecordReader& reader, SPTrigger& trigger) {
  return reader.Get(trigger.Mode) && reader.GetTime(trigger.Time) && reader.Get(trigger.ChannelId);
}

void CopyTrigger(SPTrigger& target, const SPTrigger& source) {
  target.Mode = source.Mode;
  CopyTimeProper(target.Time, source.Time);
  target.ChannelId = source.ChannelId;
}

// The request's times keep the target's display words.
void CopyRequest(SPDataRequest& target, const SPDataRequest& source) {
  // The assignment of the whole structure below would overwrite the target's times, so they are
  // merged in locals first and put back afterwards.
  TPUTCTime begin = target.BeginTime;
  TPUTCTime end = target.EndTime;
  CopyTimeProper(begin, source.BeginTime);
  CopyTimeProper(end, source.EndTime);
  target = source;
  target.BeginTime = begin;
  target.EndTime = end;
}

// A versioned field: read when the record has it, else the default.
template <typename T>
bool GetVersioned(TPRecordReader& reader, uint32_t version, uint32_t since, T& field, T fallback) {
  // An older record does not contain the field, so the fallback path takes nothing from the reader
  // and still counts as success.
  if (version >= since) return reader.Get(field);
  field = fallback;
  return true;
}

}  // namespace

bool SPTrigger::operator==(const SPTrigger& other) const {
  return Mode == other.Mode && SameTime(Time, other.Time) && ChannelId == other.ChannelId;
}

bool SPDataRequest::operator==(const SPDataRequest& other) const {
  return SameTime(BeginTime, other.BeginTime) && SameTime(EndTime, other.EndTime) && TypeMask == other.TypeMask &&
         KindMask == other.KindMask && Option1 == other.Option1 && Option2 == other.Option2 &&
         Option3 == other.Option3 && IntervalCode == other.IntervalCode && Active == other.Active &&
         Finished == other.Finished && Flag1 == other.Flag1 && Flag2 == other.Flag2 && Flag3 == other.Flag3;
}

TPChannelGroup::TPChannelGroup(int64_t id, bool defaultFixed, int8_t preset, int64_t ownerId, int lockLevel)
    : TPRightsObject(id), OwnerId(ownerId), GroupLock(kLockSpinCount, static_cast<uint8_t>(lockLevel)) {
  GroupLock.SetName("ChannelGroup");
  bool fixed = defaultFixed;
  if (preset >= 1 && preset <= kPresetCount) {
    // Presets count from 1, rows from 0: preset 6 takes row 5, giving flags 0x228, storage options
    // 1 and class 3, and is not fixed whatever `defaultFixed` says.
    const SPPreset& row = kPresets[preset - 1];
    Flags = row.flags;
    StorageOptions = row.storageOptions;
    GroupClass = row.groupClass;
    fixed = row.fixed;
  }
  if (fixed) Flags |= kFixedFlags;
}

// ---- Bracket ----

bool TPChannelGroup::Lock() const {
  // When this returns false, the bracket state stays as it is, so a Lock that did not take the
  // lock cannot wipe the modified mark of a bracket already open. The mark is reset only after the
  // lock is held, because the lock guards it.
  if (!GroupLock.Lock()) return false;
  modified_ = false;
  inChange_.store(true, std::memory_order_relaxed);
  return true;
}

bool TPChannelGroup::TryLock() const {
  if (!GroupLock.TryLock()) return false;
  modified_ = false;
  inChange_.store(true, std::memory_order_relaxed);
  return true;
}

// Everything needed after the release is copied first: once the lock is free, another thread may
// change the fields or give up the last reference. The callback runs without this lock, so other
// threads can use the group meanwhile.
void TPChannelGroup::Unlock() {
  const bool modified = modified_;
  const int64_t id = ID;
  std::function<void(int64_t)> callback;
  if (modified) {
    callback = OnGroupChanged;
    Flags |= FlagChanged;
  }
  // Cleared before the release. Clearing it afterwards could close a bracket that another thread
  // has just opened.
  inChange_.store(false, std::memory_order_relaxed);
  if (!GroupLock.Unlock()) {
    // The lock was not freed, so the bracket is open again and the callback is left to a later
    // Unlock; modified_ is still set for it.
    inChange_.store(true, std::memory_order_relaxed);
    return;
  }
  if (callback) callback(id);
}

void TPChannelGroup::UnlockQuiet() const {
  inChange_.store(false, std::memory_order_relaxed);
  if (!GroupLock.Unlock()) inChange_.store(true, std::memory_order_relaxed);
}

void TPChannelGroup::ClearChangeCallback() {
  TPLockHolder hold(GroupLock);
  OnGroupChanged = nullptr;
}

// Two threads may name the same groups in opposite order. If one holds X and wants Y while the
// other holds Y and wants X, each gives up its first lock, sleeps and tries again, so neither
// blocks the other for good. TryLock also opens a bracket on both groups.
void TPChannelGroup::LockPair(const TPChannelGroup& a, const TPChannelGroup& b) {
  while (!a.TryLock()) SleepMilliseconds(kPairRetryMs);
  while (!b.TryLock()) {
    // Quiet, so that a failed attempt neither sets FlagChanged nor calls the callback.
    a.UnlockQuiet();
    SleepMilliseconds(kPairRetryMs);
    while (!a.TryLock()) SleepMilliseconds(kPairRetryMs);
  }
}

void TPChannelGroup::UnlockPair(const TPChannelGroup& a, const TPChannelGroup& b) {
  b.UnlockQuiet();
  a.UnlockQuiet();
}

// This is the one place that sets modified_. Code that writes the public fields directly inside a
// bracket must call it, or Unlock reports no change.
void TPChannelGroup::Touch() {
  TPRWObject::Touch();
  modified_ = true;
}

// ---- Channel set ----

bool TPChannelGroup::ChangeAllowed() const { return InBracket() && !(Flags & FlagFixedList); }

// Inserting can rehash the set and erasing removes elements, so a remembered iterator may no
// longer be valid; -1 makes GetChannelID start again from the beginning. The count is kept in an
// atomic so that GetChannelCount needs no lock.
void TPChannelGroup::ChannelSetChanged() {
  lastPosition_ = -1;
  channelCount_.store(static_cast<int>(ChannelIDs.size()), std::memory_order_relaxed);
}

bool TPChannelGroup::AddChannel(const int64_t& channelId) {
  return GuardCall("TPChannelGroup::AddChannel", false, [&] {
    if (!ChangeAllowed() || channelId == 0) return false;
    // An ID already present changes nothing: the answer is true, but the change time stays and no
    // callback follows.
    if (ChannelIDs.insert(channelId).second) {
      ChannelSetChanged();
      Touch();
    }
    return true;
  });
}

bool TPChannelGroup::DelChannel(const int64_t& channelId) {
  return GuardCall("TPChannelGroup::DelChannel", false, [&] {
    // An absent ID answers false and leaves the group untouched.
    if (!ChangeAllowed() || ChannelIDs.erase(channelId) == 0) return false;
    ChannelSetChanged();
    Touch();
    return true;
  });
}

bool TPChannelGroup::DelAllChannel() {
  return GuardCall("TPChannelGroup::DelAllChannel", false, [&] {
    if (!ChangeAllowed()) return false;
    // Emptying a set that is already empty still counts as a modification.
    ChannelIDs.clear();
    ChannelSetChanged();
    Touch();
    return true;
  });
}

void TPChannelGroup::SetChannelList(const TPChannelIDSet& ids) {
  GuardCall("TPChannelGroup::SetChannelList", [&] {
    if (!ChangeAllowed()) return;
    // Assigning the set to itself is skipped, but the call still counts as a change, as it does
    // when `ids` has the same content.
    if (&ids != &ChannelIDs) ChannelIDs = ids;
    ChannelSetChanged();
    Touch();
  });
}

// Takes the exclusive lock although it looks like a read, because it moves the shared cursor.
// Callers that walk the set in turn disturb each other's cursor; this costs time but not
// correctness, as a mismatch restarts from the beginning.
int64_t TPChannelGroup::GetChannelID(unsigned position) {
  TPLockHolder hold(GroupLock);
  return GuardCall("TPChannelGroup::GetChannelID", int64_t{0}, [&] {
    // Testing the bound first also keeps the one-step path below from reaching the end: with 3 IDs
    // and lastPosition_ 2, position 3 returns 0 here and resets the cursor.
    if (position >= ChannelIDs.size()) {
      lastPosition_ = -1;
      return int64_t{0};
    }
    // The test for >= 0 is essential: -1 cast to unsigned plus 1 wraps to 0, so position 0 would
    // otherwise match and step an iterator that was never set or is stale. Asking for 0, 1, 2
    // walks once from the beginning and then takes single steps; asking for 5 next starts over and
    // advances 5.
    if (lastPosition_ >= 0 && position == static_cast<unsigned>(lastPosition_) + 1) {
      ++lastIterator_;
    } else {
      lastIterator_ = ChannelIDs.begin();
      std::advance(lastIterator_, position);
    }
    lastPosition_ = static_cast<int32_t>(position);
    return *lastIterator_;
  });
}

void TPChannelGroup::GetChannelList(TPChannelIDSet& ids) const {
  std::shared_lock hold(GroupLock);
  GuardCall("TPChannelGroup::GetChannelList", [&] { ids = ChannelIDs; });
}

bool TPChannelGroup::CheckChannel(int64_t channelId) const {
  std::shared_lock hold(GroupLock);
  return CheckChannelLocked(channelId);
}

bool TPChannelGroup::CheckChannelLocked(int64_t channelId) const {
  return GuardCall("TPChannelGroup::CheckChannel", false, [&] { return ChannelIDs.contains(channelId); });
}

double TPChannelGroup::GetChannelTolerance(int64_t channelId) const {
  TPLockHolder hold(GroupLock);
  return ChannelToleranceLocked(channelId);
}

// A missing map and a missing entry give the same answer, so a stored tolerance of -1.0 cannot be
// told from none.
double TPChannelGroup::ChannelToleranceLocked(int64_t channelId) const {
  return GuardCall("TPChannelGroup::GetChannelTolerance", kNoTolerance, [&] {
    if (!Tolerances) return kNoTolerance;
    const auto found = Tolerances->find(channelId);
    return found == Tolerances->end() ? kNoTolerance : found->second;
  });
}

SPGroupSettings TPChannelGroup::GetBufferSettings() const {
  std::shared_lock hold(GroupLock);
  SPGroupSettings settings;
  settings.storing = Request.Active != 0;
  settings.startTime = Request.BeginTime;
  settings.endTime = Request.EndTime;
  settings.preStartCount = Request.Option1;
  // KindMask has 64 bits and the settings field receives 32, so bits for kinds above 32 are
  // dropped.
  settings.kindOptions = static_cast<uint32_t>(Request.KindMask);
  settings.typeMask = static_cast<uint64_t>(Request.TypeMask);
  settings.meanIntervalCode = Request.IntervalCode;
  settings.optionWord = static_cast<uint64_t>(Flags);
  return settings;
}

SPDataRequest TPChannelGroup::GetRequest() const {
  std::shared_lock hold(GroupLock);
  return Request;
}

// fetch_sub returns the value before the subtraction: with RefCount 2, the first release sees 2
// and leaves the group alive, the second sees 1 and deletes it. The caller must not touch the
// group afterwards.
void TPChannelGroup::Release(TPChannelGroup* group) {
  if (group && group->RefCount.fetch_sub(1) == 1) delete group;
}

std::string TPChannelGroup::GetGroupName() const {
  std::shared_lock hold(GroupLock);
  return GuardCall("TPChannelGroup::GetGroupName", std::string(), [&] { return Name; });
}

// ---- Copy and comparison ----

void TPChannelGroup::CopyFields(const TPChannelGroup& other) {
  TPRightsObject::operator=(other);
  Version = other.Version;
  // The target keeps its own bits 21 and 22: with 0x200041 in `other` and 0x400000 here, the
  // result is 0x400041.
  Flags = (other.Flags & ~LocalFlags) | (Flags & LocalFlags);
  StatusFlags = other.StatusFlags;
  Name = other.Name;
  Text1 = other.Text1;
  Text2 = other.Text2;
  Text3 = other.Text3;
  Param1 = other.Param1;
  Param2 = other.Param2;
  Param3 = other.Param3;
  Param4 = other.Param4;
  Param5 = other.Param5;
  Param6 = other.Param6;
  Param7 = other.Param7;
  DatabaseId = other.DatabaseId;
  GroupClass = other.GroupClass;
  CopyTrigger(StartTrigger, other.StartTrigger);
  CopyTrigger(StopTrigger, other.StopTrigger);
  StorageOptions = other.StorageOptions;
  Tolerance = other.Tolerance;
  CopyTimeProper(StorageInterval, other.StorageInterval);
  CopyTimeProper(PreStartTime, other.PreStartTime);
  MeanIntervalCode = other.MeanIntervalCode;
  SourcePrecisionCode = other.SourcePrecisionCode;
  Limit1 = other.Limit1;
  Limit2 = other.Limit2;
  Limit3 = other.Limit3;
  DatabaseStatus = other.DatabaseStatus;
  DatabaseError = other.DatabaseError;
  DatabasePath = other.DatabasePath;
  CopyTimeProper(FirstTime, other.FirstTime);
  CopyTimeProper(LastTime, other.LastTime);
  DatabaseSize = other.DatabaseSize;
  ChannelIDs = other.ChannelIDs;
  // Must follow the assignment of ChannelIDs, since the cursor still refers to the old content and
  // the count is taken from the new set.
  ChannelSetChanged();
  CopyRequest(Request, other.Request);
  // Null means that no tolerances exist. The map is copied, so each group owns its own; an
  // existing map object is reused.
  if (!other.Tolerances) {
    Tolerances.reset();
  } else if (Tolerances) {
    *Tolerances = *other.Tolerances;
  } else {
    Tolerances = std::make_unique<TPChannelToleranceMap>(*other.Tolerances);
  }
}

TPChannelGroup& TPChannelGroup::operator=(const TPChannelGroup& other) {
  // Returning early keeps LockPair from being asked to lock one group as both halves of a pair.
  if (this == &other) return *this;
  PairHold hold(*this, other);
  GuardCall("TPChannelGroup::operator =", [&] { CopyFields(other); });
  return *this;
}

bool TPChannelGroup::EqualFields(const TPChannelGroup& other) const {
  // Two absent maps are equal, but an absent map and an empty one are not.
  const bool tolerancesEqual = Tolerances && other.Tolerances ? *Tolerances == *other.Tolerances
                                                              : !Tolerances && !other.Tolerances;
  return TPRightsObject::operator==(other) && Version == other.Version &&
         (Flags & ~LocalFlags) == (other.Flags & ~LocalFlags) && StatusFlags == other.StatusFlags &&
         Name == other.Name && Text1 == other.Text1 && Text2 == other.Text2 && Text3 == other.Text3 &&
         Param1 == other.Param1 && Param2 == other.Param2 && Param3 == other.Param3 && Param4 == other.Param4 &&
         Param5 == other.Param5 && Param6 == other.Param6 && Param7 == other.Param7 &&
         DatabaseId == other.DatabaseId && GroupClass == other.GroupClass && StartTrigger == other.StartTrigger &&
         StopTrigger == other.StopTrigger && StorageOptions == other.StorageOptions &&
         Tolerance == other.Tolerance && SameTime(StorageInterval, other.StorageInterval) &&
         SameTime(PreStartTime, other.PreStartTime) && SameTime(FirstTime, other.FirstTime) &&
         SameTime(LastTime, other.LastTime) && MeanIntervalCode == other.MeanIntervalCode &&
         SourcePrecisionCode == other.SourcePrecisionCode && Limit1 == other.Limit1 && Limit2 == other.Limit2 &&
         Limit3 == other.Limit3 && DatabaseStatus == other.DatabaseStatus &&
         DatabaseError == other.DatabaseError && DatabasePath == other.DatabasePath &&
         DatabaseSize == other.DatabaseSize && ChannelIDs == other.ChannelIDs && tolerancesEqual &&
         Request == other.Request;
}

bool TPChannelGroup::operator==(const TPChannelGroup& other) const {
  if (this == &other) return true;
  PairHold hold(*this, other);
  return GuardCall("TPChannelGroup::operator ==", false, [&] { return EqualFields(other); });
}

// ---- Record ----

int32_t TPChannelGroup::GetStreamSize(TPTextEncoding encoding) const {
  std::shared_lock hold(GroupLock);
  return GuardCall("TPChannelGroup::GetStreamSize", 0, [&] {
    int32_t size = kFixedRecordSize + RightsStreamSize();
    // The texts are converted just to be measured, because their length depends on the encoding:
    // "ü" takes two bytes in UTF-8 and one in Windows-1252.
    for (const std::string* text : {&Name, &Text1, &Text2, &Text3, &DatabasePath})
      size += static_cast<int32_t>(StoredText(*text, encoding, TPTextForm::RecordEncoding).size());
    const size_t toleranceCount = Tolerances ? Tolerances->size() : 0;
    // Each channel ID takes 8 bytes and each tolerance entry 16, so 3 channels and 2 tolerances
    // add 24 + 32 = 56 bytes.
    return size + static_cast<int32_t>(sizeof(int64_t) * ChannelIDs.size() + 2 * sizeof(int64_t) * toleranceCount);
  });
}

// The order is the storage format and must stay in step with ReadFields; a new or resized field
// also affects kFixedRecordSize. From GroupClass on, fields stand in the order of the versions
// that introduced them, so an older record simply ends sooner.
void TPChannelGroup::WriteFields(TPRecordWriter& writer) const {
  // Writes CurrentVersion rather than the member Version, which may still hold the lower number of
  // the record that was read, because the full current layout follows.
  writer.Head(ID, CurrentVersion, ChangeTime);
  writer.Put(Flags);
  writer.Put(StatusFlags);
  writer.PutText(Name);
  writer.PutText(Text1);
  writer.Put(Param1);
  writer.Put(Param2);
  writer.Put(Param3);
  writer.Put(DatabaseId);
  writer.Put(Param6);
  PutTrigger(writer, StartTrigger);
  PutTrigger(writer, StopTrigger);
  writer.Put(StorageOptions);
  writer.Put(Tolerance);
  writer.PutTime(StorageInterval);
  writer.Put(Param7);
  writer.Put(Limit1);
  writer.Put(Limit2);
  writer.Put(Limit3);
  writer.PutText(Text2);
  writer.PutText(Text3);
  writer.Put(DatabaseStatus);
  writer.Put(DatabaseError);
  writer.PutText(DatabasePath);
  writer.PutTime(FirstTime);
  writer.PutTime(LastTime);
  writer.Put(Request.Active);
  writer.PutTime(Request.BeginTime);
  writer.PutTime(Request.EndTime);
  writer.Put(Request.IntervalCode);
  writer.Put(Request.TypeMask);
  writer.Put(Request.KindMask);
  writer.PutIds(ChannelIDs);
  writer.Put(GroupClass);
  writer.Put(DatabaseSize);
  writer.Put(Request.Option1);
  writer.Put(Request.Option2);
  writer.Put(Request.Finished);
  writer.Put(Param5);
  writer.Put(Request.Option3);
  writer.Put(Request.Flag1);
  writer.Put(Param4);
  writer.Put(Request.Flag3);
  writer.PutTime(PreStartTime);
  writer.Put(MeanIntervalCode);
  writer.Put(Request.Flag2);
  writer.Put(SourcePrecisionCode);
  writer.Put(static_cast<uint32_t>(Tolerances ? Tolerances->size() : 0));
  if (Tolerances) {
    for (const auto& [channelId, tolerance] : *Tolerances) {
      writer.Put(channelId);
      writer.Put(tolerance);
    }
  }
  WriteRights(writer);
}

bool TPChannelGroup::Write(Common::TPMemoryStream& stream, TPTextEncoding encoding) const {
  // A development build checks the size it writes against GetStreamSize and
  // holds the lock exclusively across both.
  const bool checkSize = IsDevelopmentBuild(true);
  // Locks GroupLock directly, so no bracket opens. GetStreamSize and the shared lock below lock
  // again on this thread, which relies on GroupLock admitting its exclusive holder. Without the
  // outer hold, a change between measuring and writing could make the sizes differ.
  if (checkSize) GroupLock.Lock();
  const int32_t expectedSize = checkSize ? GetStreamSize(encoding) : 0;
  bool written = false;
  {
    std::shared_lock hold(GroupLock);
    written = WriteRecord(stream, encoding, "TPChannelGroup::Write", "TPChannelGroup size mismatch, %d;%d",
                          expectedSize, [this](TPRecordWriter& writer) { WriteFields(writer); });
  }
  if (checkSize) GroupLock.Unlock();
  return written;
}

// Values go straight into the members, and nothing here restores them, so a failure midway leaves
// the earlier fields overwritten.
bool TPChannelGroup::ReadFields(TPRecordReader& reader) {
  if (!(reader.Head(ID, Version, ChangeTime) && reader.Get(Flags) && reader.Get(StatusFlags) &&
        reader.GetText(Name) && reader.GetText(Text1) && reader.Get(Param1) && reader.Get(Param2) &&
        reader.Get(Param3) && reader.Get(DatabaseId) && reader.Get(Param6) && GetTrigger(reader, StartTrigger) &&
        GetTrigger(reader, StopTrigger) && reader.Get(StorageOptions) && reader.Get(Tolerance) &&
        reader.GetTime(StorageInterval) && reader.Get(Param7) && reader.Get(Limit1) && reader.Get(Limit2) &&
        reader.Get(Limit3) && reader.GetText(Text2) && reader.GetText(Text3) && reader.Get(DatabaseStatus) &&
        reader.Get(DatabaseError) && reader.GetText(DatabasePath) && reader.GetTime(FirstTime) &&
        reader.GetTime(LastTime) && reader.Get(Request.Active) && reader.GetTime(Request.BeginTime) &&
        reader.GetTime(Request.EndTime) && reader.Get(Request.IntervalCode) && reader.Get(Request.TypeMask) &&
        reader.Get(Request.KindMask)))
    return false;
  // The result is kept until the cursor and count are refreshed, because a failed read may already
  // have altered the set.
  const bool idsRead = reader.GetIds(ChannelIDs);
  ChannelSetChanged();
  if (!idsRead) return false;

  const uint32_t version = Version;
  // Records before version 6 lack Finished, so it becomes the opposite of Active: 0 gives 1, any
  // other value gives 0.
  const uint8_t finished = Request.Active == 0 ? 1 : 0;
  // A version 5 record, for example, supplies the first four fields, and the remaining six take
  // their fallbacks.
  if (!(GetVersioned(reader, version, kGroupClassVersion, GroupClass, int16_t{0}) &&
        GetVersioned(reader, version, kDatabaseSizeVersion, DatabaseSize, int64_t{0}) &&
        GetVersioned(reader, version, kOption1Version, Request.Option1, 0u) &&
        GetVersioned(reader, version, kOption2Version, Request.Option2, 0u) &&
        GetVersioned(reader, version, kFinishedVersion, Request.Finished, finished) &&
        GetVersioned(reader, version, kParam5Version, Param5, int64_t{0}) &&
        GetVersioned(reader, version, kOption3Version, Request.Option3, 0u) &&
        GetVersioned(reader, version, kFlag1Version, Request.Flag1, uint8_t{0}) &&
        GetVersioned(reader, version, kParam4Version, Param4, int64_t{0}) &&
        GetVersioned(reader, version, kFlag3Version, Request.Flag3, uint8_t{0})))
    return false;
  if (version < kPreStartVersion)
    PreStartTime = TPUTCTime::ZeroTime();
  else if (!reader.GetTime(PreStartTime))
    return false;
  // The fallback needs Flag1 and Flags, so it is worked out after both are read. With Flag1 set,
  // Flags 0x41 gives 1, while 0xC1 has bit 0x80 and gives 0. Before version 9, Flag1 itself fell
  // back to 0, so the result is 0.
  const uint8_t flag2 = Request.Flag1 != 0 && !(Flags & kFlagBit7) ? 1 : 0;
  if (!(GetVersioned(reader, version, kMeanIntervalVersion, MeanIntervalCode, uint8_t{0}) &&
        GetVersioned(reader, version, kFlag2Version, Request.Flag2, flag2) &&
        GetVersioned(reader, version, kSourcePrecisionVersion, SourcePrecisionCode, uint8_t{0})))
    return false;

  uint32_t toleranceCount = 0;
  // Before version 16 there is no count to read; it stays 0, and the next step drops any map left
  // from earlier content.
  if (version >= kTolerancesVersion && !reader.GetCount(toleranceCount, 2 * sizeof(int64_t))) return false;
  if (toleranceCount == 0) {
    Tolerances.reset();
  } else {
    if (!Tolerances) Tolerances = std::make_unique<TPChannelToleranceMap>();
    // Entries from before the read must not survive beside the record's own.
    Tolerances->clear();
    // Should a channel ID occur twice, the later tolerance replaces the earlier one.
    for (uint32_t i = 0; i < toleranceCount; ++i) {
      int64_t channelId = 0;
      double tolerance = 0;
      reader.Get(channelId);
      reader.Get(tolerance);
      (*Tolerances)[channelId] = tolerance;
    }
  }
  if (!ReadRights(reader, version >= kRightsVersion)) return false;
  // A record of version 18 is kept as 17, the newest layout known here. Lower numbers stay as read
  // and take part in the comparison, so a group read from an old record differs from one of the
  // current version even when all other fields match.
  if (Version > CurrentVersion) Version = CurrentVersion;
  return true;
}

bool TPChannelGroup::Read(Common::TPMemoryStream& stream, TPTextEncoding encoding) {
  // Holds the lock without opening a bracket, so reading a record neither sets FlagChanged nor
  // calls OnGroupChanged, and a fixed channel list does not prevent it. The change time is the one
  // in the record.
  TPLockHolder hold(GroupLock);
  return ReadRecord(stream, encoding, "TPChannelGroup::Read",
                    [this](TPRecordReader& reader) { return ReadFields(reader); });
}

}  // namespace Client
