#pragma once
// The date and time pickers' values as times: a date picker holds the day, a time picker the
// time of day, read and shown in UTC or in the machine's local time.
#include <QDate>
#include <QTime>

class QDateEdit;
class QTimeEdit;

#include "Common/Time/UTCTime.h"

namespace Morvane::Forms {

// The day and the time of day of `time` shown in UTC (or local time), to the millisecond.
void SplitPickerTime(const TPUTCTime& time, bool utc, QDate& day, QTime& timeOfDay);

// The time of a day and a time of day read in UTC (or local time).
TPUTCTime JoinPickerTime(const QDate& day, const QTime& timeOfDay, bool utc);

// Four pickers showing from..to, their signals blocked: both date pickers limited to the days
// from the first to the last (an end before its start keeps the start's day).
void ShowPickerRange(QDateEdit* fromDate, QTimeEdit* fromTime, QDateEdit* toDate, QTimeEdit* toTime,
                     const TPUTCTime& from, const TPUTCTime& to, bool utc);

}  // namespace Morvane::Forms
