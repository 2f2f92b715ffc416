// The main window: size, captions in both languages, what fits, the TDM rule, the caption
// after show, the handlers through the file-dialog seam, the focus-out of the destination
// edit, the file dialogs' filters, and the memory report of the hidden log button.
#include "Morvane/Forms/TForm1.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QFileDialog>
#include <QFocusEvent>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QProgressBar>
#include <QRadioButton>
#include <QSlider>
#include <QTimeEdit>
#include <QTimer>
#include <sys/stat.h>

#include <deque>
#include <filesystem>
#include <fstream>

#include "Common/Runtime/ProgramVersion.h"
#include "Common/Runtime/TPStringTranslator.h"
#include "Morvane/ConverterLoop.h"
#include "Morvane/Forms/TPLanguageDispatcher.h"
#include "Morvane/ConverterProgress.h"
#include "Morvane/Forms/TPPathLabel.h"
#include "Morvane/Forms/TPQtGuiBridge.h"
#include "Morvane/Forms/TPQtApplication.h"
#include "Common/Xml/TPXMLNode.h"
#include "Morvane/MorvaneMessages.h"
#include "Morvane/ProgramConfig.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"
#include "WaveSourceDataBase.h"

namespace Morvane::Forms {
namespace {

// Answers the dialogs from queues the test fills.
class ScriptedDialogs : public TPFileDialogs {
 public:
  // Takes the next queued selection and returns an empty list once the queue has run dry. The
  // front is copied out before the pop, because popping destroys it.
  std::vector<std::string> OpenSources(QWidget*, const std::string& filter) override {
    filters.push_back(filter);
    auto files = opens.empty() ? std::vector<std::string>{} : opens.front();
    if (!opens.empty()) opens.pop_front();
    return files;
  }
  // Records the filter and the suffix as one string joined by a space, so an expectation reads
  // "Ostrivo measurement file|*.hds hds". The answer in `save` is not used up: it is returned
  // again until the test changes it, and an empty one plays the cancelled dialog.
  std::string SaveDestination(QWidget*, const std::string& filter, const std::string& suffix,
                              const std::string& initial) override {
    filters.push_back(filter + " " + suffix);
    initials.push_back(initial);
    return save;
  }
  std::deque<std::vector<std::string>> opens;
  std::string save;
  std::vector<std::string> filters;
  std::vector<std::string> initials;
};

// Gives each test an application, English captions, scripted dialogs and two converter tables. A
// test builds its own form as a local, so the form is gone before TearDown destroys the
// application its widgets need.
class Form1Test : public ::testing::Test {
 protected:
  // The application comes first, since Qt allows no widget without one. The dispatcher is shared
  // by the whole process, so the language is set here whatever ran before.
  void SetUp() override {
    application_ = std::make_unique<TPQtApplication>(argc_, argv_);
    RegisterMorvaneMessages();
    TPLanguageDispatcher::Instance().SetLanguage(LANGUAGE_ENGLISH);
  }
  void TearDown() override {
    TPLanguageDispatcher::Instance().SetLanguage(LANGUAGE_ENGLISH);
    application_.reset();
  }
  // Queues one selection and clicks the source button. The click calls its handler directly, so
  // the form already shows the new sources when this returns.
  void Choose(TForm1& form, std::vector<std::string> files) {
    dialogs_.opens.push_back(std::move(files));
    form.ButtonOpenSource->click();
  }

