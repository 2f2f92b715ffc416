/*
 * Passes database calls on to a wrapped database unless an injection answers first, and notes what
 * was asked and what came of it. StartData appends a record to Windows, and the calls that follow
 * it, CheckReadBufferFull and ReadValueBuffer, complete the last record. The number of records is
 * therefore also the number of the current read, which the injections are compared with.
 */
#pragma once
// The export's seam over a real database, recording every read window and injecting refusals,
// held reads, read results and a deleted group. Single thread (the export's).
#include <cstdint>
#include <functional>
#include <vector>

#include "Common/ValueStreams/TPValueBuffer.h"
#include "Morvane/Export/TPExportDatabase.h"

namespace ExportTest {

struct SPWindowCall {
  TPUTCTime begin;
  TPUTCTime end;
  uint8_t code = 0;
  uint64_t typeMask = 0;
  uint64_t kindMask = 0;
  int32_t preValues = 0;
  int32_t maxCount = 0;
  int32_t valuesRead = -1;  // values ReadValueBuffer moved after this read; -1 before
  bool overflowed = false;  // CheckReadBufferFull answered true for it
};

class RecordingExportDatabase : public Morvane::TPExportDatabase {
 public:
  explicit RecordingExportDatabase(Morvane::TPExportDatabase& inner) : inner_(inner) {}

  std::vector<SPWindowCall> Windows;
  std::vector<int32_t> FullCounts;
  int32_t StopCalls = 0;
  // Injections, by 1-based StartData call: refused; results replaced; reads held (never
  // finished, never full); the group deleted before the call.
  int32_t RefuseStartAt = 0;
  int32_t ResultAt = 0;
  int32_t InjectedResult = 0;
  // A threshold, where the other injections hit one call: 3 holds the third read and those after
  // it, and 0 holds none.
  int32_t HoldReadAt = 0;
  int32_t DeleteGroupAt = 0;
  std::function<void()> deleteGroup;

  int32_t GroupChannelCount(int64_t g) override { return inner_.GroupChannelCount(g); }
  bool StartChannelConfig(int64_t g, const TPUTCTime& t) override { return inner_.StartChannelConfig(g, t); }
  Client::TPValue* ReadNextValue(int64_t g) override { return inner_.ReadNextValue(g); }
  TPUTCTime GetFirstTime() override { return inner_.GetFirstTime(); }
  TPUTCTime GetLastTime() override { return inner_.GetLastTime(); }
  std::string GetBasePath() override { return inner_.GetBasePath(); }
  bool IsMultiPart() override { return MultiPart || inner_.IsMultiPart(); }
  bool StoresMeans() override { return inner_.StoresMeans(); }
  uint8_t GetMeanCode() override { return inner_.GetMeanCode(); }
  bool HoldGroup(int64_t g) override { return inner_.HoldGroup(g); }
  void ReleaseGroup() override { inner_.ReleaseGroup(); }
  bool SetGroupChannels(int64_t g, const std::vector<int64_t>& c) override { return inner_.SetGroupChannels(g, c); }
  bool SetReadBufferFullCount(int64_t g, int32_t count) override {
    FullCounts.push_back(count);
    return inner_.SetReadBufferFullCount(g, count);
  }
  bool StartData(int64_t g, TPUTCTime begin, TPUTCTime end, uint8_t code, uint64_t types, uint64_t kinds,
                 int32_t pre, int32_t max) override {
    // Taken before the record is added, so the first call is 1. Refused calls get a number and a
    // record too, with valuesRead left at -1.
    const int32_t call = static_cast<int32_t>(Windows.size()) + 1;
    Windows.push_back({begin, end, code, types, kinds, pre, max});
    // Runs before the call is passed on, so the wrapped database gets StartData with the deletion
    // already done.
    if (call == DeleteGroupAt && deleteGroup) deleteGroup();
    if (call == RefuseStartAt) return false;
    return inner_.StartData(g, begin, end, code, types, kinds, pre, max);
  }
  bool IsReadFinished(int64_t g) override { return !Held() && inner_.IsReadFinished(g); }
  bool CheckReadBufferFull(int64_t g) override {
    if (Held()) return false;
    const bool full = inner_.CheckReadBufferFull(g);
    // Set once and not cleared by a later false answer for the same read.
    if (full && !Windows.empty()) Windows.back().overflowed = true;
    return full;
  }
  bool StopData(int64_t g) override {
    // Counted and passed on even while the read is held, because the wrapped database has really
    // started it.
    ++StopCalls;
    return inner_.StopData(g);
  }
  void ReadValueBuffer(int64_t g, Common::TPValueBuffer& destination) override {
    // The destination may already hold values, so the difference counts: 5 before and 12 after
    // give 7.
    const int32_t before = destination.Count();
    inner_.ReadValueBuffer(g, destination);
    if (!Windows.empty()) Windows.back().valuesRead = destination.Count() - before;
  }
  int32_t GetReadResult(int64_t g) override {
    if (static_cast<int32_t>(Windows.size()) == ResultAt) return InjectedResult;
    return inner_.GetReadResult(g);
  }

  bool MultiPart = false;

 private:
  bool Held() const { return HoldReadAt != 0 && static_cast<int32_t>(Windows.size()) >= HoldReadAt; }

  Morvane::TPExportDatabase& inner_;
};

}  // namespace ExportTest
