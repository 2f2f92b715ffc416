#pragma once
// The ring-data range dialog: four UTC pickers within the days of the ring data's range, the
// mebibytes of the ring files the whole and the chosen range touch, Ok and Abort. Only OK or
// Abort end it; Escape and closing the window are refused. Centred on its owner. English only.
// GUI thread only.
#include <QDialog>
#include <vector>

#include "Common/Time/UTCTime.h"
#include "Morvane/RingRangeSelection.h"

class QDateEdit;
class QLabel;
class QPushButton;
class QTimeEdit;

namespace Morvane::Forms {

class TPRingDataTimeRangeDialog : public QDialog {
 public:
  static constexpr int kClientWidth = 344;
  static constexpr int kClientHeight = 207;
  // The dialog's result when Abort ends it.
  static constexpr int kAbortResult = 3;

  // `from` and `to`: the ring data's range in UTC; `files` the registered ring files.
  TPRingDataTimeRangeDialog(QWidget* owner, const TPUTCTime& from, const TPUTCTime& to,
                            std::vector<TPRingFileSpan> files);

  // A picker changed: the selected size shown again; the range counts as changed.
  void DateTimePickerChange();
  bool RangeChanged() const { return rangeChanged_; }
  // The chosen range in UTC: the pickers' days and times of day.
  TPUTCTime Start() const;
  TPUTCTime End() const;
  // Escape: refused.
  void reject() override;

  QLabel* Label1;
  QLabel* LabelDatenVon;
  QLabel* LabelDatenBis;
  QDateEdit* DateTimePickerFromDate;
  QTimeEdit* DateTimePickerFromTime;
  QDateEdit* DateTimePickerToDate;
  QTimeEdit* DateTimePickerToTime;
  QLabel* LabelUTC1;
  QLabel* LabelUTC2;
  QLabel* TotalSizeLabel;
  QLabel* TotalValueLabel;
  QLabel* SelectedSizeLabel;
  QLabel* SelectedValueLabel;
  QPushButton* OkButton;
  QPushButton* AbortButton;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void BuildControls();
  void ShowRange(const TPUTCTime& from, const TPUTCTime& to);

  std::vector<TPRingFileSpan> files_;
  bool rangeChanged_ = false;
};

}  // namespace Morvane::Forms
