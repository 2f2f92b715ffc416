#include "HDB/Stores/THDBPackedValue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "Common/Memory/BlockMemManager.h"
#include "Common/Memory/TPMemoryBlockManager.h"
#include "Common/Memory/TPStackMemCache.h"

#include "support/ValueTestSupport.h"

namespace {

using Client::TPValue;
using Client::TPValueKind;
using Client::TPValueType;
using HDB::ReleasePackedValueList;
using HDB::TPPackedValue;
using HDB::TPPackedValueList;
using ValueTest::FakeChannel;
using ValueTest::Stamp;
using ValueTest::Values;

constexpr uint64_t Bit(int n) { return uint64_t{1} << n; }

// The state bits a compact entry keeps and where it keeps them.
struct MappedBit {
  const char* name;
  uint64_t state;
  uint32_t packed;
};

const MappedBit kMappedBits[] = {
    {"scalar payload 0x100", 0x100, 0x1},
    {"Forced", 0x200, 0x2},
    {"Invalid 0x1000", 0x1000, 0x4},
    {"Wirebreak", 0x100000, 0x8},
    {"Overrange", 0x200000, 0x10},
    {"Underrange", 0x400000, 0x20},
    {"Intermittent", 0x40000000, 0x40},
    {"NoMean 0x4", 0x4, 0x80},
    {"HWFailure", 0x20000, 0x200},
    {"bit 19", 0x80000, 0x400},
    {"bit 23", 0x800000, 0x800},
    {"Invalid 0x1000000", 0x1000000, 0x1000},
    {"Infinite", 0x2000000, 0x2000},
    {"NaN", 0x4000000, 0x4000},
    {"class bit 27", 0x8000000, 0x8000},
    {"class bit 28", 0x10000000, 0x10000},
    {"SyncFailed bit 33", Bit(33), 0x20000},
    {"bit 35", Bit(35), 0x40000},
};

uint64_t AllMappedStates() {
  uint64_t all = 0;
  for (const MappedBit& bit : kMappedBits) all |= bit.state;
  return all;
}

// Whether a value may be compact: a sample of a compact type whose state has no bit of the
// masks 0xA005ECFB (low word) and 0x00FFFFF5 (high word).
bool MayBeCompact(const TPValue& value) {
  const auto type = static_cast<uint8_t>(value.type);
  const bool compactType = (type >= 1 && type <= 4) || type == 11 || type == 17 || type == 253 || type == 254;
  const auto low = static_cast<uint32_t>(value.state);
  const auto high = static_cast<uint32_t>(value.state >> 32);
  return value.kind == TPValueKind::Sample && compactType && (low & 0xA005ECFB) == 0 && (high & 0x00FFFFF5) == 0;
}

void SetWords(TPValue* value, uint32_t wordA, uint32_t wordB) {
  uint8_t bytes[8];
  std::memcpy(bytes, &wordA, 4);
  std::memcpy(bytes + 4, &wordB, 4);
  value->SetPayloadBytes(bytes);
}

// A value of an inline type the makers do not make (17, 18, 253, 254, 0): a None with that type.
TPValue* NewOfType(TPValueType type, uint32_t wordA, uint32_t wordB) {
  TPValue* value = TPValue::NewNone(9, Stamp(), 0, TPValueKind::Sample);
  value->type = type;
  SetWords(value, wordA, wordB);
  return value;
}

// The payload bytes a rebuilt compact value must carry: the bool byte with its float mirror,
// the 8 bytes of an int64 or double, word B of a float (word A 0), nothing otherwise.
std::vector<uint8_t> RebuiltPayload(const TPValue& original) {
  std::vector<uint8_t> bytes(8, 0);
  switch (original.type) {
    case TPValueType::Bool: {
      bytes[0] = original.payload[0];
      const float mirror = original.payload[0] ? 1.0f : 0.0f;
      std::memcpy(bytes.data() + 4, &mirror, 4);
      break;
    }
    case TPValueType::Int64:
    case TPValueType::Double:
      std::memcpy(bytes.data(), original.payload, 8);
      break;
    case TPValueType::Float:
    case TPValueType::Float24:
      std::memcpy(bytes.data() + 4, original.payload + 4, 4);
      break;
    default:
      break;
  }
  return bytes;
}

// What a compact entry gives back: the stamp without its reserved byte, kind Sample, the type
// and state, the scratch value's channel, no conversion flags, the payload as above.
void ExpectRebuilt(const TPValue& original, const TPValue& rebuilt, int64_t scratchChannel, const std::string& what) {
  EXPECT_EQ(rebuilt.timeNs, original.timeNs) << what;
  EXPECT_EQ(rebuilt.timeZone, original.timeZone) << what;
  EXPECT_EQ(rebuilt.timeDaylight, original.timeDaylight) << what;
  EXPECT_EQ(rebuilt.timeFlags, original.timeFlags) << what;
  EXPECT_EQ(rebuilt.timeReserved, 0) << what;
  EXPECT_EQ(rebuilt.ConversionFlags(), 0) << what;
  EXPECT_EQ(rebuilt.kind, TPValueKind::Sample) << what;
  EXPECT_EQ(rebuilt.type, original.type) << what;
  EXPECT_EQ(rebuilt.channelId, scratchChannel) << what;
  EXPECT_EQ(rebuilt.state, original.state) << what;
  EXPECT_FALSE(rebuilt.HasHeapPayload()) << what;
  EXPECT_EQ(std::vector<uint8_t>(rebuilt.payload, rebuilt.payload + 8), RebuiltPayload(original)) << what;
  EXPECT_EQ(rebuilt.payloadSize, 0u) << what;
}

// Every field but the count: heap payloads by TPValue::IsEqual, inline ones byte for byte.
void ExpectSameValue(const TPValue& expected, const TPValue& actual, const std::string& what) {
  EXPECT_EQ(actual.timeNs, expected.timeNs) << what;
  EXPECT_EQ(actual.timeZone, expected.timeZone) << what;
  EXPECT_EQ(actual.timeDaylight, expected.timeDaylight) << what;
  EXPECT_EQ(actual.timeReserved, expected.timeReserved) << what;
  EXPECT_EQ(actual.timeFlags, expected.timeFlags) << what;
  EXPECT_EQ(actual.ConversionFlags(), expected.ConversionFlags()) << what;
  EXPECT_EQ(actual.kind, expected.kind) << what;
  EXPECT_EQ(actual.type, expected.type) << what;
  EXPECT_EQ(actual.channelId, expected.channelId) << what;
  EXPECT_EQ(actual.state, expected.state) << what;
  if (expected.HasHeapPayload()) {
    EXPECT_TRUE(TPValue::IsEqual(&expected, &actual)) << what;
    return;
  }
  EXPECT_EQ(std::memcmp(actual.payload, expected.payload, 8), 0) << what;
  EXPECT_EQ(actual.payloadSize, expected.payloadSize) << what;
}

// A scratch value full of other content, so that a rebuild has to write every field.
void Scribble(TPValue* scratch) {
  scratch->timeNs = -1;
  scratch->timeZone = 99;
  scratch->timeDaylight = 98;
  scratch->timeReserved = 0x77;
  scratch->timeFlags = 0x11;
  scratch->SetConversionFlags(1);
  scratch->kind = TPValueKind::Maximum;
  scratch->type = TPValueType::Complex;
  scratch->state = 0x2 | Bit(40);
  SetWords(scratch, 0xDEADBEEF, 0xFEEDFACE);
  scratch->payloadSize = 17;
}

struct CompactCase {
  const char* what;
  std::function<TPValue*()> make;
};

// Every compact type, with each mapped state bit alone, all of them and levels in the top
// byte, comes back from Assign and GetValue exactly; the packed state follows the table.
TEST(TPPackedValue, CompactSamplesComeBackExactly) {
  const TPUTCTime time = TPUTCTime::FromPartsZone(2031, 7, 8, 9, 10, 11, 12, 13, 14, -30, 60, true);
  const CompactCase types[] = {
      {"bool true", [&] { return TPValue::NewBool(9, time, 0, TPValueKind::Sample, true); }},
      {"bool false", [&] { return TPValue::NewBool(9, time, 0, TPValueKind::Sample, false); }},
      {"int64", [&] { return TPValue::NewInt64(9, time, 0, TPValueKind::Sample, -0x123456789ABCDEF); }},
      {"float", [&] { return TPValue::NewFloat(9, time, 0, TPValueKind::Sample, -1.5e-3f); }},
      {"double", [&] { return TPValue::NewDouble(9, time, 0, TPValueKind::Sample, 1.0 / 3.0); }},
      {"none", [&] { return TPValue::NewNone(9, time, 0, TPValueKind::Sample); }},
      // Word A is no part of a 24-bit float and is not kept.
      {"float24", [] { return NewOfType(TPValueType::Float24, 0x12345678, 0x00ABCDEF); }},
      {"253", [] { return NewOfType(TPValueType::NoMeanNone, 0, 0); }},
      {"254", [] { return NewOfType(TPValueType::NoPayload, 0, 0); }},
  };
  struct StateCase {
    std::string what;
    uint64_t state;
    uint32_t packed;
  };
  std::vector<StateCase> states = {{"no state", 0, 0}};
  uint32_t allPacked = 0;
  for (const MappedBit& bit : kMappedBits) {
    states.push_back({bit.name, bit.state, bit.packed});
    allPacked |= bit.packed;
  }
  states.push_back({"all mapped bits", AllMappedStates(), allPacked});
  for (const uint32_t level : {0x01u, 0x7Fu, 0x80u, 0xFFu})
    states.push_back({"level " + std::to_string(level), uint64_t{level} << 56, level << 24});
  states.push_back({"all bits and level 0xA5", AllMappedStates() | (uint64_t{0xA5} << 56), allPacked | 0xA5000000});

  Values values;
  TPValue* scratch = values(TPValue::NewInt64(0x55, Stamp(), 0, TPValueKind::Sample, 0));
  for (const CompactCase& type : types) {
    for (const StateCase& state : states) {
      const std::string what = std::string(type.what) + " / " + state.what;
      TPValue* original = values(type.make());
      original->SetStamp(time);
      original->state = state.state;
      original->SetConversionFlags(1);  // neither kept nor given back
      original->timeReserved = 0x5A;

      TPPackedValue entry;
      entry.Assign(original);
      EXPECT_EQ(entry.type, static_cast<uint8_t>(original->type)) << what;
      EXPECT_EQ(entry.packedState, state.packed) << what;
      EXPECT_EQ(entry.GetMemorySize(), 0) << what;
      EXPECT_EQ(original->RefCount(), 1u) << what;

      Scribble(scratch);
      ASSERT_EQ(entry.GetValue(scratch), scratch) << what;
      ExpectRebuilt(*original, *scratch, 0x55, what);
      EXPECT_EQ(scratch->RefCount(), 1u) << what;
    }
  }
}

// A bool's payload byte other than 1 stays; its mirror says true.
TEST(TPPackedValue, BoolKeepsItsByteAndGetsItsMirror) {
  Values values;
  TPValue* original = values(TPValue::NewBool(9, Stamp(), 0, TPValueKind::Sample, true));
  original->payload[0] = 0x7E;
  TPPackedValue entry;
  entry.Assign(original);
  TPValue* scratch = values(TPValue::NewBool(9, Stamp(), 0, TPValueKind::Sample, false));
  ASSERT_EQ(entry.GetValue(scratch), scratch);
  EXPECT_EQ(scratch->payload[0], 0x7E);
  EXPECT_EQ(scratch->FloatB(), 1.0f);
  EXPECT_TRUE(scratch->GetBool());
}

// A scratch value that owns a heap payload gives it up before it is rebuilt.
TEST(TPPackedValue, RebuildFreesTheScratchPayload) {
  std::atomic<int> deleted{0};
  Values values;
  TPValue* scratch = TPValue::NewChannelConfig(new FakeChannel(3, &deleted));
  values(scratch);
  TPValue* original = values(TPValue::NewDouble(9, Stamp(), 0x200, TPValueKind::Sample, 2.5));
  TPPackedValue entry;
  entry.Assign(original);
  ASSERT_EQ(entry.GetValue(scratch), scratch);
  EXPECT_EQ(deleted.load(), 1);
  ExpectRebuilt(*original, *scratch, 3, "double over a channel value");
}

struct FullCase {
  std::string what;
  std::function<TPValue*()> make;
};

std::vector<FullCase> FullCases(std::atomic<int>& deleted) {
  const TPUTCTime time = Stamp();
  auto doubleWith = [time](uint64_t state) {
    return [time, state] {
      TPValue* value = TPValue::NewDouble(9, time, 0, TPValueKind::Sample, -7.25);
      value->state = state;
      return value;
    };
  };
  std::vector<FullCase> cases = {
      {"ConfigError 0x10000", doubleWith(0x10000)},
      {"Incomplete 0x20000000", doubleWith(0x20000000)},
      {"mean double", [time] { return TPValue::NewDouble(9, time, 0x200, TPValueKind::Mean, 4.5); }},
      {"minimum float", [time] { return TPValue::NewFloat(9, time, 0, TPValueKind::Minimum, 1.5f); }},
      {"maximum int64", [time] { return TPValue::NewInt64(9, time, 0, TPValueKind::Maximum, 12); }},
      {"last bool", [time] { return TPValue::NewBool(9, time, 0, TPValueKind::Last, true); }},
      {"unspecified kind none", [time] { return TPValue::NewNone(9, time, 0, TPValueKind::Unspecified); }},
      {"mean none", [time] { return TPValue::NewNone(9, time, 0x2000, TPValueKind::Mean); }},
      {"complex", [time] { return TPValue::NewComplex(9, time, 0, TPValueKind::Sample, 1, -2); }},
      {"type 18", [] { return NewOfType(TPValueType::ComplexDouble, 0x3F800000, 0x40000000); }},
      {"type 0", [] { return NewOfType(static_cast<TPValueType>(0), 0, 0); }},
      {"string", [time] { return TPValue::NewText(9, time, 0x200, TPValueKind::Sample, "abcdef"); }},
      {"empty string", [time] { return TPValue::NewText(9, time, 0, TPValueKind::Sample, ""); }},
      {"utf-8 string", [time] { return TPValue::NewWideText(9, time, 0, TPValueKind::Sample, u"\u03a9m"); }},
      {"time", [time] { return TPValue::NewTime(9, time, 0, TPValueKind::Sample, time); }},
      {"channel", [&deleted] { return TPValue::NewChannelConfig(new FakeChannel(12, &deleted)); }},
  };
  // Every bit of the high word but 1, 3 and 24-31, and every low bit the masks refuse but
  // the heap bit, which no inline value carries.
  for (int n = 32; n < 56; ++n)
    if (n != 33 && n != 35) cases.push_back({"state bit " + std::to_string(n), doubleWith(Bit(n))});
  for (int n = 1; n < 32; ++n)
    if (0xA005ECFBu & (1u << n)) cases.push_back({"state bit " + std::to_string(n), doubleWith(Bit(n))});
  return cases;
}

// Values that may not be compact are held in full form: heap values by reference, inline
// ones as a copy in a cell of their own; GetValue gives a further reference or copy.
TEST(TPPackedValue, OtherValuesAreHeldInFullForm) {
  std::atomic<int> deleted{0};
  const std::vector<FullCase> cases = FullCases(deleted);
  for (const FullCase& c : cases) {
    TPValue* original = c.make();
    ASSERT_NE(original, nullptr) << c.what;
    original->timeReserved = 3;  // a full value keeps every field
    original->SetConversionFlags(1);
    const bool heap = original->HasHeapPayload();
    {
      TPPackedValue entry;
      entry.Assign(original);
      EXPECT_EQ(entry.type, 0) << c.what;
      EXPECT_EQ(entry.timeNs, original->timeNs) << c.what;
      ASSERT_NE(entry.value, nullptr) << c.what;
      if (heap) {
        EXPECT_EQ(entry.value, original) << c.what;
        EXPECT_EQ(original->RefCount(), 2u) << c.what;
      } else {
        EXPECT_NE(entry.value, original) << c.what;
        EXPECT_EQ(entry.value->RefCount(), 1u) << c.what;
        EXPECT_EQ(original->RefCount(), 1u) << c.what;
      }
      ExpectSameValue(*original, *entry.value, c.what);

      Values values;
      TPValue* scratch = values(TPValue::NewInt64(0x55, Stamp(), 0, TPValueKind::Sample, 0));
      TPValue* got = entry.GetValue(scratch);
      ASSERT_NE(got, nullptr) << c.what;
      EXPECT_NE(got, scratch) << c.what;
      if (heap) {
        EXPECT_EQ(got, original) << c.what;
        EXPECT_EQ(original->RefCount(), 3u) << c.what;
      } else {
        EXPECT_NE(got, original) << c.what;
        EXPECT_NE(got, entry.value) << c.what;
        EXPECT_EQ(got->RefCount(), 1u) << c.what;
        EXPECT_EQ(entry.value->RefCount(), 1u) << c.what;
      }
      ExpectSameValue(*original, *got, c.what);
      TPValue::Release(got);
    }
    EXPECT_EQ(original->RefCount(), 1u) << c.what << ": the entry gave its reference back";
    TPValue::Release(original);
  }
  EXPECT_EQ(deleted.load(), 1);
}

// A heap value whose count has reached 241 is copied, when it is assigned and when it is
// read; the shared value keeps its count.
TEST(TPPackedValue, SharedValueAtCount241IsCopied) {
  TPValue* text = TPValue::NewText(9, Stamp(), 0, TPValueKind::Sample, "often shared");
  for (int i = 1; i < 241; ++i) ASSERT_EQ(TPValue::Share(text), text);
  ASSERT_EQ(text->RefCount(), 241u);
  {
    TPPackedValue assigned;
    assigned.Assign(text);
    ASSERT_NE(assigned.value, nullptr);
    EXPECT_NE(assigned.value, text);
    EXPECT_EQ(assigned.value->RefCount(), 1u);
    EXPECT_TRUE(TPValue::IsEqual(assigned.value, text));
    EXPECT_EQ(text->RefCount(), 241u);
  }
  for (int i = 1; i < 241; ++i) TPValue::Release(text);
  ASSERT_EQ(text->RefCount(), 1u);

  TPPackedValue held;
  held.Assign(text);
  ASSERT_EQ(held.value, text);
  for (int i = 2; i < 241; ++i) TPValue::Share(text);
  ASSERT_EQ(text->RefCount(), 241u);
  TPValue* got = held.GetValue(nullptr);
  ASSERT_NE(got, nullptr);
  EXPECT_NE(got, text);
  EXPECT_EQ(got->RefCount(), 1u);
  EXPECT_EQ(got->GetText(), "often shared");
  EXPECT_EQ(text->RefCount(), 241u);
  TPValue::Release(got);
  for (int i = 2; i < 241; ++i) TPValue::Release(text);
  EXPECT_EQ(text->RefCount(), 2u);  // the original reference and the entry's
  TPValue::Release(text);
}

TEST(TPPackedValue, MemorySizeCountsHeldValues) {
  std::atomic<int> deleted{0};
  const TPUTCTime time = Stamp();
  const struct {
    const char* what;
    std::function<TPValue*()> make;
    int size;
  } cases[] = {
      {"compact float", [&] { return TPValue::NewFloat(9, time, 0, TPValueKind::Sample, 1); }, 0},
      {"compact none", [&] { return TPValue::NewNone(9, time, 0x200, TPValueKind::Sample); }, 0},
      {"mean double", [&] { return TPValue::NewDouble(9, time, 0, TPValueKind::Mean, 1); }, 40},
      {"string of 6", [&] { return TPValue::NewText(9, time, 0, TPValueKind::Sample, "abcdef"); }, 46},
      {"time", [&] { return TPValue::NewTime(9, time, 0, TPValueKind::Sample, time); }, 52},
      {"channel of 239", [&] { return TPValue::NewChannelConfig(new FakeChannel(12, &deleted)); }, 279},
      {"nothing", [] { return nullptr; }, 0},
  };
  for (const auto& c : cases) {
    TPValue* value = c.make();
    TPPackedValue entry;
    entry.Assign(value);
    EXPECT_EQ(entry.GetMemorySize(), c.size) << c.what;
    TPValue::Release(value);
  }
  EXPECT_EQ(TPPackedValue().GetMemorySize(), 0);
}

// An empty full-form entry and a type code that is no compact type give null.
TEST(TPPackedValue, EmptyOrUnknownEntriesGiveNull) {
  Values values;
  TPValue* scratch = values(TPValue::NewInt64(0x55, Stamp(), 0, TPValueKind::Sample, 0));
  EXPECT_EQ(TPPackedValue().GetValue(scratch), nullptr) << "never assigned";

  TPPackedValue assignedNull;
  assignedNull.Assign(values(TPValue::NewText(9, Stamp(), 0, TPValueKind::Sample, "x")));
  assignedNull.Assign(nullptr);
  EXPECT_EQ(assignedNull.type, 0);
  EXPECT_EQ(assignedNull.GetValue(scratch), nullptr) << "assigned null";

  for (const int code : {5, 6, 7, 9, 10, 12, 15, 16, 18, 19, 20, 100, 252, 255}) {
    TPPackedValue entry;
    entry.Assign(values(TPValue::NewDouble(9, Stamp(), 0, TPValueKind::Sample, 1)));
    entry.type = static_cast<uint8_t>(code);
    Scribble(scratch);
    EXPECT_EQ(entry.GetValue(scratch), nullptr) << "type " << code;
    EXPECT_EQ(scratch->timeNs, -1) << "type " << code << ": the scratch stays untouched";
  }

  TPPackedValue compact;
  compact.Assign(values(TPValue::NewDouble(9, Stamp(), 0, TPValueKind::Sample, 1)));
  EXPECT_EQ(compact.GetValue(nullptr), nullptr) << "compact without scratch";
}

// Assigning again, destroying and moving give each held reference back exactly once.
TEST(TPPackedValue, HeldReferencesGoBackOnce) {
  Values values;
  TPValue* first = values(TPValue::NewText(9, Stamp(), 0, TPValueKind::Sample, "first"));
  TPValue* second = values(TPValue::NewText(9, Stamp(), 0, TPValueKind::Sample, "second"));
  TPValue* sample = values(TPValue::NewFloat(9, Stamp(), 0, TPValueKind::Sample, 2));
  {
    TPPackedValue entry;
    entry.Assign(first);
    entry.Assign(first);  // the held value itself again
    EXPECT_EQ(first->RefCount(), 2u);
    entry.Assign(second);
    EXPECT_EQ(first->RefCount(), 1u);
    EXPECT_EQ(second->RefCount(), 2u);

    TPPackedValue moved(std::move(entry));
    EXPECT_EQ(moved.value, second);
    EXPECT_EQ(entry.type, 0);
    EXPECT_EQ(entry.value, nullptr);
    EXPECT_EQ(second->RefCount(), 2u);

    TPPackedValue target;
    target.Assign(first);
    target = std::move(moved);
    EXPECT_EQ(first->RefCount(), 1u);
    EXPECT_EQ(target.value, second);
    EXPECT_EQ(second->RefCount(), 2u);

    target.Assign(sample);  // compact now: nothing held
    EXPECT_EQ(second->RefCount(), 1u);
    EXPECT_NE(target.type, 0);
    target.Assign(second);
  }
  EXPECT_EQ(second->RefCount(), 1u);
}

// The entry's own value assigned again while the entry holds its only reference survives.
TEST(TPPackedValue, HeldValueAssignedAgainSurvives) {
  std::atomic<int> deleted{0};
  TPValue* channel = TPValue::NewChannelConfig(new FakeChannel(12, &deleted));
  TPPackedValue entry;
  entry.Assign(channel);
  TPValue::Release(channel);
  ASSERT_EQ(channel->RefCount(), 1u);
  entry.Assign(entry.value);
  EXPECT_EQ(deleted.load(), 0);
  EXPECT_EQ(entry.value, channel);
  EXPECT_EQ(channel->RefCount(), 1u);
  EXPECT_EQ(channel->channelId, 12);
  entry.Assign(nullptr);
  EXPECT_EQ(deleted.load(), 1);
}

TEST(ReleasePackedValueList, ReleasesEveryHeldValue) {
  std::atomic<int> deleted{0};
  Values values;
  TPValue* shared = values(TPValue::NewText(9, Stamp(), 0, TPValueKind::Sample, "kept by the caller"));
  TPPackedValueList list;
  constexpr int kChannels = 50;
  for (int i = 0; i < kChannels; ++i) {
    TPValue* channel = TPValue::NewChannelConfig(new FakeChannel(100 + i, &deleted));
    list.emplace_back().Assign(channel);
    TPValue::Release(channel);  // the list holds the last reference
    list.emplace_back().Assign(shared);
    TPValue* sample = TPValue::NewDouble(9, Stamp(), 0, TPValueKind::Sample, i);
    list.emplace_back().Assign(sample);
    TPValue::Release(sample);
    list.emplace_back();  // empty full form
  }
  ASSERT_EQ(shared->RefCount(), 1u + kChannels);
  ASSERT_EQ(deleted.load(), 0);

  ReleasePackedValueList(&list);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(deleted.load(), kChannels);
  EXPECT_EQ(shared->RefCount(), 1u);

  ReleasePackedValueList(&list);  // an empty list, and no list
  ReleasePackedValueList(nullptr);
  EXPECT_EQ(shared->RefCount(), 1u);
}

// Random values of every kind, type and state, assigned into reused entries of a list: each
// comes back as the packed form keeps it, and every held reference goes back.
class RandomValues {
 public:
  explicit RandomValues(uint64_t seed) : random_(seed) {}

