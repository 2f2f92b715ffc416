#include "Common/ValueStreams/TPValueBuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "Common/Runtime/TPStringTranslator.h"
#include "support/RecordingLog.h"
#include "support/ValueListSupport.h"

namespace {

using Client::TPKindOptions;
using Client::TPValue;
using Client::TPValueKind;
using Client::TPValueState;
using Client::TPValueType;
using Common::TPValueBuffer;
using ValueList::FakeGroup;
using ValueList::Values;

constexpr int64_t kSecond = 1'000'000'000;

TPUTCTime At(int64_t offsetNs) {
  TPUTCTime time = TPUTCTime::FromParts(2024, 5, 1, 8, 0, 0, 0, 0, 0, true);
  time.count += offsetNs;
  return time;
}

TPValue* Float(int64_t channel, int64_t offsetNs, TPValueKind kind = TPValueKind::Sample, float number = 1) {
  return TPValue::NewFloat(channel, At(offsetNs), 0, kind, number);
}

std::vector<int64_t> Channels(const TPValueBuffer& buffer) {
  std::vector<int64_t> channels;
  for (const TPValue* value : buffer.Values()) channels.push_back(value->channelId);
  return channels;
}

// Without group every value goes in until the bytes pass 32 MiB; the next
// value is refused with one log line, later ones silently, and a drained
// buffer takes values again.
TEST(TPValueBuffer, HardLimitAndOverflowMessage) {
  Common::RegisterValueBufferMessages();
  TestSupport::ScopedRecordingLog log;
  TPValueBuffer buffer(0x1234, nullptr);
  const int64_t fits = TPValueBuffer::DefaultHardBytes / TPValue::AccountedSize + 1;
  for (int64_t i = 0; i < fits; ++i) ASSERT_TRUE(buffer.Add(Float(1, i)));
  EXPECT_FALSE(buffer.Add(Float(1, fits)));
  EXPECT_FALSE(buffer.Add(Float(1, fits + 1)));
  EXPECT_TRUE(buffer.IsOverflowed());
  const auto entries = log.Take();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].text, "Value Buffer overflow. ID: 0000000000001234, Name: ");
  EXPECT_EQ(entries[0].priority, LOG_ERROR);
  EXPECT_EQ(entries[0].logClass, 2);
  TPValueBuffer other;
  EXPECT_FALSE(buffer.Append(other, false));
  while (TPValue* value = buffer.GetNextValue(true)) (void)value;
  EXPECT_FALSE(buffer.IsOverflowed());
  EXPECT_EQ(buffer.Bytes(), 0);
  EXPECT_TRUE(buffer.Add(Float(1, 0)));
}

struct GateCase {
  const char* what;
  bool storing;
  uint32_t preStartCount;
  int64_t offsetNs;  // of the value from the start time
  bool validValueTime;
  TPValueKind kind;
  TPValueType type;
  uint64_t state;
  bool force;
  bool accepted;
};

