/*
 * Checks the tests a value meets before it is stored: the type mask, the tolerance band and the
 * storage interval. The first two are asked directly for an answer and also through AddValue,
 * which takes over the value it is given, while the direct checks leave the caller's reference
 * alone. Tolerance and interval keep state per channel (a reference value, a held value, the next
 * grid point), so each answer depends on the values offered before and their order matters.
 * Several tests compare the value pool's bytes before and after, which shows a lost or doubly
 * released value. The interval tests run under a manual wall clock.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "Platform/SystemClock.h"
#include "support/ConfigTestSupport.h"
#include "support/ValueListSupport.h"
#include "support/WriteTestSupport.h"

namespace {

using namespace WriteTest;
using HDB::SPWriteChannelInfo;
using HDB::TypeAccepted;

// ---- Type filter ----

std::set<int> AcceptedCodes(int64_t mask) {
  // Asking for the whole range 0 to 255 means that a code accepted by mistake shows up in the set
  // comparison as well as one wrongly refused.
  std::set<int> codes;
  for (int code = 0; code < 256; ++code)
    if (TypeAccepted(static_cast<TPValueType>(code), mask)) codes.insert(code);
  return codes;
}

TEST(ValueAcceptance, TypeFilterOverAllCodes) {
  const int64_t defaultMask = Client::SPDataRequest::DefaultTypeMask;
  EXPECT_EQ(AcceptedCodes(defaultMask), (std::set<int>{1, 2, 3, 4, 5, 7, 8, 11, 12, 13, 14, 15, 16, 18, 19, 254}));
  // Code 254 passes with an empty mask, so its acceptance does not depend on the mask.
  EXPECT_EQ(AcceptedCodes(0), (std::set<int>{254}));
  // Clearing bit 0x8 takes out code 4 alone, the type of a double; the other fifteen codes stay.
  EXPECT_EQ(AcceptedCodes(defaultMask & ~int64_t{0x8}),
            (std::set<int>{1, 2, 3, 5, 7, 8, 11, 12, 13, 14, 15, 16, 18, 19, 254}));
  // Every bit set still refuses markers, counters and 253.
  EXPECT_EQ(AcceptedCodes(~int64_t{0}).count(10) + AcceptedCodes(~int64_t{0}).count(20) +
                AcceptedCodes(~int64_t{0}).count(253),
            0u);
}

TEST(ValueAcceptance, TheGroupsMaskDecides) {
  WriteDataBase db;
  TPHDBWriteChannelGroup* group = NewGroup(db, {kChannelA});
  group->Lock();
  // Without bit 0x8 type 4 is refused, so the double fails while the float, which has another type
  // code, passes. The mask is changed under the group's lock.
  group->Request.TypeMask = Client::SPDataRequest::DefaultTypeMask & ~int64_t{0x8};
  group->UnlockQuiet();
  TPValue* number = Double(kChannelA, kStart, 1.0);
  TPValue* single = TPValue::NewFloat(kChannelA, At(kStart), 0, TPValueKind::Sample, 1.0f);
  EXPECT_FALSE(db.AcceptValueType(number, group));
  EXPECT_TRUE(db.AcceptValueType(single, group));
  // AcceptValueType only answers and takes over no reference, so both values are released here,
  // the refused one and the accepted one alike.
  TPValue::Release(number);
  TPValue::Release(single);
  Client::TPChannelGroup::Release(group);
}

// ---- Tolerance ----

struct ToleranceCase {
  const char* what;
  double relative;         // the group's tolerance
  double low, high;        // the channel's range; NaN: never set
  // A function instead of ready values: each case makes its values after the pool level has been
  // noted, so that their release can be measured against it.
  std::vector<TPValue*> (*values)();
  std::vector<bool> kept;
};

// The time advances before each use, so the first value lies at kStart + 1 s and no two share a
// time. The caller owns the values.
std::vector<TPValue*> Doubles(std::initializer_list<double> numbers) {
  std::vector<TPValue*> values;
  int64_t ns = kStart;
  for (const double number : numbers) values.push_back(Double(kChannelA, ns += kSecond, number));
  return values;
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// Neighbouring doubles are 256 apart from here on, so 2^60 and 2^60 + 1 convert to the same
// double. Only an integer comparison tells them apart.
constexpr int64_t k2p60 = int64_t{1} << 60;

// The band is the tolerance times the width of the range: 0.125 * (16 - 0) = 2.0. In the first row
// 11.5 is 1.5 away from 10.0 and is dropped. 12.5 is only 1.0 away from 11.5 but 2.5 from 10.0,
// and it is kept, so a dropped value does not replace the reference.
const ToleranceCase kToleranceCases[] = {
    {"the band of 2.0", 0.125, 0, 16, [] { return Doubles({10.0, 11.5, 12.5}); }, {true, false, true}},
    {"a difference equal to the band is inside it", 0.125, 0, 16, [] { return Doubles({10.0, 12.0}); },
     {true, false}},
    {"a range never set drops exact repetitions of the same state only", 0.125, kNaN, kNaN,
     [] {
       // The fourth value repeats the third and is dropped. The fifth has the same number again,
       // but its state differs, and that alone keeps it.
       std::vector<TPValue*> values = Doubles({10.0, 10.0, 10.0 + 1e-9, 10.0 + 1e-9, 10.0 + 1e-9});
       values[4]->state |= Client::TPValueState::Invalid;
       return values;
     },
     {true, false, true, false, true}},
    {"a range of width 0 drops exact repetitions only", 0.125, 5, 5, [] { return Doubles({10.0, 10.0, 9.0}); },
     {true, false, true}},
    {"an infinite range keeps every value", 0.125, -kInf, kInf, [] { return Doubles({10.0, 10.0}); },
     {true, true}},
    {"no tolerance at all", -1.0, 0, 16, [] { return Doubles({10.0, 10.0}); }, {true, true}},
    {"a NaN tolerance keeps every value", kNaN, 0, 16, [] { return Doubles({10.0, 10.0}); }, {true, true}},
    {"a NaN value passes", 0.125, 0, 16, [] { return Doubles({10.0, kNaN, 10.0}); }, {true, true, true}},
    {"a different state word passes and becomes the reference", 0.125, 0, 16,
     [] {
       // 10.6 has the state of 10.0 and lies within 2.0 of it, so it would be dropped if 10.0 were
       // still the reference. It is kept because 10.5 with its other state has taken that place.
       std::vector<TPValue*> values = Doubles({10.0, 10.5, 10.6});
       values[1]->state |= Client::TPValueState::Invalid;
       return values;
     },
     {true, true, true}},
    {"64-bit integers at tolerance 0 compare exactly", 0.0, 0, 16,
     [] {
       // Compared as doubles all three would be equal and the second would be lost. Compared as
       // integers the second differs by 1 and only the third repeats its predecessor.
       return std::vector<TPValue*>{
           TPValue::NewInt64(kChannelA, At(kStart), 0, TPValueKind::Sample, k2p60),
           TPValue::NewInt64(kChannelA, At(kStart + 1), 0, TPValueKind::Sample, k2p60 + 1),
           TPValue::NewInt64(kChannelA, At(kStart + 2), 0, TPValueKind::Sample, k2p60 + 1)};
     },
     {true, true, false}},
    {"strings are never dropped", 0.125, 0, 16,
     [] {
       return std::vector<TPValue*>{
           TPValue::NewText(kChannelA, At(kStart), 0, TPValueKind::Sample, "a"),
           TPValue::NewText(kChannelA, At(kStart + 1), 0, TPValueKind::Sample, "a")};
     },
     {true, true}},
};

TEST(ValueAcceptance, ToleranceBand) {
  for (const ToleranceCase& c : kToleranceCases) {
    SCOPED_TRACE(c.what);
    const int64_t before = ValuePoolBytes();
    {
      WriteDataBase db;
      TPHDBWriteChannelGroup* group = NewGroup(db, {kChannelA});
      group->Lock();
      group->Tolerance = c.relative;
      group->UnlockQuiet();
      // A NaN lower bound marks the rows whose channel must stay without a range, so the call is
      // left out instead of passing NaN on.
      if (!std::isnan(c.low)) group->SetChannelValueRange(kChannelA, c.low, c.high);
      std::vector<bool> kept;
      for (TPValue* value : c.values()) {
        // The value is released straight after the check, although the next comparison may need
        // its number. What the channel compares with must therefore not rest on the caller's
        // reference.
        kept.push_back(db.CheckValueTolerance(value, group));
        TPValue::Release(value);
      }
      EXPECT_EQ(kept, c.kept);
      Client::TPChannelGroup::Release(group);
    }
    // Measured only after the group and the database are gone, since a reference value kept for
    // the channel still counts in the pool until then.
    EXPECT_EQ(ValuePoolBytes(), before);
  }
}

// Through AddValue: a channel's own tolerance drops the values within its band (an absolute
// band, whatever the group's own tolerance), a channel without one keeps every value, and a
// channel outside the group is refused.
TEST(ValueAcceptance, AddValueTakesEachChannelsOwnTolerance) {
  const int64_t before = ValuePoolBytes();
  {
    WriteDataBase db;
    db.MakeOpen();
    TPHDBWriteChannelGroup* group = NewGroup(db, {kChannelA, kChannelB});
    const int64_t id = group->ID;
    // The tolerances come with a client's group, as a change of the group brings them.
    ConfigTest::TestGroup client(id);
    // The group is copied to the client first, so that assigning it back brings the group's own
    // settings along with the new tolerance.
    client = *group;
    client.SetTolerances({{kChannelA, 0.5}});
    *group = client;
    ASSERT_TRUE(db.StartStorage(id, At(kStart), TPUTCTime::MaxTime(), false));
    for (TPValue* value : db.TakeQueuedValues()) TPValue::Release(value);  // start values
    // For channel A the band is 0.5 itself, not a share of a range. 1.25 and 1.5 are 0.25 and 0.5
    // away from 1.0 and are dropped; 2.0 is 1.0 away and becomes the reference; 1.75 is 0.25 from
    // that and is dropped. The values of channel B in between do not disturb A's reference.
    struct Offer {
      int64_t channel;
      double number;
      bool taken;
    } const offers[] = {{kChannelA, 1.0, true},  {kChannelB, 1.0, true},  {kChannelA, 1.25, false},
                        {kChannelB, 1.25, true}, {kChannelA, 1.5, false}, {kChannelA, 2.0, true},
                        {kChannelB, 1.5, true},  {kChannelA, 1.75, false}, {kChannelA + 7, 1.0, false}};
    std::vector<bool> taken;
    std::vector<bool> expected;
    int64_t at = kStart;
    for (const Offer& offer : offers) {
      // AddValue takes the value over whatever it answers, so the refused ones are not released
      // here; the pool comparison at the end relies on that.
      taken.push_back(db.AddValue(Double(offer.channel, at += kSecond, offer.number), id));
      expected.push_back(offer.taken);
    }
    EXPECT_EQ(taken, expected);
    for (TPValue* value : db.TakeQueuedValues()) TPValue::Release(value);
    Client::TPChannelGroup::Release(group);
  }
  EXPECT_EQ(ValuePoolBytes(), before);
}

// ---- Interval ----

// A group with channel A whose storage starts at kStart with `interval` (ns), under a manual
// wall clock.
struct IntervalFixture {
  // The manual clock is installed before the group is made, so that store and update times can be
  // compared exactly. The interval is set on the group directly, without StartStorage, and needs
  // the duration flag beside its count.
  explicit IntervalFixture(int64_t interval, int64_t options = 0) {
    Platform::SetSystemClock(&clock);
    group = NewGroup(db, {kChannelA});
    group->Lock();
    group->StorageInterval = At(interval);
    group->StorageInterval.flags |= TPUTCTime::FlagDuration;
    group->Request.BeginTime = At(kStart);
    group->StorageOptions |= options;
    group->UnlockQuiet();
  }
  // This body runs before the members are destroyed: the queue is emptied while the database still
  // exists, and the global clock pointer is reset before the clock it points to goes away.
  ~IntervalFixture() {
    Client::TPChannelGroup::Release(group);
    DrainQueue(db);
    Platform::SetSystemClock(nullptr);
  }
  // Hands the value to the interval test (under "DataBase", as the callers do); its answer.
  bool Offer(TPValue* value) {
    HDB::TPLockHold hold(db.DataBaseLockOf());
    // True leaves the value for the caller to store as it is. False means that the interval test
    // has dealt with it, by queueing or holding what is needed.
    const bool answer = db.CheckValueInterval(value, group);
    TPValue::Release(value);
    return answer;
  }
  bool OfferDouble(int64_t offsetNs, double number = 1.0) { return Offer(Double(kChannelA, kStart + offsetNs, number)); }
  SPWriteChannelInfo Info() {
    SPWriteChannelInfo info;
    EXPECT_TRUE(group->GetChannelInfo(kChannelA, info));
    return info;
  }

  // The clock counts in steps of 100 ns, so this start lies 1.7e9 seconds after the Unix epoch.
  Platform::ManualSystemClock clock{Platform::kFileTimeUnixEpoch + 17'000'000'000'000'000};
  WriteDataBase db;
  TPHDBWriteChannelGroup* group = nullptr;
};

constexpr int64_t kMs = 1'000'000;

TEST(ValueAcceptance, IntervalWalkOfTenSeconds) {
  for (const bool gridOnly : {false, true}) {
    SCOPED_TRACE(gridOnly ? "grid values only" : "with the start value");
    // Option 0x10 keeps the first value out of the queue; the rest of the walk is the same with
    // and without it.
    IntervalFixture f(10 * kSecond, gridOnly ? 0x10 : 0);
    EXPECT_FALSE(f.OfferDouble(12300 * kMs, 1.0));
    EXPECT_EQ(f.Info().NextIntervalTime, kStart + 20 * kSecond);
    // The store time is set even where option 0x10 kept the start value from being queued.
    const int64_t storedAt = f.Info().LastStoreTime;
    EXPECT_EQ(storedAt, TPUTCTime::NowNs(false));
    EXPECT_EQ(DrainQueue(f.db), gridOnly ? std::vector<std::string>{} : std::vector<std::string>{"12300000000ns:4"});
    f.clock.Advance(10'000'000);  // 1 s of wall clock
    EXPECT_FALSE(f.OfferDouble(15 * kSecond, 2.0));
    EXPECT_FALSE(f.OfferDouble(19900 * kMs, 3.0));
    EXPECT_TRUE(DrainQueue(f.db).empty());
    EXPECT_EQ(f.Info().LastStoreTime, storedAt);
    EXPECT_EQ(f.Info().LastUpdateTime, TPUTCTime::NowNs(false));
    // 23 s passes the grid point at 20 s. That point is queued now, with its own time and the
    // number held since 19.9 s, while 4.0 becomes the value held for the point at 30 s.
    EXPECT_FALSE(f.OfferDouble(23 * kSecond, 4.0));
    std::vector<TPValue*> queued = f.db.TakeQueuedValues();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0]->timeNs, kStart + 20 * kSecond);
    EXPECT_EQ(queued[0]->GetDouble(), 3.0);  // the 19.9 s value
    TPValue::Release(queued[0]);
    EXPECT_EQ(f.Info().NextIntervalTime, kStart + 30 * kSecond);
    EXPECT_NE(f.Info().LastValue, nullptr);
    EXPECT_FALSE(f.OfferDouble(30 * kSecond, 5.0));
    EXPECT_TRUE(DrainQueue(f.db).empty());  // held until a later value comes
    EXPECT_EQ(f.Info().LastValue, nullptr);
    EXPECT_EQ(f.Info().NextIntervalTime, kStart + 30 * kSecond);
  }
}

TEST(ValueAcceptance, IntervalValueExactlyAtTheNextPointIsHeld) {
  IntervalFixture f(10 * kSecond);
  f.OfferDouble(12300 * kMs);
  DrainQueue(f.db);
  f.OfferDouble(20 * kSecond);
  EXPECT_TRUE(DrainQueue(f.db).empty());
  const SPWriteChannelInfo info = f.Info();
  EXPECT_EQ(info.LastValue, nullptr);
  EXPECT_EQ(info.NextIntervalTime, kStart + 20 * kSecond);
  ASSERT_NE(info.PendingValue, nullptr);
  EXPECT_EQ(info.PendingValue->timeNs, kStart + 20 * kSecond);
}

TEST(ValueAcceptance, IntervalCatchUpStopsAt2000AndResynchronises) {
  struct GapCase {
    const char* what;
    int64_t first, second;
    size_t queued;
    int64_t nextAfter;
  };
  // The queue holds the start value, the grid points and, after a restart, the late value itself.
  // The 5 h gap has 18,000 points due, of which 2,000 are written; then the value is queued at its
  // own time and the grid goes on at 18,001 s. Exactly 2,000 points already cause this restart,
  // 1,999 do not.
  const GapCase cases[] = {
      {"a 5 h gap", 0, 5 * 3600 * kSecond, 1 + 2000 + 1, 5 * 3600 * kSecond + kSecond},
      {"exactly 2000 grid points", 500 * kMs, 2000 * kSecond + 500 * kMs, 1 + 2000 + 1, 2001 * kSecond},
      {"1999 grid points", 500 * kMs, 1999 * kSecond + 500 * kMs, 1 + 1999, 2000 * kSecond},
  };
  for (const GapCase& c : cases) {
    SCOPED_TRACE(c.what);
    IntervalFixture f(kSecond);
    f.OfferDouble(c.first, 1.0);
    f.OfferDouble(c.second, 2.0);
    std::vector<TPValue*> queued = f.db.TakeQueuedValues();
    ASSERT_EQ(queued.size(), c.queued);
    EXPECT_EQ(queued[1]->GetDouble(), 1.0);
    // Index 0 is the start value, so index n holds the grid point at n seconds; this entry exists
    // in all three cases.
    EXPECT_EQ(queued[2000 - 1]->timeNs, kStart + 1999 * kSecond);
    const bool resynchronised = c.queued == 2002;
    EXPECT_EQ(queued.back()->timeNs, resynchronised ? kStart + c.second : kStart + 1999 * kSecond);
    for (TPValue* value : queued) TPValue::Release(value);
    EXPECT_EQ(f.Info().NextIntervalTime, kStart + c.nextAfter);
  }
}

TEST(ValueAcceptance, AnOlderValueRestartsTheGrid) {
  IntervalFixture f(10 * kSecond);
  f.OfferDouble(12300 * kMs);
  f.OfferDouble(15 * kSecond);
  DrainQueue(f.db);
  // 11 s is older than the start value at 12.3 s. It is queued at its own time as a new start
  // value, and the grid is worked out again from it, which gives 20 s once more.
  f.OfferDouble(11 * kSecond);
  EXPECT_EQ(DrainQueue(f.db), std::vector<std::string>{"11s:4"});
  EXPECT_EQ(f.Info().NextIntervalTime, kStart + 20 * kSecond);
  // Without a last grid value the held value's time decides: older than it restarts.
  f.OfferDouble(20 * kSecond);
  EXPECT_EQ(f.Info().LastValue, nullptr);
  EXPECT_TRUE(DrainQueue(f.db).empty());
  f.OfferDouble(18 * kSecond);
  EXPECT_EQ(DrainQueue(f.db), std::vector<std::string>{"18s:4"});
  EXPECT_EQ(f.Info().NextIntervalTime, kStart + 20 * kSecond);
  f.OfferDouble(19 * kSecond);  // not older than the restart value: held
  EXPECT_TRUE(DrainQueue(f.db).empty());
}

TEST(ValueAcceptance, AHeldBlockIsSampledPerGridPoint) {
  IntervalFixture f(kSecond);
  // Samples 10, 20, 30 at 0.5, 1.0, 1.5 s.
  f.Offer(ValueList::BlockTimeValue(kChannelA, At(kStart + 500 * kMs), 500 * kMs, {10, 20, 30}));
  EXPECT_EQ(DrainQueue(f.db).size(), 1u);  // the start value: the first sample
  // The value at 4 s closes the points at 1, 2 and 3 s. The point at 4 s itself stays open, so
  // three values are queued and not four.
  f.OfferDouble(4 * kSecond);
  std::vector<TPValue*> queued = f.db.TakeQueuedValues();
  ASSERT_EQ(queued.size(), 3u);
  const double expected[] = {20.0, 30.0, 30.0};  // 1 s: sample at 1.0; 2 s, 3 s: outside, last sample
  for (size_t i = 0; i < queued.size(); ++i) {
    EXPECT_EQ(queued[i]->timeNs, kStart + static_cast<int64_t>(i + 1) * kSecond);
    EXPECT_EQ(queued[i]->GetDouble(), expected[i]);
    TPValue::Release(queued[i]);
  }
}

// With no interval in force the check answers true and neither queues nor holds anything, so
// storing is left to the caller.
TEST(ValueAcceptance, ANegativeIntervalMeansNone) {
  IntervalFixture f(-10 * kSecond);
  EXPECT_TRUE(f.OfferDouble(kSecond));
  EXPECT_TRUE(f.OfferDouble(2 * kSecond));
  EXPECT_TRUE(DrainQueue(f.db).empty());
}

}  // namespace
