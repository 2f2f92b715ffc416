#pragma once
// TPMeanValueBuffer: a value buffer that turns the values added to it into
// interval results. Per channel it accumulates the values of the current
// output interval and, once the interval has ended, lists its mean, minimum,
// maximum and last value; the last value is carried into the next interval
// so that an interval without new values still has the signal's level.
// Values already as long as the output interval, NoMean values and forced
// values pass through. Bound to a group, it can hold back values before the
// group's start time and deliver the state at the start instead.
//
// Ownership and threads as TPValueBuffer: Add takes over the caller's
// reference; each entry's carried value, each held value and each channel's
// last result is one reference the buffer holds. The owner serialises calls.
#include <array>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

#include "Common/ValueStreams/TPMeanValue.h"
#include "Common/ValueStreams/TPValueBuffer.h"

namespace Client {
struct TPBlockStatistics;
}  // namespace Client

namespace Common {

// Whether the intervals of a time-base code follow the calendar: days, weeks, their multiples
// (codes 10, 11, 46, 47, 48) and months (12).
bool IsCalendarCode(uint8_t code);
// The first nanosecond of the interval of `code` that holds `time`. Calendar codes follow the
// calendar of the zone `zoneOffsetNs` east of UTC: the interval (for months the calendar month
// decoded from time + offset, whatever the count) starts at local midnight; other codes lie on
// the multiples of their interval (AlignTimeToTimeBase). Saturates at the ends of int64.
int64_t IntervalStartInZone(int64_t time, uint8_t code, int64_t zoneOffsetNs);

class TPMeanValueBuffer : public TPValueBuffer {
 public:
  // A buffer without group: nothing is aggregated until SetSourceInterval.
  TPMeanValueBuffer();
  // Bound to `group`; `holdBack` keeps values before the group's start time.
  TPMeanValueBuffer(int64_t id, const Client::TPGroupSettings* group, bool holdBack);
  ~TPMeanValueBuffer() override;

  // The time-base code (0 to 48) of the incoming values; output interval,
  // flags and thinning come from the bound group. A new code drops all
  // channel state.
  void SetMeanInterval(uint8_t inputCode);
  // For a buffer without group: the output interval and the results to make
  // (TPKindOptions Means, Minima, Maxima, LastValues). False with a group or
  // an interval that is not positive; the current interval changes nothing.
  bool SetSourceInterval(int64_t outputInterval, uint8_t outputFlags);

  // False when the value was held back or refused.
  bool Add(Client::TPValue* value, bool force = false) override;
  // Never moves anything: false.
  bool Append(TPValueBuffer& other, bool atFront) override;
  // Also drops every channel's state, held value and last result.
  void Clear() override;
  // Delivers held values that are due and the results of every interval that
  // has ended by `time` (or went backwards); with `clear`, drops all channel
  // state afterwards.
  void Flush(const TPUTCTime& time, bool clear);

  int64_t InputInterval() const { return inputInterval_; }
  int64_t OutputInterval() const { return outputInterval_; }
  uint8_t InputCode() const { return inputCode_; }
  uint8_t OutputCode() const { return outputCode_; }
  uint8_t OutputFlags() const { return outputFlags_; }
  bool IsAggregating() const { return aggregating_; }
  bool IsThinning() const { return thinning_; }
  // Values put into the list since the last clear.
  int32_t Emitted() const { return emitted_; }

 private:
  // The state of one channel.
  struct SPMeanValueEntry {
    TPMeanValue accumulator;            // the values of the current interval
    int64_t intervalStart = 0;          // first nanosecond of the current interval
    int64_t intervalEnd = INT64_MIN;    // last nanosecond, inclusive; no interval yet: nothing follows it
    uint64_t lastState = 0;             // state of the value accumulated last
    Client::TPValue* carried = nullptr; // carried out of the previous interval
  };
  template <typename T>
  using ChannelMap = std::unordered_map<int64_t, T, std::hash<int64_t>, std::equal_to<int64_t>,
                                        TPAllocator<std::pair<const int64_t, T>>>;

  Client::SPGroupSettings GroupSettings() const;
  // What hold-back keeps of a value before the start time; releases the
  // value when that is something else or nothing.
  static Client::TPValue* HeldForm(Client::TPValue* value);
  void HoldBack(Client::TPValue* value);
  // A held value of the value's channel, released into the buffer or dropped.
  void ReleaseHeld(const Client::TPValue& value, const Client::SPGroupSettings& settings, bool force);
  // A copy of a held value at its delivery time; the held value goes.
  Client::TPValue* TakeHeld(ChannelMap<Client::TPValue*>::iterator held, const Client::SPGroupSettings& settings);