  // Qt needs argc and argv valid for as long as the application object lives. They are members
  // declared before `application_`, and so they are also destroyed after it.
  int argc_ = 1;
  char name_[8] = "test";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<TPQtApplication> application_;
  ScriptedDialogs dialogs_;
  // Reports the TDM library as present, so the TDM button is offered. `noTdm_` leaves the table at
  // its defaults for the opposite case.
  TPConverterTable table_ = [] {
    TPConverterTable table;
    table.tdmAvailable = [] { return true; };
    return table;
  }();
  TPConverterTable noTdm_;
};

// The databases these tests choose do not exist: they open with a fixed range.
TPHdsProbe FixedRange(const std::string&, TPUTCTime& first, TPUTCTime& last, const std::function<void()>&) {
  // Always answers with the day from 2024-01-01 to 2024-01-02, whatever the path, so a name such
  // as "/m/a.hds" needs no file on disk.
  first = TPUTCTime::FromParts(2024, 1, 1, 0, 0, 0, 0, 0, 0, true);
  last = TPUTCTime::FromParts(2024, 1, 2, 0, 0, 0, 0, 0, 0, true);
  return TPHdsProbe::Open;
}

// One caption check: `control` is the Qt object name the widget is looked up by, followed by its
// text in each language.
struct CaptionRow {
  const char* control;
  const char* english;
  const char* german;
};

// The text a control shows.
std::string Shown(QWidget* widget) {
  if (auto* button = qobject_cast<QAbstractButton*>(widget)) return button->text().toStdString();
  if (auto* box = qobject_cast<QGroupBox*>(widget)) return box->title().toStdString();
  // Asked before the plain label, so that a path label is read through FullText even if it would
  // also pass as a QLabel.
  if (auto* path = dynamic_cast<TPPathLabel*>(widget)) return path->FullText().toStdString();
  if (auto* label = qobject_cast<QLabel*>(widget)) return label->text().toStdString();
  // No row expects this text, so a widget of another kind fails its comparison instead of passing
  // unnoticed.
  return "?";
}

TEST_F(Form1Test, CaptionsInBothLanguages) {
  const CaptionRow rows[] = {
      {"ButtonOpenSource", "Select", "Auswahl"},
      {"LabelSourceName", "Source file", "Quelldatei"},
      {"LabelDatenVon", "Data from:", "Startzeit:"},
      {"LabelDatenBis", "Data to:", "Endzeit:"},
      {"LabelVonMany", "more than 1 file selected", "mehr als 1 Datei ausgewählt"},
      {"LabelUTC1", "UTC", "UTC"},
      {"DestinationFormatGroupBox", "Destination format", "Ziel Dateiformat"},
      {"RadioButtonHDS", "Single file (*.hds)", "Einzeldatei (*.hds)"},
      {"RadioButtonHDD", "Database (*.hdd)", "Datenbank (*.hdd)"},
      {"RadioButtonDWK", "Old Pellar format (*.dwk)", "(Alt) Dorwick Format (*.dwk)"},
      {"RadioButtonCSV", "Excel CSV (*.csv)", "Excel CSV (*.csv)"},
      {"RadioButtonTXT", "ASCII format (*.txt)", "ASCII Format (*.txt)"},
      {"RadioButtonXML", "XML file (*.xml)", "XML Datei (*.xml)"},
      {"RadioButtonTDM", "DIAdem format (*.tdm)", "Diadem Format (*.tdm)"},
      {"RadioButtonWAVE", "Wave format (*.wav)", "Wave Format (*.wav)"},
      {"RadioGroupDesttype", "Destination filename", "Ziel"},
      {"RadioGroupDesttype.Item0", "Target file with same name", "Zieldatei mit gleichem Namen"},
      {"RadioGroupDesttype.Item1", "Common target file", "Gemeinsame Zieldatei"},
      {"ButtonSaveDest", "Select", "Auswahl"},
      {"LabelDestName", "Target file", "Zieldatei"},
      {"GroupBoxOptions", "Options", "Optionen"},
      {"CheckBoxUseChannelList", "Use channellist", "Kanalliste verwenden"},
      {"CheckBoxSaveChannels", "Save channellist", "Kanalliste speichern"},
      {"CheckBoxAutoAppend", "Automatically extend channellist", "Kanalliste automatisch erweitern"},
      {"CheckBoxUseTessaryConfig", "Search ID in Tessary settings", "Suche ID in Tessary Konfig."},
      {"CheckBoxCollectSimilarChannels", "Collect similar channels ", "Ähnliche Kanäle zusammenfassen"},
      {"CheckBoxAutoIgnore", "Save only known channels", "Nur erkannte Kanäle konvertieren"},
      {"LabelMeanValuePrecision", "The setting optimize the update time of trend graphics for sample rate of:",
       "Die folgende Einstellungen optimiert den Bildaufbau im Trend für die Abtastrate von:"},
      {"LabelSlow", "low", "Langsam"},
      {"LabelFast", "high", "Schnell"},
      {"LabelSlowHDS", "< 0,05 Hz", "< 0,05 Hz"},
      {"LabelMidHDD", "30 Hz", "30 Hz"},
      {"LabelFastHDB", "> 1000 Hz", "> 1000 Hz"},
      {"ButtonASCIISettings", "Settings", "Einstellungen"},
      {"ButtonConvert", "Convert", "Konvertieren"},
      {"LabelProgress", "Progress:", "Fortschritt:"},
      {"LabelCurrentFileLabel", "Current file:", "Aktuelle Datei:"},
      // No file before a run, in either language.
      {"LabelCurrentFile", "-", "-"},
      {"LogButton", "Log", "Log"},
  };
  // The form is built once, before the loop, so the German round checks that an existing window is
  // retranslated and not merely built in German.
  TForm1 form(table_, dialogs_);
  for (const int language : {LANGUAGE_ENGLISH, LANGUAGE_GERMAN}) {
    TPLanguageDispatcher::Instance().SetLanguage(language);
    const bool german = language == LANGUAGE_GERMAN;
    EXPECT_EQ(form.windowTitle().toStdString(), german ? "Messdaten Konverter" : "Converter for measurement files");
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(row.control) + (german ? " (de)" : " (en)"));
      auto* widget = form.findChild<QWidget*>(row.control);
      // Stops the test when a name finds no widget, because Shown would otherwise be judged on a
      // null pointer.
      ASSERT_NE(widget, nullptr);
      EXPECT_EQ(Shown(widget), german ? row.german : row.english);
    }
    // Seconds of a range show and can be set in both languages.
    for (QTimeEdit* time : {form.DateTimePickerFromTime, form.DateTimePickerToTime}) {
      EXPECT_EQ(time->displayFormat().toStdString(), "HH:mm:ss");
      // Three sections mean that hours, minutes and seconds can each be edited, which the display
      // format alone would not show for a changed widget.
      EXPECT_EQ(time->sectionCount(), 3);
    }
    EXPECT_EQ(form.DateTimePickerToDate->displayFormat().toStdString(), "yyyy-MM-dd");
  }
}

TEST_F(Form1Test, SizeAndEveryCaptionFitsInBothLanguages) {
  TForm1 form(table_, dialogs_);
  form.show();
  EXPECT_EQ(form.size(), QSize(TForm1::kClientWidth, TForm1::kClientHeight));
  // Pins the constants to literal numbers. The line before only proves that the window follows its
  // constants, and would still hold if both changed.
  EXPECT_EQ(form.size(), QSize(687, 429));
  for (const int language : {LANGUAGE_ENGLISH, LANGUAGE_GERMAN}) {
    TPLanguageDispatcher::Instance().SetLanguage(language);
    // Legacy sources show the channel-list and precision panels, a database the export panel.
    for (const char* source : {"/m/a.dwk", "/m/a.hds"}) {
      Choose(form, {source});
      // Lets pending layout and visibility changes take effect. Without it the sizes measured
      // below could be those of the previous source or language.
      QCoreApplication::processEvents();
      for (QWidget* widget : form.findChildren<QWidget*>()) {
        // isVisibleTo skips the panels hidden for this source, whose widgets need not be laid out.
        // LabelCurrentFile is left out because its text is a file, not a caption.
        if (!widget->isVisibleTo(&form) || widget == form.LabelCurrentFile) continue;
        if (!qobject_cast<QLabel*>(widget) && !qobject_cast<QAbstractButton*>(widget)) continue;
        SCOPED_TRACE(widget->objectName().toStdString() + " in language " + std::to_string(language));
        const QSize hint = widget->sizeHint();
        // A wrapped label is measured by the height its text needs at the width it really has. Its
        // size hint would assume a width of its own choosing and so says little about whether the
        // text is cut off.
        if (auto* label = qobject_cast<QLabel*>(widget); label && label->wordWrap()) {
          EXPECT_GE(widget->height(), label->heightForWidth(widget->width()));
        } else {
          EXPECT_GE(widget->width(), hint.width());
          EXPECT_GE(widget->height(), hint.height());
        }
        // A widget's position is relative to its parent, and many sit inside group boxes or
        // panels. mapTo turns the top left corner into form coordinates before the rectangle is
        // compared with the form's own.
        const QRect inForm(widget->mapTo(&form, QPoint(0, 0)), widget->size());
        EXPECT_TRUE(form.rect().contains(inForm));
      }
    }
  }
}

