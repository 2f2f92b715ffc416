// Arbitrary bytes as a stream of device value records, the way the readers of
// memory exports and ring data take them: each record sized in the input,
// copied into one reused memory stream, read and decoded with and without raw
// samples, until the first record that does not size or read. Sizing never
// moves the input or answers more than one record can span, a read consumes
// exactly the sized record, and every value made answers its queries and is
// released.
#include <cstddef>
#include <cstdint>

#include "Common/Values/TPValue.h"
#include "Driver/Tarnex/TPTarnexClasses.h"
#include "PayloadExercise.h"

namespace {

using Client::TPValue;
using Client::TPValueType;

void Exercise(TPValue* value) {
  if (!value) return;
  switch (value->type) {
    case TPValueType::BlockTime:
      FuzzSupport::ExerciseBlock(*value->GetBlockTime());
      break;
    case TPValueType::Spectrum:
      FuzzSupport::ExerciseSpectrum(*value->GetSpectrum());
      break;
    case TPValueType::BlockBool:
      FuzzSupport::ExerciseBoolBlock(*value->GetBlockBool());
      break;
    default:
      value->GetText();
      break;
  }
  TPValue::Release(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Common::TPMemoryStream input;
  FuzzSupport::Load(input, data, size);
  Common::TPMemoryStream record;
  record.SetMinCapacity(static_cast<uint32_t>(Tarnex::kMaxRecordSize));  // reused without shrinking
  while (true) {
    const int64_t at = input.Position();
    const uint32_t recordSize = Tarnex::GetValueRecordSize(input);
    if (input.Position() != at || recordSize > Tarnex::kMaxRecordSize) FuzzSupport::Fail();
    if (recordSize == 0 || recordSize > input.Size() - at) break;
    record.Clear();
    if (record.CopyFromStream(&input, recordSize) != recordSize) FuzzSupport::Fail();
    record.Seek(0, Common::soBeginning);
    Tarnex::TPVorkValue value;
    if (!Tarnex::ReadValueRecord(value, record)) break;
    if (record.Position() != recordSize) FuzzSupport::Fail();
    Exercise(value.GetValue(1, true));
    Exercise(value.GetValue(1, false));
  }
  return 0;
}
