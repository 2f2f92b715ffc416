// The main window's settings button with the dialogs' factory: TDM and WAVE open their dialogs
// on the program configuration's nodes (WAVE listing the first source's channels), a language
// switch reaches the open dialog, and OK's changes reach Morvane.xml when the window saves.
#include "Morvane/Forms/SettingsDialogs.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>
#include <cstdio>
#include <fstream>
#include <functional>

#include "Morvane/ConverterLoop.h"
#include "Morvane/ConverterTable.h"
#include "Morvane/Forms/DIAdemSettings.h"
#include "Morvane/Forms/WaveSettings.h"
#include "Morvane/ProgramConfig.h"
#include "SettingsDialogTestSupport.h"
#include "WaveSourceDataBase.h"
#include "support/TempDir.h"

namespace Morvane::Forms {
namespace {

using namespace SettingsDialogTest;

// Answers the open dialog with whatever `sources` holds at that moment, so a test sets the files
// first and then clicks. The save dialog's answer is an empty destination.
class OneSource : public TPFileDialogs {
 public:
  std::vector<std::string> OpenSources(QWidget*, const std::string&) override { return sources; }
  std::string SaveDestination(QWidget*, const std::string&, const std::string&, const std::string&) override { return {}; }
  std::vector<std::string> sources;
};

// What a python xml.etree script prints for the saved file.
std::string PythonReads(const std::string& script, const std::string& file, TestSupport::TempDir& dir) {
  const std::string path = dir.Path("read.py");
  std::ofstream(path) << script;
  std::string output;
  // The pipe carries only the script's standard output. A Python traceback goes to standard error
  // and shows here only through the exit status.
  FILE* pipe = popen((std::string(MORVANE_PYTHON) + " " + path + " " + file).c_str(), "r");
  if (!pipe) return "<no python>";
  char buffer[256];
  while (fgets(buffer, sizeof buffer, pipe)) output += buffer;
  // Waits for the script to end. A script that raises, for example because find() returned None,
  // ends with a non-zero status and fails the test here.
  EXPECT_EQ(pclose(pipe), 0) << output;
  return output;
}

class SettingsButton : public DialogTest {
 protected:
  void SetUp() override {
    // The base makes the application, which must exist before the form or another widget is built.
    DialogTest::SetUp();
    table_ = BuiltConverterTable();
    // Replaces the table's own answer, so that choosing TDM doesn't depend on the machine the test
    // runs on.
    table_.tdmAvailable = [] { return true; };
    form_ = std::make_unique<TForm1>(table_, dialogs_);
    form_->SetSettingsDialogFactory(MakeSettingsDialogFactory());
    form_->show();
    config_.Load(dir_.Path("Morvane.xml"), TPCommandLine{}, false, form_->State(), table_);
    // Registers the address of a fixture member, so TearDown has to withdraw it before the fixture
    // is destroyed.
    SetCurrentProgramConfig(&config_);
  }
  void TearDown() override {
    SetCurrentProgramConfig(nullptr);
    // The list lives outside the fixture, so sources left in it would carry over to the next test
    // of the same process.
    SourceFileList.clear();
    // The form has to go while the application still exists; the base's TearDown destroys that.
    form_.reset();
    DialogTest::TearDown();
  }
  void Choose(const std::string& source) {
    dialogs_.sources = {source};
    form_->ButtonOpenSource->click();
  }
  // Clicks the settings button and runs `use` on the modal dialog it shows; a dialog still open
  // afterwards is rejected.
  void OpenSettings(const std::function<void(QWidget*)>& use) {
    bool reached = false;
    // Queued before the click, because the click returns only once the modal dialog is closed. The
    // dialog's own event loop fires the timer, and `use` runs inside it.
    QTimer::singleShot(0, form_.get(), [&] {
      reached = true;
      QWidget* modal = QApplication::activeModalWidget();
      // A failed ASSERT in `use` leaves only that function, so the loop below still closes the
      // dialog and the click can return.
      use(modal);
      for (QWidget* top : QApplication::topLevelWidgets()) {
        if (auto* open = qobject_cast<QDialog*>(top); open && open->isVisible()) open->reject();
      }
    });
    Click(form_->ButtonASCIISettings);
    EXPECT_TRUE(reached);
  }
  std::string SavedAndRead(const std::string& script) {
    EXPECT_TRUE(config_.Save(form_->State(), false, table_));
    return PythonReads(script, dir_.Path("Morvane.xml"), dir_);
  }

