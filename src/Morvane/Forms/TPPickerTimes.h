#pragma once
// The date and time pickers' values as times: a date picker holds the day, a time picker the
// time of day, read and shown in UTC or in the machine's local time.
#include <QDate>
#include <QTime>

#include "Common/Time/UTCTime.h"

namespace Morvane::Forms {

// The day and the time of day of `time` shown in UTC (or local time), to the millisecond.
void SplitPickerTime(const TPUTCTime& time, bool utc, QDate& day, QTime& timeOfDay);

// The time of a day and a time of day read in UTC (or local time).
TPUTCTime JoinPickerTime(const QDate& day, const QTime& timeOfDay, bool utc);

}  // namespace Morvane::Forms