// The group's gate, kinds and types; kind options 0x0A (means, maxima) and
// type mask floats and 8-bit texts.
TEST(TPValueBuffer, GroupGateKindsAndTypes) {
  constexpr auto F = TPValueType::Float;
  constexpr auto S = TPValueKind::Sample;
  const GateCase cases[] = {
      {"wanted kind and type", true, 0, 0, true, TPValueKind::Mean, F, 0, false, true},
      {"group not storing", false, 0, 0, true, TPValueKind::Mean, F, 0, false, false},
      {"forced past a group not storing", false, 0, 0, true, TPValueKind::Mean, F, 0, true, true},
      {"before the start", true, 0, -1, true, TPValueKind::Mean, F, 0, false, false},
      {"before the start, values before it wanted", true, 1, -1, true, TPValueKind::Mean, F, 0, false, true},
      {"value time not valid", true, 0, 0, false, TPValueKind::Mean, F, 0, false, false},
      {"kind not wanted", true, 0, 0, true, TPValueKind::Minimum, F, 0, false, false},
      {"forced kind not wanted", true, 0, 0, true, TPValueKind::Minimum, F, 0, true, false},
      {"kind 0", true, 0, 0, true, TPValueKind::Unspecified, F, 0, true, false},
      {"sample not wanted", true, 0, 0, true, S, F, 0, false, false},
      {"sample with NoMean", true, 0, 0, true, S, F, TPValueState::NoMean, false, true},
      {"forced sample", true, 0, 0, true, S, F, 0, true, true},
      {"type not wanted", true, 0, 0, true, TPValueKind::Mean, TPValueType::Double, 0, false, false},
      {"forced type not wanted", true, 0, 0, true, TPValueKind::Mean, TPValueType::Double, 0, true, true},
      {"text sample with NoMean", true, 0, 0, true, S, TPValueType::String, 0, false, true},
  };
  for (const GateCase& c : cases) {
    SCOPED_TRACE(c.what);
    FakeGroup group;
    group.settings.storing = c.storing;
    group.settings.startTime = At(0);
    group.settings.preStartCount = c.preStartCount;
    group.settings.kindOptions = TPKindOptions::Means | TPKindOptions::Maxima;
    group.settings.typeMask = 0x4 | 0x20;
    TPValueBuffer buffer(1, &group);
    TPValue* value = c.type == TPValueType::String
                         ? TPValue::NewText(1, At(c.offsetNs), c.state, c.kind, "t")
                         : TPValue::NewFloat(1, At(c.offsetNs), c.state, c.kind, 1);
    value->type = c.type;
    if (!c.validValueTime) value->timeFlags = 0;
    EXPECT_EQ(buffer.Add(value, c.force), c.accepted);
    EXPECT_EQ(buffer.Count(), c.accepted ? 1 : 0);
  }
}

// A UTF-8 text the group does not take becomes an 8-bit text sample.
TEST(TPValueBuffer, RefusedUtf8TextBecomesEightBitText) {
  FakeGroup group;
  group.settings.typeMask = 0x20;
  TPValueBuffer buffer(1, &group);
  const std::u16string text = u"Gr\u00fc\u00dfe";
  EXPECT_TRUE(buffer.Add(TPValue::NewWideText(3, At(0), 0, TPValueKind::Sample, text)));
  ASSERT_EQ(buffer.Count(), 1);
  const TPValue* made = buffer.Values().front();
  EXPECT_EQ(made->type, TPValueType::String);
  EXPECT_EQ(made->GetText(), "Gr\xc3\xbc\xc3\x9f" "e");
  EXPECT_EQ(made->channelId, 3);
  EXPECT_EQ(buffer.Bytes(), TPValue::AccountedSize + 7);
}

// Block-time samples 1, 5, 3 a second apart (coding 7; its actual value is its maximum).
TPValue* BlockTime() { return ValueList::BlockTimeValue(2, At(0), kSecond, {1, 5, 3}); }

// Block-bool states true, false, true a second apart.
TPValue* BlockBool() { return ValueList::BlockBoolValue(2, At(0), kSecond, {{0, 1}, {1, 0}, {2, 1}}); }

