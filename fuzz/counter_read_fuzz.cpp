// Arbitrary bytes as a classification counter record: a reader must refuse
// what it cannot read without reading past the record; a counter it read
// (counters have no writer) copies to an equal counter of its stream size.
#include <cstddef>
#include <cstdint>

#include "Common/Values/TPClassificationCounterValue.h"
#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Common::TPMemoryStream stream;
  FuzzSupport::Load(stream, data, size);
  Client::TPClassificationCounterValue counter;
  if (!counter.Read(stream)) return 0;
  if (stream.Position() > stream.Size() || counter.GetStreamSize() > stream.Position()) FuzzSupport::Fail();
  const Client::TPClassificationCounterValue copy(counter);
  if (!copy.IsEqual(counter)) FuzzSupport::Fail();
  return 0;
}
