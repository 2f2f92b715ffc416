#pragma once
// A value container for value frames driven directly (encoded, stored without a database,
// decoded): it does not grow, asks for no saves, drops the values a frame hands back and counts
// no bytes; what it keeps of a decoded value is up to the class derived from it (InsertValue).
// Shared by the fuzz targets and the benchmarks: it needs only the engine.
#include <cstdint>

#include "Common/Values/TPValue.h"
#include "HDB/Engine/THDBDataBase.h"
#include "HDB/Stores/THDBValueFrameOwner.h"

namespace TestSupport {

class DecodeOnlyContainer : public HDB::TPValueFrameOwner {
 public:
  DecodeOnlyContainer(int64_t channel, uint32_t frameSize, int32_t memoryThreshold)
      : channel_(channel), frameSize_(frameSize), memoryThreshold_(memoryThreshold) {}

  int64_t GetChannelId() override { return channel_; }
  bool IsGrowing() override { return false; }
  uint32_t GetFrameSize() override { return frameSize_; }
  uint32_t GetValueBytes() override { return 0; }
  int32_t GetMemoryThreshold() override { return memoryThreshold_; }
  int SaveToFile(int waitTicket) override { return waitTicket; }
  void StopGrowing() override {}
  bool AddValueToFrame(Client::TPValue* value) override {
    Client::TPValue::Release(value);
    return true;
  }
  bool FrameWritten(HDB::TPChannelValueFrame*) override { return true; }
  void ChangeObjectBytes(int32_t) override {}
  int32_t GetFileVersion() override { return version; }
  bool RaiseFileVersion(int32_t) override { return false; }

  int32_t version = HDB::TPHistoricalDataBase::kDefaultFileVersion;

 private:
  const int64_t channel_;
  const uint32_t frameSize_;
  const int32_t memoryThreshold_;
};

}  // namespace TestSupport
