/*
 * Turns values handed over in time-sorted buffers into per-row sample lists and appends those
 * lists to the library's channels in batches. Block mode runs one row at a time and stores a time
 * stamp with each sample; equidistant mode keeps the latest value of each row and samples all rows
 * whenever the grid time advances. Both paths share one pending counter, so a block row must be
 * flushed before the next one starts. Library failures collect in one sticky status that the
 * collecting methods test at their end, which lets inner calls ignore write results.
 */
#include "Morvane/Export/DIAdemSamples.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "Common/Bytes/SwapAndConvert.h"
#include "Common/Values/BlockSampleCodings.h"
#include "Common/Values/TPBlockBoolValue.h"
#include "Common/Values/TPValue.h"
#include "Common/ValueStreams/TPValueBuffer.h"
#include "Platform/GuiBridge.h"

namespace Morvane {

using Client::TPValue;
using Client::TPValueType;

namespace {

// Counted over all rows of the context together, not per row.
constexpr uint64_t kPumpEvery = 1024;

bool IsIntRow(uint8_t sampleType) { return sampleType == 1 || sampleType == 2; }

// Hands `count` samples of `list` to the library and empties the list.
template <typename T>
int32_t AppendList(TTdmLibrary& library, DDCChannelHandle channel, std::vector<T>& list) {
  // The list is emptied even when the append failed, so a failed batch is not offered again.
  const int32_t code = library.AppendDataValues(channel, list.data(), list.size());
  list.clear();
  return code;
}

}  // namespace

// The default member initializers run first, so the assignment finds a null HeldValue to release
// and not an indeterminate pointer.
SPDIAdemChannelInfo::SPDIAdemChannelInfo(SPDIAdemChannelInfo&& other) noexcept { *this = std::move(other); }

SPDIAdemChannelInfo& SPDIAdemChannelInfo::operator=(SPDIAdemChannelInfo&& other) noexcept {
  if (this == &other) return *this;
  // The exchange leaves the source without a value, so its destructor does not release the
  // reference a second time.
  Hold(std::exchange(other.HeldValue, nullptr));
  ChannelId = other.ChannelId;
  Name = std::move(other.Name);
  Unit = std::move(other.Unit);
  Comment = std::move(other.Comment);
  SampleType = other.SampleType;
  Started = other.Started;
  FirstSample = other.FirstSample;
  RangeMin = other.RangeMin;
  RangeMax = other.RangeMax;
  SampleCount = other.SampleCount;
  FloatSamples = std::move(other.FloatSamples);
  DoubleSamples = std::move(other.DoubleSamples);
  IntSamples = std::move(other.IntSamples);
  TextSamples = std::move(other.TextSamples);
  Years = std::move(other.Years);
  Months = std::move(other.Months);
  Days = std::move(other.Days);
  Hours = std::move(other.Hours);
  Minutes = std::move(other.Minutes);
  Seconds = std::move(other.Seconds);
  Milliseconds = std::move(other.Milliseconds);
  Handles[0] = other.Handles[0];
  Handles[1] = other.Handles[1];
  ClampedSamples = other.ClampedSamples;
  return *this;
}

SPDIAdemChannelInfo::~SPDIAdemChannelInfo() { Hold(nullptr); }

// The old reference is given up before the new pointer is stored, so passing the pointer already
// held needs a reference of its own.
void SPDIAdemChannelInfo::Hold(TPValue* value) {
  if (HeldValue != nullptr) TPValue::Release(HeldValue);
  HeldValue = value;
}

// Handles, counters and the Started and FirstSample flags survive; only collected data goes.
void SPDIAdemChannelInfo::ReleaseSamples() {
  Hold(nullptr);
  for (auto* list : {&Years, &Months, &Days, &Hours, &Minutes, &Seconds}) list->clear();
  Milliseconds.clear();
  FloatSamples.clear();
  DoubleSamples.clear();
  IntSamples.clear();
  TextSamples.clear();
}

// Picks the list that AppendSampleValue fills, while WriteRow asks the library which list to
// drain. The channel therefore has to be created with this same type, or its samples stay in a
// list that is not written.
int32_t TdmDataType(uint8_t sampleType) {
  if (sampleType == 7 || sampleType == 16) return DDC_String;
  if (IsIntRow(sampleType)) return DDC_Int32;
  if (sampleType == 3) return DDC_Float;
  return DDC_Double;
}

SPTimeComponents TimeComponents(const TPUTCTime& time) {
  TPUTCTime utc = time;
  utc.displayMode = TPUTCTime::DisplayUTC;
  int year, month, day, hour, minute, second, ms, us, ns;
  if (utc.IsValid() && !utc.IsDuration()) {
    // Samples come day by day: the date is decoded once a day, the time of day by division.
    struct SPDay {
      int64_t number = INT64_MIN;  // none yet: no absolute time falls on that day
      int year = 0, month = 0, day = 0;
    };
    // Kept per thread across calls and rows, so a run of samples within one day decodes its date
    // once.
    thread_local SPDay last;
    int64_t number = utc.count / kNsPerDay;
    int64_t nsOfDay = utc.count % kNsPerDay;
    // Division truncates toward zero: a count of -1 gives day 0 and remainder -1. The correction
    // makes that the last nanosecond of day -1; without it the time of day would be negative and
    // the cached date of day 0 would be used.
    if (nsOfDay < 0) {
      nsOfDay += kNsPerDay;
      --number;
    }
    if (last.number != number) {
      utc.DecodeDate(last.year, last.month, last.day);
      last.number = number;
    }
    year = last.year;
    month = last.month;
    day = last.day;
    // Second 3,661 of the day, for example, becomes 01:01:01.
    const int secondOfDay = static_cast<int>(nsOfDay / kNsPerSecond);
    const int subNs = static_cast<int>(nsOfDay % kNsPerSecond);
    hour = secondOfDay / 3600;
    minute = secondOfDay / 60 % 60;
    second = secondOfDay % 60;
    ms = subNs / 1'000'000;
    us = subNs / 1000 % 1000;
    ns = subNs % 1000;
  } else {
    utc.DecodeDate(year, month, day);
    utc.DecodeTime(hour, minute, second, ms, us, ns);
  }
  // 12 ms, 345 us and 678 ns come out as 12.345678 milliseconds.
  return {static_cast<uint32_t>(year),   static_cast<uint32_t>(month),  static_cast<uint32_t>(day),
          static_cast<uint32_t>(hour),   static_cast<uint32_t>(minute), static_cast<uint32_t>(second),
          ms + us * 0.001 + ns * 0.000001};
}

void TPDIAdemContext::BuildIndex() {
  Index.clear();
  // emplace leaves an existing key alone. The index stores positions, so it must be rebuilt if
  // rows are inserted, removed or reordered.
  for (size_t i = 0; i < Rows.size(); ++i) Index.emplace(Rows[i].ChannelId, i);
}

bool TPDIAdemContext::Check(int32_t code) {
  // Later failures still return false but don't replace the first code. No method of the class
  // resets it, so one failure marks the whole context as failed.
  if (code != 0 && failedStatus_ == 0) {
    failedStatus_ = code;
    failedSystemError_ = TdmSystemError();  // of the call just made
  }
  return code == 0;
}

// The row's type chooses the list, whatever the value's type (a text in a number row gives its
// number, a number in a text row its text): every value gives one sample, so a channel's samples
// stay in step with its grid rows and time stamps. Integers beyond 32 bits are saturated, not cut
// to their low 32 bits (which would turn 4,294,967,297 into 1), and the export warns of them.
void TPDIAdemContext::AppendSampleValue(size_t index, const TPValue& value) {
  // The post-increment makes the very first call pump too, then calls 1,025, 2,049 and so on.
  if (AppendCalls++ % kPumpEvery == 0) GetGuiBridge().ProcessMessages();
  SPDIAdemChannelInfo& row = Rows[index];
  switch (TdmDataType(row.SampleType)) {
    case DDC_Int32: {
      const int64_t number = value.GetInt64();
      const int32_t sample = Int64ToInt32Sat(&number);
      // Adds one when saturation changed the number: 4,294,967,297 is stored as 2,147,483,647 and
      // counted.
      row.ClampedSamples += sample != number;
      row.IntSamples.push_back(sample);
      return;
    }
    case DDC_Float: row.FloatSamples.push_back(value.GetFloat()); return;
    case DDC_String: row.TextSamples.push_back(value.GetText()); return;
    default: row.DoubleSamples.push_back(value.GetDouble());
  }
}

void TPDIAdemContext::AppendBlockSample(size_t index, const TPValue& value) {
  ++PendingSampleCount;
  AppendSampleValue(index, value);
  SPDIAdemChannelInfo& row = Rows[index];
  const SPTimeComponents time = TimeComponents(value.GetStamp());
  row.Years.push_back(time.year);
  row.Months.push_back(time.month);
  row.Days.push_back(time.day);
  row.Hours.push_back(time.hour);
  row.Minutes.push_back(time.minute);
  row.Seconds.push_back(time.second);
  row.Milliseconds.push_back(time.milliseconds);
  // Comes last, so a batch that becomes full here holds the value and all seven time components of
  // this sample.
  WriteDataToFile(false, static_cast<int>(index));
}

bool TPDIAdemContext::WriteBlockChannelValues(size_t index, const TPUTCTime& start, const TPUTCTime& end,
                                              Common::TPValueBuffer& buffer) {
  if (index >= Rows.size()) return false;
  SPDIAdemChannelInfo& row = Rows[index];
  while (TPValue* value = buffer.GetNextValue(false)) {
    // A block counts as before the export only if its end is too; one that reaches the start or
    // passes it is unpacked below.
    const int64_t valueEnd = value->timeNs + value->GetAnyBlockDuration();
    if (valueEnd < start.count) {
      // Wholly before the export: only the last state is kept.
      if (value->type == TPValueType::BlockTime) {
        // The last value is taken out before its block is released; a plain value below passes its
        // own reference to the row instead.
        row.Hold(value->GetBlockLastValue());
        TPValue::Release(value);
      } else if (value->type == TPValueType::BlockBool) {
        row.Hold(value->GetBoolBlockLastValue());
        TPValue::Release(value);
      } else {
        row.Hold(value);
      }
      continue;
    }
    if (!row.Started) {
      // Gives the state at the start when nothing falls exactly on it. With start 100 and values
      // at 90, 95 and 120, 95 replaces 90 and is written first, with its own stamp, then 120.
      // Started stays set on the row, so later calls don't repeat this.
      if (value->timeNs > start.count && row.HeldValue != nullptr) AppendBlockSample(index, *row.HeldValue);
      row.Started = 1;
    }
    // Block samples one by one, those after the end dropped.
    const auto collect = [&](uint32_t count, auto sampleAt) {
      for (uint32_t n = 0; n < count; ++n) {
        TPValue* sample = sampleAt(n);
        if (sample == nullptr) continue;
        if (sample->timeNs <= end.count) AppendBlockSample(index, *sample);
        // Each extracted sample is released whether it was appended or dropped.
        TPValue::Release(sample);
      }
    };
    if (value->type == TPValueType::BlockTime) {
      Client::SPBlockReadCursor cursor;
      collect(value->GetBlockSampleCount(), [&](uint32_t n) { return value->GetBlockSample(n, &cursor); });
    } else if (value->type == TPValueType::BlockBool) {
      Client::SPBoolBlockReadCursor cursor;
      collect(value->GetBoolBlockSampleCount(), [&](uint32_t n) { return value->GetBoolBlockSample(n, &cursor); });
    } else {
      AppendBlockSample(index, *value);
    }
    TPValue::Release(value);
  }
  // The forced write empties this row before another one uses the shared counter. Testing
  // failedStatus_ also catches batch writes whose result AppendBlockSample ignored.
  return WriteDataToFile(true, static_cast<int>(index)) && failedStatus_ == 0;
}

bool TPDIAdemContext::WriteGridRow(const TPUTCTime& time) {
  // Counts grid rows, not samples: with five filled rows a batch of 10,000 holds 50,000 samples.
  ++PendingSampleCount;
  for (size_t i = 0; i < Rows.size() && config_.Equidistant; ++i) {
    SPDIAdemChannelInfo& row = Rows[i];
    // A row without a value yet is skipped, so its samples begin later. If its first value arrives
    // at the third grid point, that time becomes its wf_start_time and its SampleCount stays two
    // below that of a row filled from the first.
    if (row.HeldValue == nullptr) continue;
    ++row.SampleCount;
    if (row.FirstSample) {
      WriteStartTimeProperty(row.Handles[0], time);
      row.FirstSample = 0;
    }
    AppendSampleValue(i, *row.HeldValue);
  }
  return WriteDataToFile(false, -1) && failedStatus_ == 0;
}

bool TPDIAdemContext::WriteEquidistantValues(const TPUTCTime& flush, Common::TPValueBuffer& buffer) {
  LargestHandOver = std::max(LargestHandOver, buffer.Count());
  bool result = true;
  while (TPValue* first = buffer.GetNextValueUntil(flush.count)) {
    const int64_t gridNs = first->timeNs;
    // Takes all values of one grid time before sampling; a later one for the same channel replaces
    // the earlier. Each value is either held or released here.
    for (TPValue* value = first; value != nullptr; value = buffer.GetNextValueAtTime(gridNs)) {
      const auto found = Index.find(value->channelId);
      if (found == Index.end()) {
        TPValue::Release(value);
      } else {
        Rows[found->second].Hold(value);
      }
    }
    // Values at or before StartTime only update the held state. With StartTime 1,000 and values at
    // 1,000 and 2,000, one row is written, at 2,000. An invalid StartTime writes none.
    if (config_.StartTime.IsValid() && config_.StartTime.count < gridNs) {
      TPUTCTime grid = TPUTCTime::MinTime();
      grid.count = gridNs;
      if (!WriteGridRow(grid)) {
        result = false;
        break;
      }
    }
  }
  // The write stands first in the condition, so rows collected before a failure are still handed
  // over.
  return WriteDataToFile(true, -1) && result && failedStatus_ == 0;
}

bool TPDIAdemContext::WriteRow(SPDIAdemChannelInfo& row) {
  bool written = true;
  // Block-mode channels have no wf_samples property: no call is aimed at it.
  if (config_.Equidistant) written &= Check(library_.SetChannelProperty(row.Handles[0], "wf_samples", row.SampleCount));
  int32_t dataType = 0;
  if (!Check(library_.GetDataType(row.Handles[0], dataType))) return false;
  switch (dataType & 0xFF) {
    case DDC_Float: written &= Check(AppendList(library_, row.Handles[0], row.FloatSamples)); break;
    case DDC_Double: written &= Check(AppendList(library_, row.Handles[0], row.DoubleSamples)); break;
    case DDC_Int32: written &= Check(AppendList(library_, row.Handles[0], row.IntSamples)); break;
    case DDC_String: {
      // The library gets an array of C strings pointing into TextSamples, which may therefore be
      // cleared only after the call.
      std::vector<const char*> texts;
      texts.reserve(row.TextSamples.size());
      for (const std::string& text : row.TextSamples) texts.push_back(text.c_str());
      written &= Check(library_.AppendDataValues(row.Handles[0], texts.data(), texts.size()));
      row.TextSamples.clear();
      break;
    }
    default: break;
  }
  if (config_.BlockMode) {
    // The length of Years stands for all seven arrays, which AppendBlockSample keeps equally long.
    // Values go to the first handle, their stamps to the second.
    written &= Check(library_.AppendDataValuesTimestampComponents(
        row.Handles[1], row.Years.data(), row.Months.data(), row.Days.data(), row.Hours.data(), row.Minutes.data(),
        row.Seconds.data(), row.Milliseconds.data(), row.Years.size()));
    for (auto* list : {&row.Years, &row.Months, &row.Days, &row.Hours, &row.Minutes, &row.Seconds}) list->clear();
    row.Milliseconds.clear();
  }
  return written;
}

bool TPDIAdemContext::WriteDataToFile(bool force, int row) {
  if ((!force && PendingSampleCount < kBatchSize) || PendingSampleCount == 0) return true;
  // Reset before writing, so a failed batch is not triggered again by the next sample.
  PendingSampleCount = 0;
  if (config_.BlockMode) return row >= 0 && static_cast<size_t>(row) < Rows.size() && WriteRow(Rows[row]);
  bool written = true;
  // The compound assignment doesn't short-circuit: the remaining rows are written even after one
  // failed.
  for (SPDIAdemChannelInfo& each : Rows) written &= WriteRow(each);
  return written;
}

// A failing test or creation fails the export, as a failing wf_samples update does: a channel
// without its start time, or with a sample count not its own, is no whole file.
bool TPDIAdemContext::WriteStartTimeProperty(DDCChannelHandle channel, const TPUTCTime& time) {
  int32_t exists = 0;
  // An existing start time is left as it is. The return value is true even on failure; the caller
  // learns of it through failedStatus_.
  if (!Check(library_.ChannelPropertyExists(channel, "wf_start_time", exists)) || exists != 0) return true;
  const SPTimeComponents c = TimeComponents(time);
  Check(library_.CreateChannelPropertyTimestampComponents(channel, "wf_start_time", c.year, c.month, c.day, c.hour,
                                                          c.minute, c.second, c.milliseconds));
  return true;
}

void TPDIAdemContext::ReleaseSamples() {
  for (SPDIAdemChannelInfo& row : Rows) row.ReleaseSamples();
}

}  // namespace Morvane
