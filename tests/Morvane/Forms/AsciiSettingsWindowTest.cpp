// The text-export settings dialog in its window: texts in English and German, a language
// switch while it is open, its size and what fits, and opening it from the main window.
#include <gtest/gtest.h>

#include <QApplication>
#include <QButtonGroup>
#include <QFontInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLayout>
#include <QTimer>
#include <deque>

#include "Morvane/ConverterLoop.h"
#include "Morvane/Forms/AsciiSettingsDialog.h"
#include "Morvane/Forms/AsciiSettingsTestSupport.h"
#include "Morvane/Forms/SettingsDialogs.h"
#include "Morvane/Forms/TForm1.h"
#include "Morvane/ProgramConfig.h"
#include "support/Oracle.h"
#include "support/TempDir.h"

namespace Morvane::Forms {
namespace {

using namespace AsciiSettingsTest;
using Dialog = TTPAsciiSettingsDialog;

// Drives the text-export settings dialog by mouse and key events and checks its texts, its layout
// and what OK stores. Most tests set the language on the shared dispatcher, build a settings node
// in a SettingsDocument and open the dialog on that node, so the document is declared first and
// outlives the dialog. ExpectTexts compares an open dialog with the caption and list tables, and
// ExpectEveryControlFits pages through it and measures its controls. The last test goes through
// the main window instead, enters the modal dialog from a timer and reads the saved configuration
// with a Python script. The fixture holds the application, which Qt needs before the first widget
// is made.
class AsciiSettingsWindowTest : public ::testing::Test {
 protected:
  GuiApplication application_;
};

// The control field is the Qt object name that ExpectTexts passes to findChild, so renaming a
// control in the dialog means renaming it here too.
struct TextRow {
  const char* control;
  const char* english;
  const char* german;
};

// The captions as the dialog's tables give them (German "Intervall" and "Zahl Präfix"
// corrected).
const TextRow kCaptions[] = {
    {"RadioGroupFiletype", "Filetype", "Dateityp"},
    {"RadioGroupFiletype0", "CSV (Excel)", "CSV (Excel)"},
    {"RadioGroupFiletype1", "ASCII", "ASCII"},
    {"RadioGroupFiletype2", "XML", "XML"},
    {"RadioGroupMode0", "Equidistant", "Äquidistant"},
    {"RadioGroupMode1", "Adaptive block", "Adaptiv blockweise"},
    {"RadioGroupMode2", "Adaptive line", "Adaptiv zeilenweise"},
    {"CheckBoxState", "Values state", "Messwertstatus"},
    {"CheckBoxOnlyChanges", "Only changes", "Nur Änderungen"},
    {"CheckBoxMean", "Mean value", "Mittelwert"},
    {"CheckBoxMinMax", "Min / Max values", "Min / Max Werte"},
    {"CheckBoxStartValue", "Start value", "Anfangswert"},
    {"CheckBoxPreCalcValues", "Use precomputed values", "Vorberechnete Werte verwenden"},
    {"Label3", "Timebase", "Zeitbasis"},
    {"LabelPeriod", "Time period", "Intervall"},
    {"CheckBoxHeader", "Header", "Kopf"},
    {"CheckBoxComment", "Comment", "Kommentar"},
    {"CheckBoxLocation", "Location", "Ort"},
    {"CheckBoxRange", "Range", "Gültigkeitsbereich"},
    {"CheckBoxDate", "Date", "Datum"},
    {"CheckBoxDatetime", "Date / Time in one column", "Datum / Zeit in eine Spalte"},
    {"Label2", "Timezone", "Zeitzone"},
    {"CheckBoxTime", "Time", "Zeit"},
    {"Label1", "Accuracy", "Genauigkeit"},
    {"CheckBoxSubtime", "Fraction of a second in a separate column", "Sekundenbruchteile in separater Spalte"},
    {"CheckBoxFixDigits", "Fix fractional digits", "Feste Nachkommastellen"},
    {"LabelDecimal", "Decimal separator", "Dezimaltrennzeichen"},
    {"LabelColumn", "Column separator", "Spaltentrennzeichen"},
    {"LabelLine", "Line separator", "Zeilentrennzeichen"},
    {"LabelNumberPrefix", "Number prefix", "Zahl Präfix"},
    {"LabelNumberSuffix", "Number suffix", "Zahl Suffix"},
    {"LabelTextPrefix", "Text prefix", "Text Präfix"},
    {"LabelTextSuffix", "Text suffix", "Text Suffix"},
    {"LabelTimePrefix", "Time prefix", "Zeit Präfix"},
    {"LabelTimeSuffix", "Time suffix", "Zeit Suffix"},
    {"CheckBoxExt", "Custom file extension", "Benutzerdefinierter Dateityp"},
    {"ButtonOK", "Ok", "Ok"},
    {"ButtonAbort", "Abort", "Abbruch"},
};

// The texts stand in list order, since the comparison pairs the item at index i with the text at
// index i. An item that a dialog may leave out has to be the last one.
struct ListRow {
  const char* list;
  std::vector<const char*> english;
  std::vector<const char*> german;
};

// The time base is the list whose length varies: a dialog built with false as its fourth argument
// is expected to offer two entries, without "relative (section)".
const ListRow kLists[] = {
    {"ComboBoxTimebase", {"absolute", "relative (file)", "relative (section)"},
     {"Absolut", "Relativ (Datei)", "Relativ (Auswahl)"}},
    {"ComboBoxTimeunit", {"Microseconds", "Milliseconds", "Seconds", "Minutes", "Hours"},
     {"Mikrosekunden", "Millisekunden", "Sekunden", "Minuten", "Stunden"}},
    {"ComboBoxTimezone", {"Local (PC)", "Source", "UTC"}, {"Lokal (PC)", "Quelle", "UTC"}},
    {"ComboBoxTimeAccuracy", {"Second", "Millisecond", "Microsecond"}, {"Sekunden", "Millisekunden", "Mikrosekunden"}},
};

// Reads the text through whichever Qt class the control has, because QWidget has no common caption
// property. The "?" for other classes matches no table entry, so a control of an unexpected class
// shows up as a mismatch under its name.
std::string Caption(QWidget* widget) {
  if (auto* button = qobject_cast<QAbstractButton*>(widget)) return button->text().toStdString();
  if (auto* box = qobject_cast<QGroupBox*>(widget)) return box->title().toStdString();
  if (auto* label = qobject_cast<QLabel*>(widget)) return label->text().toStdString();
  return "?";
}

// Works on a dialog that is hidden or shown, as it reads properties and sends no events. A failed
// ASSERT leaves just this helper; the calling test runs on.
void ExpectTexts(Dialog& dialog, bool german) {
  EXPECT_EQ(dialog.windowTitle().toStdString(), german ? "ASCII Einstellungen" : "ASCII Settings");
  const char* const pages[][2] = {{"Mode", "Modus"}, {"Format", "Formatierung"},
                                  {"Additional format", "Erweiterte Formatierung"}};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(dialog.PageControl->tabText(i).toStdString(), pages[i][german ? 1 : 0]);
  for (const auto& row : kCaptions) {
    auto* widget = dialog.findChild<QWidget*>(row.control);
    ASSERT_NE(widget, nullptr) << row.control;
    EXPECT_EQ(Caption(widget), german ? row.german : row.english) << row.control;
  }
  for (const auto& row : kLists) {
    auto* list = dialog.findChild<QComboBox*>(row.list);
    ASSERT_NE(list, nullptr) << row.list;
    const auto& items = german ? row.german : row.english;
    // This bound keeps items[i] in the loop below inside the table. Together with the next check
    // it accepts a full list or one that lacks its last entry: for three texts, 2 or 3 items pass
    // and 1 or 4 fail. Tests that need the exact number check count() themselves.
    ASSERT_LE(list->count(), static_cast<int>(items.size())) << row.list;
    EXPECT_GE(list->count(), static_cast<int>(items.size()) - 1) << row.list;
    for (int i = 0; i < list->count(); ++i) EXPECT_EQ(list->itemText(i).toStdString(), items[i]) << row.list;
  }
}

// On every visible page, each captioned control gets its size hint inside the dialog.
void ExpectEveryControlFits(Dialog& dialog, const std::string& trace) {
  for (int page = 0; page < 3; ++page) {
    // A hidden tab has no place on the tab bar to click, so its page is skipped.
    if (!dialog.PageControl->isTabVisible(page)) continue;
    OpenPage(dialog.PageControl, page);
    // Layout requests climb one level of nested layouts per round of events.
    for (int round = 0; round < 4; ++round) QCoreApplication::processEvents();
    // The search covers nested children as well, including widgets Qt creates inside its own
    // controls. The filters below drop those without an object name, and also controls that would
    // stay hidden if the dialog were shown, such as those on pages that are not current.
    for (QWidget* widget : dialog.findChildren<QWidget*>()) {
      if (!widget->isVisibleTo(&dialog) || widget->parent() == nullptr) continue;
      // Line edits are left out; what counts here is a control whose own text or items could be
      // cut off.
      const bool captioned = qobject_cast<QAbstractButton*>(widget) || qobject_cast<QLabel*>(widget) ||
                             qobject_cast<QGroupBox*>(widget) || qobject_cast<QComboBox*>(widget) ||
                             qobject_cast<QSpinBox*>(widget);
      if (!captioned || widget->objectName().isEmpty()) continue;
      SCOPED_TRACE(widget->objectName().toStdString() + " " + trace + " page " + std::to_string(page));
      EXPECT_GE(widget->width(), widget->sizeHint().width());
      EXPECT_GE(widget->height(), widget->sizeHint().height());
      // The position of a widget is relative to its parent, so it is mapped to the dialog before
      // the rectangles are compared. A control may touch the dialog's edge but not cross it.
      const QRect inDialog(widget->mapTo(&dialog, QPoint(0, 0)), widget->size());
      EXPECT_TRUE(dialog.rect().contains(inDialog));
    }
  }
}

TEST_F(AsciiSettingsWindowTest, TextsInEnglishGermanAndAThirdLanguage) {
  // French stands for a language without texts of its own here: the flag passed on is true for
  // German alone, so English is expected for it.
  for (const int language : {LANGUAGE_ENGLISH, LANGUAGE_GERMAN, LANGUAGE_FRENCH}) {
    SCOPED_TRACE(language);
    TPLanguageDispatcher::Instance().SetLanguage(language);
    SettingsDocument settings;
    Dialog dialog(nullptr, settings.node, -1, true, true);
    ExpectTexts(dialog, language == LANGUAGE_GERMAN);
    // ExpectTexts tolerates a missing last item, so the full lengths are pinned here.
    EXPECT_EQ(dialog.ComboBoxTimebase->count(), 3);
    EXPECT_EQ(dialog.ComboBoxTimeunit->count(), 5);
  }
}

TEST_F(AsciiSettingsWindowTest, ALanguageSwitchRetranslatesAnOpenDialogAndKeepsItsChoices) {
  // The stored choices sit at index 1 and 2, and the time unit is moved to 4 below. None is the
  // first entry, so a switch that refilled the lists and fell back to index 0 would be noticed.
  SettingsDocument settings({{"Parameter/Timebase", "File"}, {"Format/Timezone", "UTC"}});
  Dialog dialog(nullptr, settings.node, -1, false, true);
  dialog.show();
  Choose(dialog.ComboBoxTimeunit, 4);
  TPLanguageDispatcher::Instance().SetLanguage(LANGUAGE_GERMAN);
  ExpectTexts(dialog, true);
  ExpectEveryControlFits(dialog, "switched to German");
  // The fit check leaves the last visible page open, so this returns to the first group of
  // settings.
  OpenPage(dialog.PageControl, Dialog::kModePage);
  EXPECT_EQ(dialog.ComboBoxTimebase->count(), 2) << "the third time base stays away";
  EXPECT_EQ(dialog.ComboBoxTimebase->currentIndex(), 1);
  EXPECT_EQ(dialog.ComboBoxTimezone->currentIndex(), 2);
  EXPECT_EQ(dialog.ComboBoxTimeunit->currentIndex(), 4);
  TPLanguageDispatcher::Instance().SetLanguage(LANGUAGE_ENGLISH);
  EXPECT_EQ(dialog.ComboBoxTimebase->itemText(1).toStdString(), "relative (file)");
}

TEST_F(AsciiSettingsWindowTest, FixedSizeAndEveryVisibleControlFits) {
  QWidget owner;
  owner.setGeometry(200, 150, 700, 500);
  owner.show();
  for (const int language : {LANGUAGE_ENGLISH, LANGUAGE_GERMAN}) {
    TPLanguageDispatcher::Instance().SetLanguage(language);
    for (const int type : {-1, 0, 1, 2}) {
      SettingsDocument settings(Attributes{{"FileType", "ASCII"}});
      Dialog dialog(&owner, settings.node, type, true, true);
      dialog.show();
      QCoreApplication::processEvents();
      // The larger value counts in each direction separately. With a client size of 400 x 300 and
      // a layout minimum of 420 x 280, for example, 420 x 300 would be wanted.
      const QSize wanted = QSize(Dialog::kClientWidth, Dialog::kClientHeight).expandedTo(dialog.layout()->totalMinimumSize());
      EXPECT_EQ(dialog.size(), wanted);
      EXPECT_EQ(dialog.minimumSize(), dialog.maximumSize()) << "not resizable";
      EXPECT_GE(dialog.width(), Dialog::kClientWidth);
      EXPECT_GE(dialog.height(), Dialog::kClientHeight);
      // Frame rectangles include the window decoration, if there is any. The offset is the sum of
      // both distances, so 3 across and 1 down still passes while 3 and 2 does not; the slack
      // absorbs rounding of odd sizes.
      const QPoint offset = dialog.frameGeometry().center() - owner.frameGeometry().center();
      EXPECT_LE(offset.manhattanLength(), 4) << "centred on the owner";
      // QFontInfo reports the font really in use, not the one asked for. Size hints depend on it,
      // so a substituted font would make the fit checks measure something else.
      EXPECT_EQ(QFontInfo(dialog.font()).family().toStdString(), "DejaVu Sans");
      for (QComboBox* list : dialog.findChildren<QComboBox*>()) EXPECT_FALSE(list->isEditable());
      if (type < 0) {
        // The file types in three columns of one row.
        for (int item = 1; item < 3; ++item) {
          const QRect left = dialog.FiletypeButtons->button(item - 1)->geometry();
          const QRect right = dialog.FiletypeButtons->button(item)->geometry();
          EXPECT_EQ(right.top(), left.top()) << item;
          EXPECT_GT(right.left(), left.right()) << item;
        }
      }
      ExpectEveryControlFits(dialog, "language " + std::to_string(language) + " type " + std::to_string(type));
    }
  }
}

TEST_F(AsciiSettingsWindowTest, ControlsAClickShowsFitToo) {
  for (const int language : {LANGUAGE_ENGLISH, LANGUAGE_GERMAN}) {
    TPLanguageDispatcher::Instance().SetLanguage(language);
    // Starting in Block leaves the controls of the equidistant mode to be revealed by the click,
    // after the dialog has already been sized and shown.
    SettingsDocument settings(Attributes{{"Parameter/Mode", "Block"}});
    Dialog dialog(nullptr, settings.node, -1, true, true);
    dialog.show();
    Click(dialog.ModeButtons->button(0));
    ExpectEveryControlFits(dialog, "Equidistant after Block, language " + std::to_string(language));
    // The layout minimum is taken again after the click. Had the dialog been sized for the
    // controls visible at first, the revealed ones could push that minimum beyond its fixed size.
    EXPECT_EQ(dialog.size(), QSize(Dialog::kClientWidth, Dialog::kClientHeight).expandedTo(dialog.layout()->totalMinimumSize()));
  }
}

// Answers the file dialogs of the main window with one database.
class OneSource : public TPFileDialogs {
 public:
  std::vector<std::string> OpenSources(QWidget*, const std::string&) override { return {"/m/a.hds"}; }
  std::string SaveDestination(QWidget*, const std::string&, const std::string&, const std::string&) override { return {}; }
};

// The format is a pointer to member, so the table can name a radio button before it is bound to
// the form with form.*row.format. The edit runs inside the modal dialog, just before OK is
// clicked.
struct WindowRow {
  QRadioButton* TForm1::*format;
  int fileType;
  std::function<void(Dialog&)> edit;
};

// The three passes edit the same settings one after another and each changes something different.
// The saved file must therefore hold the mode from the first, the header and separator from the
// second and the time base from the third, with the file type of the last.
TEST_F(AsciiSettingsWindowTest, TheSettingsButtonOpensTheDialogAndOkReachesTheConfigurationFile) {
  TestSupport::TempDir dir;
  TPConverterTable table;
  table.tdmAvailable = [] { return true; };
  OneSource dialogs;
  TForm1 form(table, dialogs);
  form.show();
  Click(form.ButtonOpenSource);
  TPProgramConfig config;
  config.Load(dir.Path("Morvane.xml"), TPCommandLine{}, false, form.State(), table);
  // The program keeps this pointer beyond the call while config is a local, which is why it is
  // reset to null after saving.
  SetCurrentProgramConfig(&config);
  form.SetSettingsDialogFactory(MakeSettingsDialogFactory());
  const WindowRow rows[] = {
      {&TForm1::RadioButtonCSV, 0, [](Dialog& d) { Click(d.ModeButtons->button(2)); }},
      {&TForm1::RadioButtonTXT, 1,
       [](Dialog& d) {
         OpenPage(d.PageControl, Dialog::kFormatPage);
         Click(d.CheckBoxHeader);
         OpenPage(d.PageControl, Dialog::kExtFormatPage);
         // Three characters are typed: a bar, a backslash and a t. The expected output at the end
         // shows that the last two are stored as one tab.
         Type(d.EditColumn, "|\\t");
       }},
      {&TForm1::RadioButtonXML, 2, [](Dialog& d) { Choose(d.ComboBoxTimebase, 2); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.fileType);
    Click(form.*row.format);
    int opened = 0;
    // The timer has to be queued before the click below, because that click runs the modal dialog
    // and does not return until it closes. The callback then fires in the dialog's own event loop.
    // If another widget or none is modal, opened stays 0 and the check after the click reports it.
    QTimer::singleShot(0, &form, [&] {
      auto* dialog = dynamic_cast<Dialog*>(QApplication::activeModalWidget());
      if (dialog == nullptr) return;
      ++opened;
      EXPECT_EQ(dialog->parentWidget(), &form);
      EXPECT_EQ(dialog->FiletypeButtons->checkedId(), row.fileType);
      EXPECT_TRUE(dialog->RadioGroupFiletype->isHidden());
      EXPECT_EQ(dialog->ComboBoxTimebase->count(), 3) << "all time bases";
      // The switch happens while the dialog is modal, so both it and the main window behind it
      // have to follow. English is restored before the edit.
      TPLanguageDispatcher::Instance().SetLanguage(LANGUAGE_GERMAN);
      EXPECT_EQ(dialog->windowTitle().toStdString(), "ASCII Einstellungen");
      EXPECT_EQ(form.ButtonASCIISettings->text().toStdString(), "Einstellungen");
      TPLanguageDispatcher::Instance().SetLanguage(LANGUAGE_ENGLISH);
      EXPECT_EQ(dialog->ButtonAbort->text().toStdString(), "Abort");
      row.edit(*dialog);
      // OK ends the modal loop and so lets the outer click return.
      Click(dialog->ButtonOK);
    });
    Click(form.ButtonASCIISettings);
    EXPECT_EQ(opened, 1);
  }
  ASSERT_TRUE(config.Save(form.State(), false, table));
  SetCurrentProgramConfig(nullptr);
  // This list is not local to the test, so it is emptied to keep its entries from reaching the
  // next one.
  SourceFileList.clear();
  // The script takes the first ASCII element in document order. It prints the separator with repr,
  // which makes a tab visible as \t; a stored backslash and t would appear with two backslashes. A
  // raw tab in an XML attribute is read back as a space, so this also checks that it was written
  // escaped.
  const char* const script =
      "import sys, xml.etree.ElementTree as E\n"
      "n = [e for e in E.parse(sys.argv[1]).getroot().iter('ASCII')][0]\n"
      "print(n.findtext('FileType'), n.find('Parameter').get('Mode'), n.find('Parameter').get('Timebase'),\n"
      "      n.find('Format').get('Header'), repr(n.find('ExtFormat').get('ColumnSeparator')))\n";
  const auto result = TestSupport::RunProgram({MORVANE_PYTHON, "-c", script, dir.Path("Morvane.xml")});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.output, "XML Adaptive Section false '|\\t'\n");
}

}  // namespace
}  // namespace Morvane::Forms
