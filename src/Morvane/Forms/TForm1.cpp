// The main window.
#include "Morvane/Forms/TForm1.h"

#include <QCheckBox>
#include <QDateEdit>
#include <QEvent>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QTimeEdit>
#include <QTimer>
#include <QApplication>
#include <QCloseEvent>
#include <QVBoxLayout>
#include <filesystem>
#include <optional>
#include <utility>

#include "Common/Memory/BlockMemManager.h"
#include "Common/Runtime/MessageBoxes.h"
#include "Common/Runtime/ProgramVersion.h"
#include "Common/Runtime/TPLog.h"
#include "Common/Runtime/TPStringTranslator.h"
#include "Morvane/ConverterLoop.h"
#include "Morvane/ConverterRun.h"
#include "Morvane/DisplayChoice.h"
#include "Morvane/Forms/NamedControl.h"
#include "Morvane/Forms/TForm1Captions.h"
#include "Morvane/Forms/TPPathLabel.h"
#include "Morvane/Forms/TPPickerTimes.h"
#include "Morvane/Forms/WindowPlacement.h"
#include "Morvane/MorvaneMessages.h"
#include "Platform/GuiBridge.h"
#include "Platform/StopSignal.h"

namespace Morvane::Forms {

namespace {

// Runs the converter's main window, with state_ as the single source of what the controls show.
// Most handlers change state_ and then call ShowState, which copies it into every control with
// signals blocked, so the copying triggers no handler. A conversion runs inside ButtonConvertClick
// on the GUI thread; the window serves as its front, showing progress and pumping events so that
// it stays responsive. Since clicks and close requests can therefore arrive in the middle of a
// run, converting_ and probing_ turn them away.
constexpr const char* kMeasurementFileFilter = "Ostrivo measurement file|*.hds";
// Names and patterns alternate between bars, and semicolons separate the patterns of one entry;
// QtFileFilter converts this form. The German list has the same patterns in the same order and
// differs only in the names.
constexpr const char* kOpenSourceFilter =
    "Default|*.dwk;*.hds;*.memexport;MemExportConfig.xml;*.ExternalDataStorage-xml|Dorwick format|*.dwk|"
    "Ostrivo format|*.hds|Caldor External Data Storage|*.ExternalDataStorage-xml|Tarnex MemExport|*.memexport|"
    "Tarnex MemExport Config|MemExportConfig.xml";
constexpr const char* kOpenSourceFilterGerman =
    "Standard|*.dwk;*.hds;*.memexport;MemExportConfig.xml;*.ExternalDataStorage-xml|Dorwick Format|*.dwk|"
    "Ostrivo Format|*.hds|Caldor External Data Storage|*.ExternalDataStorage-xml|Tarnex MemExport|*.memexport|"
    "Tarnex MemExport Konfiguration|MemExportConfig.xml";
constexpr int kPrecisionMaximum = 8;
constexpr int kFontPoints = 8;
// The format buttons in the group's order.
constexpr DestinationFormat kFormats[] = {DestinationFormat::Hds, DestinationFormat::Hdd, DestinationFormat::Dwk,
                                          DestinationFormat::Csv, DestinationFormat::Txt, DestinationFormat::Xml,
                                          DestinationFormat::Tdm, DestinationFormat::Wave};

QString Caption(const char* control) {
  return QString::fromStdString(GlobalTranslator().Translate(std::string("TForm1.") + control));
}

// A front for a step outside a run; the one before it afterwards.
class TPFrontScope {
 public:
  // outer_ is read before the new front is set, so scopes can nest and each puts back the front it
  // found.
  explicit TPFrontScope(TPConversionFront* front) : outer_(ConversionFront()) { SetConversionFront(front); }
  ~TPFrontScope() { SetConversionFront(outer_); }
  TPFrontScope(const TPFrontScope&) = delete;
  TPFrontScope& operator=(const TPFrontScope&) = delete;