// With a database source and an export format the Options panel holds only the settings button:
// it keeps the size its caption needs, at the panel's right, in both languages.
TEST_F(Form1Test, TheSettingsButtonKeepsItsOwnSizeAtTheRight) {
  TForm1 form(table_, dialogs_);
  // The fixed range stands in for opening the database, so the made-up path below behaves as a
  // readable source.
  form.SetHdsRangeProbe(FixedRange);
  form.show();
  Choose(form, {"/m/a.hds"});
  for (const int language : {LANGUAGE_ENGLISH, LANGUAGE_GERMAN}) {
    TPLanguageDispatcher::Instance().SetLanguage(language);
    for (QRadioButton* format : {form.RadioButtonCSV, form.RadioButtonTDM, form.RadioButtonWAVE}) {
      format->click();
      QCoreApplication::processEvents();
      SCOPED_TRACE(format->objectName().toStdString() + " in language " + std::to_string(language));
      ASSERT_TRUE(form.PanelASCIIOptions->isVisible());
      ASSERT_FALSE(form.PanelHDBOptions->isVisible());
      // The geometry is in the coordinates of the button's parent, so the comparison with the
      // panel's width holds only while the button sits directly in that panel.
      const QRect button = form.ButtonASCIISettings->geometry();
      EXPECT_EQ(button.width(), form.ButtonASCIISettings->sizeHint().width());
      EXPECT_LT(button.width(), form.PanelASCIIOptions->width() / 4);
      // QRect::right() is left + width - 1. In a panel 600 wide, a button 90 wide that touches the
      // right edge starts at 510 and has right() 599, which is the panel's width less one.
      EXPECT_EQ(button.right(), form.PanelASCIIOptions->width() - 1);
    }
  }
}

TEST_F(Form1Test, TheTdmButtonWithoutItsLibrary) {
  TForm1 form(noTdm_, dialogs_);
  // isHidden asks whether the button itself was hidden. isVisible would be no use here: this form
  // is never shown, so it would be false for every button, the one with the library included.
  EXPECT_TRUE(form.RadioButtonTDM->isHidden());
  EXPECT_FALSE(form.RadioButtonTDM->isEnabled());
  // Enabling follows the kind of source and hiding follows the library, so the two flags are
  // checked apart after the source changes.
  Choose(form, {"/m/a.hds"});
  EXPECT_TRUE(form.RadioButtonTDM->isEnabled()) << "a database source enables it";
  EXPECT_TRUE(form.RadioButtonTDM->isHidden()) << "but it stays hidden";
  EXPECT_FALSE(form.State().tdmAvailable);
  TForm1 withLibrary(table_, dialogs_);
  EXPECT_FALSE(withLibrary.RadioButtonTDM->isHidden());
}

TEST_F(Form1Test, TheCaptionCarriesTheVersionOnceShown) {
  TForm1 form(table_, dialogs_);
  EXPECT_EQ(form.windowTitle().toStdString(), "Converter for measurement files");
  form.show();
  // Built from GetProgramVersion, so a new program version needs no change here. What is fixed is
  // the " V" in front of it.
  const std::string suffix = " V" + GetProgramVersion();
  EXPECT_EQ(form.windowTitle().toStdString(), "Converter for measurement files" + suffix);
  // The switch happens after show, so a retranslation that set only the plain caption and dropped
  // the version would be caught.
  TPLanguageDispatcher::Instance().SetLanguage(LANGUAGE_GERMAN);
  EXPECT_EQ(form.windowTitle().toStdString(), "Messdaten Konverter" + suffix);
  EXPECT_FALSE(form.LogButton->isVisibleTo(&form));
}

// The hidden log button writes the memory report to the log: Debug lines kept out of the log
// window, the first one the process's memory, then the heap and the block pools.
TEST_F(Form1Test, TheHiddenLogButtonLogsTheMemoryReport) {
  TestSupport::ScopedRecordingLog log;
  TForm1 form(table_, dialogs_);
  form.show();
  ASSERT_FALSE(form.LogButton->isVisible());
  // Take hands over the entries and empties the log, so the second Take below holds only what the
  // click wrote.
  EXPECT_TRUE(log.Take().empty()) << "nothing before the click";
  // click() works on a hidden button, since Qt only requires it to be enabled. That is how the
  // handler is reached without showing the button.
  form.LogButton->click();
  const std::vector<TestSupport::LogEntry> entries = log.Take();
  // front() and back() on an empty vector are undefined, so an empty report has to end the test
  // here.
  ASSERT_FALSE(entries.empty());
  // rfind with start position 0 can only match at position 0, so a result of 0 means "starts
  // with". The figures after the prefix change from run to run and are not compared.
  EXPECT_EQ(entries.front().text.rfind("MemoryState: UsedVirtual: ", 0), 0u) << entries.front().text;
  EXPECT_EQ(entries.back().text.rfind("Total BlockMem Allocated: ", 0), 0u) << entries.back().text;
  size_t heapLines = 0;
  for (const TestSupport::LogEntry& entry : entries) {
    EXPECT_EQ(entry.priority, LOG_DEBUG) << entry.text;
    EXPECT_EQ(entry.logClass, LOG_CLASS_SYSTEM) << entry.text;
    EXPECT_EQ(entry.flags, LOG_FLAG_NOVIEW) << entry.text;
    // The comparison yields 0 or 1, so the sum counts the lines that start with "ProcessHeap ".
    heapLines += entry.text.rfind("ProcessHeap ", 0) == 0;
  }
  EXPECT_EQ(heapLines, 1u);
}

