// The window's source time range without widgets.
#include "Morvane/SourceTimeRange.h"

#include <unistd.h>

#include <chrono>
#include <ctime>

#include "HDB/Write/THDBWriteDataBase.h"

namespace Morvane {

namespace {

namespace chr = std::chrono;

constexpr int64_t kDayMs = 86'400'000;
constexpr int64_t kMsNs = 1'000'000;
constexpr int kPollMs = 10;

// Days from 1970-01-01 to 1979-12-30, where the time counts start.
int64_t CountEpochDay() { return CivilDay(1979, 12, 30); }

// Rounds towards minus infinity where C++ division rounds towards zero: -1 by 1000 gives -1, not
// 0. Times before 1970 need this to land in the right second and day.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }

// Milliseconds since 1970-01-01 00:00 of the pickers' zone: UTC, or the local wall clock.
int64_t WallMs(const TPUTCTime& time, bool utc) {
  const int64_t utcMs = FloorDiv(time.count, kMsNs) + CountEpochDay() * kDayMs;
  if (utc) return utcMs;
  const time_t seconds = static_cast<time_t>(FloorDiv(utcMs, 1000));
  tm local{};
  localtime_r(&seconds, &local);
  // The offset is the one in force at this very instant, daylight saving included; an offset of
  // 3,600 s adds 3,600,000 ms.
  return utcMs + static_cast<int64_t>(local.tm_gmtoff) * 1000;
}

SPPickerMoment MomentOf(int64_t wallMs) {
  SPPickerMoment moment;
  // Flooring keeps ms between 0 and 86,399,999: a wallMs of -1 becomes day -1 with 86,399,999 ms.
  moment.day = FloorDiv(wallMs, kDayMs);
  moment.ms = static_cast<int32_t>(wallMs - moment.day * kDayMs);
  return moment;
}

// A bound as the pickers hold it, limited into their span when asked.
SPPickerMoment Shown(const TPUTCTime& time, bool utc, bool limited) {
  const int64_t low = PickerLowDay() * kDayMs;
  const int64_t high = PickerHighDay() * kDayMs;
  // An invalid time is shown as the start of the pickers' first day, with or without limiting.
  if (!time.IsValid()) return MomentOf(low);
  const int64_t wall = WallMs(time, utc);
  if (!limited) return MomentOf(wall);
  return MomentOf(wall < low ? low : wall > high ? high : wall);
}

// Answers true each time, so it can stand last in a wait loop's condition. The pump runs before
// the pause.
bool Sleep(const std::function<void()>& pump) {
  if (pump) pump();
  usleep(kPollMs * 1000);
  return true;
}

}  // namespace

int64_t CivilDay(int year, int month, int day) {
  const chr::year_month_day date{chr::year(year), chr::month(static_cast<unsigned>(month)),
                                 chr::day(static_cast<unsigned>(day))};
  return chr::sys_days(date).time_since_epoch().count();
}

void CivilDate(int64_t day, int& year, int& month, int& dayOfMonth) {
  const chr::year_month_day date{chr::sys_days(chr::days(day))};
  year = static_cast<int>(date.year());
  month = static_cast<int>(static_cast<unsigned>(date.month()));
  dayOfMonth = static_cast<int>(static_cast<unsigned>(date.day()));
}

int64_t PickerLowDay() { return CivilDay(1990, 1, 1); }
int64_t PickerHighDay() { return CivilDay(2099, 12, 31); }

SPPickerMoment PickerMoment(const TPUTCTime& time, bool utc) { return MomentOf(WallMs(time, utc)); }

SPPickerRange ShownPickerRange(const TPUTCTime& from, const TPUTCTime& to, bool utc, bool limited) {
  SPPickerRange range{Shown(from, utc, limited), Shown(to, utc, limited)};
  // Only the days are compared; when the end's day is raised, its time of day stays.
  if (range.to.day < range.from.day) range.to.day = range.from.day;
  return range;
}

TPUTCTime PickerInstant(const SPPickerMoment& moment, bool utc) {
  int year = 0;
  int month = 0;
  int day = 0;
  CivilDate(moment.day, year, month, day);
  const int32_t ms = moment.ms;
  // The milliseconds of the day are split by division and remainder: 45,296,789 gives 12 h, 34
  // min, 56 s and 789 ms.
  return TPUTCTime::FromParts(static_cast<uint16_t>(year), static_cast<uint16_t>(month), static_cast<int16_t>(day),
                              static_cast<int16_t>(ms / 3'600'000), static_cast<int16_t>(ms / 60'000 % 60),
                              static_cast<int16_t>(ms / 1000 % 60), static_cast<uint16_t>(ms % 1000), 0, 0, utc);
}

// New bounds make earlier changes in the pickers void, so both marks are cleared.
void TPPickedRange::Shown(const TPUTCTime& from, const TPUTCTime& to, bool exact) {
  shown_ = true;
  exact_ = exact;
  fromChanged_ = false;
  toChanged_ = false;
  from_ = from;
  to_ = to;
}

bool TPPickedRange::Chosen(const TPUTCTime& pickedFrom, const TPUTCTime& pickedTo, TPUTCTime& from,
                           TPUTCTime& to) const {
  if (!shown_) return false;
  // A changed bound takes the picked time. An unchanged one gives back the original, with the
  // digits below a millisecond that a picker cannot hold, or ZeroTime when the bounds were not
  // exact.
  from = fromChanged_ ? pickedFrom : exact_ ? from_ : TPUTCTime::ZeroTime();
  to = toChanged_ ? pickedTo : exact_ ? to_ : TPUTCTime::ZeroTime();
  return true;
}

bool StoredRange(HDB::TPWriteDataBase& database, TPUTCTime& first, TPUTCTime& last) {
  first = database.GetFirstTime();
  last = database.GetLastTime();
  // Both times must be valid and in order; otherwise the caller gets two default times and never
  // just one usable bound.
  if (first.IsValid() && last.IsValid() && first <= last) return true;
  first = TPUTCTime();
  last = TPUTCTime();
  return false;
}

// Runs a database object through its whole life: start, open, read the range, close, stop, wait
// for the end, delete. The two times are written only when the answer is Open.
TPHdsProbe ProbeHdsRange(const std::string& path, TPUTCTime& first, TPUTCTime& last,
                         const std::function<void()>& pump) {
  auto* database = new HDB::TPWriteDataBase(0);
  if (!database->Resume()) {
    delete database;
    return TPHdsProbe::Failed;
  }
  // A failed start may pass through Initialized on its way to the thread's end.
  while (!database->Initialized.load() && !database->InitializationFailed.load() && Sleep(nullptr)) {
  }
  TPHdsProbe result = TPHdsProbe::Failed;
  // Both flags are looked at again, since a failed start may have set Initialized too.
  const bool started = database->Initialized.load() && !database->InitializationFailed.load();
  if (started && !database->Open(path, true, false, false, false)) {
    result = TPHdsProbe::Refused;
  } else if (started) {
    // A closed state ends the wait only when no open ticket is left. The loss of Initialized ends
    // it as well, or a thread that quit would be waited for without end.
    const auto settled = [database] {
      const HDB::TPDataBaseState state = database->State.load();
      return state == HDB::dsOpen || state == HDB::dsFatalError ||
             (state == HDB::dsClosed && database->GetOpenTicketId() == 0) || !database->Initialized.load();
    };
    while (!settled() && Sleep(pump)) {
    }
    if (database->State.load() == HDB::dsOpen) {
      // The answer is not used: a database that opened without a valid range still counts as Open,
      // with default times.
      StoredRange(*database, first, last);
      result = TPHdsProbe::Open;
    }
  }
  // Also reached after a refused or failed open, so every started database is closed before it is
  // stopped.
  if (database->Initialized.load()) {
    database->Close();
    while (database->State.load() != HDB::dsClosed && database->Initialized.load() && Sleep(pump)) {
    }
  }
  database->Stop();
  while (database->Initialized.load() && Sleep(nullptr)) {
  }
  // The object may be deleted only after its thread has ended, as the thread works on it.
  database->WaitFor();
  delete database;
  return result;
}

}  // namespace Morvane
