/*
 * Converts between instants and what the date and time pickers display. Qt's dates count Julian
 * days while the picker rules count days from 1970-01-01, so values pass through PickerDate on the
 * way to a widget and PickerDay on the way back. The zone is applied by PickerMoment and
 * PickerInstant, not by the widgets, so a time must be read with the same `utc` flag it was shown
 * with.
 */
#include "Morvane/Forms/TPPickerTimes.h"

#include <QDateEdit>
#include <QSignalBlocker>
#include <QTimeEdit>

#include "Morvane/Forms/NamedControl.h"

namespace Morvane::Forms {

namespace {

// The Julian day of 1970-01-01, where the pickers' day numbers start.
constexpr int64_t kJulianDay1970 = 2'440'588;

}  // namespace

// Day 0 becomes Julian day 2440588, which is 1970-01-01, and day 1 becomes 1970-01-02.
QDate PickerDate(int64_t day) { return QDate::fromJulianDay(day + kJulianDay1970); }

int64_t PickerDay(const QDate& date) { return date.toJulianDay() - kJulianDay1970; }

void SplitPickerTime(const TPUTCTime& time, bool utc, QDate& day, QTime& timeOfDay) {
  const SPPickerMoment moment = PickerMoment(time, utc);
  day = PickerDate(moment.day);
  timeOfDay = QTime::fromMSecsSinceStartOfDay(moment.ms);
}

// A date of 1970-01-02 with 00:00:01 is passed on as day 1 and 1000 ms.
TPUTCTime JoinPickerTime(const QDateEdit* day, const QTimeEdit* timeOfDay, bool utc) {
  return PickerInstant({PickerDay(day->date()), timeOfDay->time().msecsSinceStartOfDay()}, utc);
}

void MakeRangePickers(QDateEdit*& fromDate, QTimeEdit*& fromTime, QDateEdit*& toDate, QTimeEdit*& toTime) {
  fromDate = NamedControl(new QDateEdit, "DateTimePickerFromDate");
  fromTime = NamedControl(new QTimeEdit, "DateTimePickerFromTime");
  toDate = NamedControl(new QDateEdit, "DateTimePickerToDate");
  toTime = NamedControl(new QTimeEdit, "DateTimePickerToTime");
  for (QDateEdit* date : {fromDate, toDate}) date->setDisplayFormat("yyyy-MM-dd");
  for (QTimeEdit* time : {fromTime, toTime}) time->setDisplayFormat("HH:mm:ss");
}

void ShowPickerRange(QDateEdit* fromDate, QTimeEdit* fromTime, QDateEdit* toDate, QTimeEdit* toTime,
                     const SPPickerRange& range) {
  const QSignalBlocker blockFromDate(fromDate);
  const QSignalBlocker blockFromTime(fromTime);
  const QSignalBlocker blockToDate(toDate);
  const QSignalBlocker blockToTime(toTime);
  const QDate first = PickerDate(range.from.day);
  const QDate last = PickerDate(range.to.day);
  // One setDateRange each: limits set one by one would clamp against the old other limit.
  fromDate->setDateRange(first, last);
  // The date is set after its limits, as the old limits could clamp it to another day.
  fromDate->setDate(first);
  fromTime->setTime(QTime::fromMSecsSinceStartOfDay(range.from.ms));
  // Only the days are limited, to the same span in both pickers; the time pickers accept a time of
  // day outside the range on its first or last day.
  toDate->setDateRange(first, last);
  toDate->setDate(last);
  toTime->setTime(QTime::fromMSecsSinceStartOfDay(range.to.ms));
}

}  // namespace Morvane::Forms
