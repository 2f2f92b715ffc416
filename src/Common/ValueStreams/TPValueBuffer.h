#pragma once
// TPValueBuffer: the list of values that passes them from a producer to a
// consumer. It counts its values and their memory, refuses values beyond a
// hard memory limit (logging that once), and, bound to a channel group,
// takes only the kinds and types the group stores, turning values the group
// does not take into scalar values it does take.
//
// Ownership: the list holds one reference of each value; Add takes over the
// caller's reference (also of a refused value, which it releases). The group
// stays its binder's and must outlive the buffer. No lock: the owner
// serialises every call.
#include <cstdint>
#include <functional>
#include <list>
#include <memory>

#include "Common/Memory/TPMemManagerAllocator.h"
#include "Common/Values/TPValue.h"
#include "Common/ValueStreams/TPGroupSettings.h"

namespace Common {

struct TPValueSortScratch;

// A doubly linked list of value pointers.
class TPValueList : public std::list<Client::TPValue*, TPMemManagerAllocator<Client::TPValue*>> {
 public:
  // Orders of Sort; each sorts stably.
  static constexpr int ByChannel = 0;  // channel ID, then time, then kind
  static constexpr int ByTime = 1;     // time, then channel ID, then kind
  // Two spectra by their speed first, then as ByTime; any other pair as ByTime. Mixed with
  // other values this order is not transitive, so the result is that of the merges this sort
  // makes (a list merge sort: runs of 1, 2, 4, ... values as they come, then the runs from the
  // shortest up).
  static constexpr int BySpeed = 2;
  void Sort(int mode);
  // The same, keeping its working room in `scratch` (none: room of its own) for the next sort.
  void Sort(int mode, TPValueSortScratch* scratch);
};

// Walks of a value list fetch the value this many places ahead: the list's nodes lie close
// together, its values do not.
inline constexpr int kValuesFetchedAhead = 8;

// The order of TPValueList::ByTime, for other containers of values.
bool EarlierInTime(const Client::TPValue* a, const Client::TPValue* b);

class TPValueBuffer {
 public:
  static constexpr int32_t DefaultValueLimit = 0x6666;
  static constexpr int64_t DefaultNominalBytes = 0x100000;
  static constexpr int64_t DefaultHardBytes = 0x2000000;
  static constexpr int32_t MaxValueLimit = 4'194'304;
  static constexpr int64_t MaxHardBytes = 268'435'456;

  // A buffer without group; and one bound to `group`, whose ID the overflow
  // message shows.
  TPValueBuffer();
  TPValueBuffer(int64_t id, const Client::TPGroupSettings* group);
  virtual ~TPValueBuffer();
  TPValueBuffer(const TPValueBuffer&) = delete;
  TPValueBuffer& operator=(const TPValueBuffer&) = delete;

  // Appends the value (or what is made of it); false when nothing went in.
  // `force` passes the group gate and the type check.
  virtual bool Add(Client::TPValue* value, bool force = false);
  // Moves all values of `other` to the front or the end; false, nothing
  // moved, while this buffer is overflowed. Enforces no limit.
  virtual bool Append(TPValueBuffer& other, bool atFront);
  // Releases all listed values and clears the counts and flags; the current
  // value stays.
  virtual void Clear();

  // Value limit, nominal and hard bytes for `values` values.
  void SetMaxSize(int32_t values);

  // The get operations take the first (or a matching) value out of the list
  // and make it the current value. With `owns` the buffer keeps the
  // reference (the caller borrows the value until the next get operation),
  // else the caller receives it. An empty list opens an overflowed buffer.
  Client::TPValue* GetNextValue(bool owns);
  Client::TPValue* GetNextValueAtTime(int64_t timeNs);
  Client::TPValue* GetNextValueUntil(int64_t timeNs);
  Client::TPValue* GetNextChannelValue(int64_t channelId, bool owns);
  // The first value of the channel behind `after` (or the first of the
  // channel), left in the list; null when none.
  Client::TPValue* FindChannelValue(int64_t channelId, const Client::TPValue* after);

  // Moves or copies (sharing) all values to the end of `target`; false when
  // the target is overflowed.
  bool CopyTo(TPValueBuffer& target, bool move);

  // Replaces every block-time and block-bool value by its samples (its
  // transitions), in place.
  void ExpandBlocks();

  // The sorts keep their working room for the buffer's next sort.
  void SortByChannel();
  void SortByTime();