TEST_F(Form1Test, ChoosingSourcesShowsTheState) {
  TForm1 form(table_, dialogs_);
  form.SetHdsRangeProbe(FixedRange);
  // Makes sure HDS is the checked format before a database is chosen, because the switch to CSV
  // checked below depends on it.
  form.RadioButtonHDS->click();
  Choose(form, {"/m/a.hds"});
  EXPECT_TRUE(form.RadioButtonCSV->isChecked()) << "a database while HDS is checked gives CSV";
  EXPECT_FALSE(form.RadioButtonHDS->isChecked());
  EXPECT_FALSE(form.RadioButtonHDS->isEnabled());
  EXPECT_TRUE(form.PanelASCIIOptions->isVisibleTo(&form));
  EXPECT_EQ(form.AdvEditSourceName->text().toStdString(), "/m/a.hds");
  EXPECT_TRUE(form.ButtonConvert->isEnabled());
  // The same window goes back from database to legacy file, so the format has to leave CSV again
  // and the other option panel has to appear.
  Choose(form, {"/m/a.dwk"});
  EXPECT_TRUE(form.RadioButtonHDS->isChecked()) << "a legacy file while CSV is checked gives HDS";
  EXPECT_TRUE(form.PanelDWKOptions->isVisibleTo(&form));
  // With several files the source field shows a text in place of a path, and the label for many
  // files takes the place of the date pickers.
  Choose(form, {"/m/a.dwk", "/m/b.dwk", "/m/c.dwk"});
  EXPECT_EQ(form.AdvEditSourceName->text().toStdString(), "more than 1 file selected");
  EXPECT_FALSE(form.DateTimePickerFromDate->isVisibleTo(&form));
  EXPECT_TRUE(form.LabelVonMany->isVisibleTo(&form));
  // A .memexport beside a .dwk is not accepted as a selection: the sources end up empty, and the
  // three files chosen before do not stay behind.
  Choose(form, {"/m/a.dwk", "/m/b.memexport"});
  EXPECT_FALSE(form.ButtonConvert->isEnabled());
  EXPECT_TRUE(form.State().sources.empty());
  // The first eight characters are "Default|", so the dialog offers the default group of patterns
  // first.
  EXPECT_EQ(dialogs_.filters.front().substr(0, 8), "Default|");
}

TEST_F(Form1Test, HandlersTakeUserSignalsOnly) {
  TForm1 form(table_, dialogs_);
  form.RadioButtonHDD->click();
  EXPECT_TRUE(form.RadioButtonHDD->isChecked());
  EXPECT_FALSE(form.RadioButtonHDS->isChecked()) << "the handler unchecks the others";
  // Choosing the database format also checks the second target choice, the common target file.
  EXPECT_TRUE(form.DesttypeItems[1]->isChecked());
  form.RadioButtonHDD->click();
  EXPECT_TRUE(form.RadioButtonHDD->isChecked()) << "a second click keeps the format";
  // Writes the state directly and lets ShowState carry it to the controls. Position 7 must still
  // be 7 afterwards and give the mean-value code 21; a control that reported back while being
  // filled could have altered it.
  form.State().meanValuePrecision = 7;
  form.ShowState();
  EXPECT_EQ(form.State().Options(false).meanCode, 21);
  // The destination's extension decides the slider's range. Position 1 lies below the minimum of 3
  // that .hdd brings, so ShowState has to raise it in the slider and in the state alike, or the
  // conversion would use a value the window does not show.
  form.State().destinationEdit = "/o/all.hdd";
  form.State().meanValuePrecision = 1;
  form.ShowState();
  EXPECT_EQ(form.TrackBarMeanValuePrecision->minimum(), 3) << "an .hdd destination starts at 3";
  EXPECT_EQ(form.State().meanValuePrecision, 3) << "the clamp reaches the state";
  EXPECT_TRUE(form.LabelSlowHDD->isVisibleTo(&form));
  // setValue emits the slider's change signal, so this goes the opposite way, from control to
  // state: position 8 gives code 20.
  form.TrackBarMeanValuePrecision->setValue(8);
  EXPECT_EQ(form.State().Options(false).meanCode, 20);
  // The box starts checked, so a single click turns the channel list off, and the option to extend
  // that list is disabled with it.
  form.CheckBoxUseChannelList->click();
  EXPECT_FALSE(form.State().useChannelList);
  EXPECT_FALSE(form.CheckBoxAutoAppend->isEnabled());
}

TEST_F(Form1Test, LeavingTheDestinationEditAndTheSaveDialog) {
  TestSupport::ScopedRecordingLog log;
  TestSupport::TempDir dir;
  // QuietMode is global and outlives the form, so the test sets it back at its end for the tests
  // that follow.
  QuietMode = true;
  TForm1 form(table_, dialogs_);
  Choose(form, {"/m/a.dwk"});
  form.DesttypeItems[1]->click();
  EXPECT_FALSE(form.ButtonConvert->isEnabled()) << "no common destination yet";
  // Setting the text alone does not check the destination. The check belongs to leaving the edit,
  // which the event below plays.
  form.AdvEditDestName->setText("/missing/folder/out.txt");
  QFocusEvent out(QEvent::FocusOut);
  // sendEvent delivers at once and needs neither real focus nor a shown window, so the results can
  // be read on the next line.
  QCoreApplication::sendEvent(form.AdvEditDestName, &out);
  // The folder does not exist, so only the file name is kept, and .txt gives way to the extension
  // of the checked format: "/missing/folder/out.txt" becomes "out.hds".
  EXPECT_EQ(form.AdvEditDestName->text().toStdString(), "out.hds");
  EXPECT_EQ(log.CountContaining("Path of destination '/missing/folder/out.txt' doesn't exists."), 1u);
  EXPECT_FALSE(form.ButtonConvert->isEnabled());
  dialogs_.save = dir.Path("all.hds");
  form.ButtonSaveDest->click();
  EXPECT_EQ(dialogs_.filters.back(), "Ostrivo measurement file|*.hds hds");
  EXPECT_EQ(form.AdvEditDestName->text().toStdString(), dir.Path("all.hds"));
  EXPECT_TRUE(form.ButtonConvert->isEnabled());
  // A change of format rewrites the extension of a destination already named, here from all.hds to
  // all.hdd, and leaves its folder alone.
  form.RadioButtonHDD->click();
  EXPECT_EQ(form.AdvEditDestName->text().toStdString(), dir.Path("all.hdd"));
  QuietMode = false;
}

