// Arbitrary bytes as a marker record in both text encodings, also with the
// CRC made right so that mutations reach the fields: a reader must refuse
// what it cannot read without reading past the record; a marker it read
// writes (in the same encoding) and reads back the same.
#include <cstddef>
#include <cstdint>

#include "Common/Values/TPMarker.h"
#include "FuzzSupport.h"

namespace {

using Client::TPMarker;
using Client::TPTextEncoding;

void ReadAs(const uint8_t* data, size_t size, TPTextEncoding encoding) {
  Common::TPMemoryStream stream;
  FuzzSupport::Load(stream, data, size);
  TPMarker marker;
  if (!marker.Read(stream, encoding)) return;
  if (stream.Position() > stream.Size()) FuzzSupport::Fail();
  FuzzSupport::ExpectRewriteEqual(
      marker, marker.GetStreamSize(encoding),
      [encoding](const TPMarker& m, Common::TPMemoryStream& s) { return m.Write(s, encoding); },
      [encoding](TPMarker& m, Common::TPMemoryStream& s) { return m.Read(s, encoding); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzSupport::ReadInBothEncodings(data, size, ReadAs);
  return 0;
}
