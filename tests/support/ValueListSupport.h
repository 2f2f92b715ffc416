#pragma once
// Helpers of the value-buffer tests: a channel group with settings the test
// sets, block values made from a few samples, and the values a buffer holds
// as a list.
#include <string>
#include <utility>
#include <vector>

#include "Common/Values/TPBlockBoolValue.h"
#include "Common/Values/TPBlockTimeValue.h"
#include "Common/Values/TPSpectrumValue.h"
#include "Common/Values/TPValue.h"
#include "Common/ValueStreams/TPGroupSettings.h"
#include "support/ValueTestSupport.h"

namespace ValueList {

using Client::TPValue;

using ValueTest::Values;

// A group whose buffer settings the test fills in.
class FakeGroup : public Client::TPGroupSettings {
 public:
  FakeGroup() {
    settings.storing = true;
    settings.startTime = TPUTCTime::MinTime();
    settings.endTime = TPUTCTime::MaxTime();
    settings.kindOptions = Client::TPKindOptions::All;
    settings.typeMask = ~uint64_t{0};
    settings.meanIntervalCode = 1;
  }
  Client::SPGroupSettings GetBufferSettings() const override { return settings; }
  std::string GetGroupName() const override { return name; }

  Client::SPGroupSettings settings;
  std::string name = "Group A";
};

// A block-time value of coding 7: the raw values as floats, `spacingNs` apart.
inline TPValue* BlockTimeValue(int64_t channel, const TPUTCTime& time, int64_t spacingNs, std::vector<int32_t> raw) {
  return TPValue::NewBlockTime(channel, time, 0,
                               new Client::TPBlockTimeValue(7, 0, nullptr, 0, -1, static_cast<uint32_t>(raw.size()),
                                                            spacingNs << 16, 1.0f, 0.0f, raw.data()));
}

// A block-bool value from (tick, state) samples, ticks of `tickNs`.
inline TPValue* BlockBoolValue(int64_t channel, const TPUTCTime& time, int64_t tickNs,
                               const std::vector<std::pair<uint64_t, int>>& samples) {
  std::vector<uint64_t> words;
  for (const auto& [tick, state] : samples) words.push_back(tick << 1 | static_cast<uint64_t>(state));
  return TPValue::NewBlockBool(channel, time, 0,
                               new Client::TPBlockBoolValue(1, static_cast<uint64_t>(tickNs), 1, 0, nullptr,
                                                            static_cast<uint32_t>(words.size()), words.data(),
                                                            nullptr));
}

// A spectrum of two lines whose largest (and actual value) is `largest`.
inline TPValue* SpectrumValue(int64_t channel, const TPUTCTime& time, float largest) {
  const std::vector<int32_t> lines{1, static_cast<int32_t>(largest)};
  return TPValue::NewSpectrum(channel, time, 0,
                              new Client::TPSpectrumValue(false, 0, 1500, &largest, nullptr, nullptr, nullptr, 0, 2.5f,
                                                          2, 1.0f, 1.0f, lines.data(), nullptr));
}

}  // namespace ValueList