 private:
  TPConversionFront* const outer_;
};

}  // namespace

// Turns "Name|*.a;*.b|Other|*.c" into "Name (*.a *.b);;Other (*.c)", the form QFileDialog expects.
// A last name without a bar after it is dropped, and an empty filter gives an empty result.
std::string QtFileFilter(const std::string& filter) {
  std::string result;
  size_t start = 0;
  while (start < filter.size()) {
    const size_t bar = filter.find('|', start);
    if (bar == std::string::npos) break;
    // For the last pair find returns npos, which the minimum turns into the end of the string. The
    // start then moves one past that end and the loop stops.
    const size_t end = std::min(filter.find('|', bar + 1), filter.size());
    std::string patterns = filter.substr(bar + 1, end - bar - 1);
    for (char& c : patterns) {
      if (c == ';') c = ' ';
    }
    if (!result.empty()) result += ";;";
    result += filter.substr(start, bar - start) + " (" + patterns + ")";
    start = end + 1;
  }
  return result;
}

std::vector<std::string> TPQtFileDialogs::OpenSources(QWidget* parent, const std::string& filter) {
  QFileDialog dialog(parent);
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  dialog.setFileMode(QFileDialog::ExistingFiles);
  dialog.setNameFilter(QString::fromStdString(QtFileFilter(filter)));
  std::vector<std::string> chosen;
  // Cancelling gives an empty list, which ButtonOpenSourceClick takes as no new choice of files.
  if (dialog.exec() != QDialog::Accepted) return chosen;
  for (const QString& file : dialog.selectedFiles()) chosen.push_back(file.toStdString());
  return chosen;
}

std::string TPQtFileDialogs::SaveDestination(QWidget* parent, const std::string& filter, const std::string& suffix,
                                             const std::string& initial) {
  QFileDialog dialog(parent);
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  // Qt appends the suffix only to a name typed without one.
  dialog.setDefaultSuffix(QString::fromStdString(suffix));
  dialog.setNameFilter(QString::fromStdString(QtFileFilter(filter)));
  if (!initial.empty()) dialog.selectFile(QString::fromStdString(initial));
  // An empty string stands for a cancelled dialog; both callers test for it.
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
  return dialog.selectedFiles().front().toStdString();
}

TForm1::TForm1(const TPConverterTable& table, TPFileDialogs& dialogs, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint),
      table_(table),
      dialogs_(dialogs),
      raises_(PlatformRaisesWindows(QGuiApplication::platformName().toStdString())) {
  setObjectName("TForm1");
  // The class library's forms use an 8-point face; the captions are laid out for it.
  QFont face = font();
  face.setPointSize(kFontPoints);
  setFont(face);
  // The catalogue rows must be there before Retranslate looks them up, and the controls must exist
  // before Connect, Retranslate and ShowState touch them.
  RegisterForm1Captions();
  BuildControls();
  Connect();
  ConnectTimeRange();
  // The table's callback may be unset, which counts as not available. The answer is taken once and
  // decides both whether the TDM button is visible and whether it starts out enabled.
  const bool tdmAvailable = table.tdmAvailable && table.tdmAvailable();
  state_.tdmAvailable = tdmAvailable;
  state_.tdmEnabled = tdmAvailable;
  setFixedSize(kClientWidth, kClientHeight);
  Retranslate();
  ShowState();
  // Joins the dispatcher only when the form is complete, since Retranslate needs every control in
  // place. The destructor leaves it again.
  TPLanguageDispatcher::Instance().Register(this);
  SetMainForm(this);
}

TForm1::~TForm1() { TPLanguageDispatcher::Instance().Unregister(this); }

void TForm1::BuildControls() {
  auto* panelSettings = panelSettings_ = NamedControl(new QWidget(this), "PanelSettings");
  // The settings take the upper 361 pixels and the progress panel starts right below.
  // SetSmallWindow relies on this split when it hides the one and moves the other up.
  panelSettings->setGeometry(0, 0, kClientWidth, 361);
  auto* settings = new QVBoxLayout(panelSettings);
  settings->setContentsMargins(6, 6, 6, 4);
  settings->setSpacing(4);

  auto* sourceRow = new QHBoxLayout;
  ButtonOpenSource = NamedControl(new QPushButton, "ButtonOpenSource");
  LabelSourceName = NamedControl(new QLabel, "LabelSourceName");
  AdvEditSourceName = NamedControl(new QLineEdit, "AdvEditSourceName");
  AdvEditSourceName->setReadOnly(true);
  sourceRow->addWidget(ButtonOpenSource);
  sourceRow->addWidget(LabelSourceName);
  sourceRow->addWidget(AdvEditSourceName, 1);
  settings->addLayout(sourceRow);

  auto* rangeRow = new QHBoxLayout;
  LabelDatenVon = NamedControl(new QLabel, "LabelDatenVon");
  LabelDatenBis = NamedControl(new QLabel, "LabelDatenBis");
  MakeRangePickers(DateTimePickerFromDate, DateTimePickerFromTime, DateTimePickerToDate, DateTimePickerToTime);
  LabelVonMany = NamedControl(new QLabel, "LabelVonMany");
  LabelBisMany = NamedControl(new QLabel, "LabelBisMany");
  LabelUTC1 = NamedControl(new QLabel, "LabelUTC1");
  LabelUTC2 = NamedControl(new QLabel, "LabelUTC2");
  for (QWidget* picker : std::initializer_list<QWidget*>{DateTimePickerFromDate, DateTimePickerFromTime,
                                                          DateTimePickerToDate, DateTimePickerToTime}) {
    picker->setEnabled(false);
  }
  for (QWidget* widget : std::initializer_list<QWidget*>{LabelDatenVon, DateTimePickerFromDate, DateTimePickerFromTime,
                                                          LabelUTC1, LabelVonMany}) {
    rangeRow->addWidget(widget);
  }
  rangeRow->addSpacing(12);
  for (QWidget* widget : std::initializer_list<QWidget*>{LabelDatenBis, DateTimePickerToDate, DateTimePickerToTime,
                                                          LabelUTC2, LabelBisMany}) {
    rangeRow->addWidget(widget);
  }
  rangeRow->addStretch(1);
  settings->addLayout(rangeRow);

  auto* destinationRow = new QHBoxLayout;
  DestinationFormatGroupBox = NamedControl(new QGroupBox, "DestinationFormatGroupBox");
  auto* formats = new QGridLayout(DestinationFormatGroupBox);
  formats->setContentsMargins(6, 2, 6, 2);
  formats->setVerticalSpacing(0);
  RadioButtonHDS = NamedControl(new QRadioButton, "RadioButtonHDS");
  RadioButtonHDD = NamedControl(new QRadioButton, "RadioButtonHDD");
  RadioButtonDWK = NamedControl(new QRadioButton, "RadioButtonDWK");
  RadioButtonCSV = NamedControl(new QRadioButton, "RadioButtonCSV");
  RadioButtonTXT = NamedControl(new QRadioButton, "RadioButtonTXT");
  RadioButtonXML = NamedControl(new QRadioButton, "RadioButtonXML");
  RadioButtonTDM = NamedControl(new QRadioButton, "RadioButtonTDM");
  RadioButtonWAVE = NamedControl(new QRadioButton, "RadioButtonWAVE");
  int place = 0;
  for (const DestinationFormat format : kFormats) {
    QRadioButton* button = FormatButton(format);
    // Qt refuses to uncheck the checked button of an exclusive group, which would hinder ShowState
    // when it sets the buttons one by one from the state. Without exclusivity a click on a checked
    // button clears it, and the ShowState after the click sets it again.
    button->setAutoExclusive(false);
    // Fills the grid by columns of four: CSV at place 3 goes to row 3, column 0, and TXT at place
    // 4 to row 0, column 1.
    formats->addWidget(button, place % 4, place / 4);
    ++place;
  }
  destinationRow->addWidget(DestinationFormatGroupBox, 3);

  auto* nameColumn = new QVBoxLayout;
  RadioGroupDesttype = NamedControl(new QGroupBox, "RadioGroupDesttype");
  auto* items = new QVBoxLayout(RadioGroupDesttype);
  items->setContentsMargins(6, 2, 6, 2);
  items->setSpacing(0);
  // As with the format buttons, the state alone decides which item is checked. The index in
  // DesttypeItems is the value of state_.destinationType.
  for (auto*& item : DesttypeItems) {
    item = new QRadioButton;
    item->setAutoExclusive(false);
    items->addWidget(item);
  }
  DesttypeItems[0]->setObjectName("RadioGroupDesttype.Item0");
  DesttypeItems[1]->setObjectName("RadioGroupDesttype.Item1");
  nameColumn->addWidget(RadioGroupDesttype);
  LabelDestName = NamedControl(new QLabel, "LabelDestName");
  nameColumn->addWidget(LabelDestName);
  auto* destEditRow = new QHBoxLayout;
  AdvEditDestName = NamedControl(new QLineEdit, "AdvEditDestName");
  ButtonSaveDest = NamedControl(new QPushButton, "ButtonSaveDest");
  destEditRow->addWidget(AdvEditDestName, 1);
  destEditRow->addWidget(ButtonSaveDest);
  nameColumn->addLayout(destEditRow);
  destinationRow->addLayout(nameColumn, 2);
  settings->addLayout(destinationRow);

  GroupBoxOptions = NamedControl(new QGroupBox, "GroupBoxOptions");
  auto* options = new QHBoxLayout(GroupBoxOptions);
  options->setContentsMargins(4, 2, 4, 2);
  options->setSpacing(6);
  PanelDWKOptions = NamedControl(new QWidget, "PanelDWKOptions");
  auto* dwk = new QGridLayout(PanelDWKOptions);
  dwk->setContentsMargins(0, 0, 0, 0);
  dwk->setVerticalSpacing(0);
  dwk->setHorizontalSpacing(4);
  CheckBoxUseChannelList = NamedControl(new QCheckBox, "CheckBoxUseChannelList");
  CheckBoxSaveChannels = NamedControl(new QCheckBox, "CheckBoxSaveChannels");
  CheckBoxAutoAppend = NamedControl(new QCheckBox, "CheckBoxAutoAppend");
  CheckBoxUseTessaryConfig = NamedControl(new QCheckBox, "CheckBoxUseTessaryConfig");
  CheckBoxCollectSimilarChannels = NamedControl(new QCheckBox, "CheckBoxCollectSimilarChannels");
  CheckBoxAutoIgnore = NamedControl(new QCheckBox, "CheckBoxAutoIgnore");
  int row = 0;
  for (const auto& [box, flag] : ChannelListBoxes()) {
    // The precision panel beside them wraps its text instead.
    box->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
    dwk->addWidget(box, row++, 0);
  }
  options->addWidget(PanelDWKOptions);

  PanelHDBOptions = NamedControl(new QWidget, "PanelHDBOptions");
  auto* hdb = new QVBoxLayout(PanelHDBOptions);
  hdb->setContentsMargins(0, 0, 0, 0);
  hdb->setSpacing(0);
  LabelMeanValuePrecision = NamedControl(new QLabel, "LabelMeanValuePrecision");
  LabelMeanValuePrecision->setWordWrap(true);
  // It wraps into the width the channel-list options leave.
  LabelMeanValuePrecision->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::MinimumExpanding);
  LabelSlow = NamedControl(new QLabel, "LabelSlow");
  LabelFast = NamedControl(new QLabel, "LabelFast");
  LabelSlowHDS = NamedControl(new QLabel, "LabelSlowHDS");
  LabelMidHDS = NamedControl(new QLabel, "LabelMidHDS");
  LabelSlowHDD = NamedControl(new QLabel, "LabelSlowHDD");
  LabelMidHDD = NamedControl(new QLabel, "LabelMidHDD");
  LabelFastHDB = NamedControl(new QLabel, "LabelFastHDB");
  TrackBarMeanValuePrecision = NamedControl(new QSlider(Qt::Horizontal), "TrackBarMeanValuePrecision");
  // The lower end is only a start value; ShowState replaces it with the minimum the state asks
  // for.
  TrackBarMeanValuePrecision->setRange(1, kPrecisionMaximum);
  TrackBarMeanValuePrecision->setPageStep(1);
  TrackBarMeanValuePrecision->setTickPosition(QSlider::TicksBelow);
  // The scale under the bar: the left label of the destination's kind, its middle, the right end.
  auto* scale = new QHBoxLayout;
  scale->setSpacing(2);
  for (QLabel* label : {LabelSlowHDS, LabelSlowHDD}) scale->addWidget(label);
  scale->addStretch(1);
  for (QLabel* label : {LabelMidHDS, LabelMidHDD}) scale->addWidget(label);
  scale->addStretch(1);
  scale->addWidget(LabelFastHDB);
  auto* bar = new QVBoxLayout;
  bar->setSpacing(0);
  bar->addWidget(TrackBarMeanValuePrecision);
  bar->addLayout(scale);
  auto* barRow = new QHBoxLayout;
  barRow->addWidget(LabelSlow);
  barRow->addLayout(bar, 1);
  barRow->addWidget(LabelFast);
  hdb->addWidget(LabelMeanValuePrecision);
  hdb->addLayout(barRow);
  options->addWidget(PanelHDBOptions, 1);

