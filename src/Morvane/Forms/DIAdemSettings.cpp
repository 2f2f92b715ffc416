// The TDM export's settings dialog.
#include "Morvane/Forms/DIAdemSettings.h"

#include <QBoxLayout>
#include <QButtonGroup>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <algorithm>
#include <iterator>

#include "Common/Runtime/TPStringTranslator.h"
#include "Common/Xml/TPXMLNode.h"
#include "Morvane/Export/DIAdemSettings.h"
#include "Morvane/Forms/SettingsDialogFrame.h"
#include "Morvane/SettingsDialogRules.h"

namespace Morvane::Forms {

namespace {

// Edits the mode and the interval held as attributes of the node's Parameter child. Start, called
// from the constructor, runs BuildControls, FormCreate and Retranslate in that order, and each
// relies on the one before: the fill needs the controls, and the texts go into unit items that
// must already exist. While the dialog is open, two handlers keep the spin's maximum and the
// interval panel in step with the choices; ButtonOKClick then reads the controls back into the
// node.
constexpr const char* kModeBlock = "Block";
constexpr const char* kModeEquidistant = "Equidistant";
constexpr int kPageStep = 10;

// Key, English, German. The unit items come from the export's unit table (their texts reach
// the TDM file).
const char* const kTexts[] = {
    "TTPDIAdemSettingsDialog", "DIAdem Settings", "DIAdem Einstellungen",
    "TTPDIAdemSettingsDialog.RadioGroupMode.Item0", "Equidistant", "Äquidistant",
    "TTPDIAdemSettingsDialog.RadioGroupMode.Item1", "All Values", "Alle Werte",
    "TTPDIAdemSettingsDialog.LabelPeriod", "Interval", "Intervall",
    "TTPDIAdemSettingsDialog.ButtonOK", "Ok", "Ok",
    "TTPDIAdemSettingsDialog.ButtonAbort", "Abort", "Abbruch",
};

}  // namespace

TTPDIAdemSettingsDialog::TTPDIAdemSettingsDialog(QWidget* owner, Common::TPXMLNode* node)
    : TPSettingsDialog(owner, "TTPDIAdemSettingsDialog", kTexts, std::size(kTexts)), node_(node) {
  // Start calls virtual functions, so it belongs here and not in the base constructor, where they
  // would still be pure. By now node_ is set, which FormCreate needs.
  Start();
}

void TTPDIAdemSettingsDialog::BuildControls() {
  auto* layout = new QVBoxLayout(this);
  auto* top = new QHBoxLayout;
  RadioGroupMode = NamedControl(new QGroupBox, "RadioGroupMode");
  auto* modes = new QVBoxLayout(RadioGroupMode);
  modeGroup_ = new QButtonGroup(this);
  for (int item = 0; item < 2; ++item) {
    ModeItems[item] = new QRadioButton;
    ModeItems[item]->setObjectName(QString("RadioGroupMode.Item%1").arg(item));
    // The id equals the item number, so checkedId() gives 0 for Equidistant and 1 for All Values.
    modeGroup_->addButton(ModeItems[item], item);
    modes->addWidget(ModeItems[item]);
  }
  top->addWidget(RadioGroupMode);

  Panel1 = NamedControl(new QWidget, "Panel1");
  auto* interval = new QHBoxLayout(Panel1);
  interval->setContentsMargins(0, 0, 0, 0);
  LabelPeriod = NamedControl(new QLabel, "LabelPeriod");
  AbNumSpinInterval = NamedControl(new QSpinBox, "AbNumSpinInterval");
  AbNumSpinInterval->setRange(1, kSpinMaximum);
  AbNumSpinInterval->setSingleStep(1);
  ComboBoxTimeunit = NamedControl(new QComboBox, "ComboBoxTimeunit");
  ComboBoxTimeunit->setEditable(false);
  // The items are added without text so that FormCreate can select one by index; Retranslate fills
  // them in. An item's index is also its index in kIntervalUnits.
  for (size_t unit = 0; unit < kIntervalUnits.size(); ++unit) ComboBoxTimeunit->addItem(QString());
  LabelPeriod->setBuddy(AbNumSpinInterval);
  interval->addWidget(LabelPeriod);
  interval->addWidget(AbNumSpinInterval);
  interval->addWidget(ComboBoxTimeunit);
  // Hidden in All Values mode, the panel keeps its room: the dialog does not jump.
  QSizePolicy policy = Panel1->sizePolicy();
  policy.setRetainSizeWhenHidden(true);
  Panel1->setSizePolicy(policy);
  top->addWidget(Panel1, 0, Qt::AlignTop);
  layout->addLayout(top);
  layout->addStretch(1);

  auto* buttons = new QHBoxLayout;
  ButtonOK = NamedControl(new QPushButton, "ButtonOK");
  ButtonAbort = NamedControl(new QPushButton, "ButtonAbort");
  buttons->addStretch(1);
  buttons->addWidget(ButtonOK);
  buttons->addWidget(ButtonAbort);
  layout->addLayout(buttons);

  // idClicked reports user clicks only. A setChecked in code does not reach it, which is why
  // FormCreate calls RadioGroupModeClick itself.
  connect(modeGroup_, &QButtonGroup::idClicked, this, [this] { RadioGroupModeClick(); });
  connect(ComboBoxTimeunit, &QComboBox::currentIndexChanged, this, [this] { BoundSpin(); });
  ConnectButtons(ButtonOK, ButtonAbort, [this] { ButtonOKClick(); });
}

void TTPDIAdemSettingsDialog::FormCreate() {
  // The export's own reading (it creates Parameter when missing): the dialog shows what the
  // export would use.
  SPDIAdemConfig config;
  ReadDIAdemConfig(config, node_);
  ModeItems[config.BlockMode ? 1 : 0]->setChecked(true);
  const SPIntervalDisplay shown = ShownInterval(config.Interval);
  AbNumSpinInterval->setValue(shown.value);
  ComboBoxTimeunit->setCurrentIndex(static_cast<int>(shown.unit));
  // Called explicitly because currentIndexChanged stays silent when the stored unit is item 0,
  // which the list has already selected. Until a bound is taken, the spin accepts values up to
  // kSpinMaximum.
  BoundSpin();
  RadioGroupModeClick();
}

void TTPDIAdemSettingsDialog::BoundSpin() {
  // The settings read no duration beyond kDurationLimitNs back: with Hour the spin stops there.
  const int unit = std::max(ComboBoxTimeunit->currentIndex(), 0);
  // The division rounds down, so the largest count times the unit never exceeds the limit. An hour
  // is 3.6e12 ns, so a million of them would be 3.6e18 ns. Lowering the maximum also pulls a
  // larger value already in the spin down to it.
  const int64_t longest = kDurationLimitNs / kIntervalUnits[static_cast<size_t>(unit)].nanoseconds;
  AbNumSpinInterval->setMaximum(static_cast<int>(std::min<int64_t>(kSpinMaximum, longest)));
}

void TTPDIAdemSettingsDialog::RadioGroupModeClick() {
  const int item = modeGroup_->checkedId();
  if (item == 0) Panel1->show();
  if (item == 1) Panel1->hide();
}

void TTPDIAdemSettingsDialog::ButtonOKClick() {
  Common::TPXMLNode* parameter = node_->GetChild("Parameter", true);
  if (parameter == nullptr) return;
  parameter->InternalSetAttribute("Mode", ModeItems[1]->isChecked() ? kModeBlock : kModeEquidistant, false);
  const int value = AbNumSpinInterval->value();
  const size_t unit = static_cast<size_t>(std::max(ComboBoxTimeunit->currentIndex(), 0));
  TPUTCTime interval = TPUTCTime::ZeroTime();
  // The span is stored as one time and also as the number and unit the user saw; all come from the
  // same value and unit, so they agree.
  interval.count = IntervalOfShown(value, unit);
  parameter->SetAttributeTime("Interval", interval);
  parameter->SetAttributeInt("IntervalValue", value);
  parameter->InternalSetAttribute("IntervalUnit", ComboBoxTimeunit->itemText(static_cast<int>(unit)).toStdString(),
                                  false);
}

void TTPDIAdemSettingsDialog::Retranslate() {
  setWindowTitle(DialogText("TTPDIAdemSettingsDialog"));
  ModeItems[0]->setText(DialogText("TTPDIAdemSettingsDialog.RadioGroupMode.Item0"));
  ModeItems[1]->setText(DialogText("TTPDIAdemSettingsDialog.RadioGroupMode.Item1"));
  LabelPeriod->setText(DialogText("TTPDIAdemSettingsDialog.LabelPeriod"));
  ButtonOK->setText(DialogText("TTPDIAdemSettingsDialog.ButtonOK"));
  ButtonAbort->setText(DialogText("TTPDIAdemSettingsDialog.ButtonAbort"));
  const int language = GlobalTranslator().CurrentLanguage();
  const auto unitText = [](int unit, int shown) {
    return QString::fromUtf8(IntervalUnitText(static_cast<size_t>(unit), shown));
  };
  for (int unit = 0; unit < ComboBoxTimeunit->count(); ++unit) {
    // Replacing the text in place keeps the selected unit; clearing and refilling the list would
    // lose it.
    ComboBoxTimeunit->setItemText(unit, unitText(unit, language));
  }
  FitListToItems(ComboBoxTimeunit, unitText);
  // Comes last, because the new captions and the list's new minimum width change the layout's size
  // hint.
  FixSize(QSize(kClientWidth, kClientHeight));
}

}  // namespace Morvane::Forms
