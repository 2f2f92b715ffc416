#pragma once
// The main window: its controls show a TPConverterState, and its handlers change that state
// through the state's own rules; the window shows the result again with signals blocked, so
// only what the user does reaches a handler. Captions come from the catalogue rows "TForm1.*"
// through the language dispatcher. File dialogs go through a seam that tests replace. GUI
// thread only.
#include <QWidget>
#include <array>
#include <functional>
#include <string>
#include <vector>

#include "Morvane/ConversionFront.h"
#include "Morvane/ConverterState.h"
#include "Morvane/ConverterTable.h"
#include "Morvane/Forms/TPLanguageDispatcher.h"
#include "Morvane/SettingsDialogRequest.h"
#include "Morvane/SourceTimeRange.h"

class QButtonGroup;
class QCheckBox;
class QDateEdit;
class QGroupBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QSlider;
class QTimeEdit;

namespace Morvane::Forms {

class TPPathLabel;

// The file dialogs of the main window.
class TPFileDialogs {
 public:
  virtual ~TPFileDialogs() = default;
  // The chosen files in the dialog's order; empty when cancelled.
  virtual std::vector<std::string> OpenSources(QWidget* parent, const std::string& filter) = 0;
  // The chosen file; empty when cancelled. `initial` (empty: none) is the folder and name shown first.
  virtual std::string SaveDestination(QWidget* parent, const std::string& filter, const std::string& suffix,
                                      const std::string& initial) = 0;
};

// Qt's own (non-native) dialogs.
class TPQtFileDialogs : public TPFileDialogs {
 public:
  std::vector<std::string> OpenSources(QWidget* parent, const std::string& filter) override;
  std::string SaveDestination(QWidget* parent, const std::string& filter, const std::string& suffix,
                              const std::string& initial) override;
};

// A filter "Desc|*.a;*.b|..." as Qt writes it: "Desc (*.a *.b);;...".
std::string QtFileFilter(const std::string& filter);

// The window is also the conversion's front: the bar and the current-file label show the
// progress, pumping runs Qt's events. While a conversion runs, its inputs are disabled and the
// window refuses to close. The storage group is picked in a TSelectForm, the ring range in
// its dialog.
class TForm1 : public QWidget, public TPTranslatedForm, public TPConversionFront {
 public:
  static constexpr int kClientWidth = 687;
  static constexpr int kClientHeight = 429;

  // `tdmAvailable`: the TDM library is there. `table` and `dialogs` outlive the window.
  TForm1(const TPConverterTable& table, TPFileDialogs& dialogs, QWidget* parent = nullptr);
  ~TForm1() override;

  void Retranslate() override;
  // Convert: runs the conversion of the chosen sources; with `parameters` (a command-line
  // run) the application then ends with its exit code. The conversion's result.
  bool ButtonConvertClick();
  // A command-line run: the first Convert ends the program with its exit code.
  void SetCommandLineRun(bool run) { commandLineRun_ = run; }
  // The automatic start of a run with sources on its command line: the run counts as automatic
  // and Convert is clicked once, 50 ms later. Only this makes a run automatic.
  void StartAutoRun();
  bool Converting() const { return converting_; }
  // A stop signal came while a conversion ran (the conversion, not the window, was stopped).
  bool StoppedConversion() const { return stoppedConversion_; }
  // -s: the settings panel hidden, the progress moved up under it, 79 high, on top.
  void SetSmallWindow();
  // Shows an export's settings dialog modally, owned by the window; empty: not available.
  using TPSettingsDialogFactory = std::function<void(const TPSettingsDialogRequest&, QWidget* owner)>;
  void SetSettingsDialogFactory(TPSettingsDialogFactory factory) { settingsDialogs_ = std::move(factory); }
  void ButtonASCIISettingsClick();
  // The hidden log button: the memory report of the memory manager to the log.
  void LogButtonClick();

  // The front.
  void SetProgress(int position, const std::string& label) override;
  void Raise() override;
  void Pump() override;
  int PickStorageGroup(const std::vector<std::string>& groups) override;
  bool AskRingRange(TPUTCTime& from, TPUTCTime& to, bool& changed) override;
  bool AskSaveName(const std::string& folder, const std::string& proposedName, std::string& chosen) override;

  // The source's time range in the four pickers. The readers give false when the source
  // cannot be converted; they leave the pickers as they were then.
  void SetTimeRangeControls(const TPUTCTime& from, const TPUTCTime& to, bool enable, bool showUtc);
  // The pickers' range as instants (read as UTC while the UTC labels show, else local time).
  void GetTimeRange(TPUTCTime& from, TPUTCTime& to) const;
  bool GetDwkTimeRange(const std::string& fileName);
  bool GetHdsTimeRange(const std::string& path);
  bool GetMemExportFileTimeRange(const std::string& path);
  bool GetMemExportTimeRange(const std::string& path);
  // The range for the driver: each bound the user left untouched stays open for a database
  // and is the probed time for an export folder.
  bool SourceRange(TPUTCTime& from, TPUTCTime& to) override;
  // The database probe; tests install their own. Empty: the engine's.
  using TPHdsRangeProbe =
      std::function<TPHdsProbe(const std::string&, TPUTCTime&, TPUTCTime&, const std::function<void()>&)>;
  void SetHdsRangeProbe(TPHdsRangeProbe probe) { hdsProbe_ = std::move(probe); }
  // A probe runs: inputs are disabled and the window refuses to close.
  bool Probing() const { return probing_; }
  // The range of a ring-data description: the probe registers its ring files, the pickers show
  // their span in UTC, the destination becomes the group's name in the measurement folder.
  // False when the description or its files give no range (start after end).
  bool GetRingDataTimeRange(const std::string& path);

