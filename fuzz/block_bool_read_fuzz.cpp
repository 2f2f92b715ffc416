// Arbitrary bytes as a block-bool record: a reader must refuse what it
// cannot read without reading past the record; a block it read must give
// every transition it announces, its extremes and states at times, and write
// and read back the same.
#include <cstddef>
#include <cstdint>

#include "PayloadExercise.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Common::TPMemoryStream stream;
  FuzzSupport::Load(stream, data, size);
  Client::TPBlockBoolValue block;
  if (!block.Read(stream)) return 0;
  if (stream.Position() > stream.Size()) FuzzSupport::Fail();
  FuzzSupport::ExerciseBoolBlock(block);
  FuzzSupport::ExpectRewriteEqual(block);
  return 0;
}
