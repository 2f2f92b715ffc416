// Time stamps are made and written for every value and log line: the clock
// reading, the conversion of a file time and the log's text styles.
#include <benchmark/benchmark.h>

#include "Common/Runtime/TPFastUTCTimer.h"
#include "Common/Time/UTCTime.h"
#include "Platform/SystemClock.h"

namespace {

const TPUTCTime kStamp = TPUTCTime::FromPartsZone(2024, 3, 5, 14, 7, 9, 123, 456, 789, 60, 60, true);

void BM_Now(benchmark::State& state) {
  InitTimerResolution();
  const bool precise = state.range(0) != 0;
  for (auto _ : state) benchmark::DoNotOptimize(TPUTCTime::Now(precise));
}
BENCHMARK(BM_Now)->Arg(0)->Arg(1);

// Readings from the fast clock, as a system with a coarse clock and no precise one makes
// them, by one and by four threads at once.
void BM_NowNsFastClock(benchmark::State& state) {
  static Platform::ManualSystemClock coarse{static_cast<int64_t>(kFileTimeOfTimeEpoch)};
  if (state.thread_index() == 0) {
    coarse.SetHasPreciseTime(false);
    Platform::SetSystemClock(&coarse);
    InitTimerResolution();
    StartFastTimer();
  }
  for (auto _ : state) benchmark::DoNotOptimize(TPUTCTime::NowNs(true));
  if (state.thread_index() == 0) {
    StopFastTimer();
    Platform::SetSystemClock(nullptr);
    InitTimerResolution();
  }
}
BENCHMARK(BM_NowNsFastClock)->Threads(1)->Threads(4);

// Successive values a millisecond apart, as an importer converts them.
void BM_SetFileTime(benchmark::State& state) {
  const bool isLocal = state.range(0) != 0;
  FILETIME value = kFileTimeOfTimeEpoch + static_cast<FILETIME>(kStamp.count / 100);
  TPUTCTime t;
  for (auto _ : state) {
    value += 10'000;
    t.SetFileTime(value, isLocal);
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_SetFileTime)->Arg(0)->Arg(1);

void BM_Format(benchmark::State& state) {
  const int style = static_cast<int>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(kStamp.Format(style));
}
BENCHMARK(BM_Format)->Arg(TPUTCTime::StyleFileName)->Arg(TPUTCTime::StyleISO)->Arg(TPUTCTime::StyleLocalMs);

void BM_FromStringISO(benchmark::State& state) {
  const std::string text = kStamp.Format(TPUTCTime::StyleISO);
  TPUTCTime t;
  for (auto _ : state) benchmark::DoNotOptimize(t.FromString(text));
}
BENCHMARK(BM_FromStringISO);

}  // namespace
