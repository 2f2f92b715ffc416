/*
 * Fills a counter payload from its stored record, then copies, compares and sizes it from the same
 * members. Read takes the fixed fields first because SampleBytes, one of them, tells how many data
 * bytes follow. GetStreamSize and IsEqual later rely on that count, so it has to match the block
 * in data_.
 */
#include "Common/Values/TPClassificationCounterValue.h"

#include <algorithm>
#include <cstring>

namespace Client {

namespace {

// IsEqual compares these bytes with memcmp, so padding with undefined content could make equal
// values differ.
static_assert(sizeof(SPClassificationCounterValue) == 56, "the compared fields have no padding");

// The last fixed field, HeaderQuad3, starts at offset 46 and takes 8 bytes: 46 + 8 = 54, where the
// data begins.
constexpr int64_t kRecordFixedBytes = 54;

}  // namespace

TPClassificationCounterValue& TPClassificationCounterValue::operator=(const TPClassificationCounterValue& other) {
  data_ = other.data_;  // first: a failed copy leaves this value as it was
  SPClassificationCounterValue::operator=(other);
  return *this;
}

bool TPClassificationCounterValue::IsEqual(const TPClassificationCounterValue& other) const {
  return IsEqualPayload<SPClassificationCounterValue>(*this, other, sizeof(SPClassificationCounterValue), data_,
                                                      other.data_, SampleBytes);
}

int64_t TPClassificationCounterValue::GetStreamSize() const { return kRecordFixedBytes + SampleBytes; }

bool TPClassificationCounterValue::Read(Common::TPMemoryStream& stream) {
  return ReadPayloadRecord(stream, "TPClassificationCounterValue::Read", TPRecordFrame::Sized,
                           [this](TPPayloadReader& reader) {
                             data_.Free();
                             if (!(reader.Get(Version) && reader.Get(CounterValue) &&
                                   reader.GetBytes(HeaderBlock, sizeof(HeaderBlock)) && reader.Get(HeaderByte) &&
                                   reader.Get(SampleBytes) && reader.Get(HeaderWord) && reader.Get(HeaderQuad2) &&
                                   reader.Get(HeaderQuad3)))
                               return false;
                             if (!data_.ReadPlain(reader, SampleBytes)) return false;
                             // The record has no place for the reserved fields, yet IsEqual
                             // compares them.
                             Reserved = 0;
                             Reserved2 = 0;
                             Version = std::min(Version, kVersion);
                             return true;
                           });
}

}  // namespace Client