  PanelASCIIOptions = NamedControl(new QWidget, "PanelASCIIOptions");
  auto* ascii = new QVBoxLayout(PanelASCIIOptions);
  ascii->setContentsMargins(0, 0, 0, 0);
  ButtonASCIISettings = NamedControl(new QPushButton, "ButtonASCIISettings");
  ascii->addWidget(ButtonASCIISettings, 0, Qt::AlignRight);
  ascii->addStretch(1);
  options->addWidget(PanelASCIIOptions);
  settings->addWidget(GroupBoxOptions, 1);

  auto* convertRow = new QHBoxLayout;
  LogButton = NamedControl(new QPushButton, "LogButton");
  LogButton->hide();
  ButtonConvert = NamedControl(new QPushButton, "ButtonConvert");
  convertRow->addWidget(LogButton);
  convertRow->addStretch(1);
  convertRow->addWidget(ButtonConvert);
  settings->addLayout(convertRow);

  auto* progressPanel = progressPanel_ = new QWidget(this);
  progressPanel->setGeometry(0, 361, kClientWidth, kClientHeight - 361);
  auto* progress = new QGridLayout(progressPanel);
  progress->setContentsMargins(8, 4, 8, 6);
  LabelProgress = NamedControl(new QLabel, "LabelProgress");
  AdvProgressBar = NamedControl(new QProgressBar, "AdvProgressBar");
  AdvProgressBar->setRange(0, 100);
  AdvProgressBar->setValue(0);
  LabelCurrentFileLabel = NamedControl(new QLabel, "LabelCurrentFileLabel");
  LabelCurrentFile = NamedControl(new TPPathLabel, "LabelCurrentFile");
  LabelCurrentFile->SetFullText("-");
  // An explicit minimum overrides the label's own hint, so a long path does not dictate the width
  // of the grid.
  LabelCurrentFile->setMinimumWidth(1);
  progress->addWidget(LabelProgress, 0, 0);
  progress->addWidget(AdvProgressBar, 0, 1);
  progress->addWidget(LabelCurrentFileLabel, 1, 0);
  progress->addWidget(LabelCurrentFile, 1, 1);
  progress->setColumnStretch(1, 1);

