#pragma once
// The settings of the CSV, plain-text and XML export (node Converter/ASCII) in a modal dialog:
// filled from the node as the export reads it, kept consistent while the user works, written
// back key by key on Ok; Abort and closing write nothing. English and German texts from the
// catalogue, again on every language switch. GUI thread only.
#include <QDialog>
#include <string>
#include <utility>
#include <vector>

#include "Morvane/Forms/TPLanguageDispatcher.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTabWidget;

namespace Common {
class TPXMLNode;
}

namespace Morvane::Forms {

// Adds the dialog's texts to the message catalogue (idempotent).
void RegisterAsciiSettingsTexts();

// Whether this program is a development build, pre-release builds counting as releases
// (asked once).
bool AsciiSettingsDevelopmentBuild();

class TTPAsciiSettingsDialog : public QDialog, public TPTranslatedForm {
 public:
  static constexpr int kClientWidth = 351;
  static constexpr int kClientHeight = 341;
  static constexpr int kModePage = 0;
  static constexpr int kFormatPage = 1;
  static constexpr int kExtFormatPage = 2;

  // `fileType` 0 CSV, 1 plain text, 2 XML hides the file-type group; negative: the group shows
  // the node's FileType. `asciiNode` is not owned and must outlive the dialog.
  TTPAsciiSettingsDialog(QWidget* owner, Common::TPXMLNode* asciiNode, int fileType, bool allowSection,
                         bool developmentBuild = AsciiSettingsDevelopmentBuild());
  ~TTPAsciiSettingsDialog() override;

  void Retranslate() override;

  QTabWidget* PageControl = nullptr;
  QGroupBox* RadioGroupFiletype = nullptr;
  QButtonGroup* FiletypeButtons = nullptr;
  QGroupBox* RadioGroupMode = nullptr;
  QButtonGroup* ModeButtons = nullptr;
  QCheckBox* CheckBoxState = nullptr;
  QCheckBox* CheckBoxOnlyChanges = nullptr;
  QCheckBox* CheckBoxMean = nullptr;
  QCheckBox* CheckBoxMinMax = nullptr;
  QCheckBox* CheckBoxStartValue = nullptr;
  QCheckBox* CheckBoxPreCalcValues = nullptr;
  QLabel* Label3 = nullptr;
  QComboBox* ComboBoxTimebase = nullptr;
  QLabel* LabelPeriod = nullptr;
  QSpinBox* AbNumSpinInterval = nullptr;
  QComboBox* ComboBoxTimeunit = nullptr;
  QCheckBox* CheckBoxHeader = nullptr;
  QCheckBox* CheckBoxComment = nullptr;
  QCheckBox* CheckBoxLocation = nullptr;
  QCheckBox* CheckBoxRange = nullptr;
  QCheckBox* CheckBoxDate = nullptr;
  QCheckBox* CheckBoxDatetime = nullptr;
  QLabel* Label2 = nullptr;
  QComboBox* ComboBoxTimezone = nullptr;
  QCheckBox* CheckBoxTime = nullptr;
  QLabel* Label1 = nullptr;
  QComboBox* ComboBoxTimeAccuracy = nullptr;
  QCheckBox* CheckBoxSubtime = nullptr;
  QCheckBox* CheckBoxFixDigits = nullptr;
  QSpinBox* AbNumSpinDigits = nullptr;
  QLineEdit* EditDecimal = nullptr;
  QLineEdit* EditColumn = nullptr;
  QLineEdit* EditLine = nullptr;
  QLineEdit* EditNumberPrefix = nullptr;
  QLineEdit* EditNumberSuffix = nullptr;
  QLineEdit* EditTextPrefix = nullptr;
  QLineEdit* EditTextSuffix = nullptr;
  QLineEdit* EditTimePrefix = nullptr;
  QLineEdit* EditTimeSuffix = nullptr;
  QCheckBox* CheckBoxExt = nullptr;
  QLineEdit* EditExt = nullptr;
  QPushButton* ButtonOK = nullptr;
  QPushButton* ButtonAbort = nullptr;

 protected:
  void showEvent(QShowEvent* event) override;
  // A control's new text or visibility reaches the dialog's layout as a layout request: the
  // size is taken again.
  bool event(QEvent* event) override;

 private:
  // A control with its catalogue row.
  QCheckBox* MakeBox(QCheckBox*& box, const char* name);
  QLabel* MakeLabel(QLabel*& label, const char* name);
  QComboBox* MakeList(QComboBox*& list, const char* name, int items);
  void BuildModePage();
  void BuildFormatPage();
  void BuildExtFormatPage();
  void FormCreate();
  void ButtonOKClick();
  void RadioGroupFiletypeClick();
  void RadioGroupModeClick();
  void CheckBoxDateClick();
  void CheckBoxTimeClick();
  void ComboBoxTimeAccuracyChange();
  void CheckBoxHeaderClick();
  void CheckBoxFixDigitsClick();
  void CheckBoxExtClick();
  void ConnectHandlers();
  void FitSize();

  // The controls whose caption is one catalogue row, and the lists whose items are rows.
  std::vector<std::pair<QWidget*, std::string>> captions_;
  std::vector<std::pair<QComboBox*, std::string>> lists_;
  Common::TPXMLNode* node_;
  int fileType_;
  bool allowSection_;
  bool developmentBuild_;
};

}  // namespace Morvane::Forms
