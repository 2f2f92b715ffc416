// Writes screenshots of the windows into a folder: morvane_screenshots <dir>. Run under a
// display (scripts/screenshots.sh runs it under xvfb-run). PNG files: main window in English
// and German, the small window, the help form in both languages, the storage-group selection,
// an error box, the ring-data range dialog, the main window in the middle of a conversion;
// every page of the text-export settings for each file type, the TDM settings dialog in both
// modes and the WAVE settings dialog, in both languages.
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeWidget>
#include <cstdio>
#include <fstream>
#include <string>

#include "Common/Runtime/TPStringTranslator.h"
#include "Common/Xml/TPXMLConfig.h"
#include "Morvane/ConverterProgress.h"
#include "Morvane/Forms/AsciiSettingsDialog.h"
#include "Morvane/Forms/DIAdemSettings.h"
#include "Morvane/Forms/TForm1.h"
#include "Morvane/Forms/THelpForm.h"
#include "Morvane/Forms/TPLanguageDispatcher.h"
#include "Morvane/Forms/TPQtApplication.h"
#include "Morvane/Forms/TPRingDataTimeRangeDialog.h"
#include "Morvane/Forms/TSelectForm.h"
#include "Morvane/Forms/WaveSettings.h"
#include "Morvane/MorvaneMessages.h"

namespace {

using namespace Morvane::Forms;

// Answers the source dialog with three legacy files.
class ShownDialogs : public TPFileDialogs {
 public:
  std::vector<std::string> OpenSources(QWidget*, const std::string&) override {
    return {"/data/2024/line-a.dwk", "/data/2024/line-b.dwk", "/data/2024/line-c.dwk"};
  }
  std::string SaveDestination(QWidget*, const std::string&, const std::string&, const std::string&) override { return {}; }
};

bool Save(QWidget& widget, const std::string& folder, const char* name) {
  QCoreApplication::processEvents();
  const std::string path = folder + "/" + name + ".png";
  if (widget.grab().save(QString::fromStdString(path))) return true;
  std::fprintf(stderr, "could not write %s\n", path.c_str());
  return false;
}

// The TDM dialog in both modes and the WAVE dialog with five channels, in `language`.
bool SaveTdmAndWaveDialogs(const std::string& folder, QWidget& owner, bool german) {
  Common::TPXMLConfig config{{}};
  Common::TPXMLNode* tdm = config.GetNode(nullptr, "Converter/DIADEM", true);
  // 1.5 ms shows as 1500 of the longest unit text, "Microsecond" / "Mikrosekunden".
  TPUTCTime interval = TPUTCTime::ZeroTime();
  interval.count = 1'500'000;
  tdm->GetChild("Parameter", true)->SetAttributeTime("Interval", interval);
  bool saved = true;
  const std::string suffix = german ? "-de" : "-en";
  for (const int mode : {0, 1}) {
    TTPDIAdemSettingsDialog dialog(&owner, tdm);
    dialog.show();
    dialog.ModeItems[mode]->click();
    const std::string name = (mode == 0 ? "tdm-equidistant" : "tdm-all-values") + suffix;
    saved = Save(dialog, folder, name.c_str()) && saved;
  }
  Common::TPXMLNode* list = config.GetNode(nullptr, "Converter/WAVE/Parameter/OrderList", true);
  const char* const channels[][2] = {{"Pressure", "a1"}, {"Flow", "b2"}, {"Temperatur Öl", "c3"},
                                     {"Drehzahl", "d4"}, {"Vibration X", "e5"}};
  for (const auto& [channel, id] : channels) {
    Common::TPXMLNode* entry = list->InternalAddChild("channel", false);
    entry->InternalSetAttribute("Name", channel, false);
    entry->InternalSetAttribute("ID", id, false);
  }
  TTPWaveSettingsDialog wave(&owner, config.GetNode(nullptr, "Converter/WAVE", false));
  wave.show();
  wave.treeList->setCurrentItem(wave.treeList->topLevelItem(1));
  saved = Save(wave, folder, ("wave" + suffix).c_str()) && saved;
  return saved;
}

// Every visible page of the text-export settings for CSV, TXT and XML, and the Mode page
// with the file-type group.
bool SaveAsciiSettings(const std::string& folder, const char* language) {
  bool saved = true;
  const char* const types[] = {"csv", "txt", "xml"};
  for (int type = 0; type < 3; ++type) {
    Common::TPXMLConfig document({});
    TTPAsciiSettingsDialog dialog(nullptr, document.GetNode(nullptr, "Converter/ASCII", true), type, true);
    dialog.show();
    for (int page = 0; page < dialog.PageControl->count(); ++page) {
      if (!dialog.PageControl->isTabVisible(page)) continue;
      dialog.PageControl->setCurrentIndex(page);
      const std::string name = std::string("ascii-") + types[type] + "-" + std::to_string(page) + "-" + language;
      saved = Save(dialog, folder, name.c_str()) && saved;
    }
  }
  // Without a chosen type: the file-type group, and every control of the Mode page.
  Common::TPXMLConfig document({});
  TTPAsciiSettingsDialog dialog(nullptr, document.GetNode(nullptr, "Converter/ASCII", true), -1, true, true);
  dialog.show();
  saved = Save(dialog, folder, (std::string("ascii-any-0-") + language).c_str()) && saved;
  return saved;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: morvane_screenshots <dir>\n");
    return 2;
  }
  const std::string folder = argv[1];
  int qtArgc = 1;
  TPQtApplication application(qtArgc, argv);
  Morvane::RegisterMorvaneMessages();
  Morvane::TPConverterTable table;
  table.tdmAvailable = [] { return true; };
  ShownDialogs dialogs;
  bool saved = true;
  for (const int language : {LANGUAGE_ENGLISH, LANGUAGE_GERMAN}) {
    TPLanguageDispatcher::Instance().SetLanguage(language);
    const bool german = language == LANGUAGE_GERMAN;
    TForm1 form(table, dialogs);
    form.show();
    form.ButtonOpenSource->click();
    saved = Save(form, folder, german ? "main-de" : "main-en") && saved;
    THelpForm help;
    help.show();
    saved = Save(help, folder, german ? "help-de" : "help-en") && saved;
    saved = SaveTdmAndWaveDialogs(folder, form, german) && saved;
    saved = SaveAsciiSettings(folder, german ? "de" : "en") && saved;
  }
  TPLanguageDispatcher::Instance().SetLanguage(LANGUAGE_ENGLISH);
  TForm1 small(table, dialogs);
  small.SetSmallWindow();
  small.SetProgress(40, "/data/2024/line-a.dwk");
  small.show();
  saved = Save(small, folder, "small") && saved;
  {
    // The storage-group choice as a memory-export configuration shows it.
    TSelectForm select(&small);
    select.setWindowTitle(QString::fromStdString(Morvane::MorvaneText("SELECT_STORAGEGROUP_CAPTION")));
    select.Label->setText(QString::fromStdString(Morvane::MorvaneText("SELECT_STORAGEGROUP_LABEL")));
    select.ComboBox->addItems({"Line A", "Group_0x0000ABCD", "Line C"});
    select.show();
    saved = Save(select, folder, "select") && saved;
  }
  QMessageBox box(QMessageBox::Critical, "Error",
                  QString::fromStdString(Morvane::MorvaneText("CONVERT_WITH_ERROR")), QMessageBox::Ok);
  box.show();
  saved = Save(box, folder, "error-box") && saved;