  // The filter lets the form see the field lose the focus, which is when a typed name is taken
  // into the state.
  AdvEditDestName->installEventFilter(this);
}

// Ties each check box to its flag in one table that BuildControls, Connect and ShowState all walk,
// so a new option needs its pair here and a larger array size. The order is the order of the rows
// on the panel. The pointers are copied at the call, so the boxes must have been created before.
std::array<std::pair<QCheckBox*, bool TPConverterState::*>, 6> TForm1::ChannelListBoxes() const {
  return {{{CheckBoxUseChannelList, &TPConverterState::useChannelList},
           {CheckBoxSaveChannels, &TPConverterState::saveChannels},
           {CheckBoxAutoAppend, &TPConverterState::autoAppend},
           {CheckBoxUseTessaryConfig, &TPConverterState::useTessaryConfig},
           {CheckBoxCollectSimilarChannels, &TPConverterState::collectSimilarChannels},
           {CheckBoxAutoIgnore, &TPConverterState::autoIgnore}}};
}

QRadioButton* TForm1::FormatButton(DestinationFormat format) const {
  switch (format) {
    case DestinationFormat::Hds: return RadioButtonHDS;
    case DestinationFormat::Hdd: return RadioButtonHDD;
    case DestinationFormat::Dwk: return RadioButtonDWK;
    case DestinationFormat::Csv: return RadioButtonCSV;
    case DestinationFormat::Txt: return RadioButtonTXT;
    case DestinationFormat::Xml: return RadioButtonXML;
    case DestinationFormat::Tdm: return RadioButtonTDM;
    case DestinationFormat::Wave: return RadioButtonWAVE;
  }
  // Reached only by a value outside the enumeration.
  return RadioButtonHDS;
}

