// Arbitrary bytes as a characteristic record: a reader must refuse what it
// cannot read without reading past the record; a characteristic it read
// writes and reads back the same.
#include <cstddef>
#include <cstdint>

#include "Common/Values/TPCharacteristicValue.h"
#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Common::TPMemoryStream stream;
  FuzzSupport::Load(stream, data, size);
  Client::TPCharacteristicValue characteristic;
  if (!characteristic.Read(stream)) return 0;
  if (stream.Position() > stream.Size()) FuzzSupport::Fail();
  FuzzSupport::ExpectRewriteEqual(characteristic);
  return 0;
}
