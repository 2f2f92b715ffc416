#pragma once
// A stand-in for the database's reading by range: values of several channels at given times;
// a read delivers its window's values of the group's channels (and each channel's last value
// before the window when asked) at once, or fills at its count; the rest of the seam as the
// fake database. Single thread.
#include <cstdint>
#include <functional>
#include <set>
#include <vector>

#include "Common/Values/TPValue.h"
#include "Common/ValueStreams/TPValueBuffer.h"
#include "support/FakeExportDatabase.h"

namespace ExportTest {

class FakeReadSource : public TestSupport::FakeExportDatabase {
 public:
  struct Item {
    int64_t channel;
    int64_t time;
    double value;
  };
  struct Request {
    int64_t begin, end;
    bool before;
  };
  std::vector<Item> items;  // sorted by time
  std::vector<Request> requests;
  // Makes the value of an item (a double sample unless replaced).
  std::function<Client::TPValue*(const Item&)> make = [](const Item& item) {
    TPUTCTime time = TPUTCTime::MinTime();
    time.count = item.time;
    return Client::TPValue::NewDouble(item.channel, time, 0, Client::TPValueKind::Sample, item.value);
  };
  bool stall = false;
  bool stopIgnored = false;  // a read goes on after StopData
  int refuseAt = 0;  // 1-based StartData call refused
  int32_t readResult = 0;
  int stops = 0;

  bool SetReadBufferFullCount(int64_t, int32_t) override { return true; }
  bool SetGroupChannels(int64_t, const std::vector<int64_t>& ids) override {
    channels_ = std::set<int64_t>(ids.begin(), ids.end());
    return true;
  }
  bool StartData(int64_t, TPUTCTime begin, TPUTCTime end, uint8_t, uint64_t, uint64_t, int32_t preValueCount,
                 int32_t maxValueCount) override {
    const bool before = preValueCount > 0;
    requests.push_back({begin.count, end.count, before});
    if (static_cast<int>(requests.size()) == refuseAt) return false;
    pending_.clear();
    for (size_t i = 0; i < items.size(); ++i) {
      const Item& item = items[i];
      if (channels_.count(item.channel) == 0) continue;
      bool lastBefore = before && item.time < begin.count;
      for (size_t j = i + 1; lastBefore && j < items.size(); ++j) {
        if (items[j].channel == item.channel && items[j].time < begin.count) lastBefore = false;
      }
      if (lastBefore || (item.time >= begin.count && item.time <= end.count)) pending_.push_back(item);
    }
    full_ = static_cast<int32_t>(pending_.size()) > maxValueCount;
    finished_ = !stall;
    return true;
  }
  bool IsReadFinished(int64_t) override { return finished_; }
  bool CheckReadBufferFull(int64_t) override { return full_; }
  bool StopData(int64_t) override {
    ++stops;
    const bool running = !finished_;
    finished_ = finished_ || !stopIgnored;
    return running;
  }
  void ReadValueBuffer(int64_t, Common::TPValueBuffer& destination) override {
    for (const Item& item : pending_) destination.Add(make(item), true);
    pending_.clear();
  }
  int32_t GetReadResult(int64_t) override { return readResult; }

 private:
  std::set<int64_t> channels_;
  std::vector<Item> pending_;
  bool full_ = false;
  bool finished_ = true;
};

}  // namespace ExportTest
