#pragma once
// TPEquidistantValueBuffer: resamples irregular values onto a regular time
// grid. Per channel it holds the latest value and, as time advances (by a
// later value of the channel or by FillUntil), puts a copy of it into its
// list at every grid point that has passed: each grid point before the
// newest time gets the latest value at or before it. Exports with a fixed
// time step drain it with the get operations of TPValueBuffer.
// Ownership and threads as TPValueBuffer: each channel's latest value is
// one reference the buffer holds.
#include <cstdint>
#include <functional>
#include <unordered_map>

#include "Common/ValueStreams/TPValueBuffer.h"

namespace Common {

class TPEquidistantValueBuffer : public TPValueBuffer {
 public:
  TPEquidistantValueBuffer() = default;
  ~TPEquidistantValueBuffer() override;

  // False, and the value released, while the interval is not positive.
  // Block values go in sample by sample.
  bool Add(Client::TPValue* value, bool force = false) override;
  // Also forgets every channel's latest value and grid.
  void Clear() override;
  // Copies of every channel's latest value at the grid points before `time`.
  void FillUntil(const TPUTCTime& time);

  // The grid spacing in nanoseconds; 0 (after construction) switches the
  // buffer off. The owner sets it right after construction.
  int64_t Interval = 0;

 private:
  struct SPEquiChannelData {
    Client::TPValue* value = nullptr;  // the channel's latest value
    int64_t gridTime = 0;              // the last grid point handled; 0 until the first value
  };
  using ChannelMap = std::unordered_map<int64_t, SPEquiChannelData, std::hash<int64_t>, std::equal_to<int64_t>,
                                        TPAllocator<std::pair<const int64_t, SPEquiChannelData>>>;

  // Copies of the channel's value at the grid points before `timeNs`.
  void EmitUntil(SPEquiChannelData& channel, int64_t timeNs, bool force);
  void ReleaseChannels();

  ChannelMap channels_;
};

}  // namespace Common