  // The ring-data range dialog over three files of 1, 2 and 3.5 MiB.
  {
    const auto at = [](int day, int hour) { return TPUTCTime::FromParts(2020, 9, day, hour, 0, 0, 0, 0, 0, true); };
    constexpr int64_t kMiB = 1'048'576;
    TPRingDataTimeRangeDialog ring(nullptr, at(13, 23), at(15, 1),
                                   {{at(13, 23), at(14, 1), kMiB}, {at(14, 2), at(14, 12), 2 * kMiB},
                                    {at(14, 12), at(15, 1), 7 * kMiB / 2}});
    ring.show();
    saved = Save(ring, folder, "ring") && saved;
  }

  // The main window while a conversion runs: the screenshot taken at its middle step.
  {
    QTemporaryDir sources;
    const std::string source = sources.filePath("line-a.dwk").toStdString();
    std::ofstream(source) << "x";
    TForm1* shown = nullptr;
    Morvane::TPConverterTable converting = table;
    converting.convertDwkFile = [&](const std::string&, const std::string&, const Morvane::TPConversionOptions&) {
      constexpr uint64_t kSteps = 100;
      for (uint64_t step = 1; step <= kSteps; ++step) {
        Morvane::UpdateProgress(step, kSteps);
        if (step == kSteps / 2) saved = Save(*shown, folder, "mid-conversion") && saved;
      }
      return true;
    };
    TForm1 form(converting, dialogs);
    shown = &form;
    form.show();
    form.State().ChooseSources({source});
    form.ShowState();
    form.ButtonConvertClick();
  }
  return saved ? 0 : 1;
}
