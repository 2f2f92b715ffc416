// The ring-data range dialog: size and texts, the sizes of the files the range touches, the
// pickers within the range's days, RangeChanged only from the user, and only Ok or Abort end it.
#include "Morvane/Forms/TPRingDataTimeRangeDialog.h"

#include <gtest/gtest.h>

#include <QDateEdit>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimeEdit>
#include <memory>

#include "Morvane/Forms/TPQtApplication.h"

namespace Morvane::Forms {
namespace {

constexpr int64_t kMiB = 1'048'576;

// Fixes year and month to September 2020, so a test names only the day and the time. The parts are
// narrowed to int16_t here, which spares each caller the casts.
TPUTCTime At(int day, int hour, int minute, int second = 0) {
  return TPUTCTime::FromParts(2020, 9, static_cast<int16_t>(day), static_cast<int16_t>(hour),
                              static_cast<int16_t>(minute), static_cast<int16_t>(second), 0, 0, 0, true);
}

// Qt needs its application object before the first widget and after the last one. The dialogs are
// locals of the test bodies, so they are gone before TearDown destroys the application.
class RingRangeDialogTest : public ::testing::Test {
 protected:
  void SetUp() override { application_ = std::make_unique<TPQtApplication>(argc_, argv_); }
  void TearDown() override { application_.reset(); }

