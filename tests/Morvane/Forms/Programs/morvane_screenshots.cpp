// Writes screenshots of the windows into a folder: morvane_screenshots <dir>. Run under a
// display (scripts/screenshots.sh runs it under xvfb-run). PNG files: main window in English
// and German, the small window, the help form in both languages, an error box, the ring-data
// range dialog, the main window in the middle of a conversion.
#include <QApplication>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <fstream>
#include <cstdio>
#include <string>

#include "Common/Runtime/TPStringTranslator.h"
#include "Morvane/Forms/TForm1.h"
#include "Morvane/Forms/THelpForm.h"
#include "Morvane/Forms/TPLanguageDispatcher.h"
#include "Morvane/Forms/TPQtApplication.h"
#include "Morvane/Forms/TPRingDataTimeRangeDialog.h"
#include "Morvane/ConverterProgress.h"
#include "Morvane/MorvaneMessages.h"

namespace {

using namespace Morvane::Forms;

// Answers the source dialog with three legacy files.
class ShownDialogs : public TPFileDialogs {
 public:
  std::vector<std::string> OpenSources(QWidget*, const std::string&) override {
    return {"/data/2024/line-a.dwk", "/data/2024/line-b.dwk", "/data/2024/line-c.dwk"};
  }
  std::string SaveDestination(QWidget*, const std::string&, const std::string&) override { return {}; }
};

bool Save(QWidget& widget, const std::string& folder, const char* name) {
  QCoreApplication::processEvents();
  const std::string path = folder + "/" + name + ".png";
  if (widget.grab().save(QString::fromStdString(path))) return true;
  std::fprintf(stderr, "could not write %s\n", path.c_str());
  return false;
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
  }
  TPLanguageDispatcher::Instance().SetLanguage(LANGUAGE_ENGLISH);
  TForm1 small(table, dialogs);
  small.SetSmallWindow();
  small.SetProgress(40, "/data/2024/line-a.dwk");
  small.show();
  saved = Save(small, folder, "small") && saved;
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
