#pragma once
// Device value records for tests, fuzz seeds and benchmarks: the 21-byte
// header in the device's big-endian order, payloads in either order, length
// payloads, and Block_V4 bodies (little-endian) with their headers.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace DeviceRecordTest {

// The bytes of a number, least significant first.
template <typename T>
std::string LittleEndian(T value) {
  std::string bytes(sizeof(T), '\0');
  std::memcpy(bytes.data(), &value, sizeof(T));
  return bytes;
}

// The bytes of a number, most significant first.
template <typename T>
std::string BigEndian(T value) {
  std::string bytes = LittleEndian(value);
  std::reverse(bytes.begin(), bytes.end());
  return bytes;
}

// The header fields of one record.
struct RecordHead {
  uint32_t channel = 0x01020304;
  uint8_t timeFlags = 0;
  int16_t zone = 60;
  int32_t seconds = 1'700'000'000;  // 2023-11-14
  int32_t microseconds = 250'000;
  uint8_t status[4] = {};
  uint8_t type = 13;
};

inline std::string Header(const RecordHead& head) {
  std::string bytes = BigEndian(head.channel);
  bytes += static_cast<char>(head.timeFlags);
  bytes += '\0';
  bytes += BigEndian(head.zone);
  bytes += BigEndian(head.seconds);
  bytes += BigEndian(head.microseconds);
  bytes.append(reinterpret_cast<const char*>(head.status), 4);
  bytes += static_cast<char>(head.type);
  return bytes;
}

// A whole record: the header, then the payload bytes as given.
inline std::string Record(const RecordHead& head, std::string_view payload) {
  return Header(head) + std::string(payload);
}

// The payload of a length type: the big-endian body length, then the body.
inline std::string LengthPayload(std::string_view body) {
  return BigEndian(static_cast<uint32_t>(body.size())) + std::string(body);
}

// A record with the given type and status bytes (other fields default).
inline RecordHead Head(uint8_t type, uint8_t s0 = 0, uint8_t s1 = 0, uint8_t s2 = 0, uint8_t s3 = 0) {
  RecordHead head;
  head.type = type;
  head.status[0] = s0;
  head.status[1] = s1;
  head.status[2] = s2;
  head.status[3] = s3;
  return head;
}

// A Block_V4 body: format 4, the header type, the header fields (their
// length is H), then a data header and the data, then an optional second
// data header and second data.
struct BlockV4 {
  uint16_t format = 4;
  uint16_t type = 1;
  std::string fields;
  uint16_t dataFormat = 4;
  uint16_t dataType = 2;
  std::string data;
  // Set by the caller to announce another length than the data's.
  int64_t headerLength = -1;
  int64_t dataLength = -1;

  std::string Bytes() const {
    std::string bytes = LittleEndian(format) + LittleEndian(type);
    bytes += LittleEndian(static_cast<uint32_t>(headerLength >= 0 ? headerLength : fields.size()));
    bytes += fields;
    bytes += LittleEndian(dataFormat) + LittleEndian(dataType);
    bytes += LittleEndian(static_cast<uint32_t>(dataLength >= 0 ? dataLength : data.size()));
    bytes += data;
    return bytes;
  }
};

// A device time as stored inside a Block_V4 header: seconds, then microseconds, little-endian.
inline std::string BlockTime(int32_t seconds, int32_t microseconds) {
  return LittleEndian(seconds) + LittleEndian(microseconds);
}

}  // namespace DeviceRecordTest
