// The WAVE export's settings dialog.
#include "Morvane/Forms/WaveSettings.h"

#include <QBoxLayout>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QTreeWidget>
#include <iterator>

#include "Common/Runtime/TPException.h"
#include "Common/Runtime/TPStringTranslator.h"
#include "Common/Xml/TPXMLNode.h"
#include "Morvane/Export/WaveExportSettings.h"
#include "Morvane/Forms/SettingsDialogFrame.h"

namespace Morvane::Forms {

namespace {

// Edits the sample format, normalisation and channel order held in an XML node. BuildControls
// makes the controls without texts, FormCreate loads them from the node and Retranslate gives them
// their captions, so BuildControls has to run before the other two. While the dialog is open, the
// choices live only in the two lists and in the order of the tree's rows. ButtonOKClick carries
// them back into the node, using the list indexes as the stored codes.
constexpr int kTypeItems = 3;
// Both counts have to match the Item rows in the text table: 4 stands for Item0 to Item3. The
// position of an item is also the code that OK stores, so reordering the items changes the meaning
// of saved settings.
constexpr int kNormalizationItems = 4;

// Key, English, German. The hints read the same in both languages. The data type's English
// label is spelled "datatype", where the form's own text has the typo "datatye".
const char* const kTexts[] = {
    "TTPWaveSettingsDialog", "Wave Settings", "Wave Einstellungen",
    "TTPWaveSettingsDialog.LabelExportDataTyp", "Export datatype", "Datentyp Export",
    "TTPWaveSettingsDialog.ComboBoxDataTyp.Item0", "float", "Float",
    "TTPWaveSettingsDialog.ComboBoxDataTyp.Item1", "int16", "Int16",
    "TTPWaveSettingsDialog.ComboBoxDataTyp.Item2", "int32", "Int32",
    "TTPWaveSettingsDialog.LabelNormalize", "Normalization", "Normalisierung",
    "TTPWaveSettingsDialog.ComboBoxNormalization.Item0", "scope (per channel)", "Gültigkeitsbereich (pro Kanal)",
    "TTPWaveSettingsDialog.ComboBoxNormalization.Item1", "min/max ( per channel )", "Min/Max ( pro Kanal )",
    "TTPWaveSettingsDialog.ComboBoxNormalization.Item2", "min/max ( all channels ) ", "Min/Max ( alle Kanäle ) ",
    "TTPWaveSettingsDialog.ComboBoxNormalization.Item3", "none", "Keine",
    "TTPWaveSettingsDialog.OrderGroup", "Channel order", "Kanalreihenfolge",
    "TTPWaveSettingsDialog.OrderGroup.Hint", "Name and ID", "Name and ID",
    "TTPWaveSettingsDialog.colName", "Name", "Name",
    "TTPWaveSettingsDialog.UpDown.Hint", "move the selected list-item", "move the selected list-item",
    "TTPWaveSettingsDialog.ButtonOK", "Ok", "Ok",
    "TTPWaveSettingsDialog.ButtonAbort", "Abort", "Abbruch",
};

// ItemKey("ComboBoxDataTyp", 1) gives "TTPWaveSettingsDialog.ComboBoxDataTyp.Item1", the key of
// the int16 row.
QString ItemKey(const char* list, int item) {
  return QString("TTPWaveSettingsDialog.%1.Item%2").arg(list).arg(item);
}

// The items in the current language; the list as wide as its longest item in either language.
void TranslateItems(QComboBox* box, const char* list) {
  const auto itemText = [list](int item, int language) {
    return QString::fromStdString(GlobalTranslator().Translate(ItemKey(list, item).toStdString(), language));
  };
  // The texts are replaced in place, which keeps the user's selection; clearing and refilling the
  // list would lose it.
  for (int item = 0; item < box->count(); ++item) box->setItemText(item, itemText(item, LANGUAGE_CURRENT));
  FitListToItems(box, itemText);
}

}  // namespace

// std::size counts single strings, not rows: 16 rows of three make 48. Start() is called here and
// not left to the base constructor, because virtual calls reach this class's overrides only once
// the base is complete, and node_ is set by then.
TTPWaveSettingsDialog::TTPWaveSettingsDialog(QWidget* owner, Common::TPXMLNode* node)
    : TPSettingsDialog(owner, "TTPWaveSettingsDialog", kTexts, std::size(kTexts)), node_(node) {
  Start();
}

void TTPWaveSettingsDialog::BuildControls() {
  auto* layout = new QVBoxLayout(this);
  auto* lists = new QGridLayout;
  LabelExportDataTyp = NamedControl(new QLabel, "LabelExportDataTyp");
  ComboBoxDataTyp = NamedControl(new QComboBox, "ComboBoxDataTyp");
  LabelNormalize = NamedControl(new QLabel, "LabelNormalize");
  ComboBoxNormalization = NamedControl(new QComboBox, "ComboBoxNormalization");
  // Empty items reserve the positions, so that FormCreate can select by index and TranslateItems,
  // which goes by count(), finds the items to fill.
  for (int item = 0; item < kTypeItems; ++item) ComboBoxDataTyp->addItem(QString());
  for (int item = 0; item < kNormalizationItems; ++item) ComboBoxNormalization->addItem(QString());
  LabelExportDataTyp->setBuddy(ComboBoxDataTyp);
  LabelNormalize->setBuddy(ComboBoxNormalization);
  lists->addWidget(LabelExportDataTyp, 0, 0);
  lists->addWidget(ComboBoxDataTyp, 1, 0);
  lists->addWidget(LabelNormalize, 0, 1);
  lists->addWidget(ComboBoxNormalization, 1, 1);
  lists->setColumnStretch(2, 1);
  layout->addLayout(lists);

  OrderGroup = NamedControl(new QGroupBox, "OrderGroup");
  auto* order = new QHBoxLayout(OrderGroup);
  treeList = NamedControl(new QTreeWidget, "treeList");
  treeList->setColumnCount(1);
  treeList->setRootIsDecorated(false);
  // The order of the rows is the setting itself, so the tree must not sort them.
  treeList->setSortingEnabled(false);
  treeList->setEditTriggers(QAbstractItemView::NoEditTriggers);
  treeList->setItemsExpandable(false);
  treeList->setExpandsOnDoubleClick(false);
  // UpDownClick moves the one current row, so more than one selected row would have no meaning.
  treeList->setSelectionMode(QAbstractItemView::SingleSelection);
  treeList->header()->setSectionsMovable(false);
  treeList->header()->setSectionResizeMode(QHeaderView::Stretch);
  order->addWidget(treeList, 1);
  auto* arrows = new QVBoxLayout;
  UpButton = NamedControl(new QToolButton, "UpDown.Up");
  DownButton = NamedControl(new QToolButton, "UpDown.Down");
  UpButton->setArrowType(Qt::UpArrow);
  DownButton->setArrowType(Qt::DownArrow);
  arrows->addStretch(1);
  arrows->addWidget(UpButton);
  arrows->addWidget(DownButton);
  arrows->addStretch(1);
  order->addLayout(arrows);
  layout->addWidget(OrderGroup, 1);

  auto* buttons = new QHBoxLayout;
  ButtonAbort = NamedControl(new QPushButton, "ButtonAbort");
  ButtonOK = NamedControl(new QPushButton, "ButtonOK");
  buttons->addStretch(1);
  buttons->addWidget(ButtonAbort);
  buttons->addWidget(ButtonOK);
  layout->addLayout(buttons);

  connect(treeList, &QTreeWidget::itemClicked, this, [this] { treeListClick(); });
  connect(UpButton, &QToolButton::clicked, this, [this] { UpDownClick(true); });
  connect(DownButton, &QToolButton::clicked, this, [this] { UpDownClick(false); });
  ConnectButtons(ButtonOK, ButtonAbort, [this] { ButtonOKClick(); });
}

void TTPWaveSettingsDialog::FormCreate() {
  // The export's own reading (it creates Parameter and OrderList when missing): a code the
  // export reads as float or scope shows so.
  SPWaveConfig config;
  ReadWaveConfig(config, node_);
  // Int16 gives 1, int32 gives 2 and neither gives 0, float. ButtonOKClick writes the same index
  // as ExportType.
  ComboBoxDataTyp->setCurrentIndex(config.TypeInt16 ? 1 : config.TypeInt32 ? 2 : 0);
  // The enumeration's number serves directly as the list index, so its values and the Item order
  // have to agree.
  ComboBoxNormalization->setCurrentIndex(static_cast<int>(config.Normalization()));
  // No row has been clicked yet; treeListClick enables both arrows.
  UpButton->setEnabled(false);
  DownButton->setEnabled(false);
  Common::TPXMLNode* parameter = node_->GetChild("Parameter", true);
  LoadOrderList(parameter != nullptr ? parameter->GetChild("OrderList", true) : nullptr);
}

// Makes one row for each entry, in the order WaveOrderEntries gives. The name is shown, while the
// ID travels unseen with the row, so that moving a row keeps the two together.
void TTPWaveSettingsDialog::LoadOrderList(Common::TPXMLNode* orderList) {
  treeList->clear();
  if (orderList == nullptr) return;
  for (Common::TPXMLNode* entry : WaveOrderEntries(orderList)) {
    std::string name;
    entry->GetAttribute("Name", name);
    int64_t id = 0;
    // An entry whose ID cannot be read keeps its place in the list, with ID 0.
    if (!ReadWaveOrderId(entry, id)) id = 0;
    auto* row = new QTreeWidgetItem(treeList);
    row->setText(0, QString::fromStdString(name));
    // Stored as qlonglong, which ButtonOKClick reads back with toLongLong().
    row->setData(0, kIdRole, QVariant::fromValue<qlonglong>(id));
  }
}

// Once enabled, the arrows stay so, even for the first and last row; UpDownClick checks the ends
// itself.
void TTPWaveSettingsDialog::treeListClick() {
  if (treeList->currentItem() == nullptr) return;
  UpButton->setEnabled(true);
  DownButton->setEnabled(true);
}

// Moves the current row by one place in the tree only; the node stays as it was until OK. An
// exception is reported here and does not travel on into Qt's signal code.
void TTPWaveSettingsDialog::UpDownClick(bool up) {
  try {
    QTreeWidgetItem* row = treeList->currentItem();
    if (row == nullptr) return;
    const int at = treeList->indexOfTopLevelItem(row);
    const int to = up ? at - 1 : at + 1;
    // With three rows, moving row 0 up gives -1 and moving row 2 down gives 3; both leave the list
    // alone.
    if (at < 0 || to < 0 || to >= treeList->topLevelItemCount()) return;
    // Taking the row out hands it to this method until it is inserted again. The target index
    // holds in both directions: moving A down in A, B, C leaves B, C, and inserting at 1 gives B,
    // A, C.
    treeList->takeTopLevelItem(at);
    treeList->insertTopLevelItem(to, row);
    // Taking the row out made another one current. Selecting it again lets repeated clicks move
    // the same row on.
    treeList->setCurrentItem(row);
  } catch (...) {
    REPORT_CURRENT_EXCEPTION("TTPWaveSettingsDialog::UpDownClick");
  }
}

// The only method here that writes the user's choices to the node. The two codes go first, then
// the order list is rebuilt from the rows.
void TTPWaveSettingsDialog::ButtonOKClick() {
  Common::TPXMLNode* parameter = node_->GetChild("Parameter", true);
  if (parameter == nullptr) return;
  parameter->SetAttributeInt("ExportType", ComboBoxDataTyp->currentIndex());
  parameter->SetAttributeInt("Normalization", ComboBoxNormalization->currentIndex());
  Common::TPXMLNode* orderList = parameter->GetChild("OrderList", true);
  if (orderList == nullptr) return;
  // Emptied first, so that the rows replace the former entries and are not added behind them.
  orderList->InternalClear(false);
  for (int at = 0; at < treeList->topLevelItemCount(); ++at) {
    QTreeWidgetItem* row = treeList->topLevelItem(at);
    Common::TPXMLNode* entry = orderList->InternalAddChild("channel", false);
    if (entry == nullptr) continue;
    entry->InternalSetAttribute("Name", row->text(0).toStdString(), false);
    entry->SetAttributeHex64("ID", static_cast<int64_t>(row->data(0, kIdRole).toLongLong()));
  }
}

// Sets each caption anew from the text table and leaves selections and row order alone, so it can
// run again when the language changes.
void TTPWaveSettingsDialog::Retranslate() {
  setWindowTitle(DialogText("TTPWaveSettingsDialog"));
  LabelExportDataTyp->setText(DialogText("TTPWaveSettingsDialog.LabelExportDataTyp"));
  LabelNormalize->setText(DialogText("TTPWaveSettingsDialog.LabelNormalize"));
  TranslateItems(ComboBoxDataTyp, "ComboBoxDataTyp");
  TranslateItems(ComboBoxNormalization, "ComboBoxNormalization");
  OrderGroup->setTitle(DialogText("TTPWaveSettingsDialog.OrderGroup"));
  OrderGroup->setToolTip(DialogText("TTPWaveSettingsDialog.OrderGroup.Hint"));
  treeList->setHeaderLabels({DialogText("TTPWaveSettingsDialog.colName")});
  UpButton->setToolTip(DialogText("TTPWaveSettingsDialog.UpDown.Hint"));
  DownButton->setToolTip(DialogText("TTPWaveSettingsDialog.UpDown.Hint"));
  ButtonOK->setText(DialogText("TTPWaveSettingsDialog.ButtonOK"));
  ButtonAbort->setText(DialogText("TTPWaveSettingsDialog.ButtonAbort"));
  // Comes last, when the captions and the widths of the lists are settled.
  FixSize(QSize(kClientWidth, kClientHeight));
}

}  // namespace Morvane::Forms
