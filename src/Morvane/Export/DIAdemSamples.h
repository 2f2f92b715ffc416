#pragma once
// The TDM export's channel rows and the collection of their samples: block samples with
// their UTC time-stamp components, grid rows on the equidistant grid, and the batched writes
// to the library with the `wf_samples` and `wf_start_time` properties. One context per export
// holds the rows, the index, the pending and call counters; GUI thread, within one export.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "Common/Time/UTCTime.h"
#include "Morvane/Export/DIAdemSettings.h"
#include "Morvane/Export/TdmLibrary.h"

namespace Client {
class TPValue;
}
namespace Common {
class TPValueBuffer;
}

namespace Morvane {

// One exported channel. Owns one reference to HeldValue.
struct SPDIAdemChannelInfo {
  SPDIAdemChannelInfo() = default;
  SPDIAdemChannelInfo(SPDIAdemChannelInfo&& other) noexcept;
  SPDIAdemChannelInfo& operator=(SPDIAdemChannelInfo&& other) noexcept;
  SPDIAdemChannelInfo(const SPDIAdemChannelInfo&) = delete;
  SPDIAdemChannelInfo& operator=(const SPDIAdemChannelInfo&) = delete;
  ~SPDIAdemChannelInfo();

  // Replaces the held value, releasing the old one; takes over `value`'s reference.
  void Hold(Client::TPValue* value);
  // Releases the held value and empties every sample list.
  void ReleaseSamples();

  int64_t ChannelId = 0;
  std::string Name, Unit, Comment;
  uint8_t SampleType = 0;
  uint8_t Started = 0;
  uint8_t FirstSample = 1;
  double RangeMin = 0, RangeMax = 0;
  Client::TPValue* HeldValue = nullptr;
  int32_t SampleCount = 0;
  std::vector<float> FloatSamples;
  std::vector<double> DoubleSamples;
  std::vector<int32_t> IntSamples;
  std::vector<std::string> TextSamples;
  std::vector<uint32_t> Years, Months, Days, Hours, Minutes, Seconds;
  std::vector<double> Milliseconds;
  DDCChannelHandle Handles[2] = {nullptr, nullptr};
  // Integer samples saturated to the 32-bit range.
  int64_t ClampedSamples = 0;
};

// The library data type of a row's SampleType: 23 string, 3 Int32, 9 float, else 10 double.
int32_t TdmDataType(uint8_t sampleType);

// UTC components of a time as the library takes them; milliseconds carry the
// microseconds and nanoseconds as fraction.
struct SPTimeComponents {
  uint32_t year, month, day, hour, minute, second;
  double milliseconds;
};
SPTimeComponents TimeComponents(const TPUTCTime& time);

class TPDIAdemContext {
public:
  static constexpr int32_t kBatchSize = 10'000;

  TPDIAdemContext(TTdmLibrary& library, const SPDIAdemConfig& config) : library_(library), config_(config) {}

  // Fills the index from the rows (the first row of an ID wins).
  void BuildIndex();

  // One sample of the row's list from `value`, which stays with the caller: GetInt64
  // saturated for Int32 rows, GetFloat, GetDouble, or the text for String rows.
  void AppendSampleValue(size_t row, const Client::TPValue& value);
  void AppendBlockSample(size_t row, const Client::TPValue& value);
  // Block mode: takes every value of `buffer` (one channel, sorted by time); false for a
  // row outside the list or a failed write.
  bool WriteBlockChannelValues(size_t row, const TPUTCTime& start, const TPUTCTime& end,
                               Common::TPValueBuffer& buffer);
  bool WriteGridRow(const TPUTCTime& time);
  // Equidistant mode: grid point by grid point up to `flush`; rows only after StartTime.
  bool WriteEquidistantValues(const TPUTCTime& flush, Common::TPValueBuffer& buffer);
  // Appends the collected samples once kBatchSize are pending, or now when forced; `row` in
  // block mode, -1 for all rows. False when any library call failed.
  bool WriteDataToFile(bool force, int row);
  bool WriteStartTimeProperty(DDCChannelHandle channel, const TPUTCTime& time);
  // Releases every row's held value and samples.
  void ReleaseSamples();

  // The first library code that failed, 0 while none did, and the system's reason the library
  // gave with it (0 when none).
  int32_t FailedStatus() const { return failedStatus_; }
  int FailedSystemError() const { return failedSystemError_; }

  std::vector<SPDIAdemChannelInfo> Rows;
  std::unordered_map<int64_t, size_t> Index;
  int32_t PendingSampleCount = 0;
  uint64_t AppendCalls = 0;
  // The most values a collection buffer held when handed to WriteEquidistantValues.
  int32_t LargestHandOver = 0;
  SPDIAdemConfig& Config() { return config_; }

private:
  // Records a failed library code; true when `code` is 0.
  bool Check(int32_t code);
  bool WriteRow(SPDIAdemChannelInfo& row);

  TTdmLibrary& library_;
  SPDIAdemConfig config_;
  int32_t failedStatus_ = 0;
  int failedSystemError_ = 0;
};

}  // namespace Morvane
