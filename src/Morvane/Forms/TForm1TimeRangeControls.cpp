// The main window's four date and time pickers showing a source's range.
#include <QDateEdit>
#include <QTimeEdit>
#include <initializer_list>

#include "Morvane/Forms/TForm1.h"
#include "Morvane/Forms/TPPickerTimes.h"

namespace Morvane::Forms {

void TForm1::SetTimeRangeControls(const TPUTCTime& from, const TPUTCTime& to, bool enable, bool showUtc) {
  // Both bounds use the pickers' own clock, UTC or local. The upper one is the start of 31
  // December 2099, so 15:00 that day is cut back to 00:00.
  const TPUTCTime lowest = JoinPickerTime(QDate(1990, 1, 1), QTime(0, 0), showUtc);
  const TPUTCTime highest = JoinPickerTime(QDate(2099, 12, 31), QTime(0, 0), showUtc);
  const auto limited = [&](const TPUTCTime& time) {
    // An invalid time becomes the lower bound, even as the end of the range.
    if (!time.IsValid() || time < lowest) return lowest;
    return highest < time ? highest : time;
  };
  ShowPickerRange(DateTimePickerFromDate, DateTimePickerFromTime, DateTimePickerToDate, DateTimePickerToTime,
                  limited(from), limited(to), showUtc);
  // The flags are set before ShowState, which brings the controls in line with the state.
  state_.pickersShown = true;
  state_.severalSourcesShown = false;
  state_.utcShown = showUtc;
  for (QWidget* picker : std::initializer_list<QWidget*>{DateTimePickerFromDate, DateTimePickerFromTime,
                                                          DateTimePickerToDate, DateTimePickerToTime}) {
    picker->setEnabled(enable);
  }
  ShowState();
}

}  // namespace Morvane::Forms
