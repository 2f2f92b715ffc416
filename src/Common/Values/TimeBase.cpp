/*
 * Turns a time-base code into an interval by table lookup and floors a time to that interval's
 * grid; the signed variant filters negative codes, then delegates to the unsigned one.
 */
#include "Common/Values/TimeBase.h"

#include "Common/Time/UTCTime.h"

namespace Client {

namespace {

constexpr int64_t kNs = 1;
constexpr int64_t kUs = 1'000;
constexpr int64_t kMs = 1'000'000;
constexpr int64_t kS = kNsPerSecond;
constexpr int64_t kMin = 60 * kS;
constexpr int64_t kHour = 60 * kMin;
constexpr int64_t kDay = kNsPerDay;

}  // namespace

// The position is the code, so entries must not be reordered. Lengths don't rise with the code: 12
// is 28 days, 13 one microsecond. Codes 0 and 1 both mean 1 ns, which changes no time.
const int64_t TimeBaseIntervals[kTimeBaseCodeCount] = {
    kNs,        kNs,        kS,          5 * kS,      15 * kS,     kMin,        5 * kMin,
    15 * kMin,  kHour,      4 * kHour,   kDay,        7 * kDay,    28 * kDay,   kUs,
    5 * kUs,    20 * kUs,   100 * kUs,   500 * kUs,   2 * kMs,     10 * kMs,    50 * kMs,
    200 * kMs,  10 * kNs,   50 * kNs,    200 * kNs,   20 * kNs,    100 * kNs,   400 * kNs,
    2 * kUs,    10 * kUs,   40 * kUs,    200 * kUs,   kMs,         4 * kMs,     20 * kMs,
    100 * kMs,  400 * kMs,  2 * kS,      10 * kS,     30 * kS,     2 * kMin,    10 * kMin,
    30 * kMin,  2 * kHour,  8 * kHour,   12 * kHour,  2 * kDay,    4 * kDay,    14 * kDay,
};

int64_t AlignTimeToTimeBase(int64_t time, uint8_t code) {
  // Keeps the index inside the table.
  if (code >= kTimeBaseCodeCount) return time;
  return FloorToMultiple(time, TimeBaseIntervals[code]);
}

int64_t AlignTimeToTimeBaseSigned(int64_t time, int8_t code) {
  if (code < 0) return time;
  // Codes 49 to 127 come back unchanged from the range check there.
  return AlignTimeToTimeBase(time, static_cast<uint8_t>(code));
}

}  // namespace Client