  TestSupport::TempDir dir_;
  TPConverterTable table_;
  OneSource dialogs_;
  std::unique_ptr<TForm1> form_;
  TPProgramConfig config_;
};

TEST_F(SettingsButton, TdmOpensItsDialogWhichFollowsTheLanguageAndOkReachesTheFile) {
  Choose(dir_.Path("plant.hds"));
  Click(form_->RadioButtonTDM);
  ASSERT_TRUE(form_->RadioButtonTDM->isChecked());
  OpenSettings([&](QWidget* modal) {
    auto* dialog = dynamic_cast<TTPDIAdemSettingsDialog*>(modal);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->parentWidget(), form_.get());
    EXPECT_EQ(dialog->AbNumSpinInterval->value(), 1);
    EXPECT_EQ(dialog->ComboBoxTimeunit->currentText().toStdString(), "Minute");
    TypeInto(dialog->AbNumSpinInterval, "15");
    // One step up from "Minute" selects the seconds, so the interval becomes 15 seconds.
    StepList(dialog->ComboBoxTimeunit, -1);
    TPLanguageDispatcher::Instance().SetLanguage(LANGUAGE_GERMAN);
    EXPECT_EQ(dialog->windowTitle().toStdString(), "DIAdem Einstellungen");
    EXPECT_EQ(dialog->ComboBoxTimeunit->currentText().toStdString(), "Sekunden");
    EXPECT_EQ(form_->ButtonConvert->text().toStdString(), "Konvertieren");
    Click(dialog->ButtonOK);
  });
  const std::string read = SavedAndRead(
      "import sys, xml.etree.ElementTree as E\n"
      "p = E.parse(sys.argv[1]).getroot().find('.//Converter/DIADEM/Parameter')\n"
      "print(p.get('Mode'), p.get('Interval'), p.get('IntervalValue'), p.get('IntervalUnit'))\n");
  // The interval is stored twice: PT15S is independent of the language, while the unit's text is
  // the one shown when OK was clicked, here the German one.
  EXPECT_EQ(read, "Equidistant PT15S 15 Sekunden\n");
}

TEST_F(SettingsButton, WaveListsTheFirstSourcesWaveChannelsInNameOrder) {
  const std::string base = dir_.Path("plant");
  // The data base must exist before its .hds file is chosen, as the dialog takes its rows from it.
  WriteWaveSourceDataBase(base);
  Choose(base + ".hds");
  Click(form_->RadioButtonWAVE);
  ASSERT_TRUE(form_->RadioButtonWAVE->isChecked());
  OpenSettings([&](QWidget* modal) {
    auto* dialog = dynamic_cast<TTPWaveSettingsDialog*>(modal);
    ASSERT_NE(dialog, nullptr);
    std::vector<std::string> rows;
    for (int at = 0; at < dialog->treeList->topLevelItemCount(); ++at)
      rows.push_back(dialog->treeList->topLevelItem(at)->text(0).toStdString());
    // The order ignores case: by bytes, "Bass" would come before "alpha".
    EXPECT_EQ(rows, (std::vector<std::string>{"alpha", "Bass", "mic"}));
    TPLanguageDispatcher::Instance().SetLanguage(LANGUAGE_GERMAN);
    EXPECT_EQ(dialog->windowTitle().toStdString(), "Wave Einstellungen");
    QTreeWidget* list = dialog->treeList;
    // Item rectangles are in viewport coordinates, so the click goes to the viewport. Row 2 is
    // "mic"; one move up gives alpha, mic, Bass.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->topLevelItem(2)).center());
    Click(dialog->UpButton);
    StepList(dialog->ComboBoxDataTyp, 1);
    Click(dialog->ButtonOK);
  });
  const std::string read = SavedAndRead(
      "import sys, xml.etree.ElementTree as E\n"
      "p = E.parse(sys.argv[1]).getroot().find('.//Converter/WAVE/Parameter')\n"
      "print(p.get('ExportType'), p.get('Normalization'), p.get('SampleRate'))\n"
      "for c in p.find('OrderList'): print(c.tag, list(c.attrib.items()))\n");
  // The entries follow the rows as rearranged, not the names or IDs (74, 71, 72). "None" is
  // Python's answer for an absent attribute, so no SampleRate was written.
  EXPECT_EQ(read,
            "1 0 None\n"
            "channel [('Name', 'alpha'), ('ID', '0000000000000074')]\n"
            "channel [('Name', 'mic'), ('ID', '0000000000000071')]\n"
            "channel [('Name', 'Bass'), ('ID', '0000000000000072')]\n");
}

TEST_F(SettingsButton, AbortLeavesTheFileWithoutTheDialogsKeys) {
  Choose(dir_.Path("plant.hds"));
  Click(form_->RadioButtonTDM);
  OpenSettings([&](QWidget* modal) {
    auto* dialog = dynamic_cast<TTPDIAdemSettingsDialog*>(modal);
    ASSERT_NE(dialog, nullptr);
    TypeInto(dialog->AbNumSpinInterval, "15");
    Click(dialog->ButtonAbort);
  });
  const std::string read = SavedAndRead(
      "import sys, xml.etree.ElementTree as E\n"
      "p = E.parse(sys.argv[1]).getroot().find('.//Converter/DIADEM')\n"
      "print([(c.tag, c.attrib) for c in p])\n");
  // The Parameter element exists but has no attributes: the typed 15 was dropped with the dialog.
  EXPECT_EQ(read, "[('Parameter', {})]\n");
}

}  // namespace
}  // namespace Morvane::Forms
