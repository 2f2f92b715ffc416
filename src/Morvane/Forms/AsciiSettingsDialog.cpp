// The settings dialog of the CSV, plain-text and XML export.
#include "Morvane/Forms/AsciiSettingsDialog.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <iterator>

#include "Common/Runtime/ProgramVersion.h"
#include "Common/Runtime/TPStringTranslator.h"
#include "Common/Xml/TPXMLNode.h"
#include "Morvane/Export/AsciiExportSettings.h"
#include "Morvane/Forms/WindowPlacement.h"
#include "Morvane/SettingsDialogRules.h"

namespace Morvane::Forms {

namespace {

// Serves three ends that must stay equal: the object name, the key of the window title and the
// prefix Key puts before each caption key. A change here without the same change in kTexts leaves
// the lookups without their rows.
constexpr const char* kForm = "TTPAsciiSettingsDialog";

// Key (after "TTPAsciiSettingsDialog."), English, German.
const char* const kTexts[] = {
    "TTPAsciiSettingsDialog", "ASCII Settings", "ASCII Einstellungen",
    "TTPAsciiSettingsDialog.TabSheetMode", "Mode", "Modus",
    "TTPAsciiSettingsDialog.TabSheetFormat", "Format", "Formatierung",
    "TTPAsciiSettingsDialog.TabSheetExtFormat", "Additional format", "Erweiterte Formatierung",
    "TTPAsciiSettingsDialog.RadioGroupFiletype", "Filetype", "Dateityp",
    "TTPAsciiSettingsDialog.RadioGroupFiletype.Item0", "CSV (Excel)", "CSV (Excel)",
    "TTPAsciiSettingsDialog.RadioGroupFiletype.Item1", "ASCII", "ASCII",
    "TTPAsciiSettingsDialog.RadioGroupFiletype.Item2", "XML", "XML",
    "TTPAsciiSettingsDialog.RadioGroupMode.Item0", "Equidistant", "Äquidistant",
    "TTPAsciiSettingsDialog.RadioGroupMode.Item1", "Adaptive block", "Adaptiv blockweise",
    "TTPAsciiSettingsDialog.RadioGroupMode.Item2", "Adaptive line", "Adaptiv zeilenweise",
    "TTPAsciiSettingsDialog.CheckBoxState", "Values state", "Messwertstatus",
    "TTPAsciiSettingsDialog.CheckBoxOnlyChanges", "Only changes", "Nur Änderungen",
    "TTPAsciiSettingsDialog.CheckBoxMean", "Mean value", "Mittelwert",
    "TTPAsciiSettingsDialog.CheckBoxMinMax", "Min / Max values", "Min / Max Werte",
    "TTPAsciiSettingsDialog.CheckBoxStartValue", "Start value", "Anfangswert",
    "TTPAsciiSettingsDialog.CheckBoxPreCalcValues", "Use precomputed values", "Vorberechnete Werte verwenden",
    "TTPAsciiSettingsDialog.Label3", "Timebase", "Zeitbasis",
    "TTPAsciiSettingsDialog.ComboBoxTimebase.Item0", "absolute", "Absolut",
    "TTPAsciiSettingsDialog.ComboBoxTimebase.Item1", "relative (file)", "Relativ (Datei)",
    "TTPAsciiSettingsDialog.ComboBoxTimebase.Item2", "relative (section)", "Relativ (Auswahl)",
    "TTPAsciiSettingsDialog.LabelPeriod", "Time period", "Intervall",
    "TTPAsciiSettingsDialog.ComboBoxTimeunit.Item0", "Microseconds", "Mikrosekunden",
    "TTPAsciiSettingsDialog.ComboBoxTimeunit.Item1", "Milliseconds", "Millisekunden",
    "TTPAsciiSettingsDialog.ComboBoxTimeunit.Item2", "Seconds", "Sekunden",
    "TTPAsciiSettingsDialog.ComboBoxTimeunit.Item3", "Minutes", "Minuten",
    "TTPAsciiSettingsDialog.ComboBoxTimeunit.Item4", "Hours", "Stunden",
    "TTPAsciiSettingsDialog.CheckBoxHeader", "Header", "Kopf",
    "TTPAsciiSettingsDialog.CheckBoxComment", "Comment", "Kommentar",
    "TTPAsciiSettingsDialog.CheckBoxLocation", "Location", "Ort",
    "TTPAsciiSettingsDialog.CheckBoxRange", "Range", "Gültigkeitsbereich",
    "TTPAsciiSettingsDialog.CheckBoxDate", "Date", "Datum",
    "TTPAsciiSettingsDialog.CheckBoxDatetime", "Date / Time in one column", "Datum / Zeit in eine Spalte",
    "TTPAsciiSettingsDialog.Label2", "Timezone", "Zeitzone",
    "TTPAsciiSettingsDialog.ComboBoxTimezone.Item0", "Local (PC)", "Lokal (PC)",
    "TTPAsciiSettingsDialog.ComboBoxTimezone.Item1", "Source", "Quelle",
    "TTPAsciiSettingsDialog.ComboBoxTimezone.Item2", "UTC", "UTC",
    "TTPAsciiSettingsDialog.CheckBoxTime", "Time", "Zeit",
    "TTPAsciiSettingsDialog.Label1", "Accuracy", "Genauigkeit",
    "TTPAsciiSettingsDialog.ComboBoxTimeAccuracy.Item0", "Second", "Sekunden",
    "TTPAsciiSettingsDialog.ComboBoxTimeAccuracy.Item1", "Millisecond", "Millisekunden",
    "TTPAsciiSettingsDialog.ComboBoxTimeAccuracy.Item2", "Microsecond", "Mikrosekunden",
    "TTPAsciiSettingsDialog.CheckBoxSubtime", "Fraction of a second in a separate column",
    "Sekundenbruchteile in separater Spalte",
    "TTPAsciiSettingsDialog.CheckBoxFixDigits", "Fix fractional digits", "Feste Nachkommastellen",
    "TTPAsciiSettingsDialog.LabelDecimal", "Decimal separator", "Dezimaltrennzeichen",
    "TTPAsciiSettingsDialog.LabelColumn", "Column separator", "Spaltentrennzeichen",
    "TTPAsciiSettingsDialog.LabelLine", "Line separator", "Zeilentrennzeichen",
    "TTPAsciiSettingsDialog.LabelNumberPrefix", "Number prefix", "Zahl Präfix",
    "TTPAsciiSettingsDialog.LabelNumberSuffix", "Number suffix", "Zahl Suffix",
    "TTPAsciiSettingsDialog.LabelTextPrefix", "Text prefix", "Text Präfix",
    "TTPAsciiSettingsDialog.LabelTextSuffix", "Text suffix", "Text Suffix",
    "TTPAsciiSettingsDialog.LabelTimePrefix", "Time prefix", "Zeit Präfix",
    "TTPAsciiSettingsDialog.LabelTimeSuffix", "Time suffix", "Zeit Suffix",
    "TTPAsciiSettingsDialog.CheckBoxExt", "Custom file extension", "Benutzerdefinierter Dateityp",
    "TTPAsciiSettingsDialog.ButtonOK", "Ok", "Ok",
    "TTPAsciiSettingsDialog.ButtonAbort", "Abort", "Abbruch",
};
// One row of kTexts is a key and its two languages. The array is flat, so a row with a string too
// few or too many shifts the key of each row after it.
constexpr int kColumns = 3;

// The node's texts for the list items, in item order.
const char* const kFileTypes[] = {"CSV", "ASCII", "XML"};
// Indexed by the button id in ModeButtons, so the order must match the RadioGroupMode items:
// "Adaptive block" is stored as "Block", "Adaptive line" as "Adaptive".
const char* const kModes[] = {"Equidistant", "Block", "Adaptive"};
// "Section" has to stay last: FormCreate may remove that item from the list, and the indexes of
// the other two must still fit this array.
const char* const kTimebases[] = {"Absolute", "File", "Section"};
// Coarsest first; ComboBoxTimeAccuracyChange takes any index above 0 as one that has fractions of
// a second.
const char* const kAccuracies[] = {"Second", "MilliSecond", "MicroSecond"};
const char* const kZones[] = {"Local", "Source", "UTC"};

constexpr int kTimebaseSection = 2;
constexpr int kAccuracyMilli = 1;
constexpr int kAccuracyMicro = 2;
constexpr int kDigitsMaximum = 15;
// The interval limits count in whichever unit is selected, not in a fixed one: 1 to 1,000,000
// microseconds as well as 1 to 1,000,000 hours.
constexpr int kIntervalMinimum = 1;
constexpr int kIntervalMaximum = 1'000'000;
constexpr int kFontPoints = 8;
constexpr int kIndent = 16;

// Builds the translator key of a control: "ButtonOK" gives "TTPAsciiSettingsDialog.ButtonOK".
std::string Key(const std::string& control) { return std::string(kForm) + "." + control; }

// Looks the key up at each call, so a text is right only for the language of that moment;
// Retranslate has to ask again after a change.
QString Text(const std::string& key) { return QString::fromStdString(GlobalTranslator().Translate(key)); }

// Puts a label and its edit into one grid row and notes only the label for translation. The
// widgets are made without a parent; the grid already belongs to its page, which therefore takes
// them over in addWidget. The buddy lets a shortcut in the label text lead to the edit.
QLineEdit* AddEditRow(QGridLayout* grid, int row, const char* labelName, const char* editName,
                      std::vector<std::pair<QWidget*, std::string>>& captions) {
  auto* label = new QLabel;
  label->setObjectName(labelName);
  auto* edit = new QLineEdit;
  edit->setObjectName(editName);
  label->setBuddy(edit);
  grid->addWidget(label, row, 0);
  grid->addWidget(edit, row, 1);
  captions.emplace_back(label, Key(labelName));
  return edit;
}

// Reads the tick alone, whether or not the box is enabled or visible. That is why ButtonOKClick
// also stores options that are greyed or hidden at the time.
bool IsChecked(QCheckBox* box) { return box->isChecked(); }

}  // namespace

// Passes the row count and the number of languages, the key column not counted. It must run before
// the first Text call of the dialog, so the constructor calls it ahead of Retranslate.
void RegisterAsciiSettingsTexts() {
  GlobalTranslator().AddStringArray(kTexts, static_cast<int>(std::size(kTexts)) / kColumns, kColumns - 1);
}

// The static asks once and keeps that answer for the life of the process. The dialog does not call
// this itself; it gets the answer as a constructor argument.
bool AsciiSettingsDevelopmentBuild() {
  static const bool development = IsDevelopmentBuild(false);
  return development;
}

// Keeps `asciiNode` as a bare pointer and uses it again on Ok, so the node must not be null and
// must outlive the dialog. A `fileType` of 0, 1 or 2 fixes CSV, ASCII or XML; a negative one shows
// the type selection. `allowSection` false takes the third time base out of its list.
TTPAsciiSettingsDialog::TTPAsciiSettingsDialog(QWidget* owner, Common::TPXMLNode* asciiNode, int fileType,
                                               bool allowSection, bool developmentBuild)
    : QDialog(owner),
      node_(asciiNode),
      fileType_(fileType),
      allowSection_(allowSection),
      developmentBuild_(developmentBuild) {
  setObjectName(kForm);
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  setModal(true);
  QFont face = font();
  face.setPointSize(kFontPoints);
  setFont(face);
  RegisterAsciiSettingsTexts();
  // Has to exist before the three Build calls, which add their pages to it. Their order decides
  // the tab positions that kModePage, kFormatPage and kExtFormatPage address.
  PageControl = new QTabWidget;
  PageControl->setObjectName("PageControl");
  BuildModePage();
  BuildFormatPage();
  BuildExtFormatPage();
  ButtonOK = new QPushButton;
  ButtonOK->setObjectName("ButtonOK");
  ButtonOK->setDefault(true);
  ButtonAbort = new QPushButton;
  ButtonAbort->setObjectName("ButtonAbort");
  // Otherwise Abort would become the default button once it has the focus, and Enter would then
  // discard the input.
  ButtonAbort->setAutoDefault(false);
  captions_.emplace_back(ButtonOK, Key("ButtonOK"));
  captions_.emplace_back(ButtonAbort, Key("ButtonAbort"));
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(ButtonOK);
  buttons->addWidget(ButtonAbort);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(PageControl, 1);
  layout->addLayout(buttons);
  connect(ButtonOK, &QPushButton::clicked, this, [this] { ButtonOKClick(); });
  connect(ButtonAbort, &QPushButton::clicked, this, &QDialog::reject);
  // The controls are filled while no signal is connected, so no handler sees a half-filled form;
  // FormCreate calls the handlers itself at its end. Retranslate follows because the list items
  // are still blank and the number of time bases is settled only now. Registration comes last,
  // when all controls exist.
  FormCreate();
  ConnectHandlers();
  Retranslate();
  TPLanguageDispatcher::Instance().Register(this);
}

// Pairs with Register in the constructor and runs before the base class deletes the child
// controls, so the dispatcher keeps no pointer to a dialog that is gone.
TTPAsciiSettingsDialog::~TTPAsciiSettingsDialog() { TPLanguageDispatcher::Instance().Unregister(this); }

// Sets the member through the reference and also returns it, so one call can make the box and hand
// it to a layout. The name is both object name and caption key, so it needs a row in kTexts. The
// box has no parent until its layout is set on a page.
QCheckBox* TTPAsciiSettingsDialog::MakeBox(QCheckBox*& box, const char* name) {
  box = new QCheckBox;
  box->setObjectName(name);
  captions_.emplace_back(box, Key(name));
  return box;
}

QLabel* TTPAsciiSettingsDialog::MakeLabel(QLabel*& label, const char* name) {
  label = new QLabel;
  label->setObjectName(name);
  captions_.emplace_back(label, Key(name));
  return label;
}

// The items start blank; Retranslate fills them by position from the keys ending in ".Item0",
// ".Item1" and so on. `items` must therefore agree with the rows in kTexts. Lists go to lists_,
// not captions_, because their texts are set per item.
QComboBox* TTPAsciiSettingsDialog::MakeList(QComboBox*& list, const char* name, int items) {
  list = new QComboBox;
  list->setObjectName(name);
  for (int i = 0; i < items; ++i) list->addItem(QString());
  lists_.emplace_back(list, Key(name));
  return list;
}

// Creates the mode page without any values or texts: FormCreate sets the former, Retranslate the
// latter, including the tab title that is added empty here.
void TTPAsciiSettingsDialog::BuildModePage() {
  auto* page = new QWidget;
  page->setObjectName("TabSheetMode");
  RadioGroupFiletype = new QGroupBox;
  RadioGroupFiletype->setObjectName("RadioGroupFiletype");
  // The ids 0, 1 and 2 are the file type numbers used throughout the dialog and the index into
  // kFileTypes, so the buttons must keep this order.
  FiletypeButtons = new QButtonGroup(this);
  auto* types = new QHBoxLayout(RadioGroupFiletype);
  for (int i = 0; i < 3; ++i) {
    auto* button = new QRadioButton;
    button->setObjectName(QString("RadioGroupFiletype%1").arg(i));
    FiletypeButtons->addButton(button, i);
    types->addWidget(button, 1);
    captions_.emplace_back(button, Key("RadioGroupFiletype.Item" + std::to_string(i)));
  }
  captions_.emplace_back(RadioGroupFiletype, Key("RadioGroupFiletype"));
  // Unlike the file type group, this one gets no entry in captions_, and kTexts holds only its
  // items; the frame stays without a title.
  RadioGroupMode = new QGroupBox;
  RadioGroupMode->setObjectName("RadioGroupMode");
  // The ids index kModes and are compared as plain numbers in RadioGroupModeClick: 0 equidistant,
  // 1 block, 2 adaptive.
  ModeButtons = new QButtonGroup(this);
  auto* modes = new QVBoxLayout(RadioGroupMode);
  for (int i = 0; i < 3; ++i) {
    auto* button = new QRadioButton;
    button->setObjectName(QString("RadioGroupMode%1").arg(i));
    ModeButtons->addButton(button, i);
    modes->addWidget(button);
    captions_.emplace_back(button, Key("RadioGroupMode.Item" + std::to_string(i)));
  }
  modes->addStretch(1);
  auto* flags = new QVBoxLayout;
  flags->setSpacing(2);
  flags->addWidget(MakeBox(CheckBoxState, "CheckBoxState"));
  flags->addWidget(MakeBox(CheckBoxOnlyChanges, "CheckBoxOnlyChanges"));
  flags->addWidget(MakeBox(CheckBoxMean, "CheckBoxMean"));
  flags->addWidget(MakeBox(CheckBoxMinMax, "CheckBoxMinMax"));
  flags->addWidget(MakeBox(CheckBoxStartValue, "CheckBoxStartValue"));
  flags->addStretch(1);
  auto* middle = new QHBoxLayout;
  middle->addWidget(RadioGroupMode);
  middle->addLayout(flags, 1);
  MakeBox(CheckBoxPreCalcValues, "CheckBoxPreCalcValues");

  MakeLabel(Label3, "Label3")->setBuddy(MakeList(ComboBoxTimebase, "ComboBoxTimebase", 3));
  AbNumSpinInterval = new QSpinBox;
  AbNumSpinInterval->setObjectName("AbNumSpinInterval");
  AbNumSpinInterval->setRange(kIntervalMinimum, kIntervalMaximum);
  MakeLabel(LabelPeriod, "LabelPeriod")->setBuddy(AbNumSpinInterval);
  // One item per entry of kIntervalUnits, since the item index is passed to IntervalOfShown as the
  // unit. A further unit also needs its ComboBoxTimeunit item row in kTexts.
  MakeList(ComboBoxTimeunit, "ComboBoxTimeunit", static_cast<int>(kIntervalUnits.size()));
  auto* grid = new QGridLayout;
  grid->addWidget(Label3, 0, 0);
  grid->addWidget(ComboBoxTimebase, 0, 1, 1, 2);
  grid->addWidget(LabelPeriod, 1, 0);
  grid->addWidget(AbNumSpinInterval, 1, 1);
  grid->addWidget(ComboBoxTimeunit, 1, 2);
  grid->setColumnStretch(1, 1);
  grid->setColumnStretch(2, 1);

  auto* layout = new QVBoxLayout(page);
  layout->addWidget(RadioGroupFiletype);
  layout->addLayout(middle);
  layout->addWidget(CheckBoxPreCalcValues);
  layout->addLayout(grid);
  layout->addStretch(1);
  PageControl->addTab(page, QString());
}

// Creates the format page. Options that depend on another box are indented below it, the same
// dependencies that the click handlers enforce by enabling and disabling.
void TTPAsciiSettingsDialog::BuildFormatPage() {
  auto* page = new QWidget;
  page->setObjectName("TabSheetFormat");
  auto* header = new QVBoxLayout;
  header->setSpacing(2);
  header->addWidget(MakeBox(CheckBoxHeader, "CheckBoxHeader"));
  // Holds the addresses of the members, not their values: the pointers are set only when MakeBox
  // runs in the loop below.
  const std::pair<QCheckBox**, const char*> details[] = {
      {&CheckBoxComment, "CheckBoxComment"}, {&CheckBoxLocation, "CheckBoxLocation"}, {&CheckBoxRange, "CheckBoxRange"}};
  for (const auto& [box, name] : details) {
    auto* row = new QHBoxLayout;
    row->addSpacing(kIndent);
    row->addWidget(MakeBox(*box, name), 1);
    header->addLayout(row);
  }
  auto* digits = new QVBoxLayout;
  digits->setSpacing(2);
  digits->addWidget(MakeBox(CheckBoxFixDigits, "CheckBoxFixDigits"));
  AbNumSpinDigits = new QSpinBox;
  AbNumSpinDigits->setObjectName("AbNumSpinDigits");
  // The same upper limit clamps the stored value in FormCreate, so what is loaded always fits the
  // control.
  AbNumSpinDigits->setRange(0, kDigitsMaximum);
  auto* digitsRow = new QHBoxLayout;
  digitsRow->addSpacing(kIndent);
  digitsRow->addWidget(AbNumSpinDigits);
  digitsRow->addStretch(1);
  digits->addLayout(digitsRow);
  digits->addStretch(1);
  auto* top = new QHBoxLayout;
  top->addLayout(header, 1);
  top->addLayout(digits, 1);

  // Column 0 serves as the indent: the Date, Time and one-column boxes start in it and span all
  // three columns, while their dependent controls begin in column 1.
  auto* times = new QGridLayout;
  times->setVerticalSpacing(2);
  times->addWidget(MakeBox(CheckBoxDate, "CheckBoxDate"), 0, 0, 1, 3);
  times->addWidget(MakeLabel(Label2, "Label2"), 1, 1);
  times->addWidget(MakeList(ComboBoxTimezone, "ComboBoxTimezone", 3), 1, 2);
  times->addWidget(MakeBox(CheckBoxTime, "CheckBoxTime"), 2, 0, 1, 3);
  times->addWidget(MakeLabel(Label1, "Label1"), 3, 1);
  times->addWidget(MakeList(ComboBoxTimeAccuracy, "ComboBoxTimeAccuracy", 3), 3, 2);
  times->addWidget(MakeBox(CheckBoxSubtime, "CheckBoxSubtime"), 4, 1, 1, 2);
  times->addWidget(MakeBox(CheckBoxDatetime, "CheckBoxDatetime"), 5, 0, 1, 3);
  times->setColumnMinimumWidth(0, kIndent);
  times->setColumnStretch(2, 1);
  Label2->setBuddy(ComboBoxTimezone);
  Label1->setBuddy(ComboBoxTimeAccuracy);

  auto* layout = new QVBoxLayout(page);
  layout->addLayout(top);
  layout->addLayout(times);
  layout->addStretch(1);
  PageControl->addTab(page, QString());
}

// Creates the page of separators, prefixes, suffixes and file extension, which
// RadioGroupFiletypeClick shows for the ASCII type only.
void TTPAsciiSettingsDialog::BuildExtFormatPage() {
  auto* page = new QWidget;
  page->setObjectName("TabSheetExtFormat");
  auto* grid = new QGridLayout(page);
  grid->setVerticalSpacing(2);
  EditDecimal = AddEditRow(grid, 0, "LabelDecimal", "EditDecimal", captions_);
  EditColumn = AddEditRow(grid, 1, "LabelColumn", "EditColumn", captions_);
  EditLine = AddEditRow(grid, 2, "LabelLine", "EditLine", captions_);
  EditNumberPrefix = AddEditRow(grid, 3, "LabelNumberPrefix", "EditNumberPrefix", captions_);
  EditNumberSuffix = AddEditRow(grid, 4, "LabelNumberSuffix", "EditNumberSuffix", captions_);
  EditTextPrefix = AddEditRow(grid, 5, "LabelTextPrefix", "EditTextPrefix", captions_);
  EditTextSuffix = AddEditRow(grid, 6, "LabelTextSuffix", "EditTextSuffix", captions_);
  EditTimePrefix = AddEditRow(grid, 7, "LabelTimePrefix", "EditTimePrefix", captions_);
  EditTimeSuffix = AddEditRow(grid, 8, "LabelTimeSuffix", "EditTimeSuffix", captions_);
  // The box stands in the label column and acts as the caption of EditExt, so this row does not go
  // through AddEditRow.
  MakeBox(CheckBoxExt, "CheckBoxExt");
  EditExt = new QLineEdit;
  EditExt->setObjectName("EditExt");
  grid->addWidget(CheckBoxExt, 9, 0);
  grid->addWidget(EditExt, 9, 1);
  grid->setColumnStretch(1, 1);
  // The empty row below the last edit takes the spare height and keeps the rows together at the
  // top.
  grid->setRowStretch(10, 1);
  PageControl->addTab(page, QString());
}

// Loads the node into the controls in three steps: read the configuration, set each control, then
// run the handlers so that visibility and enabling fit the loaded values. The time base list is
// cut only after that.
void TTPAsciiSettingsDialog::FormCreate() {
  // What the export would use: the node read as the export reads it, with the plain-text
  // flag so that no CSV rule replaces a stored text. Reading creates the three children.
  SPAsciiConfig shown;
  ReadAsciiConfig(shown, node_, false, true, false, TPUTCTime::ZeroTime(), TPUTCTime::ZeroTime());
  int type = fileType_;
  // Without a valid type from the caller the stored one counts. The read above was told to take
  // plain text and cannot tell it, so the node is read a second time without that flag; neither
  // XML nor ASCII means CSV.
  if (type < 0 || type > 2) {
    SPAsciiConfig typed;
    ReadAsciiConfig(typed, node_, false, false, false, TPUTCTime::ZeroTime(), TPUTCTime::ZeroTime());
    type = typed.TypeXml ? 2 : typed.TypeAscii ? 1 : 0;
  }
  // Hidden when the caller fixed the type, yet the matching button is still checked: the handlers
  // and ButtonOKClick take the type from FiletypeButtons in both cases.
  RadioGroupFiletype->setVisible(fileType_ < 0);
  FiletypeButtons->button(type)->setChecked(true);
  // Block is tested before adaptive; with neither flag set the mode is equidistant. The time base,
  // accuracy and zone lists below are chosen in the same way, the last value being the fallback.
  ModeButtons->button(shown.ModeBlock ? 1 : shown.ModeAdaptive ? 2 : 0)->setChecked(true);
  CheckBoxPreCalcValues->setChecked(shown.UsePreCalcValues);
  CheckBoxStartValue->setChecked(shown.StartValue);
  CheckBoxState->setChecked(shown.ValueState);
  CheckBoxOnlyChanges->setChecked(shown.OnlyChanges);
  CheckBoxMean->setChecked(shown.MeanValue);
  CheckBoxMinMax->setChecked(shown.MinMaxValues);
  ComboBoxTimebase->setCurrentIndex(shown.TimebaseFile ? 1 : shown.TimebaseSection ? kTimebaseSection : 0);
  // Splits the stored interval into a number and a unit for the two controls. The spin box holds
  // the number within its range, so a 0 would appear as 1 and be stored as 1 on Ok.
  const SPIntervalDisplay interval = ShownInterval(shown.Interval);
  AbNumSpinInterval->setValue(interval.value);
  ComboBoxTimeunit->setCurrentIndex(static_cast<int>(interval.unit));

  CheckBoxHeader->setChecked(shown.Header);
  CheckBoxComment->setChecked(shown.Comment);
  CheckBoxLocation->setChecked(shown.Location);
  CheckBoxRange->setChecked(shown.Range);
  CheckBoxDate->setChecked(shown.Date);
  CheckBoxDatetime->setChecked(shown.DateTimeOneColumn);
  CheckBoxTime->setChecked(shown.Time);
  // Microseconds are tested first, so they win if both flags are set; with none, whole seconds are
  // shown.
  ComboBoxTimeAccuracy->setCurrentIndex(shown.AccuracyMicro ? kAccuracyMicro : shown.AccuracyMilli ? kAccuracyMilli : 0);
  // Neither UTC nor local means the zone of the source, item 1.
  ComboBoxTimezone->setCurrentIndex(shown.ZoneUtc ? 2 : shown.ZoneLocal ? 0 : 1);
  CheckBoxSubtime->setChecked(shown.SeparateSubSec);
  CheckBoxFixDigits->setChecked(shown.FractionalDigitsFixed);
  // A stored 20 is shown as 15 and a negative number as 0; Ok then stores the shown number.
  AbNumSpinDigits->setValue(std::clamp(shown.FractionalDigits, 0, kDigitsMaximum));

  const std::pair<QLineEdit*, const std::string*> texts[] = {
      {EditDecimal, &shown.DecimalSeparator}, {EditColumn, &shown.ColumnSeparator},
      {EditLine, &shown.LineSeparator},       {EditNumberPrefix, &shown.NumberPrefix},
      {EditNumberSuffix, &shown.NumberSuffix}, {EditTextPrefix, &shown.TextPrefix},
      {EditTextSuffix, &shown.TextSuffix},     {EditTimePrefix, &shown.TimePrefix},
      {EditTimeSuffix, &shown.TimeSuffix},
  };
  // Shown in escaped form, which ButtonOKClick reverses with UnescapeText. The two calls must stay
  // a pair, or a separator would change each time the dialog is confirmed.
  for (const auto& [edit, text] : texts) edit->setText(QString::fromStdString(EscapeText(*text)));
  // Used without a null check because ReadAsciiConfig above has created the child; this line must
  // not move ahead of that read.
  Common::TPXMLNode* extFormat = node_->GetChild("ExtFormat");
  bool custom = false;
  // Ticked only if the attribute is found and true; a missing one leaves the box clear.
  CheckBoxExt->setChecked(extFormat->GetAttributeBool("CustomExt", custom) && custom);
  std::string extension = kDefaultAsciiFileExt;
  extFormat->GetAttribute("FileExt", extension);
  EditExt->setText(QString::fromStdString(extension));

  // The signals are not connected yet, so the handlers are called by hand. CheckBoxTimeClick
  // brings the accuracy rules up to date again after it has set whether the accuracy list is
  // enabled, which the earlier call from RadioGroupFiletypeClick could not know.
  RadioGroupFiletypeClick();
  RadioGroupModeClick();
  CheckBoxDateClick();
  CheckBoxTimeClick();
  CheckBoxFixDigitsClick();
  CheckBoxExtClick();
  CheckBoxHeaderClick();
  // Without the third time base a stored "Section" falls back to the first one.
  if (!allowSection_) {
    // Asked before the removal, because removing the selected item moves the selection to another
    // one, which would be the file time base here instead of the absolute one.
    const bool section = ComboBoxTimebase->currentIndex() == kTimebaseSection;
    ComboBoxTimebase->removeItem(kTimebaseSection);
    if (section) ComboBoxTimebase->setCurrentIndex(0);
  }
  PageControl->setCurrentIndex(kModePage);
}

// Connects the controls that others depend on. `idClicked` comes from user clicks only, but
// `toggled` and `currentIndexChanged` also fire when code sets a value, so this has to run after
// FormCreate has loaded the form.
void TTPAsciiSettingsDialog::ConnectHandlers() {
  connect(FiletypeButtons, &QButtonGroup::idClicked, this, [this](int) { RadioGroupFiletypeClick(); });
  connect(ModeButtons, &QButtonGroup::idClicked, this, [this](int) { RadioGroupModeClick(); });
  connect(CheckBoxDate, &QCheckBox::toggled, this, [this] { CheckBoxDateClick(); });
  connect(CheckBoxTime, &QCheckBox::toggled, this, [this] { CheckBoxTimeClick(); });
  connect(ComboBoxTimeAccuracy, &QComboBox::currentIndexChanged, this, [this] { ComboBoxTimeAccuracyChange(); });
  connect(ComboBoxTimezone, &QComboBox::currentIndexChanged, this, [this] { ComboBoxTimeAccuracyChange(); });
  connect(CheckBoxHeader, &QCheckBox::toggled, this, [this] { CheckBoxHeaderClick(); });
  connect(CheckBoxFixDigits, &QCheckBox::toggled, this, [this] { CheckBoxFixDigitsClick(); });
  connect(CheckBoxExt, &QCheckBox::toggled, this, [this] { CheckBoxExtClick(); });
}

// Decides which pages apply: CSV has mode and format, ASCII all three, XML the mode page only. The
// accuracy rules differ for CSV, so they are applied again with each change of type.
void TTPAsciiSettingsDialog::RadioGroupFiletypeClick() {
  const int type = FiletypeButtons->checkedId();
  PageControl->setTabVisible(kFormatPage, type != 2);
  PageControl->setTabVisible(kExtFormatPage, type == 1);
  ComboBoxTimeAccuracyChange();
}

// Hides, rather than greys, what the mode has no use for. The hidden controls keep their values,
// so switching to another mode and back loses nothing, and Ok stores them too.
void TTPAsciiSettingsDialog::RadioGroupModeClick() {
  const int mode = ModeButtons->checkedId();
  const bool equidistant = mode == 0;
  // The casts give the list one element type; a braced list of mixed pointer types would not
  // compile here.
  for (QWidget* control : {static_cast<QWidget*>(LabelPeriod), static_cast<QWidget*>(AbNumSpinInterval),
                           static_cast<QWidget*>(ComboBoxTimeunit), static_cast<QWidget*>(CheckBoxStartValue),
                           static_cast<QWidget*>(CheckBoxMean), static_cast<QWidget*>(CheckBoxMinMax)}) {
    control->setVisible(equidistant);
  }
  // Block mode, id 1, is the one without this option.
  CheckBoxOnlyChanges->setVisible(mode == 0 || mode == 2);
  // Needs both conditions; in other builds the box stays hidden in every mode, while its loaded
  // value is still written back on Ok.
  CheckBoxPreCalcValues->setVisible(equidistant && developmentBuild_);
  CheckBoxState->setVisible(true);
}

// One column for date and time makes sense only with both of them, so this handler and
// CheckBoxTimeClick apply the same rule, whichever box changes. The time zone depends on the date
// alone.
void TTPAsciiSettingsDialog::CheckBoxDateClick() {
  CheckBoxDatetime->setEnabled(IsChecked(CheckBoxDate) && IsChecked(CheckBoxTime));
  ComboBoxTimezone->setEnabled(IsChecked(CheckBoxDate));
}

// The accuracy list must be enabled or disabled before the last call, which reads that state to
// decide about the separate fraction column.
void TTPAsciiSettingsDialog::CheckBoxTimeClick() {
  CheckBoxDatetime->setEnabled(IsChecked(CheckBoxDate) && IsChecked(CheckBoxTime));
  ComboBoxTimeAccuracy->setEnabled(IsChecked(CheckBoxTime));
  ComboBoxTimeAccuracyChange();
}

// Sets when the separate fraction column can be chosen. Whole seconds have no fraction, so the box
// is disabled. In CSV the choice exists for milliseconds only: with microseconds, index 2, the box
// is greyed and ticked, so the column is forced. In ASCII index 2 leaves the box free. The forced
// tick remains when the accuracy is changed back.
void TTPAsciiSettingsDialog::ComboBoxTimeAccuracyChange() {
  const bool csv = FiletypeButtons->checkedId() == 0;
  const int accuracy = ComboBoxTimeAccuracy->currentIndex();
  // isEnabledTo asks for the state within the dialog, so a dialog that is itself disabled for the
  // moment does not count as a disabled list.
  CheckBoxSubtime->setEnabled(ComboBoxTimeAccuracy->isEnabledTo(this) && accuracy > 0 &&
                              (!csv || accuracy == kAccuracyMilli));
  if (csv && accuracy == kAccuracyMicro) CheckBoxSubtime->setChecked(true);
}

// The three details belong to the header and are greyed without it; their ticks remain and come
// back into use with it.
void TTPAsciiSettingsDialog::CheckBoxHeaderClick() {
  for (QCheckBox* box : {CheckBoxComment, CheckBoxLocation, CheckBoxRange}) box->setEnabled(IsChecked(CheckBoxHeader));
}

void TTPAsciiSettingsDialog::CheckBoxFixDigitsClick() { AbNumSpinDigits->setEnabled(IsChecked(CheckBoxFixDigits)); }

void TTPAsciiSettingsDialog::CheckBoxExtClick() { EditExt->setEnabled(IsChecked(CheckBoxExt)); }

// Writes every setting to the node and closes the dialog. Hidden and greyed controls are stored as
// well, so options of another mode or file type survive. Abort goes straight to reject and writes
// no setting.
void TTPAsciiSettingsDialog::ButtonOKClick() {
  // checkedId is -1 when no button is checked; the clamp turns that into 0, "CSV", instead of
  // reading before the array. The other clamped lookups below guard their arrays alike.
  node_->SetValue("FileType", kFileTypes[std::clamp(FiletypeButtons->checkedId(), 0, 2)]);
  Common::TPXMLNode* parameter = node_->GetChild("Parameter", true);
  Common::TPXMLNode* format = node_->GetChild("Format", true);
  Common::TPXMLNode* extFormat = node_->GetChild("ExtFormat", true);

  parameter->InternalSetAttribute("Mode", kModes[std::clamp(ModeButtons->checkedId(), 0, 2)], false);
  parameter->SetAttributeBool("UsePreCalcValues", IsChecked(CheckBoxPreCalcValues));
  parameter->SetAttributeBool("StartValue", IsChecked(CheckBoxStartValue));
  parameter->SetAttributeBool("ValueState", IsChecked(CheckBoxState));
  parameter->SetAttributeBool("OnlyChanges", IsChecked(CheckBoxOnlyChanges));
  parameter->SetAttributeBool("MeanValue", IsChecked(CheckBoxMean));
  parameter->SetAttributeBool("MinMaxValues", IsChecked(CheckBoxMinMax));
  // The indexes still fit when the third item was removed, since the first two keep their
  // positions.
  parameter->InternalSetAttribute("Timebase", kTimebases[std::clamp(ComboBoxTimebase->currentIndex(), 0, 2)], false);
  TPUTCTime interval;
  // The reverse of ShownInterval in FormCreate: number and unit index become one interval again.
  interval.count = IntervalOfShown(AbNumSpinInterval->value(), static_cast<size_t>(ComboBoxTimeunit->currentIndex()));
  interval.ValidateWithZone(TPUTCTime::ZeroTime());
  parameter->SetAttributeTime("Interval", interval);

  format->SetAttributeBool("Header", IsChecked(CheckBoxHeader));
  format->SetAttributeBool("Comment", IsChecked(CheckBoxComment));
  format->SetAttributeBool("Location", IsChecked(CheckBoxLocation));
  format->SetAttributeBool("Range", IsChecked(CheckBoxRange));
  format->SetAttributeBool("Date", IsChecked(CheckBoxDate));
  // Stored the other way round: the box means one column, the attribute means separate ones, so a
  // ticked box is written as false.
  format->SetAttributeBool("SeparateDateTime", !IsChecked(CheckBoxDatetime));
  format->SetAttributeBool("Time", IsChecked(CheckBoxTime));
  format->InternalSetAttribute("TimeAccuracy", kAccuracies[std::clamp(ComboBoxTimeAccuracy->currentIndex(), 0, 2)],
                               false);
  format->InternalSetAttribute("Timezone", kZones[std::clamp(ComboBoxTimezone->currentIndex(), 0, 2)], false);
  format->SetAttributeBool("SeparateSubSec", IsChecked(CheckBoxSubtime));
  format->SetAttributeBool("FractionalDigitsFixed", IsChecked(CheckBoxFixDigits));
  // Written even when the digits are not fixed, so the number is there again when the box is
  // ticked later.
  format->SetAttributeInt("FractionalDigits", AbNumSpinDigits->value());

  const std::pair<const char*, QLineEdit*> texts[] = {
      {"DecimalSeparator", EditDecimal}, {"ColumnSeparator", EditColumn}, {"LineSeparator", EditLine},
      {"NumberPrefix", EditNumberPrefix}, {"NumberSuffix", EditNumberSuffix}, {"TextPrefix", EditTextPrefix},
      {"TextSuffix", EditTextSuffix},     {"TimePrefix", EditTimePrefix},     {"TimeSuffix", EditTimeSuffix},
  };
  for (const auto& [name, edit] : texts) {
    // Turns the escaped text of the edit back into the real characters before it is stored, as
    // EscapeText did the opposite on loading.
    extFormat->InternalSetAttribute(name, UnescapeText(edit->text().toStdString()), false);
  }
  extFormat->SetAttributeBool("CustomExt", IsChecked(CheckBoxExt));
  extFormat->InternalSetAttribute("FileExt", EditExt->text().toStdString(), false);
  // Comes last, so the node is complete by the time the caller learns that the dialog was
  // accepted.
  accept();
}

// Sets all texts again from the keys kept in captions_ and lists_, first from the constructor and
// again whenever it is called for another language. Values and selections are not touched.
void TTPAsciiSettingsDialog::Retranslate() {
  setWindowTitle(Text(kForm));
  PageControl->setTabText(kModePage, Text(Key("TabSheetMode")));
  PageControl->setTabText(kFormatPage, Text(Key("TabSheetFormat")));
  PageControl->setTabText(kExtFormatPage, Text(Key("TabSheetExtFormat")));
  // The concrete type decides the setter: check boxes, radio buttons and push buttons all are
  // QAbstractButton, while a group box has a title. A widget of another kind in captions_ would be
  // passed over and stay without text.
  for (const auto& [widget, key] : captions_) {
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
      button->setText(Text(key));
    } else if (auto* box = qobject_cast<QGroupBox*>(widget)) {
      box->setTitle(Text(key));
    } else if (auto* label = qobject_cast<QLabel*>(widget)) {
      label->setText(Text(key));
    }
  }
  for (const auto& [list, key] : lists_) {
    // Goes by the current item count, so a time base list without "Section" asks for Item0 and
    // Item1 only. Changing the text in place keeps the selected index.
    for (int i = 0; i < list->count(); ++i) list->setItemText(i, Text(key + ".Item" + std::to_string(i)));
  }
  // Texts differ in length between the languages, so the size is taken anew.
  FitSize();
}

void TTPAsciiSettingsDialog::showEvent(QShowEvent* event) {
  // Controls count in the layout once shown: the size is taken again, centred on the owner.
  FitSize();
  QDialog::showEvent(event);
  CentreOnOwner(*this);
}

// Qt posts a LayoutRequest when a control is shown, hidden or changes its size needs, as
// RadioGroupModeClick causes. The base class handles it first, then the fixed size follows;
// without this the dialog would keep the size of the former mode.
bool TTPAsciiSettingsDialog::event(QEvent* event) {
  const bool handled = QDialog::event(event);
  if (event->type() == QEvent::LayoutRequest) FitSize();
  return handled;
}

void TTPAsciiSettingsDialog::FitSize() {
  // The client size, or what the layout needs in this language.
  ensurePolished();
  // Brings the layout up to date first, so that the minimum size below counts the present texts
  // and visible controls.
  layout()->activate();
  // expandedTo takes the larger value for width and height separately: a layout needing 20 pixels
  // more width but less height widens the dialog and leaves kClientHeight. The fixed size also
  // keeps the user from resizing it.
  setFixedSize(QSize(kClientWidth, kClientHeight).expandedTo(layout()->totalMinimumSize()));
}

}  // namespace Morvane::Forms
