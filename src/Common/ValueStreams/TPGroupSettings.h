#pragma once
// What a group-bound value buffer reads of its channel group. The channel
// model lives above the buffers (src/Config), so the buffers hold the group
// through this interface, which TPChannelGroup implements. The group stays
// owned by whoever bound it; a buffer only reads it. Any thread: the
// implementation takes the group's own lock for each reading.
#include <cstdint>
#include <string>

#include "Common/Time/UTCTime.h"

namespace Client {

// Kind option bits: bit k-1 accepts (or makes) values of kind k.
struct TPKindOptions {
  static constexpr uint32_t Samples = 0x01;
  static constexpr uint32_t Means = 0x02;
  static constexpr uint32_t Minima = 0x04;
  static constexpr uint32_t Maxima = 0x08;
  static constexpr uint32_t LastValues = 0x10;
  static constexpr uint32_t All = 0x1F;
};

// One reading of the group's buffer settings.
struct SPGroupSettings {
  // With this bit of the option word and LastValues, mean results are thinned.
  static constexpr uint64_t OptionThinMeans = 0x2000000;

  bool storing = false;          // values are wanted; buffers refuse or hold back values while clear
  TPUTCTime startTime;           // values before it are refused or held back
  TPUTCTime endTime;             // block samples after it are dropped
  uint32_t preStartCount = 0;    // values before the start the group wants; non-zero keeps their times
  uint32_t kindOptions = 0;      // TPKindOptions bits
  uint64_t typeMask = 0;         // one bit per value type (see TPValueBuffer)
  uint8_t meanIntervalCode = 0;  // time-base code of the group's means
  uint64_t optionWord = 0;
};

class TPGroupSettings {
 public:
  virtual ~TPGroupSettings() = default;
  virtual SPGroupSettings GetBufferSettings() const = 0;
  // For the buffers' log messages.
  virtual std::string GetGroupName() const = 0;
};

}  // namespace Client
