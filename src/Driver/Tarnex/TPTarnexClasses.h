#pragma once
// TPTarnexClasses: the device value record of memory exports and ring data
// (docs/device-value-records.md). A record is sized in the stream it lies in,
// read from a memory stream into a TPVorkValue (header fields and payload in
// host order, unusable floats repaired) and decoded by TPVorkValue::GetValue
// into a new TPValue, or refused with a reason. Stateless functions; any
// thread, one thread per stream and record.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "Common/Streams/TPMemoryStream.h"
#include "Common/Time/UTCTime.h"

namespace Client {
class TPValue;
}

namespace Tarnex {

static_assert(std::endian::native == std::endian::little, "records are converted to a little-endian host");

// The device time block (12 bytes). Stored big-endian; in a TPVorkValue in host order.
struct SPDeviceTime {
  static constexpr uint8_t FlagInvalid = 0x01;
  static constexpr uint8_t FlagDaylight = 0x10;  // the zone includes the daylight-saving hour

  uint8_t flags = 0;
  uint8_t reserved = 0;
  int16_t zone = 0;          // minutes east of UTC
  int32_t seconds = 0;       // since 1970-01-01 00:00 UTC
  int32_t microseconds = 0;  // within the second
};
static_assert(sizeof(SPDeviceTime) == 12);

// Device seconds of 1990-01-01 00:00 UTC: older records give no value, and
// smaller times inside blocks are durations.
inline constexpr int32_t kDeviceSeconds1990 = 631'152'000;
// 3,650 days from 1970-01-01 to the program's epoch 1979-12-30, in ns.
inline constexpr int64_t kDeviceEpochShiftNs = 315'360'000'000'000'000;

// Record layout: the header, then a payload whose size the type code gives;
// a length type's payload is a big-endian body length and the body.
inline constexpr int64_t kRecordHeaderSize = 21;
inline constexpr int64_t kBodyLengthSize = 4;
inline constexpr uint32_t kMaxBodyLength = 0x40400;
// The most one record can span: no caller copies more.
inline constexpr int64_t kMaxRecordSize = kRecordHeaderSize + kBodyLengthSize + kMaxBodyLength;

// Status bytes and their bits that reading sets or reads.
enum : int { S0 = 0, S1 = 1, S2 = 2, S3 = 3 };
inline constexpr uint8_t kS0LittleEndian = 0x80;  // the payload is already in host order
inline constexpr uint8_t kS2NaN = 0x01;
inline constexpr uint8_t kS2Infinite = 0x02;
inline constexpr uint8_t kS3Invalid = 0x08;  // a signalling NaN was replaced

// Type codes with a name of their own.
enum TPDeviceType : uint8_t {
  DeviceBool = 0,
  DeviceFloat = 9,
  DeviceDouble = 10,
  DeviceTime = 11,
  DeviceUnsupported = 12,
  DeviceStatus = 13,
  DeviceFloatPair = 14,
  DeviceDoublePair = 15,
  DeviceText = 16,
  DeviceUtf8Text = 17,
  DeviceComplex = 18,
  DeviceBlockV4 = 19,
  DeviceOpaque = 248,
};

// Why GetValue gave no value.
enum class TPNoValueReason : uint8_t {
  None = 0,        // a value was made
  Before1990,      // device seconds below 1990-01-01
  NotAValueType,   // a type code that carries no value
  MalformedBlock,  // a block too short, refused by its checks or its constructor
  BigEndianBlock,  // a Block_V4 body in the device's byte order
  NoMemory,        // no pool cell or heap memory
};
// "before 1990", "not a value type", "malformed block", "big-endian block", "no memory"; "" for None.
const char* NoValueReasonText(TPNoValueReason reason);

// One device value record in memory. The header fields and the payload area
// are in host order; the status bytes are as stored with the repair bits
// added. A length type's payload area holds the body length (uint32 at 0) and
// a pointer to the body (at 8) inside the memory stream the record was read
// from: the record does not own the body, which stays valid while that stream
// is unchanged (a reader that reuses its stream reads the next record over it).
class TPVorkValue {
 public:
  uint32_t channel = 0;  // the low 32 bits of the channel ID
  SPDeviceTime time;
  uint8_t status[4] = {};
  uint8_t type = 0;
  alignas(8) uint8_t payload[16] = {};

  template <typename T>
  T PayloadAt(size_t offset) const {
    T value;
    std::memcpy(&value, payload + offset, sizeof(value));
    return value;
  }
  uint32_t BodyLength() const { return PayloadAt<uint32_t>(0); }
  uint8_t* Body() const { return PayloadAt<uint8_t*>(8); }
  void SetBody(uint32_t length, uint8_t* body);

  // A new value (count 1, the caller's) of the record, or null with the
  // reason in *reason. `deviceId` gives the high 32 bits of the channel ID;
  // `rawSamples` keeps analog block samples as scaled integers and is the
  // conversion flag of spectra and complex records. The record and its body
  // are not changed; no exception leaves it.
  Client::TPValue* GetValue(uint32_t deviceId, bool rawSamples, TPNoValueReason* reason = nullptr) const;
};

// Converts zone, seconds and microseconds between big-endian and host order
// in place; the flag byte stays.
void SwapDeviceTime(SPDeviceTime& time);

// The 12-byte time stamp of a host-order device time: ns shifted to the
// program's epoch, zone and daylight bytes, flag byte 0x80 unless the time is
// marked invalid. Zone minutes outside -720..+840 give zone and daylight 0.
// The display word of `result` stays.
void DeviceTimeToUTCTime(TPUTCTime& result, const SPDeviceTime& time);

// Program ns of device seconds and microseconds; seconds before 1990 are a
// duration and stay unshifted.
int64_t DeviceTimeToNs(int32_t seconds, int32_t microseconds);

// The size of the record at the stream's position (position unchanged), or 0
// for fewer than 21 bytes, a type code that is no record, or a body length
// above kMaxBodyLength (logged). A record cut inside its payload still gets
// its computed size: the caller compares it with the bytes it has.
uint32_t GetValueRecordSize(Common::TPStream& stream);

// Reads the record at the stream's position into `record`; false when the
// stream holds no whole record of a known type (the position is then behind
// whatever was consumed). A type-18 body is converted to host order in place
// in the stream's memory.
bool ReadValueRecord(TPVorkValue& record, Common::TPMemoryStream& stream);

// Converts the header and payload of a freshly read record to host order;
// false for type codes that cannot be read.
bool SwapValueRecordPayload(TPVorkValue& record);

}  // namespace Tarnex
