#pragma once
// Helpers of the device record tests: a record read from its bytes, values
// released at the end of a test, and the stamp of the default record head.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Common/Streams/TPMemoryStream.h"
#include "Common/Values/TPValue.h"
#include "Driver/Tarnex/TPTarnexClasses.h"
#include "support/DeviceRecordSupport.h"

namespace TarnexTest {

struct Releaser {
  void operator()(Client::TPValue* value) const { Client::TPValue::Release(value); }
};
using ValuePtr = std::unique_ptr<Client::TPValue, Releaser>;

// A memory stream holding `bytes`, position 0.
inline void Load(Common::TPMemoryStream& stream, const std::string& bytes) {
  stream.Write(bytes.data(), static_cast<int64_t>(bytes.size()));
  stream.Seek(0, Common::soBeginning);
}

// One record read from its bytes: the stream stays alive for the body.
struct Reading {
  explicit Reading(const std::string& bytes) {
    Load(stream, bytes);
    ok = Tarnex::ReadValueRecord(record, stream);
  }
  // The record's value and why none came.
  ValuePtr Value(bool rawSamples = true, uint32_t deviceId = 0xA0B0C0D0) {
    return ValuePtr(record.GetValue(deviceId, rawSamples, &reason));
  }

  Common::TPMemoryStream stream;
  Tarnex::TPVorkValue record;
  bool ok = false;
  Tarnex::TPNoValueReason reason = Tarnex::TPNoValueReason::None;
};

// The value of a record given as bytes; fails the test when the record does not read.
inline ValuePtr ValueOf(const std::string& bytes, Tarnex::TPNoValueReason* reason = nullptr, bool rawSamples = true) {
  Reading reading(bytes);
  EXPECT_TRUE(reading.ok);
  ValuePtr value = reading.Value(rawSamples);
  if (reason) *reason = reading.reason;
  return value;
}

// Whether two values are equal: TPValue::IsEqual, which calls no two None
// values equal, so those compare by their fields.
inline bool SameValue(const Client::TPValue* a, const Client::TPValue* b) {
  if (!a || !b || a->type != Client::TPValueType::None || b->type != Client::TPValueType::None)
    return Client::TPValue::IsEqual(a, b);
  return a->channelId == b->channelId && a->state == b->state && a->kind == b->kind && a->timeNs == b->timeNs &&
         a->timeZone == b->timeZone && a->timeDaylight == b->timeDaylight && a->timeFlags == b->timeFlags;
}

// The program ns of the default record head's time.
inline int64_t DefaultStampNs() {
  const DeviceRecordTest::RecordHead head;
  return int64_t{head.seconds} * 1'000'000'000 + int64_t{head.microseconds} * 1000 - 315'360'000'000'000'000;
}

}  // namespace TarnexTest