// A destination that names a folder, as typed or once it has its extension, or a FIFO of its
// name, is refused when the edit is left: one Error naming it, the text kept to be mended,
// Convert off; a file's name brings Convert back.
TEST_F(Form1Test, ADestinationEditNamingAFolderOrAFifoTurnsConvertOff) {
  TestSupport::ScopedRecordingLog log;
  TestSupport::TempDir dir;
  // "sub" is refused as typed, while "taken.hds" and "fifo.hds" only collide once a typed .txt has
  // been replaced by .hds.
  std::filesystem::create_directory(dir.Path("sub"));
  std::filesystem::create_directory(dir.Path("taken.hds"));
  // The FIFO case means nothing if the FIFO could not be made, so a failure ends the test here.
  ASSERT_EQ(mkfifo(dir.Path("fifo.hds").c_str(), 0600), 0);
  QuietMode = true;
  TForm1 form(table_, dialogs_);
  Choose(form, {"/m/a.dwk"});
  form.DesttypeItems[1]->click();
  // `text` is what is typed into the edit and `line` the whole log entry expected for it.
  struct Case {
    const char* why;
    std::string text;
    std::string line;
  };
  const auto folder = [](const std::string& named) {
    return "The destination '" + named + "' is a folder: name a file instead. Nothing is written.";
  };
  // The message names the path after the extension was applied. For "taken.txt" it speaks of
  // "taken.hds", although the edit goes on showing "taken.txt".
  const Case cases[] = {
      {"ends in a slash", dir.Path("sub") + "/", folder(dir.Path("sub") + "/")},
      {"its last part is a dot", dir.Path("sub") + "/.", folder(dir.Path("sub") + "/.")},
      {"a folder once it ends in .hds", dir.Path("taken.txt"), folder(dir.Path("taken.hds"))},
      {"a FIFO once it ends in .hds", dir.Path("fifo.txt"),
       "The destination '" + dir.Path("fifo.hds") + "' is a FIFO, not a regular file: name a file instead. Nothing "
       "is written."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string& line = c.line;
    // The log keeps the entries of earlier cases, so each case counts only the difference it
    // makes: exactly one new line, neither none nor two.
    const size_t before = log.Count(line);
    form.AdvEditDestName->setText(QString::fromStdString(c.text));
    QFocusEvent out(QEvent::FocusOut);
    QCoreApplication::sendEvent(form.AdvEditDestName, &out);
    EXPECT_EQ(log.Count(line) - before, 1u);
    EXPECT_EQ(form.AdvEditDestName->text().toStdString(), c.text);
    EXPECT_FALSE(form.ButtonConvert->isEnabled());
  }
  // The same edit recovers once it names a file in an existing folder: "sub/all.txt" becomes
  // "sub/all.hds" and Convert comes back.
  form.AdvEditDestName->setText(QString::fromStdString(dir.Path("sub/all.txt")));
  QFocusEvent out(QEvent::FocusOut);
  QCoreApplication::sendEvent(form.AdvEditDestName, &out);
  EXPECT_EQ(form.AdvEditDestName->text().toStdString(), dir.Path("sub/all.hds"));
  EXPECT_TRUE(form.ButtonConvert->isEnabled());
  // Leaving the edit only looks at the destination. A file created there as a trial would show up
  // in this folder.
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path("sub")));
  QuietMode = false;
}

// The ring-data destination question is the save dialog: the measurement folder and the
// proposed name shown first; a cancel answers false.
TEST_F(Form1Test, TheSaveQuestionShowsTheSaveDialog) {
  TForm1 form(table_, dialogs_);
  std::string chosen = "unchanged";
  dialogs_.save = "/m/picked.hds";
  // The folder and the proposed name are joined with a slash to make the dialog's starting point.
  EXPECT_TRUE(form.AskSaveName("/data/measure", "Group_A", chosen));
  EXPECT_EQ(chosen, "/m/picked.hds");
  EXPECT_EQ(dialogs_.filters.back(), "Ostrivo measurement file|*.hds hds");
  EXPECT_EQ(dialogs_.initials.back(), "/data/measure/Group_A");
  dialogs_.save.clear();
  // Without a folder the name stands alone. A leading slash here would send the dialog to the root
  // of the file system.
  EXPECT_FALSE(form.AskSaveName("", "Group_B", chosen));
  EXPECT_EQ(dialogs_.initials.back(), "Group_B");
}

// Answers each modal file dialog, once it is up, with `answer`, every 10 ms while `poll` runs.
void AnswerFileDialogs(QTimer& poll, const std::function<void(QFileDialog&)>& answer) {
  // A modal dialog runs its own event loop and blocks the caller, so the answer has to come from a
  // timer firing inside that loop. Ticks with no file dialog on top are ignored, as the cast then
  // gives null. `answer` is copied because the connection lives on after this function returns.
  QObject::connect(&poll, &QTimer::timeout, [answer] {
    if (auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) answer(*dialog);
  });
  poll.start(10);
}

// Sources from the script, the save dialog Qt's own.
class RealSaveDialog : public ScriptedDialogs {
 public:
  // Replaces the recording version entirely, so `filters` and `initials` receive nothing from the
  // save dialog and a test has to look at the dialog itself.
  std::string SaveDestination(QWidget* parent, const std::string& filter, const std::string& suffix,
                              const std::string& initial) override {
    return TPQtFileDialogs().SaveDestination(parent, filter, suffix, initial);
  }
};

