// The main window's ring data: the range of a description and the range dialog of a run.
#include <QLineEdit>
#include <filesystem>

#include "Common/Runtime/FileUtils.h"
#include "Common/Runtime/ProgramFolders.h"
#include "Morvane/ConverterLoop.h"
#include "Morvane/Forms/TForm1.h"
#include "Morvane/Forms/TPRingDataTimeRangeDialog.h"

namespace Morvane::Forms {

bool TForm1::GetRingDataTimeRange(const std::string& path) {
  if (!table_.probeRingData) return RowNotAvailable("ring data");
  TPUTCTime first = TPUTCTime::MaxTime();
  TPUTCTime last = TPUTCTime::MinTime();
  bool probed = false;
  {
    // The probe pumps: the inputs stay disabled and the window open until it ends.
    const TPBusyGuard busy(*this);
    probed = table_.probeRingData(path, first, last);
  }
  // One instant (start equal to end) is a range.
  if (!probed || last < first) return false;
  if (table_.registeredRingData) {
    const std::string group = MakeValidFileName(table_.registeredRingData().groupName);
    const std::string name = (std::filesystem::path(ProgramFolders().measurement) / (group + ".hds")).string();
    AdvEditDestName->setText(QString::fromStdString(name));
    AdvEditDestNameExit();
  }
  SetTimeRangeControls(first, last, true, true);
  return true;
}

bool TForm1::AskRingRange(TPUTCTime& from, TPUTCTime& to, bool& changed) {
  changed = false;
  TPRingProbeResult registered;
  if (table_.registeredRingData) registered = table_.registeredRingData();
  TPRingDataTimeRangeDialog dialog(this, from, to, std::move(registered.files));
  if (dialog.exec() != QDialog::Accepted) return false;
  changed = dialog.RangeChanged();
  if (changed) {
    from = dialog.Start();
    to = dialog.End();
  }
  return true;
}

}  // namespace Morvane::Forms
