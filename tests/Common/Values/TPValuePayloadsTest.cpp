/*
 * Tests values whose payload is a separate heap object: time and bool blocks, spectra,
 * characteristics, markers and classification counters. The builders at the top make one object
 * with known numbers and hand it to a value. The tests then follow it through copying, sharing,
 * comparison and release, through the number and text views, and through the block accessors that
 * read from the object. The expected numbers come from the builders' data, so a change to a
 * builder means working out the tests that use it again.
 */
#include "Common/Values/TPValuePayloads.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Common/Values/TPBlockBoolValue.h"
#include "Common/Values/TPBlockTimeValue.h"
#include "Common/Values/TPCharacteristicValue.h"
#include "Common/Values/TPClassificationCounterValue.h"
#include "Common/Values/TPMarker.h"
#include "Common/Values/TPSpectrumValue.h"
#include "Common/Values/TPValue.h"
#include "support/PayloadTestSupport.h"
#include "support/TimeTestSupport.h"

namespace {

using Client::SPBlockReadCursor;
using Client::SPBoolBlockReadCursor;
using Client::TPBlockBoolValue;
using Client::TPBlockTimeValue;
using Client::TPCharacteristicValue;
using Client::TPClassificationCounterValue;
using Client::TPMarker;
using Client::TPSpectrumValue;
using Client::TPValue;
using Client::TPValueKind;
using Client::TPValueState;
using Client::TPValueType;
using ValueTest::Stamp;
using ValueTest::ViewCase;

constexpr int64_t kChannel = 42;
// Carries the scalar bit on purpose: an object value must come out with HeapPayload instead, while
// the unrelated Offline bit has to survive.
constexpr uint64_t kAnyState = TPValueState::ScalarPayload | TPValueState::Offline;


// A coding-1 block (compression 3: coding 6) of samples 10 ns apart, scale 1,
// offset 0, actual value 7.
TPBlockTimeValue* Block(const std::vector<int16_t>& raws, uint8_t compression = 0) {
  // With compression 3 a sample takes four bytes, of which the raw value fills the first two and
  // the others stay zero. Otherwise a sample is just its two raw bytes.
  const size_t width = compression == 3 ? 4 : 2;
  std::string data(width * raws.size(), '\0');
  for (size_t i = 0; i < raws.size(); ++i) std::memcpy(data.data() + width * i, &raws[i], 2);
  // The count comes from the same vector as the data, so header and data agree; the cast holds for
  // up to 65535 samples.
  const std::string record = PayloadTest::DeviceRecord(
      {.compression = compression, .count = static_cast<uint16_t>(raws.size()), .flags = 0xA0, .actual = 7}, data);
  return new TPBlockTimeValue(reinterpret_cast<const uint8_t*>(record.data()), record.size(), false);
}

// States 0 then 1 at ticks 0 and 1 of 1 us: true half of the time, true at the end.
TPBlockBoolValue* BoolBlock() {
  // A sample keeps its state in bit 0 and its tick above it: tick 0 false is 0, tick 1 true is (1
  // << 1) | 1 = 3.
  const std::vector<uint64_t> samples{0u << 1, (1u << 1) | 1};
  return new TPBlockBoolValue(1, 1000, 1, 0, nullptr, 2, samples.data(), nullptr);
}

TPSpectrumValue* Spectrum(float actual) {
  // The magnitudes and actual are passed as pointers to locals, so the object must not read
  // through them after this function returns.
  const std::vector<int32_t> magnitudes{5, 9};
  return new TPSpectrumValue(false, 0, 1500, &actual, nullptr, nullptr, nullptr, 0, 2.5f, 2, 1.0f, 1.0f,
                             magnitudes.data(), nullptr);
}

TPValue* NewCharacteristic(double number, uint64_t state = kAnyState) {
  const int64_t time = 5;
  return TPValue::NewCharacteristic(kChannel, Stamp(), state,
                                    new TPCharacteristicValue(&number, 3, &time, &time, &time));
}

// Markers and counters come into values through the value codecs, which set
// the payload as these do.
TPValue* WithObject(TPValueType type, void* object, int64_t size, uint64_t state = kAnyState) {
  // NewNone drops the scalar bit, so the heap bit added below is the one payload bit left. The
  // value takes ownership of the object, and size must match what PayloadObjectSize finds for it,
  // as the ownership test compares the two.
  TPValue* value = TPValue::NewNone(kChannel, Stamp(), state, TPValueKind::Sample);
  value->type = type;
  value->state |= TPValueState::HeapPayload;
  value->SetHeapPayload(object, static_cast<uint32_t>(size));
  return value;
}

TPValue* NewMarker(const std::string& info, const std::string& text, uint64_t state = kAnyState) {
  auto* marker = new TPMarker;
  marker->Info = info;
  marker->Text = text;
  // The size is measured after both texts are set; taken earlier, it would describe an empty
  // marker.
  return WithObject(TPValueType::Marker, marker, marker->GetStreamSize(Client::TPTextEncoding::Cp1252), state);
}

TPValue* NewCounter(int64_t count, uint64_t state = kAnyState) {
  auto* counter = new TPClassificationCounterValue;
  Common::TPMemoryStream stream;
  PayloadTest::Load(stream, PayloadTest::RunPayloadOracle({"counter", "5", "12", "0"}).record);
  EXPECT_TRUE(counter->Read(stream));
  // Set after Read, so that the caller's number replaces the count that came with the record.
  counter->CounterValue = count;
  return WithObject(TPValueType::ClassificationCounter, counter, counter->GetStreamSize(), state);
}

struct ObjectCase {
  const char* what;
  std::function<TPValue*()> make;
  TPValueType type;
  std::function<void(TPValue&)> change;  // makes the payload object differ
};

// Each value owns its payload object: copies and shares beyond 241 holders
// copy the object, equality compares the objects, release deletes them.
TEST(TPValuePayloads, ValuesOwnCopyAndCompareTheirObjects) {
  // Each change alters one field inside the object and leaves the value's own fields alone, so the
  // inequality checked later can come only from comparing the objects.
  const ObjectCase cases[] = {
      {"block-time", [] { return TPValue::NewBlockTime(kChannel, Stamp(), kAnyState, Block({2, 4})); },
       TPValueType::BlockTime, [](TPValue& v) { v.GetBlockTime()->ActualValue = -1; }},
      {"spectrum", [] { return TPValue::NewSpectrum(kChannel, Stamp(), kAnyState, Spectrum(1)); },
       TPValueType::Spectrum, [](TPValue& v) { v.GetSpectrum()->Speed = 1; }},
      {"block-bool", [] { return TPValue::NewBlockBool(kChannel, Stamp(), kAnyState, BoolBlock()); },
       TPValueType::BlockBool, [](TPValue& v) { v.GetBlockBool()->DeviceWord = 1; }},
      {"characteristic", [] { return NewCharacteristic(1.5); }, TPValueType::Characteristic,
       [](TPValue& v) { v.GetCharacteristic()->Value = 2; }},
      {"marker", [] { return NewMarker("a", "b"); }, TPValueType::Marker,
       [](TPValue& v) { v.GetMarker()->Text = "c"; }},
      {"counter", [] { return NewCounter(7); }, TPValueType::ClassificationCounter,
       [](TPValue& v) { v.GetClassificationCounter()->CounterValue = 8; }},
  };
  // Must stay in the same order as the accessor results in objects below, because the loop pairs
  // the two by index. A new type goes at the same place in both.
  const TPValueType allTypes[] = {TPValueType::BlockTime,      TPValueType::Spectrum,
                                  TPValueType::BlockBool,      TPValueType::Characteristic,
                                  TPValueType::Marker,         TPValueType::ClassificationCounter};
  for (const ObjectCase& c : cases) {
    PayloadTest::Owners values;
    TPValue* value = values.Keep(c.make());
    ASSERT_NE(value, nullptr) << c.what;
    EXPECT_EQ(value->type, c.type) << c.what;
    EXPECT_EQ(value->kind, TPValueKind::Sample) << c.what;
    EXPECT_EQ(value->state, TPValueState::HeapPayload | TPValueState::Offline) << c.what;
    EXPECT_TRUE(Client::IsPayloadObjectType(c.type)) << c.what;
    EXPECT_EQ(value->GetPayloadSize(), Client::PayloadObjectSize(c.type, value->HeapPointer())) << c.what;
    const void* objects[] = {value->GetBlockTime(),      value->GetSpectrum(), value->GetBlockBool(),
                             value->GetCharacteristic(), value->GetMarker(),   value->GetClassificationCounter()};
    // The accessor for the value's own type returns the object; the other five must return null
    // rather than reinterpret a foreign object.
    for (size_t i = 0; i < std::size(allTypes); ++i)
      EXPECT_EQ(objects[i] != nullptr, allTypes[i] == c.type) << c.what << " accessor " << i;
    TPValue* copy = values.Keep(TPValue::NewCopy(*value));
    EXPECT_TRUE(TPValue::IsEqual(copy, value)) << c.what;
    // Equal content at different addresses shows a deep copy, so the change made through copy
    // below cannot reach the original.
    EXPECT_NE(copy->HeapPointer(), value->HeapPointer()) << c.what;
    c.change(*copy);
    EXPECT_FALSE(TPValue::IsEqual(copy, value)) << c.what;
    // Differs is not the negation of IsEqual: a fresh copy counts as equal above and is still
    // reported as different here.
    EXPECT_TRUE(TPValue::Differs(value, values.Keep(TPValue::NewCopy(*value))))
        << c.what << ": payload objects always differ";
    // The maker's own reference plus 240 shares makes 241 holders, the most one object takes, so
    // the Share after this loop returns a new value.
    for (int i = 0; i < 240; ++i) ASSERT_EQ(TPValue::Share(value), value);
    TPValue* shared = values.Keep(TPValue::Share(value));
    EXPECT_NE(shared, value) << c.what << ": the 242nd holder gets a copy";
    EXPECT_TRUE(TPValue::IsEqual(shared, value)) << c.what;
    // Gives back the 240 shares and leaves the one reference that values holds; shared is a value
    // of its own with its own reference.
    for (int i = 0; i < 240; ++i) TPValue::Release(value);
  }
}


TEST(TPValuePayloads, NumberAndTextViews) {
  const TimeTest::ScopedFormatSettings settings;  // "." as the decimal separator
  constexpr uint64_t kUnusable = TPValueState::InvalidUnusable;
  // The actual value is replaced after the block is built, so the views have to show 2.75 and not
  // the record's 7 or one of the samples.
  const auto block = [](uint64_t state) {
    TPBlockTimeValue* made = Block({1, 2});
    made->ActualValue = 2.75f;
    return TPValue::NewBlockTime(kChannel, Stamp(), state, made);
  };
  // After the maker, a row lists the expected bool, integer, float, double and text. The integer
  // is rounded, not cut off: 2.75 gives 3 and -1.5 gives -2. The bool is no test for nonzero,
  // since -1.5 gives false. The bool block is true for 1000 of its 2000 ns, hence 0.5. An unusable
  // state yields zeros and an empty text although the object still holds its numbers.
  const ViewCase cases[] = {
      {"block-time: its actual value", [&] { return block(0); }, true, 3, 2.75f, 2.75, "2.75"},
      {"unusable block-time", [&] { return block(kUnusable); }, false, 0, 0, 0, ""},
      {"spectrum: its largest line", [] { return TPValue::NewSpectrum(kChannel, Stamp(), 0, Spectrum(-1.5f)); },
       false, -2, -1.5f, -1.5, "-1.5"},
      {"block-bool: the last state and the fraction of time true",
       [] { return TPValue::NewBlockBool(kChannel, Stamp(), 0, BoolBlock()); }, true, 1, 0.5f, 0.5, "0.5"},
      {"unusable block-bool", [] { return TPValue::NewBlockBool(kChannel, Stamp(), kUnusable, BoolBlock()); }, false,
       0, 0, 0, ""},
      {"characteristic: its double", [] { return NewCharacteristic(1.25, 0); }, true, 1, 1.25f, 1.25, "1.25"},
      {"unusable characteristic", [] { return NewCharacteristic(1.25, kUnusable); }, false, 0, 0, 0, ""},
      {"counter: its count", [] { return NewCounter(7, 0); }, true, 7, 7, 7, "7"},
      {"marker: no number, its texts", [] { return NewMarker("Stop", "Lager", 0); }, false, 0, 0, 0,
       "Marker Info: 'Stop', Text: 'Lager'"},
  };
  for (const ViewCase& c : cases) ValueTest::ExpectViews(c);
}

TEST(TPValuePayloads, BlockAccessorsAskTheirBlock) {
  PayloadTest::Owners values;
  // Samples 2, 4 and 6 lie at 0, 10 and 20 ns. The last one also lasts a full step, so the
  // duration is 3 * 10 = 30 and not 20.
  const TPValue* value = values.Keep(TPValue::NewBlockTime(kChannel, Stamp(), 0, Block({2, 4, 6})));
  const int64_t start = value->timeNs;
  EXPECT_EQ(value->GetBlockSampleCount(), 3u);
  EXPECT_EQ(value->GetBlockDuration(), 30);
  EXPECT_EQ(value->GetAnyBlockDuration(), 30);
  EXPECT_EQ(value->GetBlockSampleTime(1).count, start + 10);
  // The cursor is optional: the calls below pass null as well and still get their sample.
  SPBlockReadCursor cursor;
  TPValue* sample = values.Keep(value->GetBlockSample(2, &cursor));
  ASSERT_NE(sample, nullptr);
  EXPECT_EQ(sample->FloatB(), 6.0f);
  EXPECT_EQ(sample->channelId, kChannel);
  EXPECT_EQ(value->GetBlockSampleFloat(1, nullptr), 4.0f);
  // 15 ns falls between the samples at 10 and 20, and the earlier one applies, so the result is 4.
  EXPECT_EQ(values.Keep(value->GetBlockSampleAtTime(start + 15, nullptr))->FloatB(), 4.0f);
  EXPECT_EQ(values.Keep(value->GetBlockMinValue())->kind, TPValueKind::Minimum);
  EXPECT_EQ(values.Keep(value->GetBlockMaxValue())->FloatB(), 6.0f);
  EXPECT_EQ(values.Keep(value->GetBlockMeanValue())->FloatB(), 4.0f);
  EXPECT_EQ(values.Keep(value->GetBlockLastValue())->FloatB(), 6.0f);
  EXPECT_TRUE(value->IsBlockUsable());
  EXPECT_EQ(value->GetBlockActualValue(), 7.0f) << "the record's actual value";
  EXPECT_FALSE(values.Keep(TPValue::NewBlockTime(kChannel, Stamp(), 0, Block({1, 2}, 3)))->IsBlockUsable())
      << "individually timed samples";

  const TPValue* bools = values.Keep(TPValue::NewBlockBool(kChannel, Stamp(), 0, BoolBlock()));
  EXPECT_EQ(bools->GetBoolBlockSampleCount(), 2u);
  // Two ticks of 1000 ns each; the last state lasts until the end of the block, as with timed
  // samples.
  EXPECT_EQ(bools->GetBoolBlockDuration(), 2000);
  EXPECT_EQ(bools->GetAnyBlockDuration(), 2000);
  SPBoolBlockReadCursor boolCursor;
  EXPECT_EQ(bools->GetBoolBlockSampleTime(1, &boolCursor).count, start + 1000);
  EXPECT_TRUE(bools->GetBoolBlockSampleBool(1, &boolCursor));
  EXPECT_FALSE(bools->GetBoolBlockSampleBool(0, nullptr));
  EXPECT_EQ(values.Keep(bools->GetBoolBlockSample(1, nullptr))->type, TPValueType::Bool);
  // 1500 ns lies in the second state, which runs from 1000 to 2000 ns, so the sample is true.
  EXPECT_EQ(values.Keep(bools->GetBoolBlockSampleAtTime(Stamp().PlusNs(1500)))->payload[0], 1);
  EXPECT_EQ(values.Keep(bools->GetBoolBlockMinValue())->kind, TPValueKind::Minimum);
  // The maximum is true, which first occurs at tick 1, and the value carries that sample's time
  // instead of the block's start.
  EXPECT_EQ(values.Keep(bools->GetBoolBlockMaxValue())->timeNs, start + 1000);
  EXPECT_EQ(values.Keep(bools->GetBoolBlockMeanValue())->FloatB(), 0.5f);
  EXPECT_EQ(values.Keep(bools->GetBoolBlockLastValue())->payload[0], 1);

  // Another type gives the defaults.
  const TPValue* number = values.Keep(TPValue::NewFloat(kChannel, Stamp(), 0, TPValueKind::Sample, 3));
  // A wrong type is not an error for these accessors: counts and numbers come back as zero, flags
  // as false and values as null, so callers must check for null before using a returned value.
  EXPECT_EQ(number->GetBlockSampleCount(), 0u);
  EXPECT_EQ(number->GetAnyBlockDuration(), 0);
  EXPECT_TRUE(number->GetBlockSampleTime(0).IsDuration());
  EXPECT_EQ(number->GetBlockSample(0, nullptr), nullptr);
  EXPECT_EQ(number->GetBlockSampleFloat(0, nullptr), 0.0f);
  EXPECT_EQ(number->GetBlockMinValue(), nullptr);
  EXPECT_FALSE(number->IsBlockUsable());
  EXPECT_EQ(number->GetBlockActualValue(), 0.0f);
  EXPECT_EQ(number->GetSpectrumMaxValue(), nullptr);
  EXPECT_EQ(number->GetBoolBlockSampleCount(), 0u);
  EXPECT_FALSE(number->GetBoolBlockSampleBool(0, nullptr));
  EXPECT_EQ(number->GetBoolBlockLastValue(), nullptr);
  EXPECT_EQ(bools->GetBlockSample(0, nullptr), nullptr) << "a block-bool value is no block-time value";
}

}  // namespace
