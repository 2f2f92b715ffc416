#pragma once
// The WAVE export's settings dialog: sample format, normalisation and channel order of the node
// Converter/WAVE. It shows what ReadWaveConfig reads; OK writes ExportType, Normalization and
// the order list as shown (never SampleRate), Abort and the close button write nothing.
// Captions from the catalogue rows "TTPWaveSettingsDialog.*". GUI thread only.
#include <cstdint>

#include "Morvane/Forms/SettingsDialogFrame.h"

class QComboBox;
class QGroupBox;
class QLabel;
class QPushButton;
class QToolButton;
class QTreeWidget;

namespace Common {
class TPXMLNode;
}

namespace Morvane::Forms {

class TTPWaveSettingsDialog : public TPSettingsDialog {
 public:
  static constexpr int kClientWidth = 561;
  static constexpr int kClientHeight = 445;
  // The role of a row's channel ID (a qlonglong).
  static constexpr int kIdRole = Qt::UserRole;

  // `node` (Converter/WAVE) is not owned and outlives the dialog.
  TTPWaveSettingsDialog(QWidget* owner, Common::TPXMLNode* node);

  void Retranslate() override;

  // The controls, by their names in the form.
  QLabel* LabelExportDataTyp;
  QComboBox* ComboBoxDataTyp;
  QLabel* LabelNormalize;
  QComboBox* ComboBoxNormalization;
  QGroupBox* OrderGroup;
  QTreeWidget* treeList;
  QToolButton* UpButton;
  QToolButton* DownButton;
  QPushButton* ButtonOK;
  QPushButton* ButtonAbort;

 private:
  void BuildControls() override;
  void FormCreate() override;
  void LoadOrderList(Common::TPXMLNode* orderList);
  void treeListClick();
  void UpDownClick(bool up);
  void ButtonOKClick();

  Common::TPXMLNode* node_;
};

}  // namespace Morvane::Forms