  TPValue* Next(std::atomic<int>& deleted, int& channels) {
    TPValue* value = Make(deleted, channels);
    value->timeNs = static_cast<int64_t>(random_());
    value->timeZone = static_cast<int8_t>(random_());
    value->timeDaylight = static_cast<int8_t>(random_());
    value->timeReserved = Chance(4) ? static_cast<uint8_t>(random_()) : 0;
    value->timeFlags = static_cast<uint8_t>(random_());
    value->SetConversionFlags(Chance(4) ? 1 : 0);
    value->kind = Chance(4) ? static_cast<TPValueKind>(random_() % 6) : TPValueKind::Sample;
    // Half the states only of packable bits, the other half anything.
    uint64_t state = random_();
    if (Chance(2)) state &= AllMappedStates() | (uint64_t{0xFF} << 56);
    const uint64_t heap = value->state & Client::TPValueState::HeapPayload;
    value->state = (state & ~Client::TPValueState::HeapPayload) | heap;
    return value;
  }

 private:
  bool Chance(unsigned oneIn) { return random_() % oneIn == 0; }

  TPValue* Make(std::atomic<int>& deleted, int& channels) {
    const TPUTCTime time = Stamp();
    const uint64_t bits = random_();
    switch (random_() % 16) {
      case 0:
        return TPValue::NewBool(9, time, 0, TPValueKind::Sample, bits & 1);
      case 1:
        return TPValue::NewInt64(9, time, 0, TPValueKind::Sample, static_cast<int64_t>(bits));
      case 2:
        return NewOfType(TPValueType::Float, 0, static_cast<uint32_t>(bits));
      case 3:
        return NewOfType(TPValueType::Double, static_cast<uint32_t>(bits), static_cast<uint32_t>(bits >> 32));
      case 4:
        return NewOfType(TPValueType::None, 0, 0);
      case 5:
        return NewOfType(TPValueType::Float24, 0, static_cast<uint32_t>(bits) & 0xFFFFFF);
      case 6:
        return NewOfType(TPValueType::NoMeanNone, 0, 0);
      case 7:
        return NewOfType(TPValueType::NoPayload, 0, 0);
      case 8:
        return NewOfType(TPValueType::Complex, static_cast<uint32_t>(bits), static_cast<uint32_t>(bits >> 32));
      case 9:
        return NewOfType(TPValueType::ComplexDouble, static_cast<uint32_t>(bits), static_cast<uint32_t>(bits >> 32));
      case 10:
        return NewOfType(static_cast<TPValueType>(0), 0, 0);
      case 11:
        return TPValue::NewText(9, time, 0, TPValueKind::Sample, std::string(bits % 24, static_cast<char>('a' + bits % 26)));
      case 12:
        return TPValue::NewWideText(9, time, 0, TPValueKind::Sample, u"\u00e4\u03a9");
      case 13:
        return TPValue::NewTime(9, time, 0, TPValueKind::Sample, time);
      case 14:
        ++channels;
        return TPValue::NewChannelConfig(new FakeChannel(static_cast<int64_t>(bits), &deleted));
      default:
        return TPValue::NewDouble(9, time, 0, TPValueKind::Sample, 1.0);
    }
  }

