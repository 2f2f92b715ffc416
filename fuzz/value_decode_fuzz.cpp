// Arbitrary bytes as a run of value records. The first byte picks the
// decoder (bit 0: packed, else flag-byte); the rest is decoded record by
// record into one working value until a record fails or the data ends. A
// decoder must never read past the data, and what it decoded must copy,
// encode and decode again.
#include <cstddef>
#include <cstdint>

#include "Common/Streams/TPMemoryStream.h"
#include "Common/ValueStreams/TPValueEncoding.h"
#include "Config/TPChannel.h"

namespace {

using Client::TPValue;

// Writes `value` after `previous` with the same encoding and reads it back.
void EncodeAgain(bool packed, TPValue* value, const TPValue* previous) {
  Common::TPMemoryStream stream;
  const bool written = packed ? Client::PackValue(value, stream, previous) : Client::WriteValueDelta(value, stream, previous);
  if (!written) return;
  stream.Seek(0, Common::soBeginning);
  TPValue* working = previous ? TPValue::NewCopy(*previous)
                              : TPValue::NewNone(0, TPUTCTime(), 0, Client::TPValueKind::Unspecified);
  const bool read = packed ? Client::UnpackValue(working, stream) : Client::ReadValueDelta(working, stream);
  if (!read || stream.Position() != stream.Size()) __builtin_trap();
  TPValue::Release(working);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = (Client::ChannelModelStartup(), true);
  (void)started;
  if (size == 0) return 0;
  const bool packed = (data[0] & 1) != 0;
  Common::TPMemoryStream stream;
  stream.Write(data + 1, static_cast<int64_t>(size - 1));
  stream.Seek(0, Common::soBeginning);
  TPValue* working = TPValue::NewNone(0, TPUTCTime(), 0, Client::TPValueKind::Unspecified);
  working->type = static_cast<Client::TPValueType>(0);
  TPValue* previous = nullptr;
  while (stream.Position() < stream.Size()) {
    const int64_t before = stream.Position();
    if (!(packed ? Client::UnpackValue(working, stream) : Client::ReadValueDelta(working, stream))) break;
    if (stream.Position() <= before || stream.Position() > stream.Size()) __builtin_trap();
    TPValue* copy = TPValue::NewCopy(*working);
    EncodeAgain(packed, copy, previous);
    TPValue::Release(previous);
    previous = copy;
  }
  TPValue::Release(previous);
  TPValue::Release(working);
  return 0;
}
