#include "Morvane/Forms/TPPickerTimes.h"

#include <QDateEdit>
#include <QSignalBlocker>
#include <QTimeEdit>

namespace Morvane::Forms {

void SplitPickerTime(const TPUTCTime& time, bool utc, QDate& day, QTime& timeOfDay) {
  TPUTCTime shown = time;
  shown.displayMode = utc ? TPUTCTime::DisplayUTC : TPUTCTime::DisplayLocal;
  int year = 0;
  int month = 0;
  int date = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int ms = 0;
  int us = 0;
  int ns = 0;
  shown.DecodeDate(year, month, date);
  shown.DecodeTime(hour, minute, second, ms, us, ns);
  day = QDate(year, month, date);
  timeOfDay = QTime(hour, minute, second, ms);
}

TPUTCTime JoinPickerTime(const QDate& day, const QTime& timeOfDay, bool utc) {
  return TPUTCTime::FromParts(static_cast<uint16_t>(day.year()), static_cast<uint16_t>(day.month()),
                              static_cast<int16_t>(day.day()), static_cast<int16_t>(timeOfDay.hour()),
                              static_cast<int16_t>(timeOfDay.minute()), static_cast<int16_t>(timeOfDay.second()),
                              static_cast<uint16_t>(timeOfDay.msec()), 0, 0, utc);
}

void ShowPickerRange(QDateEdit* fromDate, QTimeEdit* fromTime, QDateEdit* toDate, QTimeEdit* toTime,
                     const TPUTCTime& from, const TPUTCTime& to, bool utc) {
  const QSignalBlocker blockFromDate(fromDate);
  const QSignalBlocker blockFromTime(fromTime);
  const QSignalBlocker blockToDate(toDate);
  const QSignalBlocker blockToTime(toTime);
  QDate firstDay;
  QTime firstTime;
  QDate lastDay;
  QTime lastTime;
  SplitPickerTime(from, utc, firstDay, firstTime);
  SplitPickerTime(to, utc, lastDay, lastTime);
  if (lastDay < firstDay) lastDay = firstDay;
  fromDate->setDateRange(firstDay, lastDay);
  fromDate->setDate(firstDay);
  fromTime->setTime(firstTime);
  toDate->setDateRange(firstDay, lastDay);
  toDate->setDate(lastDay);
  toTime->setTime(lastTime);
}

}  // namespace Morvane::Forms
