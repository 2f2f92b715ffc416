#pragma once
// A stand-in for the importers' database: records every value, channel and configuration it is
// given and refuses what it is told to (values outside a window, values after the n-th, every
// value once storing stops, configurations). It owns what it keeps and releases the rest.
#include <cstdint>
#include <string>
#include <vector>

#include "Common/Time/UTCTime.h"
#include "Common/Values/TPValue.h"
#include "Config/TPChannel.h"
#include "Morvane/Import/ImportDataBase.h"

namespace Morvane {

class FakeImportDataBase : public TPImportDataBase {
 public:
  // What a kept configuration was given with.
  struct SPConfig {
    int64_t channelId = 0;
    TPUTCTime time;
    std::string name;
  };

  FakeImportDataBase() = default;
  FakeImportDataBase(const FakeImportDataBase&) = delete;
  FakeImportDataBase& operator=(const FakeImportDataBase&) = delete;
  ~FakeImportDataBase() override {
    for (Client::TPValue* value : values) Client::TPValue::Release(value);
    for (Client::TPChannel* channel : channels) channel->ReleaseReference();
  }

  // Refusals. The window: values whose time lies outside [windowFrom, windowTo] are refused.
  bool useWindow = false;
  TPUTCTime windowFrom;
  TPUTCTime windowTo;
  // Storing stops after this many taken values (-1: never).
  int64_t stopAfter = -1;
  bool refuseConfigs = false;
  bool refuseChannels = false;
  // GetFull answers true this many times before it answers false.
  int fullAnswers = 0;

  // What was given.
  std::vector<Client::TPValue*> values;      // taken, in order (owned)
  int64_t refusedValues = 0;
  std::vector<int64_t> addedChannels;        // in order
  std::vector<Client::TPChannel*> channels;  // taken configurations (owned)
  std::vector<SPConfig> configs;             // every configuration offered, taken or not
  int fullPolls = 0;

  bool GetFull() override {
    ++fullPolls;
    if (fullAnswers <= 0) return false;
    --fullAnswers;
    return true;
  }

  bool AddValue(Client::TPValue* value) override {
    const bool inside = !useWindow || (value->timeNs >= windowFrom.count && value->timeNs <= windowTo.count);
    if (!Storing() || !inside) {
      ++refusedValues;
      Client::TPValue::Release(value);
      return false;
    }
    values.push_back(value);
    return true;
  }

  bool AddChannel(int64_t channelId) override {
    if (refuseChannels) return false;
    addedChannels.push_back(channelId);
    return true;
  }

  bool AddChannelConfig(Client::TPChannel* channel, const TPUTCTime& time) override {
    configs.push_back({channel->GetID(), time, channel->GetName()});
    if (refuseConfigs || !time.IsValid()) {
      channel->ReleaseReference();
      return false;
    }
    channels.push_back(channel);
    return true;
  }

  bool Storing() override { return stopAfter < 0 || static_cast<int64_t>(values.size()) < stopAfter; }
};

}  // namespace Morvane
