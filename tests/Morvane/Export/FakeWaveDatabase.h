/*
 * Answers the export's calls from values kept in memory, along two paths. For a read, StartData
 * collects the window's values of the channels last given to SetGroupChannels, and ReadValueBuffer
 * hands them over and empties the list. For a range calculation, DatabaseCalculation works out the
 * result at once but queues it, and Deliver passes the queue to the installed completion.
 * SetGroupChannels and SetReadBufferFullCount have to come before StartData, which uses both to
 * choose the values and to decide whether the read is full.
 */
#pragma once
// A stand-in for the open database behind the WAVE export's seam: a read group of channels
// with double values at given times, read by range window by window (with pre-values, a full
// count, refusals, failures and stalls on request), and range calculations whose results
// arrive on the next wait, as a database thread would deliver them. Single thread.
#include <algorithm>
#include <cfloat>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Common/Streams/TPMemoryStream.h"
#include "Common/ValueStreams/TPValueBuffer.h"
#include "Common/ValueStreams/TPValueEncoding.h"
#include "Morvane/Export/WaveExportMain.h"
#include "support/FakeExportDatabase.h"

namespace WaveTest {

class FakeWaveDatabase : public Morvane::TPWaveExportDatabase {
 public:
  // A Raw Track channel of block-time values with its configured range and default value.
  Client::TPChannel& AddWaveChannel(int64_t id, const std::string& name, double minimum, double maximum) {
    Client::TPChannel& channel = configs_.AddChannel(id, name, Client::TPValueType::BlockTime);
    channel.TypeMajor = Morvane::kWaveChannelTypeMajor;
    channel.RangeMin = minimum;
    channel.RangeMax = maximum;
    return channel;
  }
  Client::TPChannel& AddOtherChannel(int64_t id, const std::string& name) {
    return configs_.AddChannel(id, name, Client::TPValueType::Double);
  }
  // A value of the channel at `timeNs` (ns since the epoch of the times).
  void AddValue(int64_t channelId, int64_t timeNs, double value) { values_.push_back({channelId, timeNs, value}); }

  // Requests and behaviour to inject.
  std::map<int64_t, int32_t> RefuseCalculation;  // channel -> refusal code
  // Unlike a refusal, such a calculation is accepted and gets an id; its failure arrives later
  // through the completion.
  std::vector<int64_t> FailCalculation;          // channels whose calculations fail
  int32_t RefuseStartAt = 0;                     // the n-th StartData (from 1) is refused
  int32_t ReadResult = 0;                        // GetReadResult after every read
  bool Stall = false;                            // reads never finish
  // While this is 0, a window with even one value counts as full.
  int32_t FullCount = 0;                         // as the export sets it

  // What the export did.
  std::vector<std::pair<int64_t, int8_t>> Calculations;
  std::vector<int64_t> GroupChannels;
  int32_t StartCalls = 0;
  int32_t Overflows = 0;
  int32_t CompletionInstalls = 0;
  bool CompletionSet() const { return static_cast<bool>(completion_); }
  // A read started and not finished (only a stalled read stays unfinished).
  bool ReadRunning() const { return running_ && Stall; }

  // Delivers the queued calculation results (the export's wait calls it).
  void Deliver() {
    std::vector<SPDelivery> queued;
    // Emptying the member first lets a completion request another calculation: the new result is
    // queued for the next Deliver and does not disturb the loop below.
    queued.swap(deliveries_);
    for (const SPDelivery& delivery : queued) {
      // A result that finds no completion installed is dropped, not kept for a later one.
      if (!completion_) continue;
      // Empty bytes mark a failed calculation, reported as -3 with a null pointer and size 0. The
      // bytes belong to the local queue, so the pointer is valid only until Deliver returns.
      completion_(delivery.id, delivery.bytes.empty() ? -3 : 0, delivery.bytes.empty() ? nullptr : delivery.bytes.data(),
                  static_cast<int32_t>(delivery.bytes.size()));
    }
  }

  int32_t GroupChannelCount(int64_t groupId) override { return configs_.GroupChannelCount(groupId); }
  bool StartChannelConfig(int64_t groupId, const TPUTCTime& time) override {
    return configs_.StartChannelConfig(groupId, time);
  }
  Client::TPValue* ReadNextValue(int64_t groupId) override { return configs_.ReadNextValue(groupId); }
  TPUTCTime GetFirstTime() override { return configs_.GetFirstTime(); }
  TPUTCTime GetLastTime() override { return configs_.GetLastTime(); }
  std::string GetBasePath() override { return configs_.GetBasePath(); }
  bool IsMultiPart() override { return false; }
  bool StoresMeans() override { return false; }
  uint8_t GetMeanCode() override { return 0; }

