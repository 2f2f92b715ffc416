#pragma once
// Helpers of the value-buffer tests: the values a test keeps, a channel group
// with settings the test sets, and the values a buffer holds as a list.
#include <string>
#include <vector>

#include "Common/TPGroupSettings.h"
#include "Common/TPValue.h"

namespace ValueList {

using Client::TPValue;

// Releases the values of a test at its end.
class Values {
 public:
  ~Values() {
    for (TPValue* value : values_) TPValue::Release(value);
  }
  TPValue* operator()(TPValue* value) {
    values_.push_back(value);
    return value;
  }

 private:
  std::vector<TPValue*> values_;
};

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

}  // namespace ValueList
