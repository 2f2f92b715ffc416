#pragma once
// The two stream encodings of values: each record codes one value against
// the value before it, leaving out what did not change. The flag-byte form
// (WriteValueDelta / ReadValueDelta) starts with a byte of field flags; the
// packed form (PackValue / UnpackValue) with a header whose low six bits pick
// one of 64 field layouts and whose top two bits pick the payload form. The
// byte layouts are in docs/value-encodings.md.
//
// Encoders are stateless: the caller keeps the previous value. A decoder
// updates one working value in place, record by record; the caller creates
// it (empty or as the agreed baseline), copies each decoded value out and
// owns it throughout. Decoders treat the bytes as outside input: they never
// read past the stream's size and refuse what they cannot read. One thread
// per stream and working value; the values written may be shared (only
// their conversion flags are cleared, atomically).
#include "Common/Streams/TPMemoryStream.h"
#include "Common/Values/TPValue.h"

namespace Client {

// Appends one flag-byte record of `value` at the stream position, coded
// against `previous` (none, or `full`, writes every field). False for a type
// this form cannot hold, a previous value with conversion flags, or a failed
// payload record; what was written before a failed payload record stays.
bool WriteValueDelta(TPValue* value, Common::TPMemoryStream& stream, const TPValue* previous, bool full = false);

// Reads one flag-byte record at the stream position into `working` and
// moves the position behind it. False on a short or invalid record; the
// working value is then partly updated and must not be used, only released.
// Channel-configuration and marker records hold their texts in `encoding`.
bool ReadValueDelta(TPValue* working, Common::TPMemoryStream& stream,
                    TPTextEncoding encoding = TPTextEncoding::Cp1252);

// The packed form of WriteValueDelta; refuses the types 6, 9 and 20 to 252.
bool PackValue(TPValue* value, Common::TPMemoryStream& stream, const TPValue* previous, bool full = false);

// The packed form of ReadValueDelta. Records of types without a decoder are
// skipped by their length and leave the value without payload.
bool UnpackValue(TPValue* working, Common::TPMemoryStream& stream);

}  // namespace Client
