#pragma once
// The TDM export's settings dialog: mode and grid interval of the node Converter/DIADEM. It
// shows what ReadDIAdemConfig reads; OK writes Mode, Interval, IntervalValue and IntervalUnit
// (the unit's text in the shown language), Abort and the close button write nothing. Captions
// from the catalogue rows "TTPDIAdemSettingsDialog.*". GUI thread only.

#include "Morvane/Forms/SettingsDialogFrame.h"

class QButtonGroup;
class QComboBox;
class QGroupBox;
class QLabel;
class QPushButton;
class QRadioButton;
class QSpinBox;

namespace Common {
class TPXMLNode;
}

namespace Morvane::Forms {

class TTPDIAdemSettingsDialog : public TPSettingsDialog {
 public:
  static constexpr int kClientWidth = 357;
  static constexpr int kClientHeight = 138;
  static constexpr int kSpinMaximum = 1'000'000;

  // `node` (Converter/DIADEM) is not owned and outlives the dialog.
  TTPDIAdemSettingsDialog(QWidget* owner, Common::TPXMLNode* node);

  void Retranslate() override;

  // The controls, by their names in the form.
  QGroupBox* RadioGroupMode;
  QRadioButton* ModeItems[2];  // Equidistant, All Values
  QWidget* Panel1;
  QLabel* LabelPeriod;
  QSpinBox* AbNumSpinInterval;
  QComboBox* ComboBoxTimeunit;
  QPushButton* ButtonOK;
  QPushButton* ButtonAbort;

 private:
  void BuildControls() override;
  void FormCreate() override;
  // The spin's maximum for the chosen unit: 1,000,000, or what the longest stored span allows.
  void BoundSpin();
  void RadioGroupModeClick();
  void ButtonOKClick();

  Common::TPXMLNode* node_;
  QButtonGroup* modeGroup_ = nullptr;
};

}  // namespace Morvane::Forms