// Most connections use clicked, which Qt sends for user actions and not for setChecked. The
// slider's valueChanged also fires when code moves the bar, so ShowState has to block it.
void TForm1::Connect() {
  connect(ButtonOpenSource, &QPushButton::clicked, this, [this] { ButtonOpenSourceClick(); });
  connect(ButtonSaveDest, &QPushButton::clicked, this, [this] { ButtonSaveDestClick(); });
  connect(ButtonConvert, &QPushButton::clicked, this, [this] { ButtonConvertClick(); });
  connect(ButtonASCIISettings, &QPushButton::clicked, this, [this] { ButtonASCIISettingsClick(); });
  connect(LogButton, &QPushButton::clicked, this, [this] { LogButtonClick(); });
  for (const DestinationFormat format : kFormats) {
    connect(FormatButton(format), &QRadioButton::clicked, this, [this, format] {
      // FormatClick changes the selection, so the old answer is saved first; FormatRangeReread
      // needs to know whether DWK was selected before the click.
      const bool dwkBefore = state_.dwkSelected;
      state_.FormatClick(format);
      ShowState();
      FormatRangeReread(format, dwkBefore);
    });
  }
  for (int item = 0; item < 2; ++item) {
    connect(DesttypeItems[item], &QRadioButton::clicked, this, [this, item] {
      state_.DestinationTypeClick(item);
      ShowState();
    });
  }
  for (const auto& [box, flag] : ChannelListBoxes()) {
    // A structured binding cannot be captured directly in C++17, so the member pointer is copied
    // into a capture of its own.
    connect(box, &QCheckBox::clicked, this, [this, flag = flag](bool checked) {
      state_.*flag = checked;
      ShowState();
    });
  }
  // Only the number is stored. No other control depends on the bar's position, so ShowState is not
  // needed.
  connect(TrackBarMeanValuePrecision, &QSlider::valueChanged, this, [this](int position) {
    state_.meanValuePrecision = position;
  });
}

