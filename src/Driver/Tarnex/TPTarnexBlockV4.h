#pragma once
// The block forms of the device decoder: the Block_V4 body of type 19
// (analog samples, spectrum, digital samples, characteristic value, timed
// samples) and what every block payload shares with TPVorkValue::GetValue:
// the fields of the value being made, the guard around payload constructors
// and the aligned copies of a body's arrays. Bodies are little-endian and may
// lie at any offset; every field read is bounded by the body and every offset
// is computed in 64 bits. Stateless; any thread.
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "Common/Runtime/TPException.h"
#include "Driver/Tarnex/TPTarnexClasses.h"

namespace Client {
class TPBlockTimeValue;
}

namespace Tarnex {

// The value being made from one record: its channel ID, stamp and state, the
// raw-samples flag, and the reason when none results.
struct TPDecodeContext {
  int64_t channelId = 0;
  TPUTCTime stamp;
  uint64_t state = 0;
  bool rawSamples = false;
  TPNoValueReason reason = TPNoValueReason::None;

  // `value` as it is, or null with the reason NoMemory when the pool gave none.
  Client::TPValue* Made(Client::TPValue* value);
  // Null with the reason.
  Client::TPValue* Refuse(TPNoValueReason why);
  // A block-time value of `block` (owned from here); a block whose flag word
  // marks its last or every sample intermittent adds Intermittent to the state.
  Client::TPValue* MadeBlockTime(Client::TPBlockTimeValue* block);
};

// Runs `make` (payload construction, which may throw) under the guard: an
// exception is reported naming TPVorkValue::GetValue and gives false with the
// reason NoMemory (std::bad_alloc) or MalformedBlock (anything else).
template <typename Make>
bool RunGuarded(TPDecodeContext& context, Make&& make) {
  bool outOfMemory = false;
  const bool ran = GuardCall("TPVorkValue::GetValue", false, [&] {
    try {
      make();
      return true;
    } catch (const std::bad_alloc&) {
      outOfMemory = true;
      throw;
    }
  });
  if (!ran) context.reason = outOfMemory ? TPNoValueReason::NoMemory : TPNoValueReason::MalformedBlock;
  return ran;
}

// `count` elements of T copied from `bytes` into aligned storage; the caller
// has checked that they lie inside the body.
template <typename T>
std::vector<T> AlignedCopy(const uint8_t* bytes, uint64_t count) {
  std::vector<T> copy(count);
  if (count > 0) std::memcpy(copy.data(), bytes, count * sizeof(T));
  return copy;
}

// The value of a Block_V4 body of `length` bytes (S0 bit 7 set, so
// little-endian), or null with the reason. Logs invalid headers of analog,
// digital, characteristic and timed blocks and the dump of a digital block
// that gave no value.
Client::TPValue* DecodeBlockV4(const uint8_t* body, uint32_t length, TPDecodeContext& context);

}  // namespace Tarnex