  bool SetReadBufferFullCount(int64_t, int32_t count) override {
    FullCount = count;
    return true;
  }
  bool HoldGroup(int64_t) override { return true; }
  void ReleaseGroup() override {}
  bool SetGroupChannels(int64_t, const std::vector<int64_t>& channelIds) override {
    GroupChannels = channelIds;
    return true;
  }
  int32_t DatabaseCalculation(int64_t channelId, int8_t type, TPUTCTime from, TPUTCTime to,
                              int64_t* calculationId) override {
    // Noted before the refusal check, so refused requests are listed as well.
    Calculations.emplace_back(channelId, type);
    const auto refused = RefuseCalculation.find(channelId);
    // A refusal leaves calculationId unwritten and queues nothing.
    if (refused != RefuseCalculation.end()) return refused->second;
    *calculationId = nextCalculation_++;
    SPDelivery delivery{*calculationId, {}};
    const bool fails = std::find(FailCalculation.begin(), FailCalculation.end(), channelId) != FailCalculation.end();
    // Calculated at the request, so values added between here and Deliver do not change the
    // result.
    if (!fails) delivery.bytes = ResultBytes(channelId, type, from.count, to.count);
    deliveries_.push_back(std::move(delivery));
    return -1;
  }
  void SetCompletion(TPCompletion completion) override {
    // Clearing the completion with an empty function is not counted as an install.
    if (completion) ++CompletionInstalls;
    completion_ = std::move(completion);
  }
  bool StartData(int64_t, TPUTCTime begin, TPUTCTime end, uint8_t timeBaseCode, uint64_t valueTypeMask,
                 uint64_t valueKindMask, int32_t preValueCount, int32_t) override {
    ++StartCalls;
    EXPECT_EQ(timeBaseCode, 1);
    EXPECT_EQ(valueTypeMask, 2048u);
    EXPECT_EQ(valueKindMask, 1u);
    // Fails only with Stall set, when neither StopData nor ReadValueBuffer has ended the earlier
    // read.
    EXPECT_FALSE(ReadRunning()) << "a read starts only after the one before has ended";
    // A refused start is counted, but pending_, full_ and running_ stay as the earlier read left
    // them.
    if (StartCalls == RefuseStartAt) return false;
    pending_.clear();
    for (const SPValue& value : values_)
      if (Listed(value.channel) && value.timeNs >= begin.count && value.timeNs <= end.count) pending_.push_back(value);
    // Any positive count adds one earlier value per channel, and these count towards FullCount
    // too.
    if (preValueCount > 0) AddPreValues(begin.count);
    // Pre-values were appended last and values_ is in the order of adding, so sorting by time puts
    // both in place. Values with equal times may come out in either order.
    std::sort(pending_.begin(), pending_.end(), [](const SPValue& a, const SPValue& b) { return a.timeNs < b.timeNs; });
    // Exactly FullCount values still fit: with 100, a window of 100 is not full and one of 101 is.
    full_ = static_cast<int32_t>(pending_.size()) > FullCount;
    if (full_) ++Overflows;
    running_ = true;
    return true;
  }
  bool IsReadFinished(int64_t) override { return !running_ || !Stall; }
  bool CheckReadBufferFull(int64_t) override { return full_; }
  bool StopData(int64_t) override {
    // Without Stall a read counts as running until it is stopped or its values are fetched,
    // although IsReadFinished already answers true.
    const bool stopped = running_;
    running_ = false;
    return stopped;
  }
  int32_t GetReadResult(int64_t) override { return ReadResult; }
  void ReadValueBuffer(int64_t, Common::TPValueBuffer& destination) override {
    running_ = false;
    // The list is sorted, so a full read delivers its earliest values: with a FullCount of 3,
    // times 10 to 50 in steps of 10 give 10, 20 and 30.
    if (full_) pending_.resize(static_cast<size_t>(FullCount));
    for (const SPValue& value : pending_)
      destination.Add(Client::TPValue::NewDouble(value.channel, Time(value.timeNs), 0, Client::TPValueKind::Sample,
                                                  value.value));
    pending_.clear();
  }

  static TPUTCTime Time(int64_t ns) {
    TPUTCTime time = TPUTCTime::MinTime();
    time.count = ns;
    return time;
  }

 private:
  struct SPValue {
    int64_t channel;
    int64_t timeNs;
    double value;
  };
  struct SPDelivery {
    int64_t id;
    std::string bytes;
  };

  bool Listed(int64_t channel) const {
    return std::find(GroupChannels.begin(), GroupChannels.end(), channel) != GroupChannels.end();
  }
  void AddPreValues(int64_t beginNs) {
    for (const int64_t channel : GroupChannels) {
      const SPValue* before = nullptr;
      // The whole list is searched because values_ need not be sorted. With a begin of 10 and
      // values at 5, 8, 8 and 10, the second 8 is taken: 10 belongs to the window, and >= lets the
      // later added of equal times win.
      for (const SPValue& value : values_)
        if (value.channel == channel && value.timeNs < beginNs && (!before || value.timeNs >= before->timeNs))
          before = &value;
      if (before) pending_.push_back(*before);
    }
  }
  std::string ResultBytes(int64_t channel, int8_t type, int64_t fromNs, int64_t toNs) const {
    // Type 3 gives the minimum, any other type the maximum, each starting from the opposite
    // extreme so that the first value replaces it. For 2, -4 and 7 the results are -4 and 7. A
    // range without values keeps the starting extreme and is still delivered as a success.
    double result = type == 3 ? DBL_MAX : -DBL_MAX;
    for (const SPValue& value : values_) {
      if (value.channel != channel || value.timeNs < fromNs || value.timeNs > toNs) continue;
      result = type == 3 ? std::min(result, value.value) : std::max(result, value.value);
    }
    // The result carries the end of the range as its time.
    Client::TPValue* value = Client::TPValue::NewDouble(channel, Time(toNs), 0, Client::TPValueKind::Sample, result);
    Common::TPMemoryStream stream;
    Client::WriteValueDelta(value, stream, nullptr, true);
    // The stream holds the encoded value by now, so the value can be released before the bytes are
    // copied out.
    Client::TPValue::Release(value);
    return std::string(reinterpret_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.Size()));
  }

  TestSupport::FakeExportDatabase configs_;
  std::vector<SPValue> values_;
  std::vector<SPValue> pending_;
  std::vector<SPDelivery> deliveries_;
  TPCompletion completion_;
  int64_t nextCalculation_ = 100;
  bool running_ = false;
  bool full_ = false;
};

}  // namespace WaveTest