void TForm1::Retranslate() {
  // The version joins the title once the window has been shown; showEvent sets shown_ and then
  // calls this again.
  setWindowTitle(QString::fromStdString(GlobalTranslator().Translate("TForm1")) +
                 (shown_ ? QString::fromStdString(" V" + GetProgramVersion()) : QString()));
  for (const std::string& control : Form1CaptionControls()) {
    auto* widget = findChild<QWidget*>(QString::fromStdString(control));
    // A caption row without a control of that name is skipped.
    if (!widget) continue;
    const QString text = Caption(control.c_str());
    // This one branch covers push buttons, radio buttons and check boxes, which all derive from
    // QAbstractButton.
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
      button->setText(text);
    } else if (auto* box = qobject_cast<QGroupBox*>(widget)) {
      box->setTitle(text);
    } else if (auto* label = qobject_cast<QLabel*>(widget)) {
      label->setText(text);
    }
  }
}

// Copies the state into the controls. It can be called at any time after BuildControls, and
// repeating it changes nothing. One value flows back: the precision after it has been fitted to
// the bar's range.
void TForm1::ShowState() {
  const auto blockers = findChildren<QWidget*>();
  // Signals stay blocked until the function returns. Otherwise, with a stored precision of 5 and
  // the bar at 1, setRange(3, 8) would move the bar to 3, valueChanged would store that 3, and the
  // 5 would be lost.
  std::vector<std::unique_ptr<QSignalBlocker>> blocked;
  for (QWidget* widget : blockers) blocked.push_back(std::make_unique<QSignalBlocker>(widget));

  AdvEditSourceName->setText(QString::fromStdString(state_.sourceEdit));
  for (const DestinationFormat format : kFormats) {
    FormatButton(format)->setChecked(state_.format == format);
  }
  RadioButtonHDS->setEnabled(state_.databaseFormatsEnabled);
  RadioButtonHDD->setEnabled(state_.databaseFormatsEnabled);
  for (QRadioButton* button : {RadioButtonDWK, RadioButtonCSV, RadioButtonTXT, RadioButtonXML, RadioButtonWAVE}) {
    button->setEnabled(state_.exportFormatsEnabled);
  }
  RadioButtonTDM->setEnabled(state_.tdmEnabled);
  RadioButtonTDM->setVisible(state_.tdmAvailable);
  RadioGroupDesttype->setEnabled(state_.destinationTypeEnabled);
  for (int item = 0; item < 2; ++item) DesttypeItems[item]->setChecked(state_.destinationType == item);
  ButtonSaveDest->setEnabled(state_.saveDestinationEnabled);
  // Typed text lives only in the field until AdvEditDestNameExit hands it over; a call before that
  // puts the state's name back.
  AdvEditDestName->setText(QString::fromStdString(state_.destinationEdit));
  PanelDWKOptions->setVisible(state_.dwkOptionsShown);
  PanelHDBOptions->setVisible(state_.hdbOptionsShown);
  PanelASCIIOptions->setVisible(state_.exportOptionsShown);
  for (QWidget* picker : std::initializer_list<QWidget*>{DateTimePickerFromDate, DateTimePickerFromTime,
                                                          DateTimePickerToDate, DateTimePickerToTime}) {
    picker->setVisible(state_.pickersShown);
  }
  LabelVonMany->setVisible(state_.severalSourcesShown);
  LabelBisMany->setVisible(state_.severalSourcesShown);
  LabelUTC1->setVisible(state_.utcShown);
  LabelUTC2->setVisible(state_.utcShown);

  // UpdateControls.
  ButtonConvert->setEnabled(state_.ConvertEnabled());
  // A minimum of 3 marks the destination whose scale uses the HDD labels; with any other minimum
  // the HDS labels show. Exactly one pair is visible.
  const bool multiPart = state_.PrecisionMinimum() == 3;
  LabelSlowHDD->setVisible(multiPart);
  LabelMidHDD->setVisible(multiPart);
  LabelSlowHDS->setVisible(!multiPart);
  LabelMidHDS->setVisible(!multiPart);
  // The range is set before the value so that the bar limits the value to it. With a minimum of 3,
  // a stored 2 becomes 3, and reading it back keeps the state equal to what is shown.
  TrackBarMeanValuePrecision->setRange(state_.PrecisionMinimum(), kPrecisionMaximum);
  TrackBarMeanValuePrecision->setValue(state_.meanValuePrecision);
  state_.meanValuePrecision = TrackBarMeanValuePrecision->value();
  // A destination name can be typed only for the second destination type.
  AdvEditDestName->setEnabled(state_.destinationType == 1);
  for (const auto& [box, flag] : ChannelListBoxes()) {
    box->setChecked(state_.*flag);
    // CheckBoxUseChannelList is left out, so it can still be clicked while the other five are
    // disabled.
    if (box != CheckBoxUseChannelList) box->setEnabled(state_.ChannelOptionsEnabled());
  }
}

