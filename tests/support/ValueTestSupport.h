#pragma once
// Helpers of the value tests: a channel configuration that counts its
// deletions, a time stamp for values, and the values a test keeps.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Common/Time/UTCTime.h"
#include "Common/Values/TPChannelConfig.h"
#include "Common/Values/TPValue.h"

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

// The number and text views of one value. Floats and doubles compare
// exactly; NaN equals NaN.
struct ViewCase {
  const char* what;
  std::function<Client::TPValue*()> make;
  bool asBool;
  int64_t asInt64;
  float asFloat;
  double asDouble;
  const char* text;
};

inline void ExpectSame(double actual, double expected, const char* what, const char* view) {
  if (std::isnan(expected))
    EXPECT_TRUE(std::isnan(actual)) << what << " " << view;
  else
    EXPECT_EQ(actual, expected) << what << " " << view;
}

// Makes the case's value, checks its views and releases it.
inline void ExpectViews(const ViewCase& c) {
  Client::TPValue* value = c.make();
  ASSERT_NE(value, nullptr) << c.what;
  EXPECT_EQ(value->GetBool(), c.asBool) << c.what;
  EXPECT_EQ(value->GetInt64(), c.asInt64) << c.what;
  ExpectSame(value->GetFloat(), c.asFloat, c.what, "float");
  ExpectSame(value->GetDouble(), c.asDouble, c.what, "double");
  EXPECT_EQ(value->GetText(), c.text) << c.what;
  Client::TPValue::Release(value);
}

// Releases the values of a test at its end.
class Values {
 public:
  ~Values() {
    for (Client::TPValue* value : values_) Client::TPValue::Release(value);
  }
  Client::TPValue* operator()(Client::TPValue* value) {
    values_.push_back(value);
    return value;
  }

 private:
  std::vector<Client::TPValue*> values_;
};

}  // namespace ValueTest
