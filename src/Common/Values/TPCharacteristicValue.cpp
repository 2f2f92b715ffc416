/*
 * Builds a characteristic value from optional inputs, compares two of them bytewise and moves them
 * to and from a payload record. Write and Read handle the same fields in the same order, so a
 * change to one needs the matching change in the other. The framing around the fields is left to
 * the shared payload-record helpers.
 */
#include "Common/Values/TPCharacteristicValue.h"

#include <algorithm>
#include <cstring>

namespace Client {

// IsEqual compares raw bytes, and padding could differ between otherwise equal objects.
static_assert(sizeof(SPCharacteristicValue) == 40, "the compared fields have no padding");

// A null pointer is stored as 0, so a missing time and a time of 0 look the same afterwards.
TPCharacteristicValue::TPCharacteristicValue(const double* value, int32_t deviceCode, const int64_t* deviceTime1,
                                             const int64_t* deviceTime2, const int64_t* deviceTime3) {
  Value = value ? *value : 0;
  DeviceCode = deviceCode;
  DeviceTime1 = deviceTime1 ? *deviceTime1 : 0;
  DeviceTime2 = deviceTime2 ? *deviceTime2 : 0;
  DeviceTime3 = deviceTime3 ? *deviceTime3 : 0;
}

// Compares bits, not numbers: a Value of 0.0 differs from -0.0, while NaNs with identical bits
// match.
bool TPCharacteristicValue::IsEqual(const TPCharacteristicValue& other) const {
  return this == &other || std::memcmp(static_cast<const SPCharacteristicValue*>(this),
                                       static_cast<const SPCharacteristicValue*>(&other),
                                       sizeof(SPCharacteristicValue)) == 0;
}

bool TPCharacteristicValue::Write(Common::TPMemoryStream& stream) const {
  return WritePayloadRecord(stream, "TPCharacteristicValue::Write", TPRecordFrame::Sized,
                            "TPCharacteristicValue size mismatch, %d;%d", kStreamSize, [this](TPPayloadWriter& writer) {
                              writer.Put(uint32_t{0});
                              // The constant is written, not the member Version.
                              writer.Put(kVersion);
                              writer.Put(Flags);
                              writer.Put(Value);
                              writer.Put(DeviceCode);
                              writer.Put(DeviceTime1);
                              writer.Put(DeviceTime2);
                              writer.Put(DeviceTime3);
                            });
}

bool TPCharacteristicValue::Read(Common::TPMemoryStream& stream) {
  return ReadPayloadRecord(stream, "TPCharacteristicValue::Read", TPRecordFrame::Sized,
                           [this](TPPayloadReader& reader) {
                             // Fields are filled in place, so a failed read can leave the object
                             // partly changed.
                             if (!reader.Get(Version) || Version == 0) return false;
                             if (!(reader.Get(Flags) && reader.Get(Value) && reader.Get(DeviceCode) &&
                                   reader.Get(DeviceTime1) && reader.Get(DeviceTime2) && reader.Get(DeviceTime3)))
                               return false;
                             Reserved = 0;
                             // A record with a higher version is accepted but keeps only the
                             // version Write would store.
                             Version = std::min(Version, kVersion);
                             return true;
                           });
}

}  // namespace Client
