// The main window's four date and time pickers showing a source's range.
#include <QDateEdit>
#include <QSignalBlocker>
#include <QTimeEdit>
#include <memory>
#include <vector>

#include "Morvane/Forms/TForm1.h"
#include "Morvane/Forms/TPPickerTimes.h"

namespace Morvane::Forms {

void TForm1::SetTimeRangeControls(const TPUTCTime& from, const TPUTCTime& to, bool enable, bool showUtc) {
  const std::initializer_list<QWidget*> pickers{DateTimePickerFromDate, DateTimePickerFromTime, DateTimePickerToDate,
                                                DateTimePickerToTime};
  std::vector<std::unique_ptr<QSignalBlocker>> blocked;
  for (QWidget* picker : pickers) blocked.push_back(std::make_unique<QSignalBlocker>(picker));
  const TPUTCTime lowest = JoinPickerTime(QDate(1990, 1, 1), QTime(0, 0), showUtc);
  const TPUTCTime highest = JoinPickerTime(QDate(2099, 12, 31), QTime(0, 0), showUtc);
  const auto limited = [&](const TPUTCTime& time) {
    if (!time.IsValid() || time < lowest) return lowest;
    return highest < time ? highest : time;
  };
  QDate firstDay;
  QTime firstTime;
  QDate lastDay;
  QTime lastTime;
  SplitPickerTime(limited(from), showUtc, firstDay, firstTime);
  SplitPickerTime(limited(to), showUtc, lastDay, lastTime);
  // An end before its start keeps the start's day.
  if (lastDay < firstDay) lastDay = firstDay;
  for (QDateEdit* date : {DateTimePickerFromDate, DateTimePickerToDate}) date->setDateRange(firstDay, lastDay);
  DateTimePickerFromDate->setDate(firstDay);
  DateTimePickerFromTime->setTime(firstTime);
  DateTimePickerToDate->setDate(lastDay);
  DateTimePickerToTime->setTime(lastTime);
  state_.pickersShown = true;
  state_.severalSourcesShown = false;
  state_.utcShown = showUtc;
  for (QWidget* picker : pickers) picker->setEnabled(enable);
  ShowState();
}

}  // namespace Morvane::Forms
