#pragma once
// TPCharacteristicValue: the payload of a characteristic value (type 19), one
// value the device computed, with a device code and three device times. A
// fixed-size object without heap data; made by the device decoder or read
// from its payload record, read-only afterwards. Owned by one value.
#include <cstdint>

#include "Common/Streams/TPMemoryStream.h"
#include "Common/Values/PayloadRecord.h"

namespace Client {

// The fields, compared byte for byte by IsEqual (the reserved byte stays 0).
struct SPCharacteristicValue {
  uint8_t Version = 1;
  uint8_t Reserved = 0;
  uint16_t Flags = 0;
  int32_t DeviceCode = 0;
  double Value = 0;
  int64_t DeviceTime1 = 0;
  int64_t DeviceTime2 = 0;
  int64_t DeviceTime3 = 0;
};

class TPCharacteristicValue : public SPCharacteristicValue, public TPManagerObject {
 public:
  static constexpr uint8_t kVersion = 1;
  static constexpr int64_t kStreamSize = 43;

  TPCharacteristicValue() = default;
  // Version 1, Flags 0 and the given fields (null pointers give 0).
  TPCharacteristicValue(const double* value, int32_t deviceCode, const int64_t* deviceTime1,
                        const int64_t* deviceTime2, const int64_t* deviceTime3);

  bool IsEqual(const TPCharacteristicValue& other) const;
  int64_t GetStreamSize() const { return kStreamSize; }
  bool Write(Common::TPMemoryStream& stream) const;
  // False for a record that does not fit the stream, of version 0 or short.
  bool Read(Common::TPMemoryStream& stream);
};

}  // namespace Client