// The target's Select opens the save dialog at the proposed destination: the source's name with
// the format's extension beside it, or the destination already named; a cancel keeps it.
TEST_F(Form1Test, TheTargetsSelectStartsAtTheProposedDestination) {
  TestSupport::TempDir dir;
  // The folder has to exist, since a destination in a missing one would be cut down to its file
  // name in the last case.
  std::filesystem::create_directory(dir.Path("out"));
  RealSaveDialog dialogs;
  TForm1 form(table_, dialogs);
  // Choose fills the fixture's own `dialogs_`, which this form does not use, so the selection is
  // queued by hand.
  dialogs.opens.push_back({dir.Path("a.dwk")});
  form.ButtonOpenSource->click();
  form.DesttypeItems[1]->click();
  std::string folder;
  std::string named;
  // Declared after the strings its callback writes to, so the timer is destroyed before them.
  QTimer poll;
  // Notes where the dialog opened and what it proposes before rejecting it. Rejecting ends the
  // dialog's loop and lets the click that opened it return.
  AnswerFileDialogs(poll, [&](QFileDialog& dialog) {
    folder = dialog.directory().absolutePath().toStdString();
    named = dialog.selectedFiles().value(0).toStdString();
    QMetaObject::invokeMethod(&dialog, "reject");
  });
  // The dialog reports a cleaned absolute path, so the expected root is normalised too before the
  // texts are compared.
  const std::string root = std::filesystem::path(dir.Root()).lexically_normal().string();
  struct Case {
    const char* why;
    std::function<void()> before;
    std::string folder;
    std::string named;
  };
  // The cases build on one another and their order matters: the second checks .hdd, and the third
  // relies on that format being kept.
  const Case cases[] = {
      {"the source's name as .hds", [] {}, root, dir.Path("a.hds")},
      {"as .hdd", [&] { form.RadioButtonHDD->click(); }, root, dir.Path("a.hdd")},
      {"the destination named", [&] {
         form.AdvEditDestName->setText(QString::fromStdString(dir.Path("out/all.hdd")));
         QFocusEvent out(QEvent::FocusOut);
         QCoreApplication::sendEvent(form.AdvEditDestName, &out);
       },
       dir.Path("out"), dir.Path("out/all.hdd")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    c.before();
    // Cleared so that a dialog that never opened fails the case instead of matching what the case
    // before left behind.
    folder.clear();
    named.clear();
    // Blocks until the timer has rejected the dialog, after which both strings are filled.
    form.ButtonSaveDest->click();
    EXPECT_EQ(folder, c.folder);
    EXPECT_EQ(named, c.named);
  }
  EXPECT_EQ(form.AdvEditDestName->text().toStdString(), dir.Path("out/all.hdd"));
  poll.stop();
}

// Turns pairs of description and patterns, all separated by "|", into Qt's form: the semicolons
// between patterns become spaces, each pattern list goes into brackets, and the pairs are joined
// by ";;". It works on text alone and so needs no fixture.
TEST(QtFileFilter, DescriptionsWithTheirPatterns) {
  EXPECT_EQ(QtFileFilter("Ostrivo measurement file|*.hds"), "Ostrivo measurement file (*.hds)");
  EXPECT_EQ(QtFileFilter("Default|*.dwk;*.hds;MemExportConfig.xml|Dorwick format|*.dwk"),
            "Default (*.dwk *.hds MemExportConfig.xml);;Dorwick format (*.dwk)");
  EXPECT_EQ(QtFileFilter(""), "");
}

TEST_F(Form1Test, ARealFileDialogChoosesSources) {
  TestSupport::TempDir dir;
  const std::string file = dir.Path("a.dwk");
  // The temporary stream closes at the end of the statement, so the file is complete on disk
  // before the dialog opens.
  std::ofstream(file) << "x";
  QTimer poll;
  AnswerFileDialogs(poll, [&](QFileDialog& dialog) {
    dialog.selectFile(QString::fromStdString(file));
    // QFileDialog declares accept protected, so it is called by name through Qt's meta-object
    // system.
    QMetaObject::invokeMethod(&dialog, "accept");
  });
  TPQtFileDialogs real;
  const auto chosen = real.OpenSources(nullptr, "Dorwick format|*.dwk");
  EXPECT_EQ(chosen, std::vector<std::string>{file});
  // Both timers would answer whichever file dialog is open. If this one kept running, it could
  // select a.dwk in the save dialog that follows.
  poll.stop();

  // The save dialog of a ring run opens in the folder with the name proposed and adds ".hds".
  std::string opened;
  QTimer savePoll;
  AnswerFileDialogs(savePoll, [&](QFileDialog& dialog) {
    opened = dialog.directory().absolutePath().toStdString();
    // Accepts without typing anything, so the returned name can only come from the proposal
    // "Kessel_Nord" and the suffix "hds".
    QMetaObject::invokeMethod(&dialog, "accept");
  });
  const std::string saved =
      real.SaveDestination(nullptr, "Ostrivo measurement file|*.hds", "hds", dir.Path("Kessel_Nord"));
  EXPECT_EQ(opened, std::filesystem::path(dir.Root()).lexically_normal().string());
  EXPECT_EQ(saved, dir.Path("Kessel_Nord.hds"));
}

}  // namespace
}  // namespace Morvane::Forms