void TForm1::ButtonASCIISettingsClick() {
  // The chosen sources are the run's list: the WAVE settings read the first one's channels and
  // name it on the progress line.
  SourceFileList = state_.sources;
  std::optional<TPSettingsDialogRequest> request;
  {
    // The window is the front only while the request is prepared. The scope closes before the
    // dialog opens, so the previous front is back by then.
    const TPFrontScope front(this);
    request = PrepareSettingsDialog(state_.format, table_);
  }
  // No request means there is nothing to show for this format, or the preparation did not succeed.
  if (!request) return;
  if (!settingsDialogs_) {
    RowNotAvailable("The settings dialog");
    return;
  }
  settingsDialogs_(*request, this);
}

void TForm1::LogButtonClick() { Common::LogMemoryState(); }

// Shrinks the window to its progress part. The move is relative: the panel goes from y 361 to 11,
// and a second call would push it out of view, so this is meant to run once. Changing a window
// flag makes Qt hide a visible window, so the caller has to show it afterwards.
void TForm1::SetSmallWindow() {
  constexpr int kSmallHeight = 79;
  constexpr int kMovedUp = 350;
  panelSettings_->hide();
  progressPanel_->move(0, progressPanel_->y() - kMovedUp);
  setFixedSize(kClientWidth, kSmallHeight);
  setWindowFlag(Qt::WindowStaysOnTopHint);
}

// Switches the inputs as a block, without looking at the state. After enabling, ShowState has to
// follow, since it disables again what the state does not allow.
void TForm1::SetInputsEnabled(bool enabled) {
  for (QWidget* input : std::initializer_list<QWidget*>{
           ButtonOpenSource, ButtonSaveDest, AdvEditSourceName, AdvEditDestName, RadioGroupDesttype, GroupBoxOptions,
           DestinationFormatGroupBox}) {
    input->setEnabled(enabled);
  }
  // The convert button and the pickers are only disabled here. ShowState brings the button back
  // when the state permits a conversion.
  if (enabled) return;
  ButtonConvert->setEnabled(false);
  for (QWidget* picker : std::initializer_list<QWidget*>{DateTimePickerFromDate, DateTimePickerFromTime,
                                                          DateTimePickerToDate, DateTimePickerToTime}) {
    picker->setEnabled(false);
  }
}

// The flag is set first, so nothing handled from here on can start a second run. The form becomes
// the front last, once its inputs are already locked.
TForm1::TPBusyGuard::TPBusyGuard(TForm1& form) : form_(form) {
  form_.converting_ = true;
  form_.SetInputsEnabled(false);
  QApplication::setOverrideCursor(Qt::WaitCursor);
  SetConversionFront(&form_);
}

// Undoes the constructor's steps in reverse order. The front is removed first, so no further
// progress reaches the window, and converting_ falls last, when the inputs are usable again.
TForm1::TPBusyGuard::~TPBusyGuard() {
  SetConversionFront(nullptr);
  QApplication::restoreOverrideCursor();
  form_.SetInputsEnabled(true);
  form_.converting_ = false;
}

// Runs one conversion to its end and tells whether every file was converted. A call during a run
// or a probe returns false and changes nothing; such calls can come from a pumped click or from
// the timer of StartAutoRun.
bool TForm1::ButtonConvertClick() {
  if (converting_ || probing_) return false;
  // The run's sources are gone however it ends, after the inputs are back.
  struct TPRunEnd {
    TForm1& form;
    ~TPRunEnd() {
      form.state_.destinationTypeEnabled = true;
      form.state_.sourceEdit.clear();
      form.state_.sources.clear();
      SourceFileList.clear();
      // Choosing the current type again lets the state settle on the emptied source list before
      // ShowState displays it.
      form.state_.DestinationTypeClick(form.state_.destinationType);
      form.ShowState();
    }
  };
  bool converted = false;
  {
    const TPRunEnd end{*this};
    // Locals are destroyed in reverse order: busy goes first and enables the inputs as a block,
    // then end clears the sources and calls ShowState, which has the last word on what is enabled.
    // Swapping the two would leave inputs enabled against the state.
    const TPBusyGuard busy(*this);
    // The sources and the destination reach ConvertFiles through shared variables, the remaining
    // choices through its options argument.
    SourceFileList = state_.sources;
    CommonDestinationFile = state_.commonDestinationFile;
    converted = ConvertFiles(state_.Options(autoRun_), table_);
    // Once set, the mark stays for the life of the window, even if a later run ends normally.
    stoppedConversion_ = stoppedConversion_ || Platform::StopRequested();
    // Reported inside the block, while the inputs are still locked and the sources are still
    // listed.
    if (!converted) ReportNotAllConverted();
  }
  // Comes after the block, so both guards have finished. The call only asks the event loop to end
  // with code 0 or 1, and the function still returns normally.
  if (commandLineRun_) QCoreApplication::exit(converted ? 0 : 1);
  return converted;
}

