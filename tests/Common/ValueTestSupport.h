#pragma once
// Helpers of the value tests: a channel configuration that counts its
// deletions, and a time stamp for values.
#include <atomic>
#include <string>

#include "Common/TPChannelConfig.h"
#include "Common/UTCTime.h"

namespace ValueTest {

// A stand-in for the channel model's TPChannel.
class FakeChannel : public Client::TPChannelConfig {
 public:
  explicit FakeChannel(int64_t id, std::atomic<int>* deleted = nullptr) : id_(id), deleted_(deleted) {
    changeTime_ = TPUTCTime::FromPartsZone(2024, 2, 3, 4, 5, 6, 7, 0, 0, 60, 0, true);
  }
  ~FakeChannel() override {
    if (deleted_) deleted_->fetch_add(1);
  }

  int64_t GetID() const override { return id_; }
  TPUTCTime GetChangeTime() const override { return changeTime_; }
  int32_t GetStreamSize(Client::TPTextEncoding) const override { return 239; }
  bool Write(Common::TPMemoryStream&, Client::TPTextEncoding) const override { return false; }
  bool Read(Common::TPMemoryStream&, Client::TPTextEncoding) override { return false; }
  bool IsEqualConfig(const Client::TPChannelConfig& other) const override { return other.GetID() == id_; }
  std::string GetName() const override { return "fake"; }
  std::string GetTypeText() const override { return "Fake"; }

 private:
  int64_t id_;
  TPUTCTime changeTime_;
  std::atomic<int>* deleted_;
};

// 2024-01-01 12:00 UTC, stored with zone +60 and daylight +60 minutes.
inline TPUTCTime Stamp() { return TPUTCTime::FromPartsZone(2024, 1, 1, 12, 0, 0, 0, 0, 0, 60, 60, true); }

}  // namespace ValueTest