  int32_t Count() const { return count_; }
  int64_t Bytes() const { return bytes_; }
  int32_t Added() const { return added_; }
  int64_t FirstTime() const { return firstTime_; }
  bool IsOverflowed() const { return overflow_; }
  int32_t ValueLimit() const { return valueLimit_; }
  int64_t NominalBytes() const { return nominalBytes_; }
  int64_t HardBytes() const { return hardBytes_; }
  const TPValueList& Values() const { return values_; }
  const Client::TPGroupSettings* Group() const { return group_; }
  // The group's settings, taken once for a run of adds (the values of one hand-over) instead
  // of at every add, until EndSettingsRun; the owner ends the run before they may change.
  void BeginSettingsRun();
  void EndSettingsRun() { settingsHeld_ = false; }

  // For the owner; the buffer only keeps them (Clear and an emptied list
  // reset the flags as noted).
  uint32_t OwnerWord = 0;
  bool OwnerFlag = false;        // cleared by Clear and an emptied list
  bool SecondOwnerFlag = false;  // cleared by Clear
  bool Modified = false;         // set by every add, append or copy into the buffer

 protected:
  // Memory a value counts with.
  static int64_t AccountedBytes(const Client::TPValue& value);
  // Appends without any check and counts the value.
  void AppendValue(Client::TPValue* value);
  // Takes the listed value out (without releasing it) and uncounts it.
  TPValueList::iterator TakeOut(TPValueList::iterator position);
  // Every listed value released, the counts and flags cleared.
  void ClearList();
  // Replaces the hard byte limit SetMaxSize set.
  void SetHardBytes(int64_t bytes) { hardBytes_ = bytes; }
  // Fetches the value kValuesFetchedAhead places behind `position` (the new front).
  void FetchAhead(TPValueList::iterator position);
  // The bound group's settings: those of the current run, else the group's own fetched into
  // `fetched` (left as it is without a group).
  const Client::SPGroupSettings& GroupSettingsNow(Client::SPGroupSettings& fetched) const;

  TPValueList values_;
  int32_t count_ = 0;
  int32_t added_ = 0;
  int64_t bytes_ = 0;
  int64_t firstTime_ = 0;
  bool overflow_ = false;

 private:
  bool PassesGate(const Client::TPValue& value, const Client::SPGroupSettings& settings) const;
  static bool Accepts(const Client::TPValue& value, const Client::SPGroupSettings& settings, bool force);
  // Values the group takes made from one it refused; releases `value`.
  bool Convert(Client::TPValue* value, const Client::SPGroupSettings& settings);
  static void ConvertBlockTime(const Client::TPValue& value, uint32_t kindOptions,
                               const std::function<void(Client::TPValue*)>& addMade);
  void ReleaseCurrent();
  void ResetWhenEmpty();
  TPValueSortScratch& SortScratch();

  Client::TPValue* current_ = nullptr;
  bool ownsCurrent_ = false;
  // The node whose value the last take fetched, kept so that the next take steps one node on
  // instead of walking from the front; the list's end (which every list change leaves in place)
  // when none is kept. Every change but an append or a sort forgets it.
  TPValueList::iterator fetched_ = values_.end();
  int32_t valueLimit_ = DefaultValueLimit;
  int64_t nominalBytes_ = DefaultNominalBytes;
  int64_t hardBytes_ = DefaultHardBytes;
  const Client::TPGroupSettings* group_ = nullptr;
  Client::SPGroupSettings heldSettings_;
  bool settingsHeld_ = false;
  int64_t id_ = 0;
  std::unique_ptr<TPValueSortScratch> sortScratch_;
};

// Start-up: registers the buffers' MESSAGES table with the message catalogue.
void RegisterValueBufferMessages();

// The bit of a value type in a group's type mask; -1 for types without one.
int TypeMaskBit(Client::TPValueType type);

// Each sample of a block-time value (each transition of a block-bool value)
// in order, as a new value whose reference `take` receives (null when the
// pool gave none); nothing for other values.
void ForEachBlockSample(const Client::TPValue& block, const std::function<void(Client::TPValue*)>& take);

// A run of adds with the group's settings taken once, ended also by an exception.
class TPSettingsRun {
 public:
  explicit TPSettingsRun(TPValueBuffer& buffer) : buffer_(buffer) { buffer_.BeginSettingsRun(); }
  ~TPSettingsRun() { buffer_.EndSettingsRun(); }
  TPSettingsRun(const TPSettingsRun&) = delete;
  TPSettingsRun& operator=(const TPSettingsRun&) = delete;

 private:
  TPValueBuffer& buffer_;
};

}  // namespace Common
