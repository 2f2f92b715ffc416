#pragma once
// The date and time pickers' values as times: a date picker holds the day, a time picker the
// time of day, read and shown in UTC or in the machine's local time. The days, the times of
// day and the zones are the widget-free rules' (Morvane/SourceTimeRange.h); this is their view.
#include <QDate>
#include <QTime>

class QDateEdit;
class QTimeEdit;

#include "Common/Time/UTCTime.h"
#include "Morvane/SourceTimeRange.h"

namespace Morvane::Forms {

// A day (days since 1970-01-01) as a date picker's date, and back.
QDate PickerDate(int64_t day);
int64_t PickerDay(const QDate& date);

// The day and the time of day of `time` shown in UTC (or local time), to the millisecond.
void SplitPickerTime(const TPUTCTime& time, bool utc, QDate& day, QTime& timeOfDay);

// The time that a date picker and a time picker hold, read in UTC (or local time).
TPUTCTime JoinPickerTime(const QDateEdit* day, const QTimeEdit* timeOfDay, bool utc);

// The four pickers of a range, named as in the forms ("DateTimePickerFromDate" ...), the date
// pickers showing "yyyy-MM-dd", the time pickers "HH:mm:ss" in every language.
void MakeRangePickers(QDateEdit*& fromDate, QTimeEdit*& fromTime, QDateEdit*& toDate, QTimeEdit*& toTime);

// Four pickers showing `range`, their signals blocked: both date pickers limited to the days
// from its first to its last by one setDateRange each.
void ShowPickerRange(QDateEdit* fromDate, QTimeEdit* fromTime, QDateEdit* toDate, QTimeEdit* toTime,
                     const SPPickerRange& range);

}  // namespace Morvane::Forms
