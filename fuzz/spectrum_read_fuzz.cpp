// Arbitrary bytes as a spectrum record: a reader must refuse what it cannot
// read without reading past the record; a spectrum it read must give every
// line it announces and write and read back the same.
#include <cstddef>
#include <cstdint>

#include "PayloadExercise.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Common::TPMemoryStream stream;
  FuzzSupport::Load(stream, data, size);
  Client::TPSpectrumValue spectrum;
  if (!spectrum.Read(stream)) return 0;
  if (stream.Position() > stream.Size()) FuzzSupport::Fail();
  FuzzSupport::ExerciseSpectrum(spectrum);
  FuzzSupport::ExpectRewriteEqual(spectrum);
  return 0;
}