void TForm1::StartAutoRun() {
  constexpr int kAutoStartMs = 50;
  autoRun_ = true;
  // The run starts from the event loop 50 ms later, so this function returns at once. With the
  // form as context, the timer does nothing if the form is destroyed first.
  QTimer::singleShot(kAutoStartMs, this, [this] { ButtonConvertClick(); });
}

void TForm1::SetProgress(int position, const std::string& label) {
  // The bar runs from 0 to 100, and Qt ignores a position outside that range.
  AdvProgressBar->setValue(position);
  LabelCurrentFile->SetFullText(QString::fromStdString(label));
}

void TForm1::Raise() {
  if (raises_) raise();
}

// Handles waiting events in the middle of a conversion, so the window repaints. It also lets
// clicks and close requests through, which is why ButtonConvertClick and closeEvent check the busy
// flags.
void TForm1::Pump() { GetGuiBridge().ProcessMessages(); }

bool TForm1::AskSaveName(const std::string& folder, const std::string& proposedName, std::string& chosen) {
  // The path operator inserts the separator; an absolute proposed name would replace the folder
  // altogether.
  const std::string initial = (std::filesystem::path(folder) / proposedName).string();
  chosen = dialogs_.SaveDestination(this, kMeasurementFileFilter, "hds", initial);
  return !chosen.empty();
}

void TForm1::closeEvent(QCloseEvent* event) {
  // Closing inside a conversion or a probe would tear the window down under the running loop.
  if (converting_ || probing_) {
    event->ignore();
    return;
  }
  QWidget::closeEvent(event);
}

void TForm1::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Only the first show centres the window and completes the title. Later shows, such as the one
  // needed after SetSmallWindow, leave it where it is. shown_ must be set before Retranslate,
  // which reads it.
  if (shown_) return;
  shown_ = true;
  CentreWindow(*this, nullptr);
  Retranslate();
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
  // The flag stops a nested call: ShowState may disable the field while it still has the focus,
  // which sends another FocusOut. The event is then passed on, so the field handles it as usual.
  if (watched == AdvEditDestName && event->type() == QEvent::FocusOut && !leavingDestEdit_) AdvEditDestNameExit();
  return QWidget::eventFilter(watched, event);
}

void TForm1::AdvEditDestNameExit() {
  leavingDestEdit_ = true;
  state_.DestinationNameExit(AdvEditDestName->text().toStdString(), QuietMode.load());
  ShowState();
  leavingDestEdit_ = false;
}

void TForm1::ButtonOpenSourceClick() {
  const bool german = GlobalTranslator().CurrentLanguage() == LANGUAGE_GERMAN;
  const auto files = dialogs_.OpenSources(this, german ? kOpenSourceFilterGerman : kOpenSourceFilter);
  // Called for a cancelled dialog too, with an empty list; everything that depends on new files is
  // inside the condition below.
  const TPSourceRangeKind kind = state_.ChooseSources(files);
  if (!files.empty()) {
    // A range picked for the earlier sources does not carry over to the new ones.
    pickedRange_.Forget();
    // Shown before the range is read, so the new names are visible during the reading. The call at
    // the end shows what the reading, or its failure, changed.
    ShowState();
    if (!ReadSourceRange(kind)) state_.SourceRangeFailed(QuietMode.load());
  }
  ShowState();
}

void TForm1::ButtonSaveDestClick() {
  // Only HDS and HDD have a common destination file to choose; any other format leaves before a
  // dialog opens.
  const char* filter = nullptr;
  const char* suffix = nullptr;
  if (state_.format == DestinationFormat::Hds) {
    filter = kMeasurementFileFilter;
    suffix = "hds";
  } else if (state_.format == DestinationFormat::Hdd) {
    filter = "Ostrivo measurement database|*.hdd";
    suffix = "hdd";
  } else {
    return;
  }
  const std::string chosen = dialogs_.SaveDestination(this, filter, suffix, state_.ProposedDestination(suffix));
  if (!chosen.empty()) {
    // Both members take the chosen path: the first goes to the next run, the second is the text in
    // the field. After a cancel both keep their former values.
    state_.commonDestinationFile = chosen;
    state_.destinationEdit = chosen;
  }
  ShowState();
}

}  // namespace Morvane::Forms
