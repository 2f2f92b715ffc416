/*
 * Checks a block that stores a boolean signal as its transitions, each with a time and an
 * intermittent mark. Blocks come from two sources: the tick constructor, fed with packed samples
 * through Sample and Build, and stored records made by the oracle and read through a stream.
 * Values taken from a block are placed relative to an owner value, whose time is the block's
 * start. The tests walk the transitions with a cursor in ascending order and also ask for single
 * ones without it. Written blocks go back to the oracle, so both directions of the record format
 * are compared with a second implementation.
 */
#include "Common/Values/TPBlockBoolValue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Common/Values/TPValue.h"
#include "support/PayloadTestSupport.h"

namespace {

using Client::SPBoolBlockReadCursor;
using Client::TPBlockBoolValue;
using Client::TPValue;
using Client::TPValueKind;
using Client::TPValueState;
using Client::TPValueType;
using PayloadTest::OracleRecord;
using PayloadTest::ReadRecord;
using PayloadTest::Owners;
using PayloadTest::RunPayloadOracle;

// Bytes of a written record apart from the coded transitions; the whole record takes this plus
// SampleBytes.
constexpr int64_t kRecordFixedBytes = 52;
constexpr uint64_t kMicrosecondTick = 1000;  // numerator of a 1 us tick (denominator 1)
constexpr int64_t kTickNs = 1000;

// The arguments go to the oracle as text in the order coding, seed, count, version. Tests that
// need an old record pass version 0.
OracleRecord Generate(int coding, int seed, int count, int version = 1) {
  return RunPayloadOracle(
      {"boolblock", std::to_string(coding), std::to_string(seed), std::to_string(count), std::to_string(version)});
}

// One input sample of the tick constructor with flag width 2: bit 0 the
// state, bit 1 the flag, the tick from bit 2 up.
uint64_t Sample(uint64_t tick, bool state, bool flagged = false) {
  // Sample(3, true, true) is 12 | 2 | 1 = 15. The shift by 2 has to match the flag width that
  // Build passes.
  return (tick << 2) | (flagged ? 2u : 0u) | (state ? 1u : 0u);
}

// One tick is 1000 / 1 ns. `state` may be null; otherwise the constructor reports through it
// whether the last sample was flagged. An empty vector makes the constructor throw.
TPBlockBoolValue Build(const std::vector<uint64_t>& samples, uint32_t* state = nullptr) {
  return TPBlockBoolValue(2, kMicrosecondTick, 1, 0x1234, nullptr, static_cast<uint32_t>(samples.size()),
                          samples.data(), state);
}

// The expected form of one stored transition; `intermittent` is the mark that a flagged sample
// leaves.
struct Transition {
  bool state;
  bool intermittent;
  int64_t offsetNs;  // from the owner's time
};

// Every transition read with one cursor through GetSampleValue.
void ExpectTransitions(const TPBlockBoolValue& block, const std::vector<Transition>& expected,
                       const std::string& what) {
  // The count is compared first because the loop runs over `expected`. A failed ASSERT leaves only
  // this helper, so the calling test goes on with its next statement.
  ASSERT_EQ(block.TransitionCount, expected.size()) << what;
  Owners owners;
  const TPValue* owner = owners.Make();
  SPBoolBlockReadCursor cursor;
  for (uint32_t n = 0; n < expected.size(); ++n) {
    // The loop uses the value through the pointer that Keep hands back. The index only rises, so a
    // single cursor serves all reads.
    TPValue* value = owners.Keep(block.GetSampleValue(n, &cursor, owner));
    ASSERT_NE(value, nullptr) << what << " transition " << n;
    EXPECT_EQ(value->type, TPValueType::Bool);
    EXPECT_EQ(value->payload[0] != 0, expected[n].state) << what << " transition " << n;
    EXPECT_EQ((value->state & TPValueState::Intermittent) != 0, expected[n].intermittent) << what << " " << n;
    EXPECT_EQ(value->timeNs, owner->timeNs + expected[n].offsetNs) << what << " transition " << n;
  }
}

// ---- The tick constructor ----

// States 0 0 1 1 0 at ticks 0-4: transitions at ticks 0, 2 and 4, true for 2 of 5 ticks.
TEST(TPBlockBoolValue, TickConstructorStoresTheTransitions) {
  uint32_t state = 0;
  // The samples at ticks 1 and 3 repeat the state before them and add no transition, so three of
  // the five are stored.
  const TPBlockBoolValue block = Build({Sample(0, false), Sample(1, false), Sample(2, true), Sample(3, true),
                                        Sample(4, false)},
                                       &state);
  EXPECT_EQ(block.Coding, 3);
  // The interval is stored in 1/65536 ns, so a tick of 1000 ns becomes 1000 * 65536.
  EXPECT_EQ(block.TickInterval, 1000 * 65536);
  EXPECT_EQ(block.StartValue, 0);
  EXPECT_EQ(block.LastValue, 0);
  EXPECT_EQ(block.MinValue, 0);
  EXPECT_EQ(block.MaxValue, 1);
  // The last sample counts for one full tick: from tick 0 to the end of tick 4 are 5 ticks.
  EXPECT_EQ(block.Duration, 5 * kTickNs);
  EXPECT_FLOAT_EQ(block.MeanValue, 0.4f);
  EXPECT_EQ(state, 0u) << "the last sample is not flagged";
  ExpectTransitions(block, {{false, false, 0}, {true, false, 2 * kTickNs}, {false, false, 4 * kTickNs}}, "0 0 1 1 0");
}

TEST(TPBlockBoolValue, OneSampleGivesOneTransition) {
  for (const bool on : {false, true}) {
    // Tick 7 shows that times count from the first sample: the duration is one tick, not eight.
    // With a single state, minimum, maximum and mean all equal it.
    const TPBlockBoolValue block = Build({Sample(7, on)});
    EXPECT_EQ(block.TransitionCount, 1u);
    EXPECT_EQ(block.MinValue, on);
    EXPECT_EQ(block.MaxValue, on);
    EXPECT_EQ(block.MeanValue, on ? 1.0f : 0.0f);
    EXPECT_EQ(block.Duration, kTickNs);
  }
}

// A difference of 0x3FFF fits the 2-byte code, 0x4000 needs 4 bytes, 0x40000000 fits none.
TEST(TPBlockBoolValue, TickDifferencesChooseTheirCodeLength) {
  // 0x3FFF is the largest 14-bit number and 0x3FFFFFFF the largest 30-bit one. The first
  // transition takes a 2-byte code in both blocks, so only the second term of the sum changes.
  EXPECT_EQ(Build({Sample(0, false), Sample(0x3FFF, true)}).SampleBytes, 2u + 2u);
  EXPECT_EQ(Build({Sample(0, false), Sample(0x4000, true)}).SampleBytes, 2u + 4u);
  // Starting at tick 5 makes the absolute tick larger than 0x3FFFFFFF while the difference just
  // fits, so the limit applies to the difference.
  const TPBlockBoolValue wide = Build({Sample(5, false), Sample(5 + 0x3FFFFFFF, true)});
  ExpectTransitions(wide, {{false, false, 0}, {true, false, int64_t{0x3FFFFFFF} * kTickNs}}, "0x3FFFFFFF");
  // A try block is used because the message is compared as well as the type.
  try {
    Build({Sample(0, false), Sample(0x40000000, true)});
    ADD_FAILURE() << "no exception";
  } catch (const Client::EPayloadError& error) {
    EXPECT_STREQ(error.what(), "Invalid BoolBlock time difference");
  }
}

// A flagged sample followed by an unflagged one of the same state ends the
// flagged stretch with a one-tick pulse: states 0, 1 (flagged at 3), 1 at 7
// store 0 @0, 1 @3 marked, 0 @6, 1 @7.
TEST(TPBlockBoolValue, FlaggedStretchEndsWithAPulse) {
  uint32_t state = 0;
  // Stored states alternate, so a second 1 at tick 7 cannot follow the 1 at tick 3 directly. The 0
  // one tick earlier, at 7 - 1 = 6, makes room for it, and the 1 at tick 7 then carries no mark.
  const TPBlockBoolValue block = Build({Sample(0, false), Sample(3, true, true), Sample(7, true)}, &state);
  ExpectTransitions(block,
                    {{false, false, 0}, {true, true, 3 * kTickNs}, {false, false, 6 * kTickNs},
                     {true, false, 7 * kTickNs}},
                    "pulse");
  EXPECT_EQ(block.LastValue, 1);
  EXPECT_EQ(block.Duration, 8 * kTickNs);
  // The inserted pulse counts in the mean: 3 ticks from 3 to 6 and 1 from 7 to 8 are 4 of 8, where
  // the samples alone would give 5 of 8.
  EXPECT_FLOAT_EQ(block.MeanValue, 4.0f / 8.0f) << "true from 3 to 6 and from 7 to 8";
  EXPECT_EQ(state, 0u);
  // `state` was 0 after the block above, so the bit seen here comes from this constructor call.
  const TPBlockBoolValue flaggedEnd = Build({Sample(0, false), Sample(3, true, true)}, &state);
  EXPECT_EQ(state, static_cast<uint32_t>(TPValueState::Intermittent)) << "the last sample is flagged";
}

TEST(TPBlockBoolValue, ConstructorRefusesItsPreconditions) {
  const std::vector<uint64_t> samples{Sample(0, true)};
  // Each row breaks one parameter and leaves the others valid, so a refusal can only come from
  // that one.
  const struct {
    const char* what;
    int flagWidth;
    uint32_t count;
    const uint64_t* array;
    uint64_t denominator;
  } cases[] = {
      {"flag width 63", 63, 1, samples.data(), 1},
      {"no samples", 2, 0, samples.data(), 1},
      {"no array", 2, 1, nullptr, 1},
      {"denominator 0", 2, 1, samples.data(), 0},
  };
  for (const auto& c : cases) {
    try {
      TPBlockBoolValue(c.flagWidth, kMicrosecondTick, c.denominator, 0, nullptr, c.count, c.array, nullptr);
      ADD_FAILURE() << c.what << ": no exception";
    } catch (const Client::EPayloadError& error) {
      EXPECT_STREQ(error.what(), "Invalid BoolBlock Constructor Parameter") << c.what;
    }
  }
  // 62 is the largest width accepted. It leaves the upper 2 of the 64 bits for the tick.
  EXPECT_NO_THROW(TPBlockBoolValue(62, kMicrosecondTick, 1, 0, nullptr, 1, samples.data(), nullptr));
}

// ---- Minimum, maximum, states at a time ----

struct ExtremeCase {
  // `maximum` chooses the query, `value` is the state it should give, and `ownerState` holds the
  // state bits given to the owner.
  const char* what;
  std::vector<uint64_t> samples;
  uint64_t ownerState;
  bool maximum;
  bool value;
  int64_t offsetNs;
  bool intermittent;
};

// Because states alternate, the state opposite to the start is first reached at transition 1. With
// true at 0, false at 5 and true at 6, the minimum is therefore false at 5 ticks and the maximum
// is the start. Without a transition 1, both extremes are the start value.
TEST(TPBlockBoolValue, ExtremesLieAtTransitionOneOrAtTheStart) {
  // The result is intermittent when the transition it comes from is marked. An intermittent owner
  // passes its bit on when the block has one or two transitions, but not when it has three.
  const ExtremeCase cases[] = {
      {"starting true, one transition: the minimum is true", {Sample(0, true)}, 0, false, true, 0, false},
      {"starting true, one transition: the maximum is true at the owner's time", {Sample(0, true)}, 0, true, true, 0,
       false},
      {"starting false, two transitions: the maximum at transition 1", {Sample(0, false), Sample(3, true)}, 0, true,
       true, 3 * kTickNs, false},
      {"starting false: the minimum is the start", {Sample(0, false), Sample(3, true)}, 0, false, false, 0, false},
      {"starting true: the minimum at transition 1", {Sample(0, true), Sample(5, false), Sample(6, true)}, 0, false,
       false, 5 * kTickNs, false},
      {"a marked transition 1", {Sample(0, true), Sample(5, false, true)}, 0, false, false, 5 * kTickNs, true},
      {"exactly two transitions of an intermittent owner", {Sample(0, true), Sample(5, false)},
       TPValueState::Intermittent, false, false, 5 * kTickNs, true},
      {"three transitions of an intermittent owner", {Sample(0, true), Sample(5, false), Sample(6, true)},
       TPValueState::Intermittent, false, false, 5 * kTickNs, false},
      {"one transition of an intermittent owner", {Sample(0, false)}, TPValueState::Intermittent, true, false, 0,
       true},
  };
  Owners owners;
  for (const ExtremeCase& c : cases) {
    const TPBlockBoolValue block = Build(c.samples);
    const TPValue* owner = owners.Make(c.ownerState);
    TPValue* extreme = owners.Keep(c.maximum ? block.GetMaxValue(owner) : block.GetMinValue(owner));
    ASSERT_NE(extreme, nullptr) << c.what;
    EXPECT_EQ(extreme->kind, c.maximum ? TPValueKind::Maximum : TPValueKind::Minimum) << c.what;
    EXPECT_EQ(extreme->type, TPValueType::Bool) << c.what;
    EXPECT_EQ(extreme->payload[0] != 0, c.value) << c.what;
    EXPECT_EQ(extreme->timeNs, owner->timeNs + c.offsetNs) << c.what;
    EXPECT_EQ((extreme->state & TPValueState::Intermittent) != 0, c.intermittent) << c.what;
  }
}

TEST(TPBlockBoolValue, StateAtATimeIsTheEarlierTransition) {
  // The sample at tick 29 repeats the state and adds no transition, but it moves the end to tick
  // 30. The block has transitions at 0, 10 and 20.
  const TPBlockBoolValue block = Build({Sample(0, true), Sample(10, false), Sample(20, true), Sample(29, true)});
  Owners owners;
  const TPValue* owner = owners.Make();
  const TPUTCTime start = owner->GetStamp();
  // A query gives the last transition at or before the time, so 15 ticks answers with the one at
  // 10. Both ends belong to the block: 30 ticks still finds the transition at 20, while 1 ns later
  // or 1 ns before the start finds nothing.
  const struct {
    int64_t atNs;
    bool found;
    bool state;
    int64_t transitionNs;
  } cases[] = {
      {0, true, true, 0},
      {15 * kTickNs, true, false, 10 * kTickNs},
      {20 * kTickNs, true, true, 20 * kTickNs},
      {30 * kTickNs, true, true, 20 * kTickNs},  // the block's end
      {30 * kTickNs + 1, false, false, 0},
      {-1, false, false, 0},
  };
  for (const auto& c : cases) {
    TPValue* value = owners.Keep(block.GetSampleAtTime(start.PlusNs(c.atNs), owner));
    ASSERT_EQ(value != nullptr, c.found) << c.atNs;
    // The ASSERT has already compared null with the expectation, so a null here is a correct miss
    // with nothing more to check.
    if (!value) continue;
    EXPECT_EQ(value->payload[0] != 0, c.state) << c.atNs;
    EXPECT_EQ(value->timeNs, owner->timeNs + c.transitionNs) << c.atNs;
  }
  // Index 3 equals the transition count and stands for the end of the block. One further there is
  // no time, and the answer is recognised by IsDuration().
  EXPECT_EQ(block.GetTransitionTime(3, nullptr, &start).count, start.count + block.Duration) << "the block's end";
  EXPECT_TRUE(block.GetTransitionTime(4, nullptr, &start).IsDuration());
  TPValue* last = owners.Keep(block.GetLastValue(owner));
  // The last value is stamped 1 ns before the end, so it still lies inside the block.
  EXPECT_EQ(last->timeNs, owner->timeNs + block.Duration - 1);
  EXPECT_EQ(last->payload[0], 1);
  TPValue* mean = owners.Keep(block.GetMeanValue(owner));
  EXPECT_EQ(mean->type, TPValueType::Float);
  EXPECT_EQ(mean->kind, TPValueKind::Mean);
  // True from 0 to 10 and from 20 to 30, which is 20 of 30 ticks.
  EXPECT_FLOAT_EQ(mean->FloatB(), 20.0f / 30.0f);
}

// ---- Stored records ----

// Records of every coding made by the oracle: each transition's state, mark
// and time, read with one cursor and alone.
TEST(TPBlockBoolValue, RecordsOfEveryCodingDecodeToTheGeneratedTransitions) {
  Owners owners;
  const TPValue* owner = owners.Make();
  const TPUTCTime ownerTime = owner->GetStamp();
  // Three codings, two counts and two versions make twelve records, and the seed changes with
  // coding and count.
  for (const int coding : {1, 2, 3})
    for (const int count : {1, 40})
      for (const int version : {0, 1}) {
        const std::string what = "coding " + std::to_string(coding) + " count " + std::to_string(count) +
                                 " version " + std::to_string(version);
        const OracleRecord generated = Generate(coding, 50 + coding + count, count, version);
        Common::TPMemoryStream stream;
        PayloadTest::Load(stream, generated.record);
        TPBlockBoolValue block;
        ASSERT_TRUE(block.Read(stream)) << what;
        // Read has to consume exactly the record, or whatever follows it in a stream would be read
        // from the wrong place.
        EXPECT_EQ(stream.Position(), static_cast<int64_t>(generated.record.size())) << what;
        // This holds for version 0 too, since the size is that of the record as it would be
        // written, and writing uses version 1.
        EXPECT_EQ(block.GetStreamSize(), kRecordFixedBytes + block.SampleBytes) << what;
        EXPECT_EQ(block.TickInterval, generated.Field("tick")) << what;
        // The device fields of a block read from a version-0 record are zero.
        if (version == 0) {
          EXPECT_EQ(block.DeviceWord, 0u) << what;
          EXPECT_EQ(block.DeviceTime, 0) << what;
        }
        ASSERT_EQ(generated.Rows("transition").size(), block.TransitionCount) << what;
        SPBoolBlockReadCursor cursor;
        // A row holds the index, the state, the mark and, from column 3, the time. The time is
        // converted with the owner's time as base, as the block does for its values.
        for (const auto& row : generated.Rows("transition")) {
          const auto n = static_cast<uint32_t>(std::stoul(row[0]));
          const int64_t expectedNs = PayloadTest::RowTime(row, 3, owner->timeNs);
          TPValue* value = owners.Keep(block.GetSampleValue(n, &cursor, owner));
          ASSERT_NE(value, nullptr) << what << " " << n;
          EXPECT_EQ(value->payload[0], std::stoi(row[1])) << what << " " << n;
          EXPECT_EQ((value->state & TPValueState::Intermittent) != 0, row[2] == "1") << what << " " << n;
          EXPECT_EQ(value->timeNs, expectedNs) << what << " " << n;
          TPUTCTime time;
          bool state = false;
          // The same transition is asked for twice more without a cursor, so the walk from the
          // start has to agree with the continued one.
          ASSERT_TRUE(block.GetSampleTime(n, nullptr, time, state, owner));
          EXPECT_EQ(time.count, expectedNs) << what << " " << n;
          EXPECT_EQ(block.GetTransitionTime(n, nullptr, &ownerTime).count, expectedNs) << what << " " << n;
        }
        // The index equal to the count is past the last sample and gives null, although
        // GetTransitionTime accepts it as the end of the block.
        EXPECT_EQ(block.GetSampleValue(block.TransitionCount, nullptr, owner), nullptr) << what;
      }
}

// A version-0 record is written again as version 1 with 52 + n bytes.
TEST(TPBlockBoolValue, WrittenRecordsParseWithTheOracle) {
  TPBlockBoolValue old;
  ASSERT_TRUE(ReadRecord(old, Generate(2, 8, 12, 0).record));
  EXPECT_EQ(old.Version, 0);
  // This block has four transitions, one of them marked, so the pulse of a flagged stretch is
  // written as well.
  TPBlockBoolValue made = Build({Sample(0, false), Sample(3, true, true), Sample(7, true)});
  for (const TPBlockBoolValue* block : {&old, &made}) {
    const OracleRecord parsed = PayloadTest::ParseWritten(
        "parse-boolblock", [&](Common::TPMemoryStream& stream) { return block->Write(stream); });
    EXPECT_EQ(parsed.Field("size"), kRecordFixedBytes + block->SampleBytes);
    EXPECT_EQ(parsed.Field("version"), 1);
    EXPECT_EQ(parsed.Field("coding"), block->Coding);
    EXPECT_EQ(parsed.Field("count"), block->TransitionCount);
    EXPECT_EQ(parsed.Field("duration"), block->Duration);
    EXPECT_EQ(parsed.Field("tick"), block->TickInterval);
    EXPECT_EQ(parsed.Field("start"), block->StartValue);
    EXPECT_EQ(parsed.Field("last"), block->LastValue);
    // The mean is compared exactly: it is stored as a float and must come back unchanged.
    EXPECT_EQ(parsed.FloatField("mean"), block->MeanValue);
    EXPECT_EQ(parsed.UnsignedField("deviceword"), block->DeviceWord);
    EXPECT_EQ(parsed.Field("devicetime"), block->DeviceTime);
    Owners owners;
    const TPValue* owner = owners.Make();
    SPBoolBlockReadCursor cursor;
    for (const auto& row : parsed.Rows("transition")) {
      TPValue* value = owners.Keep(block->GetSampleValue(std::stoul(row[0]), &cursor, owner));
      ASSERT_NE(value, nullptr);
      EXPECT_EQ(value->payload[0], std::stoi(row[1]));
      EXPECT_EQ(value->timeNs, PayloadTest::RowTime(row, 3, owner->timeNs));
    }
  }
}

// `record` is a copy, so one generated record can serve several cases. The field has to lie inside
// the record, because memcpy does not check, and its bytes are taken in the machine's own order.
std::string WithField(std::string record, size_t offset, const void* value, size_t size) {
  std::memcpy(record.data() + offset, value, size);
  return record;
}

TEST(TPBlockBoolValue, DamagedRecordsAreRefused) {
  const std::string absolute = Generate(1, 5, 6).record;
  const std::string bytes = Generate(2, 5, 6).record;
  const std::string words = Generate(3, 5, 6).record;
  const uint32_t seven = 7;
  // Close to the top of 32 bits, so a bound computed in 32 bits would wrap: 0xFFFFFFF0 + 52 gives
  // 36 and would look small.
  const uint32_t huge = 0xFFFFFFF0;
  const uint32_t small = 20;
  const int64_t zero = 0;
  // The patched offsets are 0 for the record size, 8 for the length of the coded data, 12 for the
  // transition count and 24 for the 8-byte tick. Each row changes one field and leaves the rest as
  // generated.
  const struct {
    const char* what;
    std::string record;
  } cases[] = {
      {"size beyond the stream", WithField(words, 0, &huge, 4)},
      {"size below the fixed fields", WithField(words, 0, &small, 4)},
      {"count beyond the absolute times", WithField(absolute, 12, &seven, 4)},
      {"count beyond the byte codes", WithField(bytes, 12, &seven, 4)},
      {"count beyond the word codes", WithField(words, 12, &seven, 4)},
      {"data beyond the record", WithField(words, 8, &huge, 4)},
      {"tick 0 with transitions", WithField(words, 24, &zero, 8)},
  };
  for (const auto& c : cases) {
    TPBlockBoolValue block;
    EXPECT_FALSE(ReadRecord(block, c.record)) << c.what;
  }
  // Every proper prefix of a record, the empty one included, has to be refused, whichever field
  // the cut falls in.
  for (const std::string* record : {&absolute, &bytes, &words})
    for (size_t length = 0; length < record->size(); ++length) {
      TPBlockBoolValue block;
      EXPECT_FALSE(ReadRecord(block, record->substr(0, length))) << length;
    }
}

// A stored block without transitions (and without a tick) reads; its sample
// queries and extremes give nothing, its mean and last value the stored fields.
TEST(TPBlockBoolValue, StoredEmptyBlocksAreRead) {
  std::string record = Generate(3, 9, 1).record;
  const uint32_t zero = 0;
  const int64_t noTick = 0;
  // Data length, count and tick become zero. A zero tick is accepted here only because no
  // transition needs it; with transitions the same patch is refused.
  record = WithField(record, 8, &zero, 4);
  record = WithField(record, 12, &zero, 4);
  record = WithField(record, 24, &noTick, 8);
  // The coded data starts at offset 40 and is everything beyond the 52 fixed bytes, so this
  // removes just the data and keeps the 12 bytes behind it. The size field is then set to match.
  record.erase(40, record.size() - kRecordFixedBytes);
  const uint32_t size = kRecordFixedBytes;
  record = WithField(record, 0, &size, 4);
  TPBlockBoolValue block;
  ASSERT_TRUE(ReadRecord(block, record));
  Owners owners;
  const TPValue* owner = owners.Make();
  EXPECT_EQ(block.GetSampleValue(0, nullptr, owner), nullptr);
  EXPECT_EQ(block.GetSampleAtTime(owner->GetStamp(), owner), nullptr);
  EXPECT_EQ(block.GetMinValue(owner), nullptr);
  EXPECT_EQ(block.GetMaxValue(owner), nullptr);
  // The mean does not depend on transitions, so it is still available from the stored field.
  TPValue* mean = owners.Keep(block.GetMeanValue(owner));
  ASSERT_NE(mean, nullptr);
  EXPECT_EQ(mean->FloatB(), block.MeanValue);
  EXPECT_NE(owners.Keep(block.GetLastValue(owner)), nullptr);
  Common::TPMemoryStream stream;
  ASSERT_TRUE(block.Write(stream));
  EXPECT_EQ(stream.Size(), kRecordFixedBytes);
}

TEST(TPBlockBoolValue, CopiesAreEqualAndIndependent) {
  TPBlockBoolValue block;
  ASSERT_TRUE(ReadRecord(block, Generate(3, 30, 20).record));
  TPBlockBoolValue copy(block);
  EXPECT_TRUE(copy.IsEqual(block));
  TPBlockBoolValue assigned;
  assigned = block;
  EXPECT_TRUE(assigned.IsEqual(block));
  // Self-assignment through a reference must leave the block as it was. An assignment that
  // released its data before copying would lose the source.
  const TPBlockBoolValue& alias = assigned;
  assigned = alias;
  EXPECT_TRUE(assigned.IsEqual(block));
  TPBlockBoolValue other;
  // Coding and count are the same as in `block`; only the seed differs, so the comparison has to
  // look at the content.
  ASSERT_TRUE(ReadRecord(other, Generate(3, 31, 20).record));
  EXPECT_FALSE(other.IsEqual(block));
  // The device time takes part in the comparison, and changing it in the copy must not reach
  // `block`, or the two would still be equal.
  copy.DeviceTime += 1;
  EXPECT_FALSE(copy.IsEqual(block));
}

}  // namespace
