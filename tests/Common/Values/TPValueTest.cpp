/*
 * Tests the value type itself: how the makers fill state, type and payload, how the reference
 * count moves through sharing, copying, cloning and release, which fields count for equality, and
 * how the states of several values merge into one. The Values holder gives back one reference for
 * a value put into it, so a test that adds references or overwrites a count has to bring it back
 * to one before the holder ends. Tests that check when something is deleted call Release
 * themselves, which fixes the order.
 */
#include "Common/Values/TPValue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Common/Bytes/CompactFloat.h"
#include "support/ValueTestSupport.h"

namespace {

using Client::TPValue;
using Client::TPValueKind;
using Client::TPValueState;
using Client::TPValueType;
using ValueTest::FakeChannel;
using ValueTest::Stamp;
using ValueTest::Values;

// Sets both payload bits at once, so a maker that passes the caller's bits through unchanged shows
// up in the expected states.
constexpr uint64_t kAnyState = TPValueState::HeapPayload | TPValueState::ScalarPayload | TPValueState::Offline;

struct MakerCase {
  const char* what;
  std::function<TPValue*()> make;
  TPValueType type;
  uint64_t state;
  TPValueKind kind;
  int payloadSize;
};

// What each maker writes into the state (from kAnyState), the type and the payload size.
TEST(TPValue, MakersSetStateBitsByPayload) {
  const auto time = Stamp();
  // Offline (0x2000) survives in the rows that start from kAnyState. Int64, float, double and
  // complex keep the scalar bit 0x100, while bool and none lose it. Text and time end with 0x5 in
  // the low byte, also when they start from state 0, so the maker itself sets those bits. Sizes
  // differ by text kind: "abc" counts 3 without a terminator, but the wide text is stored as UTF-8
  // and counts its NUL.
  const MakerCase cases[] = {
      {"int64", [&] { return TPValue::NewInt64(1, time, kAnyState, TPValueKind::Mean, 5); }, TPValueType::Int64,
       0x2100, TPValueKind::Mean, 0},
      {"float", [&] { return TPValue::NewFloat(1, time, kAnyState, TPValueKind::Sample, 1.5f); },
       TPValueType::Float, 0x2100, TPValueKind::Sample, 0},
      {"double", [&] { return TPValue::NewDouble(1, time, kAnyState, TPValueKind::Last, 1.5); },
       TPValueType::Double, 0x2100, TPValueKind::Last, 0},
      {"complex", [&] { return TPValue::NewComplex(1, time, kAnyState, TPValueKind::Sample, 1, 2); },
       TPValueType::Complex, 0x2100, TPValueKind::Sample, 0},
      {"bool", [&] { return TPValue::NewBool(1, time, kAnyState, TPValueKind::Sample, true); }, TPValueType::Bool,
       0x2000, TPValueKind::Sample, 0},
      {"none", [&] { return TPValue::NewNone(1, time, kAnyState, TPValueKind::Maximum); }, TPValueType::None,
       0x2000, TPValueKind::Maximum, 0},
      {"text", [&] { return TPValue::NewText(1, time, kAnyState, TPValueKind::Sample, "abc"); },
       TPValueType::String, 0x2005, TPValueKind::Sample, 3},
      {"empty text", [&] { return TPValue::NewText(1, time, 0, TPValueKind::Sample, ""); }, TPValueType::String,
       0x5, TPValueKind::Sample, 0},
      {"wide text", [&] { return TPValue::NewWideText(1, time, 0, TPValueKind::Sample, u"\u03a9x"); },
       TPValueType::Utf8String, 0x5, TPValueKind::Sample, 4},  // two bytes, "x" and the NUL
      {"time", [&] { return TPValue::NewTime(1, time, kAnyState, TPValueKind::Sample, time); }, TPValueType::Time,
       0x2005, TPValueKind::Sample, 12},
  };
  Values values;
  for (const MakerCase& c : cases) {
    const TPValue* value = values(c.make());
    ASSERT_NE(value, nullptr) << c.what;
    EXPECT_EQ(value->type, c.type) << c.what;
    EXPECT_EQ(value->state, c.state) << c.what;
    EXPECT_EQ(value->kind, c.kind) << c.what;
    EXPECT_EQ(value->GetPayloadSize(), c.payloadSize) << c.what;
    // A new value belongs to its caller with a single reference, which the caller has to release.
    EXPECT_EQ(value->RefCount(), 1u) << c.what;
    EXPECT_EQ(value->ConversionFlags(), 0) << c.what;
    EXPECT_EQ(value->channelId, 1) << c.what;
    EXPECT_EQ(value->timeNs, time.count) << c.what;
    EXPECT_EQ(value->timeZone, 6) << c.what;
  }
}

// The inline payload is two words, A in bytes 0 to 3 and B from byte 4. A bool fills both, 1 in A
// and 1.0f in B, so it can also be read as a float. A float sits in B with A zero, and a complex
// puts its first part in A and its second in B.
TEST(TPValue, PayloadLayout) {
  Values values;
  const TPValue* flag = values(TPValue::NewBool(0, Stamp(), 0, TPValueKind::Sample, true));
  EXPECT_EQ(flag->WordA(), 1u);
  EXPECT_EQ(flag->FloatB(), 1.0f);
  const TPValue* number = values(TPValue::NewFloat(0, Stamp(), 0, TPValueKind::Sample, -2.5f));
  EXPECT_EQ(number->WordA(), 0u);
  EXPECT_EQ(number->FloatB(), -2.5f);
  const TPValue* pair = values(TPValue::NewComplex(0, Stamp(), 0, TPValueKind::Sample, 3, 4));
  EXPECT_EQ(pair->FloatA(), 3.0f);
  EXPECT_EQ(pair->FloatB(), 4.0f);
  const TPValue* time = values(TPValue::NewTime(0, Stamp(), 0, TPValueKind::Sample, Stamp()));
  EXPECT_EQ(time->GetTime().count, Stamp().count);
  EXPECT_EQ(time->GetTime().zone, 6);
  // Count and zone come back from the payload, while the display mode is that of a default time.
  EXPECT_EQ(time->GetTime().displayMode, TPUTCTime().displayMode);
  // Asking a value of another type for its time gives an invalid time, not a reading of its
  // payload bytes.
  EXPECT_FALSE(values(TPValue::NewDouble(0, Stamp(), 0, TPValueKind::Sample, 1))->GetTime().IsValid());
}

TEST(TPValue, ChannelConfigValueTakesOverTheReference) {
  std::atomic<int> deleted{0};
  auto* channel = new FakeChannel(0x77, &deleted);
  TPValue* value = TPValue::NewChannelConfig(channel);
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(value->state, 5u);
  EXPECT_EQ(value->kind, TPValueKind::Sample);
  EXPECT_EQ(value->channelId, 0x77);
  EXPECT_EQ(value->GetStamp().count, channel->GetChangeTime().count);
  EXPECT_EQ(value->GetStamp().zone, 6);
  EXPECT_EQ(value->GetChannelConfig(), channel);
  EXPECT_EQ(value->GetPayloadSize(), 239);
  // Still 1: the maker took over the reference from new and added none, so the test must not
  // release the channel itself.
  EXPECT_EQ(channel->RefCount.load(), 1);

  // Unlike a text, a channel is not duplicated: the copy points to the same object and adds a
  // reference to it.
  TPValue* copy = TPValue::NewCopy(*value);
  EXPECT_EQ(copy->GetChannelConfig(), channel);
  EXPECT_EQ(channel->RefCount.load(), 2);
  EXPECT_TRUE(TPValue::IsEqual(copy, value));
  // The first release drops the channel's count from 2 to 1 and deletes nothing; the channel goes
  // with the last value that refers to it.
  TPValue::Release(value);
  EXPECT_EQ(deleted.load(), 0);
  TPValue::Release(copy);
  EXPECT_EQ(deleted.load(), 1);
}

// A heap value is shared by its count up to 241; the next Share copies.
TEST(TPValue, ShareCountsUpTo241ThenCopies) {
  TPValue* value = TPValue::NewText(3, Stamp(), 0, TPValueKind::Sample, "shared");
  // The maker's reference plus 240 shares gives 241. The count must not go past that, so the next
  // Share leaves it alone and returns a copy with its own payload.
  for (int i = 0; i < 240; ++i) ASSERT_EQ(TPValue::Share(value), value);
  EXPECT_EQ(value->RefCount(), 241u);
  TPValue* copy = TPValue::Share(value);
  ASSERT_NE(copy, value);
  EXPECT_EQ(copy->RefCount(), 1u);
  EXPECT_EQ(value->RefCount(), 241u);
  EXPECT_TRUE(TPValue::IsEqual(copy, value));
  EXPECT_NE(copy->HeapPointer(), value->HeapPointer());
  TPValue::Release(copy);
  // One release for each of the 241 counted holders; the copy was released separately because it
  // has its own count.
  for (int i = 0; i < 241; ++i) TPValue::Release(value);
}

// A value without heap payload is copied on the first Share, and its count stays at 1. Callers
// must therefore use the returned pointer and release it as well. The conversion flag is set
// because IsEqual compares it, which shows that the copy takes it along.
TEST(TPValue, ShareOfInlineValueCopies) {
  TPValue* value = TPValue::NewFloat(3, Stamp(), TPValueState::Forced, TPValueKind::Sample, 1.25f);
  value->SetConversionFlags(1);
  TPValue* copy = TPValue::Share(value);
  ASSERT_NE(copy, value);
  EXPECT_EQ(copy->RefCount(), 1u);
  EXPECT_EQ(value->RefCount(), 1u);
  EXPECT_TRUE(TPValue::IsEqual(copy, value));
  TPValue::Release(copy);
  TPValue::Release(value);
}

TEST(TPValue, CloneAndReleaseGivesBackOneReference) {
  TPValue* value = TPValue::NewText(3, Stamp(), 0, TPValueKind::Sample, "abc");
  // Raises the count to 2, so that the source outlives CloneAndRelease and can be inspected. The
  // result can be ignored because a heap value below the limit returns itself.
  TPValue::Share(value);
  TPValue* clone = TPValue::CloneAndRelease(value);
  EXPECT_EQ(value->RefCount(), 1u);
  EXPECT_EQ(clone->RefCount(), 1u);
  EXPECT_EQ(clone->GetText(), "abc");
  TPValue::Release(value);
  TPValue::Release(clone);
}

TEST(TPValue, CopiesWithNewTimeAndState) {
  Values values;
  TPValue* source = values(TPValue::NewText(3, Stamp(), 0xC0 | TPValueState::Forced, TPValueKind::Sample, "t"));
  TPUTCTime other = TPUTCTime::FromParts(2025, 6, 7, 8, 9, 10, 0, 0, 0, true);
  // This overload takes over the whole time, count and zone, and leaves the payload as it was.
  const TPValue* retimed = values(TPValue::NewCopy(*source, other));
  EXPECT_EQ(retimed->GetStamp().count, other.count);
  EXPECT_EQ(retimed->timeZone, other.zone);
  EXPECT_EQ(retimed->GetText(), "t");
  // Only the count changes; the state keeps bits 0, 6 and 7 of the source.
  const TPValue* restated = values(TPValue::NewCopy(*source, 42, TPValueState::Offline));
  EXPECT_EQ(restated->timeNs, 42);
  EXPECT_EQ(restated->timeZone, 6);
  EXPECT_EQ(restated->timeDaylight, 6);
  // Forced is not among the kept bits and disappears. The heap bit must stay, since the copy still
  // carries a text.
  EXPECT_EQ(restated->state, TPValueState::Offline | 0xC0 | TPValueState::HeapPayload);
  EXPECT_EQ(restated->GetText(), "t");
}

TEST(TPValue, AssignmentFreesAndCopiesPayloads) {
  std::atomic<int> deleted{0};
  Values values;
  TPValue* target = values(TPValue::NewChannelConfig(new FakeChannel(1, &deleted)));
  const TPValue* text = values(TPValue::NewText(2, Stamp(), 0, TPValueKind::Sample, "xyz"));
  // A second reference makes the counts of target and text differ, 2 against 1, so a count copied
  // by the assignment would be noticed.
  TPValue::Share(target);
  *target = *text;
  // The value held the channel's last reference, so overwriting the payload deletes the channel at
  // once, even though target itself has two holders.
  EXPECT_EQ(deleted.load(), 1);
  EXPECT_EQ(target->RefCount(), 2u);  // the count stays
  EXPECT_EQ(target->GetText(), "xyz");
  EXPECT_NE(target->HeapPointer(), text->HeapPointer());
  // Gives back the reference from Share; the holder gives back the other one.
  TPValue::Release(target);
}

TEST(TPValue, FreePayloadKeepsState) {
  Values values;
  TPValue* value = values(TPValue::NewText(2, Stamp(), 0, TPValueKind::Sample, "xyz"));
  // Clears pointer and size but not the state bit. HasHeapPayload therefore does not promise a
  // non-null pointer, and readers such as GetText have to cope with null.
  value->FreePayload();
  EXPECT_EQ(value->HeapPointer(), nullptr);
  EXPECT_EQ(value->payloadSize, 0u);
  EXPECT_TRUE(value->HasHeapPayload());
  EXPECT_EQ(value->GetText(), "");
}

TEST(TPValue, ConversionFlagsClear) {
  Values values;
  TPValue* value = values(TPValue::NewDouble(2, Stamp(), 0, TPValueKind::Sample, 1));
  value->SetConversionFlags(1);
  EXPECT_EQ(value->ConversionFlags(), 1);
  value->ClearConversionFlags();
  EXPECT_EQ(value->ConversionFlags(), 0);
}

struct EqualCase {
  const char* what;
  std::function<void(TPValue*)> change;  // applied to the second of two equal values
  bool equal;
  // Rows may leave this out; the empty function is tested before it is called.
  std::function<void(TPValue*)> both = {};  // applied to both first
};

TEST(TPValue, IsEqualByField) {
  // Turns a value into a 24-bit float stored in bytes 4 to 6. Byte 7 carries nothing, so the last
  // row can change it and the values stay equal.
  const auto float24 = [](TPValue* v) {
    uint8_t bytes[8] = {};
    FloatToFloat24(bytes + 4, 2.5f);
    v->type = TPValueType::Float24;
    v->SetPayloadBytes(bytes);
  };
  // Equality covers the header, even the reserved time byte, but not the reference count. In the
  // payload just the bytes that carry the number matter: a float ignores word A, while one flipped
  // bit in word B makes it unequal.
  const EqualCase cases[] = {
      {"unchanged", [](TPValue*) {}, true},
      {"count", [](TPValue* v) { v->refCount.store(7); }, true},
      {"kind", [](TPValue* v) { v->kind = TPValueKind::Mean; }, false},
      {"state", [](TPValue* v) { v->state |= TPValueState::Forced; }, false},
      {"channel", [](TPValue* v) { v->channelId = 9; }, false},
      {"conversion flags", [](TPValue* v) { v->SetConversionFlags(1); }, false},
      {"reserved time byte", [](TPValue* v) { v->timeReserved = 1; }, false},
      {"word A of a float", [](TPValue* v) { v->payload[0] = 1; }, true},
      {"word B of a float", [](TPValue* v) { v->payload[4] ^= 1; }, false},
      {"24-bit float byte 3", [&](TPValue* v) { v->payload[7] = 0x55; }, true,
       float24},
  };
  for (const EqualCase& c : cases) {
    Values values;
    TPValue* a = values(TPValue::NewFloat(5, Stamp(), 0, TPValueKind::Sample, 2.5f));
    TPValue* b = values(TPValue::NewFloat(5, Stamp(), 0, TPValueKind::Sample, 2.5f));
    if (c.both) {
      c.both(a);
      c.both(b);
    }
    c.change(b);
    EXPECT_EQ(TPValue::IsEqual(a, b), c.equal) << c.what;
    // The count row stored 7; without this reset the holder's single release would leave the value
    // alive.
    b->refCount.store(1);
  }
}

TEST(TPValue, IsEqualOfPayloadTypes) {
  Values values;
  const TPValue* none = values(TPValue::NewNone(1, Stamp(), 0, TPValueKind::Sample));
  // Two separate none values are unequal even with the same fields; a none value equals just
  // itself, by pointer.
  EXPECT_FALSE(TPValue::IsEqual(none, values(TPValue::NewNone(1, Stamp(), 0, TPValueKind::Sample))));
  EXPECT_TRUE(TPValue::IsEqual(none, none));
  const TPValue* text = values(TPValue::NewText(1, Stamp(), 0, TPValueKind::Sample, "abc"));
  EXPECT_TRUE(TPValue::IsEqual(text, values(TPValue::NewText(1, Stamp(), 0, TPValueKind::Sample, "abc"))));
  EXPECT_FALSE(TPValue::IsEqual(text, values(TPValue::NewText(1, Stamp(), 0, TPValueKind::Sample, "abd"))));
  // Texts compare by length as well as content, so a prefix is not equal, while two empty texts
  // are.
  EXPECT_FALSE(TPValue::IsEqual(text, values(TPValue::NewText(1, Stamp(), 0, TPValueKind::Sample, "ab"))));
  EXPECT_TRUE(TPValue::IsEqual(values(TPValue::NewText(1, Stamp(), 0, TPValueKind::Sample, "")),
                               values(TPValue::NewText(1, Stamp(), 0, TPValueKind::Sample, ""))));
  const TPValue* flag = values(TPValue::NewBool(1, Stamp(), 0, TPValueKind::Sample, true));
  TPValue* other = values(TPValue::NewBool(1, Stamp(), 0, TPValueKind::Sample, true));
  other->payload[4] = 0x11;  // only byte 0 counts
  EXPECT_TRUE(TPValue::IsEqual(flag, other));
}

// Each row merges its states in order into an empty state.
struct MergeCase {
  const char* what;
  std::vector<uint64_t> states;
  uint64_t result;
};

// The class starts at bit 27 and the level at bit 56, so Class(2) is bit 28 and Level(7) fills
// bits 56 to 58.
constexpr uint64_t Class(uint64_t c) { return c << 27; }
constexpr uint64_t Level(uint64_t l) { return l << 56; }

TEST(MergeValueState, Table) {
  // Most state bits are simply joined, but some depend on what came before. Offline stays once
  // seen, and bit 31 tells whether the latest state lacked it: Offline then 0 gives 0x80002000,
  // and one more Offline brings back 0x2000. Class decides before level, and the winner brings its
  // own level, so class 2 level 0 replaces class 1 level 7 entirely. 0xEF leaves out bit 4, which
  // has rows of its own.
  const MergeCase cases[] = {
      {"measurement states accumulate", {TPValueState::Forced, TPValueState::Overrange}, 0x200200},
      {"the low byte comes from no value", {0xEF, 0x0F}, 0},
      {"high word states accumulate", {TPValueState::BackwardTime, TPValueState::Recursion},
       TPValueState::BackwardTime | TPValueState::Recursion},
      {"Intermittent then a plain state gives Incomplete",
       {TPValueState::Intermittent, 0},
       TPValueState::Incomplete},
      {"Offline then a state without it sets bit 31", {TPValueState::Offline, 0}, 0x80002000},
      {"a further Offline clears bit 31", {TPValueState::Offline, 0, TPValueState::Offline}, 0x2000},
      {"class 1 level 7 stays against level 5", {Class(1) | Level(7), Class(1) | Level(5)}, Class(1) | Level(7)},
      {"class 2 level 0 wins over class 1 level 7", {Class(1) | Level(7), Class(2)}, Class(2)},
      {"bit 4 is kept while nothing is intermittent or offline", {0x10, 0x10}, 0x10},
      {"bit 4 is lost after Offline", {TPValueState::Offline, 0x10}, 0x80002000},
  };
  for (const MergeCase& c : cases) {
    // Starts empty for each row and is updated in place, so the order of the states in a row is
    // part of the test.
    uint64_t accumulated = 0;
    for (const uint64_t state : c.states) Client::MergeValueState(accumulated, state);
    EXPECT_EQ(accumulated, c.result) << c.what;
  }
}

}  // namespace