  // Files of 1, 2 and 3.5 MiB from 13 Sep 23:00 to 15 Sep 01:00 UTC.
  std::vector<TPRingFileSpan> files_ = {{At(13, 23, 0), At(14, 0, 30), 1 * kMiB},
                                        {At(14, 1, 0), At(14, 12, 0), 2 * kMiB},
                                        {At(14, 12, 0), At(15, 1, 0), 7 * kMiB / 2}};
  // Qt's application object refers to argc and argv for as long as it lives, so both are members
  // that outlast application_. The name is a writable array because argv holds non-const pointers,
  // and the array ends with a null as in main.
  int argc_ = 1;
  char name_[8] = "test";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<TPQtApplication> application_;
};

// The three files add up to 1 + 2 + 3.5 = 6.5 MiB, yet both sizes read "6 MiB": the fraction is
// dropped. With the whole range selected, the total and the selected size agree.
TEST_F(RingRangeDialogTest, SizeTextsAndTheWholeRangeShown) {
  TPRingDataTimeRangeDialog dialog(nullptr, At(13, 23, 0), At(15, 1, 0), files_);
  dialog.show();
  EXPECT_EQ(dialog.size(), QSize(344, 207));
  EXPECT_EQ(dialog.windowTitle(), "Time range");
  EXPECT_TRUE(dialog.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  EXPECT_FALSE(dialog.windowFlags().testFlag(Qt::WindowCloseButtonHint));
  const std::pair<QWidget*, const char*> texts[] = {
      {dialog.Label1, "Select time range to convert"}, {dialog.LabelDatenVon, "Data from:"},
      {dialog.LabelDatenBis, "Data to:"},              {dialog.LabelUTC1, "UTC"},
      {dialog.LabelUTC2, "UTC"},                       {dialog.TotalSizeLabel, "Total size:"},
      {dialog.SelectedSizeLabel, "Selected size:"},    {dialog.TotalValueLabel, "6 MiB"},
      {dialog.SelectedValueLabel, "6 MiB"},            {dialog.OkButton, "Ok"},
      {dialog.AbortButton, "Abort"}};
  for (const auto& [widget, text] : texts) {
    SCOPED_TRACE(widget->objectName().toStdString());
    // The table mixes labels and buttons, which share no text() in QWidget, so the cast picks the
    // class to ask.
    const QString shown = qobject_cast<QLabel*>(widget) ? qobject_cast<QLabel*>(widget)->text()
                                                        : qobject_cast<QPushButton*>(widget)->text();
    EXPECT_EQ(shown.toStdString(), text);
    EXPECT_GE(widget->width(), widget->sizeHint().width()) << "the text fits";
    // mapTo turns the widget's corner into dialog coordinates, so the check also holds for a
    // widget nested in another one.
    EXPECT_TRUE(dialog.rect().contains(QRect(widget->mapTo(&dialog, QPoint(0, 0)), widget->size())));
  }
  EXPECT_GT(dialog.Label1->font().pointSize(), dialog.LabelDatenVon->font().pointSize());
  EXPECT_EQ(dialog.DateTimePickerFromDate->date(), QDate(2020, 9, 13));
  EXPECT_EQ(dialog.DateTimePickerFromTime->time(), QTime(23, 0));
  EXPECT_EQ(dialog.DateTimePickerToDate->date(), QDate(2020, 9, 15));
  EXPECT_EQ(dialog.DateTimePickerToTime->time(), QTime(1, 0));
  // Filling the pickers can emit the same signals as a user's edit. The flag must still be false
  // here, or an untouched dialog would report a new range.
  EXPECT_FALSE(dialog.RangeChanged()) << "the constructor's own settings are no change";
  EXPECT_EQ(dialog.Start(), At(13, 23, 0));
  EXPECT_EQ(dialog.End(), At(15, 1, 0));
}

TEST_F(RingRangeDialogTest, TheSelectedSizeFollowsThePickers) {
  struct Row {
    const char* name;
    QDate fromDay;
    QTime fromTime;
    QDate toDay;
    QTime toTime;
    const char* selected;
  };
  // A file counts in full as soon as the selection touches it, bounds included. A start at
  // 00:30:00 still touches the first file (6.5, shown as 6); one second later leaves 2 + 3.5 =
  // 5.5, shown as 5. An end at 11:59:59 misses the file from 12:00 and leaves 1 + 2 = 3. From
  // 00:40 to 00:50 lies in the gap between 00:30 and 01:00, so nothing counts.
  const Row rows[] = {
      {"the start past the first file", QDate(2020, 9, 14), QTime(0, 30, 1), QDate(2020, 9, 15), QTime(1, 0), "5 MiB"},
      {"the start equal to the first file's end", QDate(2020, 9, 14), QTime(0, 30), QDate(2020, 9, 15), QTime(1, 0),
       "6 MiB"},
      {"the end before the last file", QDate(2020, 9, 13), QTime(23, 0), QDate(2020, 9, 14), QTime(11, 59, 59),
       "3 MiB"},
      {"between two files", QDate(2020, 9, 14), QTime(0, 40), QDate(2020, 9, 14), QTime(0, 50), "0 MiB"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new dialog for each row starts with RangeChanged() false and the full range, so no row
    // profits from the edits of the one before.
    TPRingDataTimeRangeDialog dialog(nullptr, At(13, 23, 0), At(15, 1, 0), files_);
    // What the user sets reaches the handler through the pickers' signals.
    dialog.DateTimePickerFromDate->setDate(row.fromDay);
    dialog.DateTimePickerFromTime->setTime(row.fromTime);
    dialog.DateTimePickerToDate->setDate(row.toDay);
    dialog.DateTimePickerToTime->setTime(row.toTime);
    EXPECT_EQ(dialog.SelectedValueLabel->text().toStdString(), row.selected);
    EXPECT_EQ(dialog.TotalValueLabel->text().toStdString(), "6 MiB") << "the total stays";
    EXPECT_TRUE(dialog.RangeChanged());
  }
}

TEST_F(RingRangeDialogTest, TheDatePickersStayWithinTheRangesDays) {
  TPRingDataTimeRangeDialog dialog(nullptr, At(13, 23, 0), At(15, 1, 0), files_);
  dialog.show();
  for (QDateEdit* date : {dialog.DateTimePickerFromDate, dialog.DateTimePickerToDate}) {
    SCOPED_TRACE(date->objectName().toStdString());
    EXPECT_EQ(date->minimumDate(), QDate(2020, 9, 13));
    EXPECT_EQ(date->maximumDate(), QDate(2020, 9, 15));
    // A date outside the limits is not refused but pulled to the nearer one: 1 September becomes
    // the 13th, and 1 January 2021 becomes the 15th.
    date->setDate(QDate(2020, 9, 1));
    EXPECT_EQ(date->date(), QDate(2020, 9, 13));
    date->setDate(QDate(2021, 1, 1));
    EXPECT_EQ(date->date(), QDate(2020, 9, 15));
    // The keyboard cannot step past the last day either.
    date->setFocus();
    // The arrow key steps the current section, so the day has to be chosen first for the key to
    // try the 16th.
    date->setCurrentSection(QDateTimeEdit::DaySection);
    QTest::keyClick(date, Qt::Key_Up);
    EXPECT_EQ(date->date(), QDate(2020, 9, 15));
  }
  // An end before its start keeps the start's day.
  TPRingDataTimeRangeDialog reversed(nullptr, At(14, 10, 0), At(13, 8, 0), files_);
  // The end's day, the 13th, lies before the start's, so it is raised to the 14th and both pickers
  // are left with that single day. The size then comes from the 01:00 to 12:00 file alone.
  EXPECT_EQ(reversed.DateTimePickerToDate->date(), QDate(2020, 9, 14));
  EXPECT_EQ(reversed.DateTimePickerFromDate->maximumDate(), QDate(2020, 9, 14));
  EXPECT_EQ(reversed.SelectedValueLabel->text().toStdString(), "2 MiB") << "only the file holding both bounds";
}

TEST_F(RingRangeDialogTest, OnlyOkOrAbortEndIt) {
  TPRingDataTimeRangeDialog dialog(nullptr, At(13, 23, 0), At(15, 1, 0), {});
  EXPECT_EQ(dialog.TotalValueLabel->text().toStdString(), "0 MiB") << "no registered files";
  dialog.show();
  // QDialog turns Escape into a reject by default, so staying visible shows that the dialog
  // overrides this.
  QTest::keyClick(&dialog, Qt::Key_Escape);
  EXPECT_TRUE(dialog.isVisible()) << "Escape is refused";
  // close() returns false when the close event is ignored.
  EXPECT_FALSE(dialog.close()) << "closing is refused";
  EXPECT_TRUE(dialog.isVisible());
  dialog.OkButton->click();
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_FALSE(dialog.RangeChanged());

  // A second dialog is needed because the first has already ended with Accepted.
  TPRingDataTimeRangeDialog aborted(nullptr, At(13, 23, 0), At(15, 1, 0), {});
  aborted.show();
  aborted.AbortButton->click();
  EXPECT_FALSE(aborted.isVisible());
  // Abort ends with its own code, neither QDialog::Rejected (0) nor QDialog::Accepted (1). A
  // caller that compares with Rejected would miss it.
  EXPECT_EQ(aborted.result(), 3);
}

}  // namespace
}  // namespace Morvane::Forms