namespace Morvane::Forms {
namespace {

// A legacy conversion that reports 1,000 steps and queues checks of the window between its
// pumps; each check runs at the next pump.
class ConvertingTest : public Form1Test {
 protected:
  void SetUp() override {
    Form1Test::SetUp();
    bridge_ = std::make_unique<TPQtGuiBridge>();
  }
  // The reverse of SetUp: the bridge was made after the application and is released before it.
  void TearDown() override {
    bridge_.reset();
    Form1Test::TearDown();
  }
  std::unique_ptr<TPQtGuiBridge> bridge_;
};

TEST_F(ConvertingTest, InputsStayDisabledWhileTheConversionPumps) {
  TestSupport::TempDir dir;
  const std::string source = dir.Path("a.dwk");
  std::ofstream(source) << "x";
  // The converter below is put into the table before the form exists, so it reaches the window
  // through this pointer, which is set before the conversion is started.
  TForm1* window = nullptr;
  int checksRun = 0;
  int barAtEnd = -1;
  std::string labelWhileRunning;
  std::vector<std::string> converted;
  table_.convertDwkFile = [&](const std::string& from, const std::string& dest, const TPConversionOptions& options) {
    converted.push_back(from + " -> " + dest + " code " + std::to_string(options.meanCode));
    for (uint64_t step = 1; step <= 1000; ++step) {
      // True for steps 250, 500, 750 and 1000, which gives the four checks counted after the run.
      if (step % 250 == 0) {
        // A zero timer runs only when the event loop turns. The conversion holds the thread, so
        // the check waits for UpdateProgress to pump and then sees the window as a user would in
        // the middle of a run.
        QTimer::singleShot(0, [&] {
          TForm1& form = *window;
          EXPECT_TRUE(form.Converting());
          for (QWidget* input : std::initializer_list<QWidget*>{form.ButtonOpenSource, form.ButtonConvert,
                                                                form.DestinationFormatGroupBox, form.GroupBoxOptions,
                                                                form.RadioGroupDesttype, form.AdvEditDestName}) {
            EXPECT_FALSE(input->isEnabled()) << input->objectName().toStdString();
          }
          // The count of recorded filters shows whether a dialog was opened, since each opening
          // adds one.
          const size_t opened = dialogs_.filters.size();
          form.ButtonOpenSource->click();
          EXPECT_EQ(dialogs_.filters.size(), opened) << "a click on a disabled button does nothing";
          EXPECT_FALSE(form.close()) << "closing is refused";
          labelWhileRunning = form.LabelCurrentFile->FullText().toStdString();
          ++checksRun;
        });
      }
      UpdateProgress(step, 1000);
    }
    // Read inside the converter, right after the last step, so nothing that happens to the bar
    // once the run is over can affect it.
    barAtEnd = window->AdvProgressBar->value();
    return true;
  };
  TForm1 form(table_, dialogs_);
  window = &form;
  form.show();
  Choose(form, {source});
  form.TrackBarMeanValuePrecision->setValue(7);
  ASSERT_TRUE(form.ButtonConvert->isEnabled());
  // The whole conversion takes place inside this click, so everything below sees the window after
  // the run.
  form.ButtonConvert->click();
  EXPECT_EQ(checksRun, 4) << "every queued check ran inside the conversion";
  EXPECT_EQ(barAtEnd, 100);
  EXPECT_NE(labelWhileRunning.find("a.dwk"), std::string::npos) << labelWhileRunning;
  EXPECT_EQ(form.LabelCurrentFile->FullText().toStdString(), "-") << "no file after the run";
  // The destination lies beside the source with the extension of the checked format, and slider
  // position 7 arrives as code 21.
  EXPECT_EQ(converted, std::vector<std::string>{source + " -> " + dir.Path("a.hds") + " code 21"});
  EXPECT_FALSE(form.Converting());
  EXPECT_TRUE(form.ButtonOpenSource->isEnabled());
  EXPECT_TRUE(form.DestinationFormatGroupBox->isEnabled());
  EXPECT_FALSE(form.ButtonConvert->isEnabled()) << "the source is cleared";
  EXPECT_TRUE(form.AdvEditSourceName->text().isEmpty());
  EXPECT_TRUE(form.close());
}

// The slider's positions reach the conversion as the mean-value codes.
TEST_F(ConvertingTest, PositionsReachTheConversionAsTheirCodes) {
  TestSupport::TempDir dir;
  const std::string source = dir.Path("a.dwk");
  std::ofstream(source) << "x";
  std::vector<int> codes;
  table_.convertDwkFile = [&](const std::string&, const std::string&, const TPConversionOptions& options) {
    codes.push_back(options.meanCode);
    return true;
  };
  TForm1 form(table_, dialogs_);
  for (const int position : {7, 8, 1, 3}) {
    // A finished run clears the source and turns Convert off, so each round has to choose the file
    // again.
    Choose(form, {source});
    form.TrackBarMeanValuePrecision->setValue(position);
    form.ButtonConvert->click();
  }
  // In the order of the loop: position 7 gives 21, 8 gives 20, 1 gives 7 and 3 gives 5. The codes
  // neither rise nor fall evenly with the positions, so sending the position itself would be
  // noticed.
  EXPECT_EQ(codes, (std::vector<int>{21, 20, 7, 5}));
}

TEST_F(ConvertingTest, AFailedOrThrowingConversionGivesTheInputsBack) {
  TestSupport::ScopedRecordingLog log;
  TestSupport::TempDir dir;
  const std::string source = dir.Path("a.dwk");
  std::ofstream(source) << "x";
  bool fail = true;
  table_.convertDwkFile = [&](const std::string&, const std::string&, const TPConversionOptions&) -> bool {
    // Captured by reference and read at run time, so a single converter serves both rounds: the
    // first returns false, the second throws.
    if (fail) return false;
    throw std::runtime_error("converter broke");
  };
  TForm1 form(table_, dialogs_);
  QuietMode = true;
  for (const bool throws : {false, true}) {
    SCOPED_TRACE(throws ? "the converter throws" : "the converter fails");
    fail = !throws;
    Choose(form, {source});
    form.ButtonConvert->click();
    EXPECT_EQ(log.CountContaining("Not all files could be converted correctly."), 1u);
    EXPECT_EQ(log.CountContaining("converter broke"), throws ? 1u : 0u) << "reported where it was caught";
    // Empties the log, so that the count of one in the second round does not include the line from
    // the first.
    log.Take();
    // Checked in both rounds, because a window that stayed in its converting state after an
    // exception would keep its inputs disabled and refuse to close.
    EXPECT_TRUE(form.ButtonOpenSource->isEnabled());
    EXPECT_FALSE(form.Converting());
  }
  QuietMode = false;
}

}  // namespace
}  // namespace Morvane::Forms

