#pragma once
// The window's source time range without widgets: the days and times of day that the four
// pickers show for a range, the instant a date and time picker pair means, which bounds a
// conversion gets back, and a database's first and last time, read open or probed.
#include <cstdint>
#include <functional>
#include <string>

#include "Common/Time/UTCTime.h"

namespace HDB {
class TPWriteDataBase;
}

namespace Morvane {

// A moment as a date picker and a time picker hold it: the day (days since 1970-01-01 in the
// pickers' zone) and the millisecond of that day.
struct SPPickerMoment {
  int64_t day = 0;
  int32_t ms = 0;
  friend bool operator==(const SPPickerMoment&, const SPPickerMoment&) = default;
};
struct SPPickerRange {
  SPPickerMoment from;
  SPPickerMoment to;
};

// The date pickers' limits: 1990-01-01 and 2099-12-31 (days since 1970-01-01).
int64_t PickerLowDay();
int64_t PickerHighDay();
// The day of a calendar date (days since 1970-01-01) and back.
int64_t CivilDay(int year, int month, int day);
void CivilDate(int64_t day, int& year, int& month, int& dayOfMonth);

// The day and the millisecond of the day that `time` has in UTC (`utc`) or the machine's
// local time, sub-milliseconds dropped.
SPPickerMoment PickerMoment(const TPUTCTime& time, bool utc);

// What the pickers show for [from, to], in UTC (`utc`) or the machine's local time,
// sub-milliseconds dropped; an end before its start takes the start's day. With `limited` (the
// main window's pickers) each is limited into 1990-01-01 00:00 .. 2099-12-31 00:00; an invalid
// time gives the lower limit either way.
SPPickerRange ShownPickerRange(const TPUTCTime& from, const TPUTCTime& to, bool utc, bool limited = true);

// The instant that a picker moment means, read as UTC or as the machine's local time.
TPUTCTime PickerInstant(const SPPickerMoment& moment, bool utc);

// The range a conversion gets back, each bound on its own: a bound whose pickers the user
// changed is the pickers' instant; an untouched one is open (ZeroTime) for a database and the
// probed time for an export folder (the pickers drop sub-milliseconds and clamp the years).
class TPPickedRange {
 public:
  // A range was shown for the source; the marks are cleared.
  void Shown(const TPUTCTime& from, const TPUTCTime& to, bool exact);
  // No range stands for the chosen sources.
  void Forget() { shown_ = false; }
  void FromChanged() { fromChanged_ = true; }
  void ToChanged() { toChanged_ = true; }
  bool FromTouched() const { return fromChanged_; }
  bool ToTouched() const { return toChanged_; }
  // False when no range is shown; else the bounds from the pickers' instants.
  bool Chosen(const TPUTCTime& pickedFrom, const TPUTCTime& pickedTo, TPUTCTime& from, TPUTCTime& to) const;

 private:
  bool shown_ = false;
  bool exact_ = false;
  bool fromChanged_ = false;
  bool toChanged_ = false;
  TPUTCTime from_;
  TPUTCTime to_;
};

// The first and last time (UTC) that the open `database` holds. False when it holds no value
// (the engine gives such a database the empty range, its first time after its last): both are
// then no time (invalid), which every export and display shows as an empty field.
bool StoredRange(HDB::TPWriteDataBase& database, TPUTCTime& first, TPUTCTime& last);

// The probe of a database's range: open, its start refused (no range, not a failure), or it
// did not reach the open state.
enum class TPHdsProbe { Open, Refused, Failed };
// Opens `path` read-only in a database of its own, reads its first and last time (UTC; no
// time when it holds no value) and closes it again; `pump` runs between the polls of the open and the close.
TPHdsProbe ProbeHdsRange(const std::string& path, TPUTCTime& first, TPUTCTime& last,
                         const std::function<void()>& pump);

}  // namespace Morvane
