// Values with payload objects: their makers, the dispatch by type that
// TPValue uses to delete, copy, compare and size them, and the accessors.
#include "Common/Values/TPValuePayloads.h"

#include <climits>
#include <new>
#include <type_traits>

#include "Common/Values/TPBlockBoolValue.h"
#include "Common/Values/TPBlockTimeValue.h"
#include "Common/Values/TPCharacteristicValue.h"
#include "Common/Values/TPClassificationCounterValue.h"
#include "Common/Values/TPMarker.h"
#include "Common/Values/TPSpectrumValue.h"

namespace Client {

namespace {

// Calls `action` with the object cast to its class.
template <typename Action>
auto WithObject(TPValueType type, void* object, Action&& action) {
  // The default branch casts to the classification counter without checking, so a caller must pass
  // one of the six types that IsPayloadObjectType accepts. The return type is deduced from all
  // branches, so `action` has to give the same type for each class.
  switch (type) {
    case TPValueType::Marker:
      return action(static_cast<TPMarker*>(object));
    case TPValueType::BlockTime:
      return action(static_cast<TPBlockTimeValue*>(object));
    case TPValueType::Spectrum:
      return action(static_cast<TPSpectrumValue*>(object));
    case TPValueType::BlockBool:
      return action(static_cast<TPBlockBoolValue*>(object));
    case TPValueType::Characteristic:
      return action(static_cast<TPCharacteristicValue*>(object));
    default:
      return action(static_cast<TPClassificationCounterValue*>(object));
  }
}

// The marker's size depends on the text encoding, so that call names one. The choice is made at
// compile time, and the other classes need no overload that takes an encoding.
template <typename T>
int64_t StreamSizeOf(const T* object) {
  if constexpr (std::is_same_v<T, TPMarker>)
    return object->GetStreamSize(TPTextEncoding::Cp1252);
  else
    return object->GetStreamSize();
}

}  // namespace

// This list and the cases in WithObject have to stay in step: a type added here alone would be
// dispatched there as a classification counter.
bool IsPayloadObjectType(TPValueType type) {
  switch (type) {
    case TPValueType::Marker:
    case TPValueType::BlockTime:
    case TPValueType::Spectrum:
    case TPValueType::BlockBool:
    case TPValueType::Characteristic:
    case TPValueType::ClassificationCounter:
      return true;
    default:
      return false;
  }
}

// Deleting through a void pointer would run no destructor, so the object is first cast back to its
// class. A null object is harmless, as the cast keeps it null and delete ignores it.
void DeletePayloadObject(TPValueType type, void* object) {
  WithObject(type, object, [](auto* typed) { delete typed; });
}

// The const_cast is there because WithObject takes a plain void pointer; the lambda uses the
// object just as the source of the copy. The object must not be null, since it is dereferenced.
void* CopyPayloadObject(TPValueType type, const void* object) {
  return WithObject(type, const_cast<void*>(object), [](auto* typed) -> void* {
    try {
      // A bad_alloc can come from the object's own memory or from a member copied by the
      // constructor. In both cases the new expression has already cleaned up, so null leaves
      // nothing half built. Other exceptions pass through to the caller.
      return new std::remove_pointer_t<decltype(typed)>(*typed);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  });
}

// Both pointers must be non-null and refer to objects of `type`: the class is chosen once, for
// `a`, and `b` is cast to the same class unchecked.
bool IsEqualPayloadObject(TPValueType type, const void* a, const void* b) {
  return WithObject(type, const_cast<void*>(a), [b](auto* typed) {
    return typed->IsEqual(*static_cast<decltype(typed)>(const_cast<void*>(b)));
  });
}

// The size is asked from the object at each call, so it follows changes made since the value was
// built.
int64_t PayloadObjectSize(TPValueType type, const void* object) {
  return WithObject(type, const_cast<void*>(object), [](auto* typed) { return StreamSizeOf(typed); });
}

// ---- Makers ----

TPValue* TPValue::MakeObject(int64_t channelId, const TPUTCTime& time, uint64_t state, TPValueType type,
                             void* object, int64_t size) {
  // The object belongs to this call from here on. If Make fails it is deleted below, so a maker's
  // caller must not free it after getting null back.
  if (!object) return nullptr;
  // The caller's state may carry the scalar flag. It is cleared and the heap flag set, so that the
  // state describes the payload attached below.
  const uint64_t heapState = (state & ~TPValueState::ScalarPayload) | TPValueState::HeapPayload;
  TPValue* value = Make(channelId, time, heapState, TPValueKind::Sample, type);
  if (!value) {
    DeletePayloadObject(type, object);
    return nullptr;
  }
  value->SetHeapPayload(object, static_cast<uint32_t>(size));
  return value;
}

// The size argument is evaluated before MakeObject can test the object for null, so the null test
// is needed here too. The same goes for the three makers below.
TPValue* TPValue::NewBlockTime(int64_t channelId, const TPUTCTime& time, uint64_t state, TPBlockTimeValue* block) {
  return MakeObject(channelId, time, state, TPValueType::BlockTime, block, block ? block->GetStreamSize() : 0);
}

TPValue* TPValue::NewSpectrum(int64_t channelId, const TPUTCTime& time, uint64_t state, TPSpectrumValue* spectrum) {
  return MakeObject(channelId, time, state, TPValueType::Spectrum, spectrum, spectrum ? spectrum->GetStreamSize() : 0);
}

TPValue* TPValue::NewBlockBool(int64_t channelId, const TPUTCTime& time, uint64_t state, TPBlockBoolValue* block) {
  return MakeObject(channelId, time, state, TPValueType::BlockBool, block, block ? block->GetStreamSize() : 0);
}

TPValue* TPValue::NewCharacteristic(int64_t channelId, const TPUTCTime& time, uint64_t state,
                                    TPCharacteristicValue* characteristic) {
  return MakeObject(channelId, time, state, TPValueType::Characteristic, characteristic,
                    characteristic ? characteristic->GetStreamSize() : 0);
}

// ---- Accessors ----

namespace {

template <typename T>
T* ObjectOf(const TPValue& value, TPValueType type) {
  // The type is checked before the cast because the heap pointer itself carries no class. A value
  // of another type, or one of the right type without a heap payload, gives null.
  if (value.type != type || !value.HasHeapPayload()) return nullptr;
  return static_cast<T*>(value.HeapPointer());
}

}  // namespace

// These getters hand out the value's own object, not a copy. It is not const even though the
// getter is, so a change made through the pointer changes the value.
TPMarker* TPValue::GetMarker() const { return ObjectOf<TPMarker>(*this, TPValueType::Marker); }
TPBlockTimeValue* TPValue::GetBlockTime() const { return ObjectOf<TPBlockTimeValue>(*this, TPValueType::BlockTime); }
TPSpectrumValue* TPValue::GetSpectrum() const { return ObjectOf<TPSpectrumValue>(*this, TPValueType::Spectrum); }
TPBlockBoolValue* TPValue::GetBlockBool() const { return ObjectOf<TPBlockBoolValue>(*this, TPValueType::BlockBool); }
TPCharacteristicValue* TPValue::GetCharacteristic() const {
  return ObjectOf<TPCharacteristicValue>(*this, TPValueType::Characteristic);
}
TPClassificationCounterValue* TPValue::GetClassificationCounter() const {
  return ObjectOf<TPClassificationCounterValue>(*this, TPValueType::ClassificationCounter);
}

namespace {

// What `ask` gives for the payload object, or `fallback` without one.
template <typename T, typename Question>
auto Ask(const T* object, std::type_identity_t<std::invoke_result_t<Question, const T&>> fallback, Question&& ask) {
  // The type of `fallback` is taken from the result of `ask` and not deduced from the argument.
  // That lets callers pass a bare nullptr where the question returns a TPValue pointer. The
  // question is not called without an object.
  return object ? ask(*object) : fallback;
}

}  // namespace

// Types other than block-bool go to GetBlockDuration, which gives 0 for a value that holds no
// block-time object.
int64_t TPValue::GetAnyBlockDuration() const {
  return type == TPValueType::BlockBool ? GetBoolBlockDuration() : GetBlockDuration();
}

// A result of 0 can mean an empty block or a value without a block-time object.
uint32_t TPValue::GetBlockSampleCount() const {
  return Ask(GetBlockTime(), 0u, [](const TPBlockTimeValue& block) { return block.SampleCount; });
}

int64_t TPValue::GetBlockDuration() const {
  return Ask(GetBlockTime(), int64_t{0}, [](const TPBlockTimeValue& block) { return block.Duration; });
}

// The block takes the stamp by address, so it is held in a local that outlives the call.
TPUTCTime TPValue::GetBlockSampleTime(uint32_t n) const {
  const TPUTCTime stamp = GetStamp();
  return Ask(GetBlockTime(), TPUTCTime::ZeroTime(),
             [&](const TPBlockTimeValue& block) { return block.GetSampleTime(n, &stamp); });
}

// A non-null sample has to be released by the caller, as GetBlockSampleFloat does. The range of
// `n` is not checked here but left to the block.
TPValue* TPValue::GetBlockSample(uint32_t n, SPBlockReadCursor* cursor) const {
  return Ask(GetBlockTime(), nullptr, [&](const TPBlockTimeValue& block) { return block.GetSample(n, cursor, this); });
}

float TPValue::GetBlockSampleFloat(uint32_t n, SPBlockReadCursor* cursor) const {
  TPValue* sample = GetBlockSample(n, cursor);
  if (!sample) return 0;
  // A usable Float is read directly, which gives the same number as GetFloat without its dispatch.
  // The rest goes through GetFloat, which converts other types and turns the NaN or infinity of an
  // unusable sample into 0.
  const float number = !sample->IsUnusable() && sample->type == TPValueType::Float ? sample->FloatB()
                                                                                  : sample->GetFloat();
  // The number has been copied out by now; the sample must not be touched after its release.
  Release(sample);
  return number;
}

TPValue* TPValue::GetBlockSampleAtTime(int64_t timeNs, SPBlockReadCursor* cursor) const {
  return Ask(GetBlockTime(), nullptr,
             [&](const TPBlockTimeValue& block) { return block.GetSampleAtTime(timeNs, cursor, this); });
}

// This and the three methods below give null without a block-time object. Otherwise the block
// computes the answer and is handed this value along with the question.
TPValue* TPValue::GetBlockMinValue() const {
  return Ask(GetBlockTime(), nullptr, [this](const TPBlockTimeValue& block) { return block.GetMinValue(this); });
}

TPValue* TPValue::GetBlockMaxValue() const {
  return Ask(GetBlockTime(), nullptr, [this](const TPBlockTimeValue& block) { return block.GetMaxValue(this); });
}

TPValue* TPValue::GetBlockMeanValue() const {
  return Ask(GetBlockTime(), nullptr, [this](const TPBlockTimeValue& block) { return block.GetMeanValue(this); });
}

TPValue* TPValue::GetBlockLastValue() const {
  return Ask(GetBlockTime(), nullptr, [this](const TPBlockTimeValue& block) { return block.GetLastValue(this); });
}

// Only the block's coding and flags decide here, and the value's state is not looked at, so a true
// result does not replace an IsUnusable test. Coding 6 gives false whatever the flags are.
bool TPValue::IsBlockUsable() const {
  return Ask(GetBlockTime(), false, [](const TPBlockTimeValue& block) {
    return block.Coding != 6 && !(block.Flags & TPBlockTimeValue::FlagTimedSamples);
  });
}

// Each getter checks the type, so at most one of the three branches can apply. The state is not
// tested here: GetBool, GetInt64 and GetFloat check IsUnusable themselves before they use this
// number.
float TPValue::GetBlockActualValue() const {
  if (const TPBlockTimeValue* block = GetBlockTime()) return block->ActualValue;
  if (const TPSpectrumValue* spectrum = GetSpectrum()) return spectrum->ActualValue;
  if (const TPClassificationCounterValue* counter = GetClassificationCounter())
    return static_cast<float>(counter->CounterValue);
  return 0;
}

TPValue* TPValue::GetSpectrumMaxValue() const {
  return Ask(GetSpectrum(), nullptr, [this](const TPSpectrumValue& spectrum) { return spectrum.GetMaxValue(this); });
}

// Block-bool values count transitions, so this is not a number of evenly spaced samples.
uint32_t TPValue::GetBoolBlockSampleCount() const {
  return Ask(GetBlockBool(), 0u, [](const TPBlockBoolValue& block) { return block.TransitionCount; });
}

int64_t TPValue::GetBoolBlockDuration() const {
  return Ask(GetBlockBool(), int64_t{0}, [](const TPBlockBoolValue& block) { return block.Duration; });
}

// Here `n` is the index of a transition, and the zero time is returned without a block-bool
// object.
TPUTCTime TPValue::GetBoolBlockSampleTime(uint32_t n, SPBoolBlockReadCursor* cursor) const {
  const TPUTCTime stamp = GetStamp();
  return Ask(GetBlockBool(), TPUTCTime::ZeroTime(),
             [&](const TPBlockBoolValue& block) { return block.GetTransitionTime(n, cursor, &stamp); });
}

TPValue* TPValue::GetBoolBlockSample(uint32_t n, SPBoolBlockReadCursor* cursor) const {
  return Ask(GetBlockBool(), nullptr,
             [&](const TPBlockBoolValue& block) { return block.GetSampleValue(n, cursor, this); });
}

bool TPValue::GetBoolBlockSampleBool(uint32_t n, SPBoolBlockReadCursor* cursor) const {
  TPValue* sample = GetBoolBlockSample(n, cursor);
  if (!sample) return false;
  // The payload byte of a Bool sample is read directly, with the same result as GetBool. It has to
  // be read before the sample is released.
  const bool state = sample->type == TPValueType::Bool ? sample->payload[0] != 0 : sample->GetBool();
  Release(sample);
  return state;
}

// Unlike GetBlockSampleAtTime, this takes a full time instead of a nanosecond count, and no read
// cursor.
TPValue* TPValue::GetBoolBlockSampleAtTime(const TPUTCTime& time) const {
  return Ask(GetBlockBool(), nullptr, [&](const TPBlockBoolValue& block) { return block.GetSampleAtTime(time, this); });
}

// As with the block-time versions, this and the three methods below give null when the value holds
// no block-bool object.
TPValue* TPValue::GetBoolBlockMinValue() const {
  return Ask(GetBlockBool(), nullptr, [this](const TPBlockBoolValue& block) { return block.GetMinValue(this); });
}

TPValue* TPValue::GetBoolBlockMaxValue() const {
  return Ask(GetBlockBool(), nullptr, [this](const TPBlockBoolValue& block) { return block.GetMaxValue(this); });
}

TPValue* TPValue::GetBoolBlockMeanValue() const {
  return Ask(GetBlockBool(), nullptr, [this](const TPBlockBoolValue& block) { return block.GetMeanValue(this); });
}

TPValue* TPValue::GetBoolBlockLastValue() const {
  return Ask(GetBlockBool(), nullptr, [this](const TPBlockBoolValue& block) { return block.GetLastValue(this); });
}

}  // namespace Client
