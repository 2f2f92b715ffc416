// The exports' adaptive read windows against a fake database read.
#include "Morvane/Export/ExportReadLoop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>

#include "Common/Memory/TPStackMemCache.h"
#include "Common/Values/TPValue.h"
#include "Common/ValueStreams/TPValueBuffer.h"
#include "FakeReadSource.h"

namespace Morvane {
namespace {

using Client::TPValue;

constexpr int64_t kSecond = 1'000'000'000;

using ExportTest::FakeReadSource;

struct LoopRun {
  FakeReadSource source;
  SPReadLoopPlan plan;
  Common::TPValueBuffer buffer;
  std::vector<int64_t> handed;
  int64_t clock = 0;
  bool stopAfterFirst = false;

  LoopRun() {
    source.SetGroupChannels(0, {1});
    plan.begin = TPUTCTime::MinTime();
    plan.end = plan.begin;
    plan.timings.wait = [this](uint16_t) { clock += 1'000'000; };
    plan.timings.clock = [this] { return clock; };
    buffer.SetMaxSize(393'216);
  }
  TPReadLoopEnd Go() {
    outcome = RunExportReadLoop(
        source, plan, buffer,
        [this](Common::TPValueBuffer& values, const TPUTCTime&) {
          values.SortByTime();
          while (TPValue* value = values.GetNextValue(false)) {
            handed.push_back(value->timeNs);
            TPValue::Release(value);
          }
          return !stopAfterFirst;
        },
        [](const TPUTCTime&) {});
    return outcome.end;
  }
  // Values every `step` ns over `span` from the begin.
  void Values(int64_t span, int64_t step) {
    for (int64_t t = 0; t <= span; t += step) Add(plan.begin.count + t);
    plan.end.count = plan.begin.count + span;
  }
  void Add(int64_t time) {
    source.items.push_back({1, time, 0});
    times.push_back(time);
  }
  std::vector<int64_t> times;
  SPReadLoopOutcome outcome;
};

TEST(ExportReadLoop, EveryValueIsHandedOverOnceInOrder) {
  LoopRun run;
  run.Values(600 * kSecond, kSecond);
  EXPECT_EQ(run.Go(), TPReadLoopEnd::Done);
  EXPECT_EQ(run.handed, run.times);
  ASSERT_GE(run.source.requests.size(), 2u);
  EXPECT_EQ(run.source.requests[0].end - run.source.requests[0].begin, 60 * kSecond);
  EXPECT_TRUE(run.source.requests[0].before);
  EXPECT_FALSE(run.source.requests[1].before);
  EXPECT_EQ(run.source.requests[1].begin, run.source.requests[0].end + 1);
}

// Windows grow with sparse data: 150 values in the 91 days of the second window make the third
// about 218 years long, from the year 2075; every window still ends at or before the end (150
// years on) and the last value is read.
TEST(ExportReadLoop, AWindowGrowingPastTheTimeRangeStillEndsAtTheEnd) {
  LoopRun run;
  run.plan.begin.count = 3'000'000'000'000'000'000;
  run.Add(run.plan.begin.count + kSecond);
  for (int64_t n = 0; n < 150; ++n) run.Add(run.plan.begin.count + (61 + n) * kSecond);
  run.plan.end.count = run.plan.begin.count + int64_t{150} * 365 * 86'400 * kSecond;
  run.Add(run.plan.end.count);
  EXPECT_EQ(run.Go(), TPReadLoopEnd::Done);
  EXPECT_EQ(run.handed, run.times);
  ASSERT_LE(run.source.requests.size(), 100u);
  for (const FakeReadSource::Request& request : run.source.requests) {
    EXPECT_LE(request.begin, request.end);
    EXPECT_LE(request.end, run.plan.end.count);
  }
  EXPECT_EQ(run.source.requests.back().end, run.plan.end.count);
}

// After a window that brought values, the next is as long as the last divided by how full it
// was (its values over the target count), never under 1 ms; an empty window doubles the next.
TEST(ExportReadLoop, EachWindowGrowsByHowFullTheLastOneWas) {
  struct Case {
    const char* name;
    int64_t span;
    int64_t step;
    double windowValues;
    int64_t gap;  // no values from 61 s for this long
  };
  const Case cases[] = {
      {"sparse: grows", 4 * 3600 * kSecond, 10 * kSecond, 100, 0},
      {"dense: shrinks", 600 * kSecond, kSecond, 20, 0},
      {"denser than 1 ms allows", 60 * kSecond + 50'000'000, 1'000'000, 1, 0},
      {"an empty stretch", 2 * 3600 * kSecond, kSecond, 1'000, 3'000 * kSecond},
  };
  for (const Case& c : cases) {
    LoopRun run;
    run.plan.windowValues = c.windowValues;
    run.plan.windowBytes = 1e18;  // the count decides
    for (int64_t t = 0; t <= c.span; t += c.step)
      if (t < 61 * kSecond || t >= 61 * kSecond + c.gap) run.Add(run.plan.begin.count + t);
    run.plan.end.count = run.plan.begin.count + c.span;
    EXPECT_EQ(run.Go(), TPReadLoopEnd::Done) << c.name;
    EXPECT_EQ(run.handed, run.times) << c.name;
    const auto& r = run.source.requests;
    ASSERT_GE(r.size(), 3u) << c.name;
    bool doubled = false;
    for (size_t n = 0; n + 1 < r.size(); ++n) {
      if (r[n + 1].end == run.plan.end.count) break;  // cut at the end
      // The first window runs to the begin of the second inclusive: 1 min + 1 ns.
      const int64_t length = n == 0 ? r[0].end - r[0].begin : r[n].end - r[n].begin + 1;
      const int64_t next = r[n + 1].end - r[n + 1].begin + 1;
      const auto count = std::count_if(run.times.begin(), run.times.end(),
                                       [&](int64_t t) { return t >= r[n].begin && t <= r[n].end; });
      EXPECT_EQ(r[n + 1].begin, r[n].end + 1) << c.name << " " << n;
      EXPECT_GE(next, 1'000'000) << c.name << " " << n;
      if (count == 0) {
        EXPECT_EQ(next, 2 * length) << c.name << " " << n;
        doubled = true;
        continue;
      }
      const double grown = static_cast<double>(length) * c.windowValues / static_cast<double>(count);
      const double expected = std::max(grown, 1e6);
      EXPECT_NEAR(static_cast<double>(next), expected, expected * 1e-9 + 1) << c.name << " " << n << " count " << count;
    }
    EXPECT_EQ(doubled, c.gap > 0) << c.name;
  }
}

TEST(ExportReadLoop, AnOverflowingFirstWindowIsReadAgainAtAQuarterWithTheValuesBefore) {
  LoopRun run;
  run.Values(200 * kSecond, kSecond);
  run.plan.maxValueCount = 19;
  run.source.items.insert(run.source.items.begin(), {1, run.plan.begin.count - 5 * kSecond, 0});
  run.times.insert(run.times.begin(), run.plan.begin.count - 5 * kSecond);  // before the begin
  EXPECT_EQ(run.Go(), TPReadLoopEnd::Done);
  const auto& r = run.source.requests;
  ASSERT_GE(r.size(), 3u);
  EXPECT_EQ(r[1].begin, r[0].begin);
  EXPECT_EQ(r[1].end - r[1].begin, 15 * kSecond - 1);
  EXPECT_TRUE(r[1].before);
  EXPECT_FALSE(r.back().before);
  EXPECT_EQ(run.handed, run.times);  // the value before the begin once, nothing twice
}

// Values the read buffer refuses at its byte limit (the database's count never full) count as
// an overflow: the window is read again shorter, every value handed over once.
TEST(ExportReadLoop, AReadBufferFullAtItsByteLimitIsReadAgainInShorterWindows) {
  LoopRun run;
  run.buffer.SetMaxSize(1);
  run.Values(600 * kSecond, kSecond);
  EXPECT_EQ(run.Go(), TPReadLoopEnd::Done);
  EXPECT_EQ(run.handed, run.times);
  EXPECT_GE(run.source.requests.size(), 600u / 33u);
  EXPECT_FALSE(run.buffer.IsOverflowed());
}

TEST(ExportReadLoop, FailuresEndTheLoopWithTheirReason) {
  struct Case {
    const char* why;
    std::function<void(LoopRun&)> arrange;
    TPReadLoopEnd end;
    bool stopped;
  };
  const Case cases[] = {
      {"one instant holds more than the full count", [](LoopRun& r) {
         r.plan.maxValueCount = 2;
         for (int i = 0; i < 5; ++i) r.Add(r.plan.begin.count + kSecond);
         r.plan.end.count = r.plan.begin.count + 2 * kSecond;
       }, TPReadLoopEnd::OverflowAtMinimum, true},
      {"one instant past the read buffer's byte limit", [](LoopRun& r) {
         r.buffer.SetMaxSize(1);  // some 33 doubles' bytes
         for (int i = 0; i < 100; ++i) r.Add(r.plan.begin.count + kSecond);
         r.plan.end.count = r.plan.begin.count + 2 * kSecond;
       }, TPReadLoopEnd::OverflowAtMinimum, false},
      {"a stalled read", [](LoopRun& r) {
         r.Values(10 * kSecond, kSecond);
         r.source.stall = true;
       }, TPReadLoopEnd::TimedOut, true},
      {"a refused first request", [](LoopRun& r) {
         r.Values(10 * kSecond, kSecond);
         r.source.refuseAt = 1;
       }, TPReadLoopEnd::Refused, false},
      {"a negative read result", [](LoopRun& r) {
         r.Values(10 * kSecond, kSecond);
         r.source.readResult = -3;
       }, TPReadLoopEnd::ReadFailed, false},
      {"a read ended by the database's close", [](LoopRun& r) {
         r.Values(10 * kSecond, kSecond);
         r.source.readResult = 3;
       }, TPReadLoopEnd::ReadFailed, false},
      {"a read stopped by another reader", [](LoopRun& r) {
         r.Values(10 * kSecond, kSecond);
         r.source.readResult = 1;
       }, TPReadLoopEnd::ReadFailed, false},
      {"every read stopped at its count: never handed over in part", [](LoopRun& r) {
         r.Values(10 * kSecond, kSecond);
         r.source.readResult = 2;
       }, TPReadLoopEnd::OverflowAtMinimum, false},
      {"an overflowing read that does not end after its stop", [](LoopRun& r) {
         r.Values(100 * kSecond, kSecond);
         r.plan.maxValueCount = 10;
         r.source.stall = r.source.stopIgnored = true;
       }, TPReadLoopEnd::TimedOut, true},
      {"a hand-over that says stop", [](LoopRun& r) {
         r.Values(600 * kSecond, kSecond);
         r.stopAfterFirst = true;
       }, TPReadLoopEnd::HandOverFailed, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    LoopRun run;
    c.arrange(run);
    EXPECT_EQ(run.Go(), c.end);
    EXPECT_EQ(run.source.stops > 0, c.stopped);
    EXPECT_EQ(run.buffer.Count(), 0);
    if (c.end != TPReadLoopEnd::HandOverFailed) {
      EXPECT_TRUE(run.handed.empty()) << "nothing of a failed read";
    }
  }
}

// A stop of the run ends the loop before the next hand-over, and while it waits for a read; a
// read still running is stopped and its end awaited all the same (up to the time-out).
TEST(ExportReadLoop, AStopEndsTheLoopAtTheNextWindow) {
  struct Case {
    const char* why;
    std::function<void(LoopRun&)> arrange;
    bool handsOverTheFirstWindow;
    int64_t leastClock;  // how long the loop waited, at least
    int64_t mostClock;
  };
  const int64_t timeout = SPExportTimings{}.readTimeoutNs;
  const Case cases[] = {
      {"before the first hand-over", [](LoopRun& r) {
         r.Values(600 * kSecond, kSecond);
         r.plan.timings.stopped = [] { return true; };
       }, false, 0, 0},
      {"after the first hand-over", [](LoopRun& r) {
         r.Values(600 * kSecond, kSecond);
         r.plan.windowValues = 20;  // short windows: a third is under way at the stop
         r.plan.windowBytes = 1e18;
         r.plan.timings.stopped = [&r] { return !r.handed.empty(); };
       }, true, 0, 0},
      {"while a read stalls", [](LoopRun& r) {
         r.Values(10 * kSecond, kSecond);
         r.source.stall = true;
         r.plan.timings.stopped = [&r] { return r.clock >= 5'000'000; };
       }, false, 5'000'000, 5'000'000},
      {"while a read stalls that goes on after its stop", [](LoopRun& r) {
         r.Values(10 * kSecond, kSecond);
         r.source.stall = r.source.stopIgnored = true;
         r.plan.timings.stopped = [&r] { return r.clock >= 5'000'000; };
       }, false, 5'000'000 + timeout, 5'000'000 + timeout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    LoopRun run;
    c.arrange(run);
    EXPECT_EQ(run.Go(), TPReadLoopEnd::Stopped);
    EXPECT_EQ(run.source.stops, 1) << "the read under way is stopped";
    EXPECT_EQ(run.buffer.Count(), 0);
    EXPECT_GE(run.clock, c.leastClock);
    EXPECT_LE(run.clock, c.mostClock);
    std::vector<int64_t> first;
    if (c.handsOverTheFirstWindow) {
      const int64_t firstEnd = run.source.requests.at(0).end;
      std::copy_if(run.times.begin(), run.times.end(), std::back_inserter(first), [&](int64_t t) { return t <= firstEnd; });
    }
    EXPECT_EQ(run.handed, first);
  }
}

// The thread's cell caches are off while the loop runs and as before after it.
TEST(ExportReadLoop, CellCachesOnWhileItRuns) {
  for (const bool before : {true, false}) {
    Common::EnableThreadMemCache(before);
    LoopRun run;
    run.Values(300 * kSecond, kSecond);
    std::vector<bool> during;
    const SPReadLoopOutcome outcome = RunExportReadLoop(
        run.source, run.plan, run.buffer,
        [&](Common::TPValueBuffer& values, const TPUTCTime&) {
          during.push_back(Common::ThreadMemCacheEnabled());
          values.Clear();
          return true;
        },
        [](const TPUTCTime&) {});
    EXPECT_EQ(outcome.end, TPReadLoopEnd::Done);
    EXPECT_EQ(Common::ThreadMemCacheEnabled(), before);
    Common::EnableThreadMemCache(false);
    ASSERT_FALSE(during.empty());
    EXPECT_EQ(std::count(during.begin(), during.end(), false), 0) << "caches on before: " << before;
  }
}

TEST(ExportReadLoop, StartEqualToEndStillReadsItsInstant) {
  LoopRun run;
  run.Add(run.plan.begin.count);
  EXPECT_EQ(run.Go(), TPReadLoopEnd::Done);
  EXPECT_EQ(run.handed, run.times);
}

}  // namespace
}  // namespace Morvane