  std::mt19937_64 random_;
};

TEST(TPPackedValue, RandomValuesRoundTrip) {
  constexpr int kValues = 100000;
  constexpr int kEntries = 64;
  std::atomic<int> deleted{0};
  int channels = 0;
  int compactCount = 0;
  RandomValues random(0x5EED18);
  TPPackedValueList list(kEntries);
  auto entry = list.begin();
  TPValue* scratch = TPValue::NewInt64(0x55, Stamp(), 0, TPValueKind::Sample, 0);
  for (int i = 0; i < kValues; ++i) {
    TPValue* original = random.Next(deleted, channels);
    ASSERT_NE(original, nullptr);
    const bool compact = MayBeCompact(*original);
    compactCount += compact;
    entry->Assign(original);
    const std::string what = "value " + std::to_string(i);
    ASSERT_EQ(entry->type != 0, compact) << what;
    TPValue* got = entry->GetValue(scratch);
    ASSERT_NE(got, nullptr) << what;
    if (compact) {
      ASSERT_EQ(got, scratch) << what;
      ExpectRebuilt(*original, *got, 0x55, what);
    } else {
      ExpectSameValue(*original, *got, what);
      TPValue::Release(got);
    }
    TPValue::Release(original);
    if (++entry == list.end()) entry = list.begin();
  }
  // Both forms were exercised in numbers.
  EXPECT_GT(compactCount, kValues / 10);
  EXPECT_GT(kValues - compactCount, kValues / 10);
  EXPECT_GT(channels, 0);
  ReleasePackedValueList(&list);
  TPValue::Release(scratch);
  EXPECT_EQ(deleted.load(), channels);
}

}  // namespace