struct Made {
  TPValueKind kind;
  TPValueType type;
  double number;
  bool operator==(const Made&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Made& made) {
  return out << "{kind " << static_cast<int>(made.kind) << ", type " << static_cast<int>(made.type) << ", "
             << made.number << "}";
}

std::vector<Made> MadeValues(const TPValueBuffer& buffer) {
  std::vector<Made> made;
  for (const TPValue* value : buffer.Values()) made.push_back({value->kind, value->type, value->GetDouble()});
  return made;
}

// Blocks and spectra a group does not take become the kinds it stores, as
// floats, or bools of the transitions or the last state.
TEST(TPValueBuffer, RefusedBlocksBecomeScalarValues) {
  constexpr uint64_t kFloats = 0x4;
  constexpr uint64_t kBools = 0x1;
  constexpr auto F = TPValueType::Float;
  constexpr auto B = TPValueType::Bool;
  struct Case {
    const char* what;
    TPValue* (*make)();
    uint32_t kindOptions;
    uint64_t typeMask;
    std::vector<Made> expected;
  };
  const Case cases[] = {
      {"means and minima", BlockTime, 0x06, kFloats, {{TPValueKind::Mean, F, 3}, {TPValueKind::Minimum, F, 1}}},
      {"samples: the actual value", BlockTime, 0x01, kFloats, {{TPValueKind::Sample, F, 5}}},
      {"extremes and last values",
       BlockTime,
       0x1C,
       kFloats,
       {{TPValueKind::Minimum, F, 1}, {TPValueKind::Maximum, F, 5}, {TPValueKind::Last, F, 3}}},
      {"bool samples: each transition",
       BlockBool,
       0x01,
       kBools,
       {{TPValueKind::Sample, B, 1}, {TPValueKind::Sample, B, 0}, {TPValueKind::Sample, B, 1}}},
      {"bool samples and last values: the last state", BlockBool, 0x11, kBools, {{TPValueKind::Sample, B, 1}}},
      {"no bools taken", BlockBool, 0x01, kFloats, {}},
      {"spectrum samples: the largest line",
       [] { return ValueList::SpectrumValue(2, At(0), 9); },
       0x01,
       kFloats,
       {{TPValueKind::Sample, F, 9}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeGroup group;
    group.settings.kindOptions = c.kindOptions;
    group.settings.typeMask = c.typeMask;
    TPValueBuffer buffer(1, &group);
    EXPECT_EQ(buffer.Add(c.make()), !c.expected.empty());
    EXPECT_EQ(MadeValues(buffer), c.expected);
  }
}

TEST(TPValueBuffer, ExpandBlocks) {
  TPValueBuffer buffer;
  buffer.Add(Float(1, 0, TPValueKind::Sample, 7));
  buffer.Add(BlockTime());
  buffer.Add(BlockBool());
  buffer.ExpandBlocks();
  constexpr auto S = TPValueKind::Sample;
  EXPECT_EQ(MadeValues(buffer), (std::vector<Made>{{S, TPValueType::Float, 7},
                                                   {S, TPValueType::Float, 1},
                                                   {S, TPValueType::Float, 5},
                                                   {S, TPValueType::Float, 3},
                                                   {S, TPValueType::Bool, 1},
                                                   {S, TPValueType::Bool, 0},
                                                   {S, TPValueType::Bool, 1}}));
  EXPECT_EQ(buffer.Count(), 7);
  EXPECT_EQ(buffer.Added(), 7);
  EXPECT_EQ(buffer.Bytes(), 7 * TPValue::AccountedSize);
}

// A borrowed current value is released by the next get operation; a taken one is the caller's.
TEST(TPValueBuffer, GetOperationsAndTheCurrentValue) {
  Values keep;
  TPValue* text = keep(TPValue::NewText(1, At(0), 0, TPValueKind::Sample, "held"));
  TPValueBuffer buffer;
  buffer.Add(TPValue::Share(text));
  buffer.Add(Float(2, kSecond));
  buffer.Add(Float(1, 2 * kSecond));
  EXPECT_EQ(text->RefCount(), 2u);
  EXPECT_EQ(buffer.GetNextValue(true), text);
  EXPECT_EQ(text->RefCount(), 2u);
  EXPECT_EQ(buffer.GetNextValueAtTime(At(0).count), nullptr);
  EXPECT_EQ(text->RefCount(), 2u);
  TPValue* second = keep(buffer.GetNextChannelValue(1, false));
  EXPECT_EQ(text->RefCount(), 1u);
  EXPECT_EQ(second->timeNs, At(2 * kSecond).count);
  EXPECT_EQ(buffer.Count(), 1);
  EXPECT_EQ(buffer.GetNextValueUntil(At(0).count), nullptr);
  EXPECT_NE(keep(buffer.GetNextValueUntil(At(kSecond).count)), nullptr);
  EXPECT_EQ(buffer.Count(), 0);
  EXPECT_EQ(buffer.Added(), 3);
}

// Takes from the front stay in list order whatever changes the list between them: the value a
// take fetched ahead may be taken out, moved away or cleared in between (a take that kept it
// would step from a freed node).
TEST(TPValueBuffer, TakesFollowTheListWhateverChangedItBetweenThem) {
  using Channels = std::vector<int64_t>;
  const auto range = [](int64_t from, int64_t to) {
    Channels channels;
    for (int64_t channel = from; channel <= to; ++channel) channels.push_back(channel);
    return channels;
  };
  const auto join = [](Channels a, const Channels& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const auto fill = [](TPValueBuffer& buffer, const Channels& channels) {
    for (const int64_t channel : channels) buffer.Add(Float(channel, 0));
  };
  // Channels 101 and 102 of another buffer moved to the front or the end.
  const auto appendTwo = [&](bool atFront) {
    return [&, atFront](TPValueBuffer& buffer) {
      TPValueBuffer other;
      fill(other, {101, 102});
      buffer.Append(other, atFront);
    };
  };
  struct ChangeCase {
    const char* why;
    std::function<void(TPValueBuffer&)> change;
    Channels after;  // the channels the takes give after the change
  };
  // Two takes of channels 1 and 2 leave the value of channel 10 fetched ahead.
  const ChangeCase cases[] = {
      {"the value fetched ahead taken by its channel",
       [](TPValueBuffer& buffer) { TPValue::Release(buffer.GetNextChannelValue(10, false)); },
       join(range(3, 9), range(11, 20))},
      {"a value before it taken by its channel",
       [](TPValueBuffer& buffer) { TPValue::Release(buffer.GetNextChannelValue(5, false)); },
       join(range(3, 4), range(6, 20))},
      {"values put in front", appendTwo(true), join({101, 102}, range(3, 20))},
      {"values appended", appendTwo(false), join(range(3, 20), {101, 102})},
      {"the list moved away, new values added",
       [&](TPValueBuffer& buffer) {
         TPValueBuffer other;
         buffer.CopyTo(other, true);
         fill(buffer, range(201, 212));
       },
       range(201, 212)},
      {"the list cleared, new values added",
       [&](TPValueBuffer& buffer) {
         buffer.Clear();
         fill(buffer, range(201, 212));
       },
       range(201, 212)},
      {"a value added and the list sorted",
       [&](TPValueBuffer& buffer) {
         fill(buffer, {0});
         buffer.SortByChannel();
       },
       join({0}, range(3, 20))},
  };
  for (const ChangeCase& c : cases) {
    SCOPED_TRACE(c.why);
    TPValueBuffer buffer;
    fill(buffer, range(1, 20));
    Channels taken;
    const auto take = [&] {
      TPValue* value = buffer.GetNextValue(false);
      if (!value) return false;
      taken.push_back(value->channelId);
      TPValue::Release(value);
      return true;
    };
    ASSERT_TRUE(take());
    ASSERT_TRUE(take());
    c.change(buffer);
    taken.clear();
    while (take()) {
    }
    EXPECT_EQ(taken, c.after);
    EXPECT_EQ(buffer.Count(), 0);
  }
}

TEST(TPValueBuffer, FindChannelValue) {
  TPValueBuffer buffer;
  buffer.Add(Float(1, 0));
  buffer.Add(Float(2, 0));
  buffer.Add(Float(1, kSecond));
  const TPValue* first = buffer.FindChannelValue(1, nullptr);
  ASSERT_NE(first, nullptr);
  const TPValue* last = buffer.FindChannelValue(1, first);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->timeNs, At(kSecond).count);
  EXPECT_EQ(buffer.FindChannelValue(1, last), nullptr);
  EXPECT_EQ(buffer.FindChannelValue(3, nullptr), nullptr);
  EXPECT_EQ(buffer.Count(), 3);
}

// Copies share heap values and copy the others; moves splice the list.
TEST(TPValueBuffer, CopyAndMove) {
  TPValueBuffer source;
  source.Add(Float(1, 0));
  source.Add(TPValue::NewText(1, At(kSecond), 0, TPValueKind::Sample, "abc"));
  TPValueBuffer copies;
  ASSERT_TRUE(source.CopyTo(copies, false));
  EXPECT_EQ(copies.Count(), 2);
  EXPECT_EQ(copies.Bytes(), source.Bytes());
  EXPECT_NE(copies.Values().front(), source.Values().front());
  EXPECT_EQ(copies.Values().front()->RefCount(), 1u);
  EXPECT_EQ(copies.Values().back(), source.Values().back());
  EXPECT_EQ(source.Values().back()->RefCount(), 2u);

  TPValueBuffer moved;
  ASSERT_TRUE(source.CopyTo(moved, true));
  EXPECT_EQ(source.Count(), 0);
  EXPECT_EQ(source.Bytes(), 0);
  EXPECT_EQ(moved.Count(), 2);
  ASSERT_TRUE(copies.Append(moved, true));
  EXPECT_EQ(copies.Count(), 4);
  EXPECT_EQ(moved.Count(), 0);

  TPValueBuffer small;
  small.SetMaxSize(0);
  ASSERT_TRUE(copies.CopyTo(small, false));
  EXPECT_TRUE(small.IsOverflowed());
  EXPECT_FALSE(copies.CopyTo(small, false));
}

TEST(TPValueBuffer, SetMaxSize) {
  TPValueBuffer buffer;
  buffer.SetMaxSize(10'000'000);
  EXPECT_EQ(buffer.ValueLimit(), 4'194'304);
  EXPECT_EQ(buffer.NominalBytes(), 400'000'000);
  EXPECT_EQ(buffer.HardBytes(), 268'435'456);
  buffer.SetMaxSize(100'000'000);
  EXPECT_EQ(buffer.NominalBytes(), INT32_MAX);
  EXPECT_EQ(buffer.HardBytes(), 268'435'456);
}

// Stable sorts: equal keys keep their order.
TEST(TPValueBuffer, Sorts) {
  TPValueBuffer buffer;
  buffer.Add(Float(2, kSecond, TPValueKind::Mean, 1));
  buffer.Add(Float(1, kSecond, TPValueKind::Sample, 2));
  buffer.Add(Float(2, 0, TPValueKind::Sample, 3));
  buffer.Add(Float(1, kSecond, TPValueKind::Sample, 4));
  buffer.Add(Float(2, kSecond, TPValueKind::Sample, 5));
  const auto numbers = [&] {
    std::vector<float> result;
    for (const TPValue* value : buffer.Values()) result.push_back(value->FloatB());
    return result;
  };
  buffer.SortByChannel();
  EXPECT_EQ(numbers(), (std::vector<float>{2, 4, 3, 5, 1}));
  buffer.SortByTime();
  EXPECT_EQ(numbers(), (std::vector<float>{3, 2, 4, 5, 1}));
  EXPECT_EQ(Channels(buffer), (std::vector<int64_t>{2, 1, 1, 2, 2}));
}

// Both sorts give the order of a stable sort with their comparison, ties kept in list order, on
// many values with few distinct times, channels and kinds (negative times among them).
TEST(TPValueBuffer, SortsAsAStableSortOfTheirOrder) {
  const auto byChannel = [](const TPValue* a, const TPValue* b) {
    if (a->channelId != b->channelId) return a->channelId < b->channelId;
    if (a->timeNs != b->timeNs) return a->timeNs < b->timeNs;
    return a->kind < b->kind;
  };
  // Spans of times and channel IDs: few of each with many ties (whole seconds); times of 58
  // bits, which with the channel IDs' 3 bits and the kinds' 3 fill one 64-bit key, and of 59
  // bits, which do not (a comparison sort); whole-range times, alone and with whole-range
  // channel IDs.
  struct SpanCase {
    int timeBits;  // 0: whole seconds around 0
    bool wideChannels;
    const char* why;
    int runs = 0;  // above 0: the values come in this many runs, each in order (1: all in order)
  };
  const SpanCase cases[] = {
      {0, false, "narrow spans, many ties"},
      {58, false, "times of 58 bits"},
      {59, false, "times of 59 bits"},
      {64, false, "times over the whole range"},
      {64, true, "times and channels over the whole range"},
      {0, false, "in order already", 1},
      {0, false, "runs in order, as a read gives them", 7},
      {40, false, "runs in order over a wide span of times", 12},
  };
  std::vector<std::pair<SpanCase, bool>> runs;
  for (const SpanCase& c : cases)
    for (const bool channelOrder : {false, true}) runs.emplace_back(c, channelOrder);
  for (const auto& [c, channelOrder] : runs) {
    SCOPED_TRACE(c.why);
    TPValueBuffer buffer;
    uint64_t state = 12345;
    const auto next = [&](uint32_t range) {
      state = state * 6364136223846793005u + 1442695040888963407u;
      return static_cast<uint32_t>(state >> 33) % range;
    };
    // A whole-range number; a few repeat, so ties stay.
    const auto wide = [&] { return next(4) == 0 ? int64_t{-7} : static_cast<int64_t>(state); };
    std::vector<TPValue*> made;
    for (int i = 0; i < 3000; ++i) {
      const int64_t offset = (static_cast<int64_t>(next(40)) - 20) * kSecond;
      const int64_t channel = c.wideChannels ? wide() : static_cast<int64_t>(next(5)) + 1;
      TPValue* value = Float(channel, offset, static_cast<TPValueKind>(next(6)), static_cast<float>(i));
      if (c.timeBits == 64) value->timeNs = wide();
      if (c.timeBits < 64 && c.timeBits > 0)
        value->timeNs = next(4) == 0 ? int64_t{1} << (c.timeBits - 1) : static_cast<int64_t>(state >> (64 - c.timeBits));
      made.push_back(value);
    }
    if (c.runs > 0) {
      const size_t length = (made.size() + c.runs - 1) / c.runs;
      for (size_t at = 0; at < made.size(); at += length)
        std::stable_sort(made.begin() + at, made.begin() + std::min(at + length, made.size()),
                         channelOrder ? std::function(byChannel) : std::function(Common::EarlierInTime));
    }
    for (TPValue* value : made) ASSERT_TRUE(buffer.Add(value));
    // The buffer's sort against a stable sort of the list as it stands.
    const auto expectStableSort = [&](const char* which) {
      std::vector<const TPValue*> expected(buffer.Values().begin(), buffer.Values().end());
      if (channelOrder) {
        std::stable_sort(expected.begin(), expected.end(), byChannel);
        buffer.SortByChannel();
      } else {
        std::stable_sort(expected.begin(), expected.end(), Common::EarlierInTime);
        buffer.SortByTime();
      }
      const std::vector<const TPValue*> sorted(buffer.Values().begin(), buffer.Values().end());
      EXPECT_EQ(sorted, expected) << which << (channelOrder ? " by channel" : " by time");
    };
    expectStableSort("first sort");
    // The buffer's next sort reuses the room of this one: fewer values, new ones out of order.
    for (int i = 0; i < 1000; ++i) TPValue::Release(buffer.GetNextValue(false));
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(buffer.Add(Float(3, (static_cast<int64_t>(next(40)) - 20) * kSecond,
                                                               TPValueKind::Sample, -1.0f - static_cast<float>(i))));
    expectStableSort("second sort");
  }
}

// A value list that releases its values.
struct OwnedList {
  Common::TPValueList list;
  OwnedList() = default;
  OwnedList(const OwnedList&) = delete;
  OwnedList& operator=(const OwnedList&) = delete;
  ~OwnedList() {
    for (TPValue* value : list) TPValue::Release(value);
  }
};

TPValue* Spectrum(float speed, int64_t channel, int64_t offsetNs, TPValueKind kind = TPValueKind::Sample) {
  TPValue* value = ValueList::SpectrumValue(channel, At(offsetNs), 1);
  value->kind = kind;
  value->GetSpectrum()->Speed = speed;
  return value;
}

// The speed order on tables of spectra and other values; the values are named by their place
// in the list before the sort.
TEST(TPValueList, SortsBySpeed) {
  struct Entry {
    bool spectrum;
    float speed;  // spectra only
    int64_t second;
    int64_t channel = 1;
  };
  struct SortCase {
    const char* why;
    std::vector<Entry> values;
    std::vector<size_t> order;
  };
  const SortCase cases[] = {
      {"spectra by speed, not by time", {{true, 3, 0}, {true, 1, 1}, {true, 2, 2}}, {1, 2, 0}},
      {"equal speeds by time, then channel, behind a lower speed",
       {{true, 5, 2}, {true, 5, 1, 2}, {true, 5, 1, 1}, {true, 4, 9}},
       {3, 2, 1, 0}},
      {"equal speeds and keys keep their order",
       {{true, 5, 1}, {true, 5, 1}, {true, 5, 1}, {true, 2, 1}},
       {3, 0, 1, 2}},
      {"other values by time, then channel", {{false, 0, 3}, {false, 0, 1, 2}, {false, 0, 1, 1}}, {2, 1, 0}},
      {"equal keys of other values keep their order", {{false, 0, 1}, {false, 0, 1}, {false, 0, 0}}, {2, 0, 1}},
      {"a value before all spectra in time and one after them keep their places, the spectra go by speed",
       {{false, 0, 10}, {true, 9, 2}, {true, 1, 3}, {false, 0, 0}},
       {3, 2, 1, 0}},
      {"equal speeds with another value between them in time: all by time",
       {{true, 5, 3}, {false, 0, 2}, {true, 5, 1}},
       {2, 1, 0}},
      // Speed 1 before speed 2 before the float before speed 1, the float seen only beside speed
      // 2: the order of the merges decides. The first two make a run (the float behind the
      // earlier spectrum), into which the last value merges before the spectrum of speed 2.
      {"a float between two spectra whose speeds go against time: as the merges meet them",
       {{true, 2, 1}, {false, 0, 3}, {true, 1, 5}},
       {2, 0, 1}},
  };
  for (const SortCase& c : cases) {
    SCOPED_TRACE(c.why);
    OwnedList owned;
    std::vector<const TPValue*> made;
    for (const Entry& entry : c.values) {
      TPValue* value = entry.spectrum ? Spectrum(entry.speed, entry.channel, entry.second * kSecond)
                                      : Float(entry.channel, entry.second * kSecond);
      owned.list.push_back(value);
      made.push_back(value);
    }
    owned.list.Sort(Common::TPValueList::BySpeed);
    std::vector<size_t> order;
    for (const TPValue* value : owned.list)
      order.push_back(static_cast<size_t>(std::find(made.begin(), made.end(), value) - made.begin()));
    EXPECT_EQ(order, c.order);
  }
}

// On many values with few distinct speeds, times, channels and kinds, a list of spectra only and a
// list without spectra (where the order is a strict weak order) sort as a stable sort does.
TEST(TPValueList, SortsBySpeedAsAStableSortOfSpectraOrOfOtherValues) {
  const auto bySpeed = [](const TPValue* a, const TPValue* b) {
    const float first = a->GetSpectrum()->Speed;
    const float second = b->GetSpectrum()->Speed;
    if (first != second) return first < second;
    return Common::EarlierInTime(a, b);
  };
  for (const bool spectra : {true, false}) {
    SCOPED_TRACE(spectra ? "spectra" : "floats");
    uint64_t state = 777;
    const auto next = [&](uint32_t range) {
      state = state * 6364136223846793005u + 1442695040888963407u;
      return static_cast<uint32_t>(state >> 33) % range;
    };
    OwnedList owned;
    for (int i = 0; i < 2000; ++i) {
      const int64_t offset = (static_cast<int64_t>(next(10)) - 5) * kSecond;
      const auto channel = static_cast<int64_t>(next(3)) + 1;
      const auto kind = static_cast<TPValueKind>(next(6));
      owned.list.push_back(spectra ? Spectrum(static_cast<float>(next(4)) * 100, channel, offset, kind)
                                   : Float(channel, offset, kind));
    }
    std::vector<const TPValue*> expected(owned.list.begin(), owned.list.end());
    if (spectra)
      std::stable_sort(expected.begin(), expected.end(), bySpeed);
    else
      std::stable_sort(expected.begin(), expected.end(), Common::EarlierInTime);
    owned.list.Sort(Common::TPValueList::BySpeed);
    EXPECT_EQ(std::vector<const TPValue*>(owned.list.begin(), owned.list.end()), expected);
  }
}

}  // namespace
