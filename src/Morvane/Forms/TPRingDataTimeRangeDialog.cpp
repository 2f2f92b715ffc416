// The ring-data range dialog.
#include "Morvane/Forms/TPRingDataTimeRangeDialog.h"

#include <QCloseEvent>
#include <QDateEdit>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimeEdit>
#include <QVBoxLayout>
#include <initializer_list>
#include <utility>

#include "Morvane/Forms/NamedControl.h"
#include "Morvane/Forms/TPPickerTimes.h"
#include "Morvane/Forms/WindowPlacement.h"

namespace Morvane::Forms {

namespace {

// Lets the user narrow a span of ring data and shows how many mebibytes of ring files the choice
// touches. The constructor builds the controls, puts the range into the pickers, works out the
// total once and only then connects the signals. From there each picker change recomputes the
// selected size from the file list. The caller runs the dialog and afterwards reads Start(), End()
// and RangeChanged(), which take their values from the still existing dialog.
constexpr int kFontPoints = 8;
constexpr int kHeadingPoints = 11;

}  // namespace

TPRingDataTimeRangeDialog::TPRingDataTimeRangeDialog(QWidget* owner, const TPUTCTime& from, const TPUTCTime& to,
                                                     std::vector<TPRingFileSpan> files)
    : QDialog(owner, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowStaysOnTopHint),
      files_(std::move(files)) {
  setObjectName("TPRingDataTimeRangeDialog");
  setWindowTitle("Time range");
  setModal(true);
  QFont face = font();
  face.setPointSize(kFontPoints);
  setFont(face);
  // Creates the pickers that ShowRange fills and DateTimePickerChange reads; before this call the
  // control pointers are unset.
  BuildControls();
  ShowRange(from, to);
  setFixedSize(kClientWidth, kClientHeight);
  // Called by hand because no signal is connected yet. It computes the size of the range the
  // pickers show at the start, which the next line copies as the total, so both labels begin
  // equal. It also marks the range as changed, so the flag has to be cleared afterwards or merely
  // opening the dialog would count as a change.
  DateTimePickerChange();
  TotalValueLabel->setText(SelectedValueLabel->text());
  rangeChanged_ = false;
  // Connected last, so that filling the pickers in ShowRange does not count as a change by the
  // user.
  for (QDateEdit* date : {DateTimePickerFromDate, DateTimePickerToDate}) {
    connect(date, &QDateEdit::dateChanged, this, [this] { DateTimePickerChange(); });
  }
  for (QTimeEdit* time : {DateTimePickerFromTime, DateTimePickerToTime}) {
    connect(time, &QTimeEdit::timeChanged, this, [this] { DateTimePickerChange(); });
  }
  connect(OkButton, &QPushButton::clicked, this, [this] { accept(); });
  // done() ends the dialog without passing through reject(), which does nothing here. Its result 3
  // differs from QDialog's Accepted (1) and Rejected (0).
  connect(AbortButton, &QPushButton::clicked, this, [this] { done(kAbortResult); });
}

void TPRingDataTimeRangeDialog::BuildControls() {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(10, 8, 10, 8);
  Label1 = NamedControl(new QLabel("Select time range to convert"), "Label1");
  QFont heading = Label1->font();
  heading.setPointSize(kHeadingPoints);
  Label1->setFont(heading);
  layout->addWidget(Label1);

  auto* grid = new QGridLayout;
  grid->setHorizontalSpacing(6);
  LabelDatenVon = NamedControl(new QLabel("Data from:"), "LabelDatenVon");
  LabelDatenBis = NamedControl(new QLabel("Data to:"), "LabelDatenBis");
  MakeRangePickers(DateTimePickerFromDate, DateTimePickerFromTime, DateTimePickerToDate, DateTimePickerToTime);
  LabelUTC1 = NamedControl(new QLabel("UTC"), "LabelUTC1");
  LabelUTC2 = NamedControl(new QLabel("UTC"), "LabelUTC2");
  grid->addWidget(LabelDatenVon, 0, 0);
  grid->addWidget(DateTimePickerFromDate, 0, 1);
  grid->addWidget(DateTimePickerFromTime, 0, 2);
  grid->addWidget(LabelUTC1, 0, 3);
  grid->addWidget(LabelDatenBis, 1, 0);
  grid->addWidget(DateTimePickerToDate, 1, 1);
  grid->addWidget(DateTimePickerToTime, 1, 2);
  grid->addWidget(LabelUTC2, 1, 3);
  TotalSizeLabel = NamedControl(new QLabel("Total size:"), "TotalSizeLabel");
  TotalValueLabel = NamedControl(new QLabel("0 MiB"), "TotalValueLabel");
  SelectedSizeLabel = NamedControl(new QLabel("Selected size:"), "SelectedSizeLabel");
  SelectedValueLabel = NamedControl(new QLabel("0 MiB"), "SelectedValueLabel");
  grid->addWidget(TotalSizeLabel, 2, 0);
  grid->addWidget(TotalValueLabel, 2, 1);
  grid->addWidget(SelectedSizeLabel, 3, 0);
  grid->addWidget(SelectedValueLabel, 3, 1);
  // The grid has no parent until now; adding it makes its widgets children of the dialog, which
  // then deletes them.
  layout->addLayout(grid);
  layout->addStretch(1);

  auto* buttons = new QHBoxLayout;
  OkButton = NamedControl(new QPushButton("Ok"), "OkButton");
  AbortButton = NamedControl(new QPushButton("Abort"), "AbortButton");
  OkButton->setDefault(true);
  buttons->addStretch(1);
  buttons->addWidget(OkButton);
  buttons->addWidget(AbortButton);
  layout->addLayout(buttons);
}

void TPRingDataTimeRangeDialog::ShowRange(const TPUTCTime& from, const TPUTCTime& to) {
  // The ring's own days: no limit to the main window's years.
  ShowPickerRange(DateTimePickerFromDate, DateTimePickerFromTime, DateTimePickerToDate, DateTimePickerToTime,
                  ShownPickerRange(from, to, true, false));
}

// Joined afresh from the two pickers at each call, so it follows the user's input without a stored
// copy.
TPUTCTime TPRingDataTimeRangeDialog::Start() const {
  return JoinPickerTime(DateTimePickerFromDate, DateTimePickerFromTime, true);
}

TPUTCTime TPRingDataTimeRangeDialog::End() const { return JoinPickerTime(DateTimePickerToDate, DateTimePickerToTime, true); }

// Sums over the whole file list each time rather than adjusting the old figure. The flag stays set
// even when the user returns to the first range.
void TPRingDataTimeRangeDialog::DateTimePickerChange() {
  SelectedValueLabel->setText(QString::fromStdString(MebibyteText(RingRangeBytes(files_, Start(), End()))));
  rangeChanged_ = true;
}

// QDialog turns Escape into reject(), so an empty body keeps the dialog open.
void TPRingDataTimeRangeDialog::reject() {}

// An ignored close event leaves the window open; the base class is not asked.
void TPRingDataTimeRangeDialog::closeEvent(QCloseEvent* event) { event->ignore(); }

void TPRingDataTimeRangeDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  CentreOnOwner(*this);
}

}  // namespace Morvane::Forms