namespace Morvane::Forms {
namespace {

TEST_F(Form1Test, TheSmallWindowShowsOnlyTheProgressOnTop) {
  TForm1 form(table_, dialogs_);
  // Comes before show, since Qt hides a window whose flags are changed while it is visible.
  form.SetSmallWindow();
  form.show();
  // The width is that of the full window; only the height shrinks, from 429 to 79.
  EXPECT_EQ(form.size(), QSize(687, 79));
  EXPECT_TRUE(form.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  EXPECT_FALSE(form.ButtonConvert->isVisibleTo(&form));
  for (QWidget* shown : std::initializer_list<QWidget*>{form.LabelProgress, form.AdvProgressBar,
                                                        form.LabelCurrentFileLabel, form.LabelCurrentFile}) {
    SCOPED_TRACE(shown->objectName().toStdString());
    EXPECT_TRUE(shown->isVisibleTo(&form));
    EXPECT_TRUE(form.rect().contains(QRect(shown->mapTo(&form, QPoint(0, 0)), shown->size())));
  }
}

}  // namespace
}  // namespace Morvane::Forms

namespace Morvane::Forms {
namespace {

TEST_F(Form1Test, TheSettingsButtonReachesTheDialogOfTheCheckedFormat) {
  TestSupport::ScopedRecordingLog log;
  TestSupport::TempDir dir;
  TForm1 form(table_, dialogs_);
  form.SetHdsRangeProbe(FixedRange);
  Choose(form, {"/m/a.hds"});
  form.ButtonASCIISettings->click();
  // The click is silently ignored while no configuration is set, as the dialogs edit nodes that
  // belong to it.
  EXPECT_TRUE(log.Take().empty()) << "nothing without a program configuration";

  TPProgramConfig config;
  config.Load(dir.Path("Morvane.xml"), TPCommandLine{}, false, form.State(), table_);
  // Sets a global pointer to a local object, so it has to be set back to null before `config` goes
  // out of scope.
  SetCurrentProgramConfig(&config);
  form.ButtonASCIISettings->click();
  EXPECT_EQ(log.CountContaining("is not available in this build"), 1u) << "no dialog factory yet";
  // A database source disables the HDS button, and Qt ignores click() on a disabled button. It is
  // enabled by hand to reach this combination at all.
  form.RadioButtonHDS->setEnabled(true);
  form.RadioButtonHDS->click();
  form.ButtonASCIISettings->click();
  // The log was not emptied since the last check, so a count still at one means this click added
  // nothing.
  EXPECT_EQ(log.CountContaining("is not available in this build"), 1u) << "no dialog for a database destination";

  std::vector<std::string> reached;
  form.SetSettingsDialogFactory([&](const TPSettingsDialogRequest& request, QWidget* owner) {
    EXPECT_EQ(owner, &form);
    // A fatal assertion leaves only this callback, not the test. The request would then be missing
    // from `reached`, and the comparison below would fail as well.
    ASSERT_NE(request.node, nullptr);
    // Each entry holds the dialog kind, the node's name, the file type and the time base choice,
    // so "0 ASCII 1 1" is the request made for the text format.
    reached.push_back(std::to_string(static_cast<int>(request.kind)) + " " + request.node->GetMyName() + " " +
                      std::to_string(request.fileType) + " " + std::to_string(request.timeBaseChoice));
  });
  for (QRadioButton* format : {form.RadioButtonCSV, form.RadioButtonTXT, form.RadioButtonXML, form.RadioButtonTDM,
                               form.RadioButtonWAVE, form.RadioButtonDWK}) {
    format->click();
    form.ButtonASCIISettings->click();
  }
  // Six formats are clicked but five requests arrive: the last one, .dwk, has no dialog. CSV, TXT
  // and XML share one kind and one node and differ only in their file type, 0, 1 and 2.
  EXPECT_EQ(reached,
            (std::vector<std::string>{"0 ASCII 0 1", "0 ASCII 1 1", "0 ASCII 2 1", "1 DIADEM 0 1", "2 WAVE 0 1"}));
  SetCurrentProgramConfig(nullptr);
  // The list of sources is global, so it is emptied for the tests that follow.
  SourceFileList.clear();
}

// WAVE: the order list is filled from the first source's open database before the dialog
// shows, the progress line naming that source at 0 %; the second source (missing) is never
// opened for it.
TEST_F(Form1Test, TheWaveDialogComesAfterTheOrderListOfTheFirstSource) {
  TestSupport::ScopedRecordingLog log;
  TestSupport::TempDir dir;
  const std::string base = dir.Path("plant");
  SettingsDialogTest::WriteWaveSourceDataBase(base);
  std::vector<std::string> steps;
  // Stands in for the real order list and leaves a mark: GetChild with true creates the child if
  // it is not there. Finding that child later proves that the dialog was given the same node after
  // it was filled.
  table_.updateWaveOrderList = [&](HDB::TPWriteDataBase* database, int64_t, Common::TPXMLNode* node) {
    ASSERT_NE(database, nullptr);
    ASSERT_NE(node, nullptr);
    node->GetChild("FromTheFirstSource", true);
    steps.push_back("order list of an open database");
  };
  TForm1 form(table_, dialogs_);
  TPProgramConfig config;
  config.Load(dir.Path("Morvane.xml"), TPCommandLine{}, false, form.State(), table_);
  SetCurrentProgramConfig(&config);
  form.SetSettingsDialogFactory([&](const TPSettingsDialogRequest& request, QWidget*) {
    ASSERT_EQ(request.kind, TPSettingsDialogKind::Wave);
    // Without the second argument GetChild only looks the child up, so an unfilled node gives null
    // here and the step reads "missing".
    const bool filled = request.node->GetChild("FromTheFirstSource") != nullptr;
    steps.push_back(std::string("dialog, order list ") + (filled ? "there" : "missing"));
    steps.push_back("progress " + std::to_string(form.AdvProgressBar->value()) + " " +
                    form.LabelCurrentFile->FullText().toStdString());
  });
  Choose(form, {base + ".hds", dir.Path("missing.hds")});
  form.RadioButtonWAVE->click();
  ASSERT_TRUE(form.RadioButtonWAVE->isChecked());
  // Leaves the bar at 100 on purpose, so the "progress 0" noted by the dialog has to come from the
  // preparation and not from a fresh window.
  form.SetProgress(100, "-");  // as a finished run leaves it
  form.ButtonASCIISettings->click();
  // The order of the entries is the point: the list is filled first, then the dialog appears, and
  // by then the progress line already names the first source.
  EXPECT_EQ(steps, (std::vector<std::string>{"order list of an open database", "dialog, order list there",
                                             "progress 0 " + base + ".hds"}));
  EXPECT_EQ(ConversionFront(), nullptr) << "the window is the front only while the settings are prepared";
  EXPECT_EQ(log.CountContaining("missing.hds"), 0u) << "only the first source is opened";
  SetCurrentProgramConfig(nullptr);
  SourceFileList.clear();
}

}  // namespace
}  // namespace Morvane::Forms
