// The main window's source time ranges: the readers of each source kind, the pickers they
// fill, the range the driver gets back, and the storage-group choice.
#include <QApplication>
#include <QDateEdit>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimeEdit>
#include <filesystem>

#include "Common/Runtime/ProgramFolders.h"
#include "Morvane/ConverterLoop.h"
#include "Morvane/Forms/TForm1.h"
#include "Morvane/Forms/TPPickerTimes.h"
#include "Morvane/Forms/TSelectForm.h"
#include "Morvane/Import/MemExportConversions.h"
#include "Morvane/Import/VorkDataConverter.h"
#include "Morvane/Legacy/MemFileLoader.h"
#include "Morvane/MorvaneMessages.h"
#include "Platform/GuiBridge.h"

namespace Morvane::Forms {

namespace {

// The one handle number for the legacy library: GetDwkTimeRange acquires, opens, closes and
// releases it within a single call.
constexpr int32_t kLegacyHandle = 1;

}  // namespace

// While a probe runs the inputs are disabled (the pickers and Convert as well) and the window
// refuses to close; afterwards every control has its enabling of before.
class TForm1::TPProbeGuard {
 public:
  // The enabled states are recorded before SetInputsEnabled(false) changes them; in the other
  // order the destructor would bring back the disabled states.
  explicit TPProbeGuard(TForm1& form) : form_(form) {
    for (QWidget* widget : Held()) enabled_.push_back(widget->isEnabled());
    form_.probing_ = true;
    form_.SetInputsEnabled(false);
    QApplication::setOverrideCursor(Qt::WaitCursor);
  }
  ~TPProbeGuard() {
    QApplication::restoreOverrideCursor();
    size_t index = 0;
    // The states are matched by position: Held() lists the widgets in the same fixed order here as
    // in the constructor, so entry 0 goes back to ButtonOpenSource.
    for (QWidget* widget : Held()) widget->setEnabled(enabled_[index++]);
    form_.probing_ = false;
  }
  TPProbeGuard(const TPProbeGuard&) = delete;
  TPProbeGuard& operator=(const TPProbeGuard&) = delete;