namespace {

// Bytes in the cells of the size-class pools, where a list's runs come from.
int64_t ClassPoolBytes() {
  int64_t total = 0;
  for (int size : Common::kMemSizeClasses) {
    Common::MemClassPool(size).DrainBatchList();  // frees wait there for the collector
    total += Common::MemClassPool(size).AllocatedBytes();
  }
  return total;
}

// A container's entries cost 40 bytes each (two links and the 24-byte entry) in runs from the
// manager, not a 64-byte cell each; compact and full-form entries alike, and every run goes back
// with the list.
TEST(TPPackedValueList, EntriesTakeFortyBytesInRuns) {
  if (Common::kPlainAlloc) GTEST_SKIP() << "runs come from the C++ heap";
  ASSERT_FALSE(Common::ThreadMemCacheEnabled());  // cells are then counted one by one
  Common::TPMemoryBlockManager* nodes = Common::GetBlockMemManager(40);
  Common::TPMemoryBlockManager* wide = Common::GetBlockMemManager(64);
  const int64_t nodesBefore = nodes->AllocatedBytes();
  const int64_t wideBefore = wide->AllocatedBytes();
  const int64_t runsBefore = ClassPoolBytes();
  Values values;
  TPValue* held = values(TPValue::NewText(9, Stamp(), 0, TPValueKind::Sample, "held in full form"));
  const int64_t heldBytes = ClassPoolBytes() - runsBefore;  // the text's payload
  // Full form every 50th: fewer references than the count at which Share copies.
  constexpr int kEntries = 6000;
  constexpr int kHeldEvery = 50;
  TPPackedValueList list;
  for (int i = 0; i < kEntries; ++i) {
    if (i % kHeldEvery == 0) {
      list.emplace_back().Assign(held);
    } else {
      TPValue* sample = TPValue::NewDouble(9, Stamp(), 0, TPValueKind::Sample, i);
      list.emplace_back().Assign(sample);
      TPValue::Release(sample);
    }
  }
  const int64_t runBytes = ClassPoolBytes() - runsBefore - heldBytes;
  EXPECT_GE(runBytes, int64_t{kEntries} * 40);
  EXPECT_LE(runBytes, int64_t{kEntries} * 48);
  EXPECT_EQ(nodes->AllocatedBytes(), nodesBefore);
  EXPECT_EQ(wide->AllocatedBytes(), wideBefore);
  EXPECT_EQ(held->RefCount(), 1u + kEntries / kHeldEvery);
  ReleasePackedValueList(&list);
  EXPECT_EQ(ClassPoolBytes(), runsBefore + heldBytes);
  EXPECT_EQ(held->RefCount(), 1u);
}

// Entries inserted anywhere keep list order, positions taken before an insert still point at
// their entries, and a walk either way sees every entry once.
TEST(TPPackedValueList, InsertsKeepOrderAndPositions) {
  TPPackedValueList list;
  std::vector<TPPackedValueList::iterator> positions;
  // Even times appended, odd times inserted before their successor, one run boundary crossed
  // many times.
  constexpr int kEven = 2000;
  for (int i = 0; i < kEven; ++i) {
    TPPackedValue& entry = list.emplace_back();
    entry.timeNs = 2 * i;
    entry.type = static_cast<uint8_t>(TPValueType::Double);
    positions.push_back(std::prev(list.end()));
  }
  for (int i = kEven - 1; i >= 1; i -= 7) {
    const auto inserted = list.emplace(positions[i]);
    inserted->timeNs = 2 * i - 1;
    inserted->type = static_cast<uint8_t>(TPValueType::Double);
  }
  for (int i = 0; i < kEven; ++i) ASSERT_EQ(positions[i]->timeNs, 2 * i);
  int64_t previous = -1;
  size_t forward = 0;
  for (const HDB::TPPackedValue& entry : std::as_const(list)) {
    ASSERT_GT(entry.timeNs, previous);
    previous = entry.timeNs;
    ++forward;
  }
  EXPECT_EQ(forward, list.size());
  EXPECT_EQ(list.size(), size_t{kEven} + (kEven - 1 + 6) / 7);
  size_t backward = 0;
  for (auto it = list.end(); it != list.begin();) {
    --it;
    ++backward;
  }
  EXPECT_EQ(backward, list.size());
  EXPECT_EQ(list.front().timeNs, 0);
  EXPECT_EQ(list.back().timeNs, 2 * (kEven - 1));
  list.clear();
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(list.begin(), list.end());
  list.emplace_back().timeNs = 5;  // usable again after a clear
  EXPECT_EQ(list.size(), 1u);
  EXPECT_EQ(list.front().timeNs, 5);
}

}  // namespace