  // Block values while aggregating (TPMeanValueBufferBlocks.cpp): per-interval
  // statistics or their samples; `settings` are read only with a group.
  bool AddBlockTime(Client::TPValue* value, const Client::SPGroupSettings& settings);
  bool AddBlockBool(Client::TPValue* value, const Client::SPGroupSettings& settings);
  void AddWholeBlockTime(const Client::TPValue& value, const Client::TPBlockTimeValue& block);
  void AddBlockTimePieces(const Client::TPValue& value, const Client::TPBlockTimeValue& block);
  void AddBlockTimeSamples(const Client::TPValue& value, const Client::SPGroupSettings* group);
  void AddWholeBlockBool(const Client::TPValue& value, const Client::TPBlockBoolValue& block);
  void AddBlockBoolTransitions(const Client::TPValue& value, const Client::TPBlockBoolValue& block,
                               const Client::SPGroupSettings* group);
  static Client::TPValue* BlockLastValue(const Client::TPValue& value);
  static uint64_t MadeState(const Client::TPValue& value);
  // Accumulates a value made here; nothing when the pool gave none.
  void AddMade(Client::TPValue* value);
  void AddMadeFloat(const Client::TPValue& block, Client::TPValueKind kind, float number, const TPUTCTime& time,
                    uint64_t state);
  bool FeedsLevel() const;
  // The mean, minimum and maximum of a block or piece that the output flags ask for.
  void AddBlockStatistics(const Client::TPValue& value, const Client::TPBlockStatistics& statistics,
                          const TPUTCTime& time, uint64_t state);

  SPMeanValueEntry& EntryOf(int64_t channelId);
  bool AddToChannel(Client::TPValue* value);
  void StartInterval(SPMeanValueEntry& entry, int64_t time);
  void EmitInterval(int64_t channelId, SPMeanValueEntry& entry);
  static long double LengthFactor(const SPMeanValueEntry& entry);
  void EmitResults(int64_t channelId, const SPMeanValueEntry& entry);
  Client::TPValue* MakeCarry(int64_t channelId, const SPMeanValueEntry& entry) const;
  // What the thinning of repeated last values knows of one channel: the results of its current
  // interval, held until the interval's last value decides on them, and marks of the channel's
  // latest listed values (a run of equal values that are not last values as one mark). The
  // decision looks at the channel's own values only, so neither a consumer taking values out
  // nor another channel's values in between change what is listed.
  struct SPListedMark {
    double number = 0;
    bool last = false;
  };
  // The newest marks of a channel, oldest first; a new mark beyond kCount drops the oldest.
  class SPListedMarks {
   public:
    static constexpr size_t kCount = 8;
    SPListedMarks() noexcept : first_(0), size_(0) {}
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const SPListedMark& operator[](size_t at) const { return marks_[(first_ + at) % kCount]; }
    const SPListedMark& back() const { return (*this)[size_ - 1]; }
    // False when the oldest mark made room.
    bool Push(const SPListedMark& mark) {
      if (size_ < kCount) {
        marks_[(first_ + size_++) % kCount] = mark;
        return true;
      }
      marks_[first_] = mark;
      first_ = (first_ + 1) % kCount;
      return false;
    }

   private:
    std::array<SPListedMark, kCount> marks_;
    size_t first_;
    size_t size_;
  };
  struct SPChannelOutput {
    std::vector<Client::TPValue*> pending;
    SPListedMarks listed;
    bool listedBefore = false;  // older marks were dropped
  };
  SPChannelOutput& OutputOf(int64_t channelId);
  // Whether Mean, Minimum and Maximum results wait for their interval's last value.
  bool HoldsResults() const;
  bool ListValue(SPChannelOutput& output, Client::TPValue* value, bool force);
  void ListPending(SPChannelOutput& output);
  void ListAllPending();
  void ReleaseOutputs();
  bool Output(Client::TPValue* value, bool force);
  // Thinning of a Last result that repeats the channel's last one.
  bool OutputRepeatedLast(SPChannelOutput& output, Client::TPValue& value);
  void ResetEntries();

  int64_t inputInterval_ = 1;
  int64_t outputInterval_ = 1;
  uint8_t inputCode_ = 1;
  uint8_t outputCode_ = 1;
  uint8_t outputFlags_ = Client::TPKindOptions::All;
  bool aggregating_ = false;
  bool holdBack_ = false;
  bool thinning_ = false;
  int32_t emitted_ = 0;
  int64_t cachedChannel_ = 0;
  SPMeanValueEntry* cachedEntry_ = nullptr;
  ChannelMap<SPMeanValueEntry> entries_;
  ChannelMap<Client::TPValue*> lastResults_;
  ChannelMap<Client::TPValue*> held_;
  int64_t cachedOutputChannel_ = 0;
  SPChannelOutput* cachedOutput_ = nullptr;
  ChannelMap<SPChannelOutput> outputs_;
};

}  // namespace Common
