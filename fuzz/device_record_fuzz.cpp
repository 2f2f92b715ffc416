// Arbitrary bytes as a device complex-value record, with and without
// re-coding, and as a stored raw device block: what is refused gives no
// object and no exception; a block or spectrum made must give every sample
// or line it announces and write and read back the same.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "PayloadExercise.h"

namespace {

using Client::TPBlockTimeValue;
using Client::TPSpectrumValue;

void Check(TPBlockTimeValue* made, TPSpectrumValue* spectrum) {
  const std::unique_ptr<TPBlockTimeValue> block(made);
  const std::unique_ptr<TPSpectrumValue> lines(spectrum);
  if (block) {
    FuzzSupport::ExerciseBlock(*block);
    FuzzSupport::ExpectRewriteEqual(*block);
  }
  if (lines) {
    FuzzSupport::ExerciseSpectrum(*lines);
    FuzzSupport::ExpectRewriteEqual(*lines);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    for (const bool recode : {false, true}) {
      TPBlockTimeValue* block = nullptr;
      TPSpectrumValue* spectrum = nullptr;
      TPBlockTimeValue::CreateFromDeviceRecord(data, size, &block, &spectrum, recode);
      Check(block, spectrum);
    }
    TPBlockTimeValue* block = nullptr;
    TPSpectrumValue* spectrum = nullptr;
    TPBlockTimeValue::CreateFromRawBlock(data, size, &block, &spectrum);
    Check(block, spectrum);
  } catch (const Client::EPayloadError&) {
    FuzzSupport::Fail();  // a record that passed the checks must build
  }
  return 0;
}
