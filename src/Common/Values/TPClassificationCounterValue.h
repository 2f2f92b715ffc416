#pragma once
// TPClassificationCounterValue: the payload of a classification counter value
// (type 20). This program has no writer for it: counters arrive in stored
// records written by other programs and are read, copied, compared and sized;
// CounterValue is the value's representative number, the other fields are
// carried uninterpreted. Owned by one value; read-only after reading.
#include <cstdint>

#include "Common/Streams/TPMemoryStream.h"
#include "Common/Values/PayloadRecord.h"
#include "Common/Values/TPSampleStorage.h"

namespace Client {

// The fields, compared byte for byte by IsEqual (the reserved fields stay 0).
struct SPClassificationCounterValue {
  uint8_t Version = 1;
  uint8_t HeaderByte = 0;  // record offset 29
  uint16_t Reserved = 0;
  uint32_t SampleBytes = 0;
  uint32_t HeaderWord = 0;  // record offset 34
  uint32_t Reserved2 = 0;
  int64_t CounterValue = 0;
  uint64_t HeaderQuad2 = 0;  // record offset 38
  uint64_t HeaderQuad3 = 0;  // record offset 46
  uint8_t HeaderBlock[16] = {};  // record offset 13
};

class TPClassificationCounterValue : public SPClassificationCounterValue, public TPManagerObject {
 public:
  static constexpr uint8_t kVersion = 1;

  TPClassificationCounterValue() = default;
  // Deep copies; std::bad_alloc without memory (an assignment then changes nothing).
  TPClassificationCounterValue(const TPClassificationCounterValue& other) = default;
  TPClassificationCounterValue& operator=(const TPClassificationCounterValue& other);

  bool IsEqual(const TPClassificationCounterValue& other) const;
  int64_t GetStreamSize() const;
  // False for a record that does not fit the stream or is short (the value
  // may then be partly filled).
  bool Read(Common::TPMemoryStream& stream);

  const uint8_t* Data() const { return data_.Plain(); }

 private:
  TPSampleStorage data_;
};

}  // namespace Client