 private:
  // A control that has to keep its state across a probe must be in this list, as only these are
  // recorded and restored.
  std::vector<QWidget*> Held() const {
    return {form_.ButtonOpenSource,       form_.ButtonSaveDest,         form_.AdvEditSourceName,
            form_.AdvEditDestName,        form_.RadioGroupDesttype,     form_.GroupBoxOptions,
            form_.DestinationFormatGroupBox, form_.ButtonConvert,       form_.DateTimePickerFromDate,
            form_.DateTimePickerFromTime, form_.DateTimePickerToDate,   form_.DateTimePickerToTime};
  }
  TForm1& form_;
  std::vector<bool> enabled_;
};

void TForm1::ConnectTimeRange() {
  // Programmatic sets block the pickers' signals, so these are the user's changes.
  const auto fromChanged = [this] { pickedRange_.FromChanged(); };
  const auto toChanged = [this] { pickedRange_.ToChanged(); };
  connect(DateTimePickerFromDate, &QDateEdit::dateChanged, this, fromChanged);
  connect(DateTimePickerFromTime, &QTimeEdit::timeChanged, this, fromChanged);
  connect(DateTimePickerToDate, &QDateEdit::dateChanged, this, toChanged);
  connect(DateTimePickerToTime, &QTimeEdit::timeChanged, this, toChanged);
}

// Shows a new range and makes it the baseline for SourceRange. ShowPickerRange blocks the pickers'
// signals, so the handlers of ConnectTimeRange do not take the new values for changes by the user.
void TForm1::SetTimeRangeControls(const TPUTCTime& from, const TPUTCTime& to, bool enable, bool showUtc) {
  ShowPickerRange(DateTimePickerFromDate, DateTimePickerFromTime, DateTimePickerToDate, DateTimePickerToTime,
                  ShownPickerRange(from, to, showUtc));
  for (QWidget* picker : std::initializer_list<QWidget*>{DateTimePickerFromDate, DateTimePickerFromTime,
                                                          DateTimePickerToDate, DateTimePickerToTime}) {
    picker->setEnabled(enable);
  }
  state_.pickersShown = true;
  state_.severalSourcesShown = false;
  // GetTimeRange reads the pickers by this flag, so it has to be stored with every range shown;
  // otherwise local values would be read back as UTC, or the reverse.
  state_.utcShown = showUtc;
  pickedRange_.Shown(from, to, true);
  ShowState();
}

void TForm1::GetTimeRange(TPUTCTime& from, TPUTCTime& to) const {
  const bool utc = state_.utcShown;
  from = JoinPickerTime(DateTimePickerFromDate, DateTimePickerFromTime, utc);
  to = JoinPickerTime(DateTimePickerToDate, DateTimePickerToTime, utc);
}

// The pickers give the times as shown, and pickedRange_ decides between them and the range it was
// given by Shown, knowing which side the user has changed since.
bool TForm1::SourceRange(TPUTCTime& from, TPUTCTime& to) {
  TPUTCTime pickedFrom;
  TPUTCTime pickedTo;
  GetTimeRange(pickedFrom, pickedTo);
  return pickedRange_.Chosen(pickedFrom, pickedTo, from, to);
}

// With no source or several there is no single range to read, so the result is true and the
// pickers stay as they are.
bool TForm1::ReadSourceRange(TPSourceRangeKind kind) {
  if (state_.sources.size() != 1) return true;
  // A copy, not a reference: GetMemExportTimeRange replaces state_.sources while it still holds
  // its reference to this string.
  const std::string source = state_.sources.front();
  switch (kind) {
    case TPSourceRangeKind::Dwk: return GetDwkTimeRange(source);
    case TPSourceRangeKind::Hds: return GetHdsTimeRange(source);
    case TPSourceRangeKind::MemExportFile: return GetMemExportFileTimeRange(source);
    case TPSourceRangeKind::MemExportConfig: return GetMemExportTimeRange(source);
    case TPSourceRangeKind::RingData: return GetRingDataTimeRange(source);
    case TPSourceRangeKind::None: return true;
  }
  return true;
}

// Reads the range again when the change is to Dwk, or from Dwk to an exported format. Csv to Dwk
// and Dwk to Csv both read again; Csv to Txt and Dwk to Hds do not.
void TForm1::FormatRangeReread(DestinationFormat format, bool dwkBefore) {
  const bool exported = format != DestinationFormat::Hds && format != DestinationFormat::Hdd &&
                        format != DestinationFormat::Dwk;
  // The edit names a file only while one source is chosen.
  if (state_.sources.size() != 1) return;
  // The new reading also sets the pickers' enabling, which GetHdsTimeRange derives from
  // state_.format: off for Dwk, on for Csv.
  if (format == DestinationFormat::Dwk || (exported && dwkBefore)) GetHdsTimeRange(state_.sourceEdit);
}

bool TForm1::GetDwkTimeRange(const std::string&) {
  const TMemFileFunctions& library = MemFileFunctions();
  // Zero means that no handle was acquired: the pickers keep their values and the result is still
  // true. Past this line each path has to release the handle.
  if (library.MemFileAcquireHandle(kLegacyHandle) == 0) return true;
  int32_t channels = 0;
  double first = 0;
  double last = 0;
  bool result = false;
  // Here zero means success, the opposite of the acquire call. When the open fails there is
  // nothing to close, only the handle to release, and the result is false.
  if (library.MemFileOpen(kLegacyHandle, state_.sourceEdit.c_str(), &channels, &first, &last) == 0) {
    // The library's times are local date-times.
    TPUTCTime from;
    TPUTCTime to;
    from.SetDateTime(first, true);
    to.SetDateTime(last, true);
    SetTimeRangeControls(from, to, false, false);
    library.MemFileClose(kLegacyHandle);
    result = true;
  }
  library.MemFileReleaseHandle(kLegacyHandle);
  return result;
}

// Shows the range of a database and enables the pickers only for the text, Tdm and Wave formats.
// An empty path or a failed probe gives false and leaves the pickers alone.
bool TForm1::GetHdsTimeRange(const std::string& path) {
  if (path.empty()) return false;
  TPUTCTime first;
  TPUTCTime last;
  TPHdsProbe probe = TPHdsProbe::Failed;
  {
    // The guard has to end with this block, before SetTimeRangeControls: its destructor puts back
    // the pickers' old enabling and would undo the new one.
    const TPProbeGuard guard(*this);
    const auto pump = [] { GetGuiBridge().ProcessMessages(); };
    // The pump lets the window handle events during the probe, which is why the guard must hold
    // the inputs. A probe set in hdsProbe_ takes the place of ProbeHdsRange.
    probe = hdsProbe_ ? hdsProbe_(path, first, last, pump) : ProbeHdsRange(path, first, last, pump);
  }
  // A refused probe counts as true although no range was read; the pickers keep what they showed.
  if (probe == TPHdsProbe::Refused) return true;
  if (probe != TPHdsProbe::Open) return false;
  const DestinationFormat format = state_.format;
  const bool exported = format == DestinationFormat::Csv || format == DestinationFormat::Txt ||
                        format == DestinationFormat::Tdm || format == DestinationFormat::Wave ||
                        format == DestinationFormat::Xml;
  // This call itself records the range with Shown(..., true), so the Shown with false has to
  // follow it to take effect.
  SetTimeRangeControls(first, last, exported, true);
  // A database exports its own first or last time for a bound the user leaves untouched.
  pickedRange_.Shown(first, last, false);
  return true;
}

bool TForm1::GetMemExportFileTimeRange(const std::string& path) {
  // The times are read from the file name only: a folder may hold the markers as well.
  const std::string name = std::filesystem::path(path).filename().string();
  const TPUTCTime from = NameTime(name, kFromTimeMarker);
  const TPUTCTime to = NameTime(name, kToTimeMarker);
  // The range is shown, with the pickers disabled, whether or not both times are valid; only the
  // result tells the difference.
  SetTimeRangeControls(from, to, false, true);
  return from.IsValid() && to.IsValid();
}

// Finds the export folder and time span of one storage group and makes that folder the source. All
// the checks that can fail come first, so a false result leaves the sources, the destination name
// and the pickers unchanged.
bool TForm1::GetMemExportTimeRange(const std::string& path) {
  const std::vector<SPStorageGroup> groups = ReadMemExportGroups(path);
  if (groups.empty()) return false;
  size_t index = 0;
  // A single group is taken without asking, with index 0.
  if (groups.size() > 1) {
    std::vector<std::string> names;
    for (const SPStorageGroup& group : groups) names.push_back(group.name);
    const int picked = PickStorageGroup(names);
    // The negative test comes before the cast, since -1 as size_t would be a huge index.
    if (picked < 0 || static_cast<size_t>(picked) >= groups.size()) return false;
    index = static_cast<size_t>(picked);
  }
  const SPStorageGroup& group = groups[index];
  std::string folder;
  TPUTCTime from;
  TPUTCTime to;
  if (GroupExportSpan(path, group, folder, from, to) != TPGroupSpan::Ok) return false;
  // The conversion converts the group's export folder; the source field keeps the path.
  state_.sources = {folder};
  // The folder and the name are joined without a separator, so the measurement folder must bring
  // its own. A safeName of "Line1" gives "Line1.hds" in that folder.
  AdvEditDestName->setText(QString::fromStdString(ProgramFolders().measurement + group.safeName + ".hds"));
  // Setting the text by code does not raise QLineEdit's editingFinished, so the exit handler is
  // called directly.
  AdvEditDestNameExit();
  SetTimeRangeControls(from, to, true, true);
  return true;
}

// The result is an index into `groups`; GetMemExportTimeRange treats one outside the list as no
// choice.
int TForm1::PickStorageGroup(const std::vector<std::string>& groups) {
  return SelectEntry(this, MorvaneText("SELECT_STORAGEGROUP_CAPTION"), MorvaneText("SELECT_STORAGEGROUP_LABEL"),
                     groups);
}

}  // namespace Morvane::Forms