  // Shows the state in the controls (UpdateControls' rules included).
  void ShowState();
  TPConverterState& State() { return state_; }

  // The controls, by their names in the form.
  QPushButton* ButtonOpenSource;
  QLabel* LabelSourceName;
  QLineEdit* AdvEditSourceName;
  QLabel* LabelDatenVon;
  QLabel* LabelDatenBis;
  QDateEdit* DateTimePickerFromDate;
  QTimeEdit* DateTimePickerFromTime;
  QDateEdit* DateTimePickerToDate;
  QTimeEdit* DateTimePickerToTime;
  QLabel* LabelVonMany;
  QLabel* LabelBisMany;
  QLabel* LabelUTC1;
  QLabel* LabelUTC2;
  QGroupBox* DestinationFormatGroupBox;
  QRadioButton* RadioButtonHDS;
  QRadioButton* RadioButtonHDD;
  QRadioButton* RadioButtonDWK;
  QRadioButton* RadioButtonCSV;
  QRadioButton* RadioButtonTXT;
  QRadioButton* RadioButtonXML;
  QRadioButton* RadioButtonTDM;
  QRadioButton* RadioButtonWAVE;
  QGroupBox* RadioGroupDesttype;
  QRadioButton* DesttypeItems[2];
  QPushButton* ButtonSaveDest;
  QLabel* LabelDestName;
  QLineEdit* AdvEditDestName;
  QGroupBox* GroupBoxOptions;
  QWidget* PanelDWKOptions;
  QCheckBox* CheckBoxUseChannelList;
  QCheckBox* CheckBoxSaveChannels;
  QCheckBox* CheckBoxAutoAppend;
  QCheckBox* CheckBoxUseTessaryConfig;
  QCheckBox* CheckBoxCollectSimilarChannels;
  QCheckBox* CheckBoxAutoIgnore;
  QWidget* PanelHDBOptions;
  QLabel* LabelMeanValuePrecision;
  QLabel* LabelSlow;
  QLabel* LabelFast;
  QLabel* LabelSlowHDS;
  QLabel* LabelMidHDS;
  QLabel* LabelSlowHDD;
  QLabel* LabelMidHDD;
  QLabel* LabelFastHDB;
  QSlider* TrackBarMeanValuePrecision;
  QWidget* PanelASCIIOptions;
  QPushButton* ButtonASCIISettings;
  QPushButton* ButtonConvert;
  QLabel* LabelProgress;
  QProgressBar* AdvProgressBar;
  QLabel* LabelCurrentFileLabel;
  TPPathLabel* LabelCurrentFile;
  QPushButton* LogButton;

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void BuildControls();
  QWidget* panelSettings_ = nullptr;
  QWidget* progressPanel_ = nullptr;
  void Connect();
  void ButtonOpenSourceClick();
  void ButtonSaveDestClick();
  void AdvEditDestNameExit();
  QRadioButton* FormatButton(DestinationFormat format) const;
  // The channel-list check boxes with the state's flag each shows.
  std::array<std::pair<QCheckBox*, bool TPConverterState::*>, 6> ChannelListBoxes() const;
  // Step 1 of Convert and its undoing (step 5's enabling), also when the run throws.
  void SetInputsEnabled(bool enabled);
  // While a conversion or a probe runs: the inputs disabled, closing refused, the wait cursor,
  // the window as the run's front; all undone however it ends.
  class TPBusyGuard {
   public:
    explicit TPBusyGuard(TForm1& form);
    ~TPBusyGuard();
    TPBusyGuard(const TPBusyGuard&) = delete;
    TPBusyGuard& operator=(const TPBusyGuard&) = delete;

   private:
    TForm1& form_;
  };

  TPConverterState state_;
  const TPConverterTable& table_;
  TPFileDialogs& dialogs_;
  TPSettingsDialogFactory settingsDialogs_;
  bool converting_ = false;
  bool commandLineRun_ = false;
  bool autoRun_ = false;  // AutoRun: the automatic start clicks Convert
  bool stoppedConversion_ = false;
  const bool raises_;           // the platform brings windows to the front (else Qt only warns)
  bool shown_ = false;          // FormShow ran: the caption carries the version
  bool leavingDestEdit_ = false;  // AdvEditDestNameExit runs (its box may take the focus)

  // Source time ranges.
  class TPProbeGuard;
  void ConnectTimeRange();
  // Reads the range of the one chosen source by its kind; false: the source is unusable.
  bool ReadSourceRange(TPSourceRangeKind kind);
  // A format button was clicked: DWK, or an export after DWK, re-reads a database's range.
  void FormatRangeReread(DestinationFormat format, bool dwkBefore);
  TPPickedRange pickedRange_;
  TPHdsRangeProbe hdsProbe_;
  bool probing_ = false;
};

}  // namespace Morvane::Forms
