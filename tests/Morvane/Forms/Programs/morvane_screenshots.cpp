// Writes screenshots of the windows into a folder: morvane_screenshots <dir>. Run under a
// display (scripts/screenshots.sh runs it under xvfb-run). PNG files: main window in English
// and German, the small window, the help form in both languages, the storage-group selection,
// an error box.
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>
#include <cstdio>
#include <string>

#include "Common/Runtime/TPStringTranslator.h"
#include "Morvane/Forms/TForm1.h"
#include "Morvane/Forms/THelpForm.h"
#include "Morvane/Forms/TPLanguageDispatcher.h"
#include "Morvane/Forms/TPQtApplication.h"
#include "Morvane/Forms/TSelectForm.h"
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
  return saved ? 0 : 1;
}
