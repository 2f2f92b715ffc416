#pragma once
// A stand-in for the open database behind the exports' seam: a read group of the given
// channels whose configurations arrive in the group's buffer after StartChannelConfig, some of
// them late, some never, with values without a configuration among them. Single thread.
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "Common/Values/TPValue.h"
#include "Config/TPChannel.h"
#include "Morvane/Export/TPExportDatabase.h"

namespace TestSupport {

class FakeExportDatabase : public Morvane::TPExportDatabase {
 public:
  ~FakeExportDatabase() override {
    for (Client::TPChannel* channel : channels_) channel->ReleaseReference();
    for (Client::TPValue* value : buffer_) Client::TPValue::Release(value);
  }

  // A channel of the group; the returned channel may be changed until the configurations are asked for.
  Client::TPChannel& AddChannel(int64_t id, const std::string& name, Client::TPValueType type) {
    auto* channel = new Client::TPChannel(id, 1);
    channel->SetName(name);
    channel->ValueType = static_cast<uint16_t>(type);
    channels_.push_back(channel);
    return *channel;
  }

  // The last `count` configurations never arrive.
  int32_t Withheld = 0;
  // Empty answers before each configuration.
  int32_t EmptyReadsBefore = 0;
  // Values without a configuration put into the buffer before the configurations.
  int32_t PlainValuesFirst = 0;
  bool RefuseStart = false;
  bool GroupGone = false;

  int32_t StartCalls = 0;
  int32_t ReadCalls = 0;
  TPUTCTime AskedTime;

  int32_t GroupChannelCount(int64_t) override { return GroupGone ? -1 : static_cast<int32_t>(channels_.size()); }
  bool StartChannelConfig(int64_t, const TPUTCTime& time) override {
    ++StartCalls;
    AskedTime = time;
    if (RefuseStart) return false;
    emptyLeft_ = EmptyReadsBefore;
    for (int32_t n = 0; n < PlainValuesFirst; ++n)
      buffer_.push_back(Client::TPValue::NewDouble(99, time, 0, Client::TPValueKind::Sample, 1.0));
    const size_t delivered = channels_.size() - static_cast<size_t>(Withheld);
    for (size_t n = 0; n < delivered; ++n) {
      channels_[n]->AddReference();
      buffer_.push_back(Client::TPValue::NewChannelConfig(channels_[n]));
    }
    return true;
  }
  Client::TPValue* ReadNextValue(int64_t) override {
    ++ReadCalls;
    if (emptyLeft_ > 0) {
      --emptyLeft_;
      return nullptr;
    }
    if (buffer_.empty()) return nullptr;
    emptyLeft_ = EmptyReadsBefore;
    Client::TPValue* value = buffer_.front();
    buffer_.pop_front();
    return value;
  }
  TPUTCTime GetFirstTime() override { return FirstTime; }
  TPUTCTime GetLastTime() override { return LastTime; }
  std::string GetBasePath() override { return BasePath; }
  bool IsMultiPart() override { return MultiPart; }
  bool StoresMeans() override { return Means; }
  uint8_t GetMeanCode() override { return MeanCode; }

  TPUTCTime FirstTime = TPUTCTime::FromParts(2024, 1, 1, 0, 0, 0, 0, 0, 0, true);
  TPUTCTime LastTime = TPUTCTime::FromParts(2024, 1, 2, 0, 0, 0, 0, 0, 0, true);
  std::string BasePath = "/data/fake";
  bool MultiPart = false;
  bool Means = true;
  uint8_t MeanCode = 5;

 private:
  std::vector<Client::TPChannel*> channels_;
  std::deque<Client::TPValue*> buffer_;
  int32_t emptyLeft_ = 0;
};

}  // namespace TestSupport
