// Qt's own texts in the window's language: the window's open and save dialogs and the
// confirmation box speak German in a German window and English in an English one, also when the
// program's start sets the language, an open dialog follows a switch, and a catalogue that
// cannot be loaded leaves them English with an information line only.
#include "Morvane/Forms/TPQtTranslations.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <functional>

#include <unistd.h>

#include "Common/Runtime/MessageBoxes.h"
#include "Common/Runtime/ProgramFolders.h"
#include "Common/Runtime/TPStringTranslator.h"
#include "Morvane/ConverterLoop.h"
#include "Morvane/Forms/TForm1.h"
#include "Morvane/Forms/TPLanguageDispatcher.h"
#include "Morvane/Forms/TPQtGuiBridge.h"
#include "Morvane/Forms/TPQtProgramShell.h"
#include "Morvane/MorvaneMessages.h"
#include "Morvane/ProgramMain.h"
#include "Platform/Registry.h"
#include "support/RecordingLog.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "AsciiSettingsTestSupport.h"

namespace Morvane::Forms {
namespace {

// With the 10 ms timer of WithFileDialog this gives up after about ten seconds, so texts that
// never change end in a failed comparison and not in a test that hangs.
constexpr int kPollLimit = 1000;  // polls of 10 ms for a dialog's texts to change

// What Qt's file dialog shows of its own.
struct DialogTexts {
  std::string title, lookIn, fileName, fileType, accept, reject;
  // Compares all six strings, so one label left in the old language is enough to make two dialogs
  // differ.
  bool operator==(const DialogTexts&) const = default;
};

// GoogleTest prints a mismatch through this operator; the quotes keep an empty text apart from a
// missing one, which reads "?".
std::ostream& operator<<(std::ostream& out, const DialogTexts& texts) {
  return out << '"' << texts.title << "\" \"" << texts.lookIn << "\" \"" << texts.fileName << "\" \""
             << texts.fileType << "\" \"" << texts.accept << "\" \"" << texts.reject << '"';
}

// A label's or button's text without its shortcut mark.
std::string Unmarked(QString text) { return text.remove('&').toStdString(); }

// Looks the label up by its Qt object name. A label that isn't found gives "?", which equals no
// expected text, so the comparison fails without a null pointer being followed.
std::string LabelText(const QWidget& dialog, const char* name) {
  const auto* label = dialog.findChild<QLabel*>(name);
  return label ? Unmarked(label->text()) : "?";
}

// The role finds the button whatever its text says, which matters because the text is what is
// being tested. The first button with that role wins.
std::string ButtonText(const QDialogButtonBox& box, QDialogButtonBox::ButtonRole role) {
  for (QAbstractButton* button : box.buttons()) {
    if (box.buttonRole(button) == role) return Unmarked(button->text());
  }
  return "?";
}

DialogTexts TextsOf(const QFileDialog& dialog) {
  // Both button texts start as "?" and keep it when the dialog has no button box of that name.
  DialogTexts texts{dialog.windowTitle().toStdString(), LabelText(dialog, "lookInLabel"),
                    LabelText(dialog, "fileNameLabel"), LabelText(dialog, "fileTypeLabel"), "?", "?"};
  if (const auto* box = dialog.findChild<QDialogButtonBox*>("buttonBox")) {
    texts.accept = ButtonText(*box, QDialogButtonBox::AcceptRole);
    texts.reject = ButtonText(*box, QDialogButtonBox::RejectRole);
  }
  return texts;
}

// Runs `open`, which shows a modal file dialog, and hands that dialog to `look` every 10 ms
// until `look` answers true or kPollLimit polls have passed; then the dialog is cancelled.
void WithFileDialog(const std::function<void()>& open, const std::function<bool(QFileDialog&)>& look) {
  // Counts only polls that found a dialog: the early return below skips the increment, so time
  // spent before the dialog appears doesn't use up the limit.
  int polls = 0;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    if (!dialog) return;
    // `look` runs before the limit is checked, so the last allowed poll still reads the dialog.
    // Rejecting it ends its modal loop and lets `open` return.
    if (look(*dialog) || ++polls >= kPollLimit) dialog->reject();
  });
  // Must start before `open`, which blocks while the dialog is up; the timer then fires from the
  // dialog's own event loop.
  poll.start(10);
  open();
}

// The texts of the file dialog that `open` shows.
DialogTexts TextsOfDialogShownBy(const std::function<void()>& open) {
  // Stays all empty if no file dialog ever shows, which matches none of the expected sets.
  DialogTexts texts;
  WithFileDialog(open, [&](QFileDialog& dialog) {
    texts = TextsOf(dialog);
    return true;
  });
  return texts;
}

// In each language the open and save sets share the three labels and the reject text; only title
// and accept button tell the two dialogs apart.
const DialogTexts kEnglishOpen{"Open", "Look in:", "File name:", "Files of type:", "Open", "Cancel"};
const DialogTexts kGermanOpen{"Öffnen", "Suchen in:", "Dateiname:", "Dateien des Typs:", "Öffnen", "Abbrechen"};
const DialogTexts kEnglishSave{"Save As", "Look in:", "File name:", "Files of type:", "Save", "Cancel"};
const DialogTexts kGermanSave{"Speichern unter", "Suchen in:", "Dateiname:", "Dateien des Typs:", "Speichern",
                              "Abbrechen"};

class QtTranslationsTest : public ::testing::Test {
 protected:
  // Declared first so that the application exists before the other members are built and is
  // destroyed after them.
  AsciiSettingsTest::GuiApplication application_;
  TPConverterTable table_;
  TPQtFileDialogs dialogs_;
};

TEST_F(QtTranslationsTest, TheWindowsFileDialogsSpeakItsLanguage) {
  struct Row {
    int language;
    DialogTexts open, save;
  };
  // German, back to English, German again.
  const Row rows[] = {{LANGUAGE_GERMAN, kGermanOpen, kGermanSave},
                      {LANGUAGE_ENGLISH, kEnglishOpen, kEnglishSave},
                      {LANGUAGE_GERMAN, kGermanOpen, kGermanSave}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.language);
    // The dispatcher is one shared instance whose language outlasts a row, so each row sets its
    // own before the form is built.
    TPLanguageDispatcher::Instance().SetLanguage(row.language);
    TForm1 form(table_, dialogs_);
    const DialogTexts open = TextsOfDialogShownBy([&] { form.ButtonOpenSource->click(); });
    std::string chosen;
    // The helper cancels the dialog, so the name in `chosen` doesn't matter here; only the texts
    // are compared.
    const DialogTexts save = TextsOfDialogShownBy([&] { form.AskSaveName("", "Group_A", chosen); });
    EXPECT_EQ(open, row.open);
    EXPECT_EQ(save, row.save);
  }
}

TEST_F(QtTranslationsTest, AnOpenDialogFollowsASwitch) {
  struct Row {
    int from, to;
    DialogTexts before, after;
  };
  for (const Row& row : {Row{LANGUAGE_GERMAN, LANGUAGE_ENGLISH, kGermanOpen, kEnglishOpen},
                         Row{LANGUAGE_ENGLISH, LANGUAGE_GERMAN, kEnglishOpen, kGermanOpen}}) {
    SCOPED_TRACE(row.from);
    TPLanguageDispatcher::Instance().SetLanguage(row.from);
    TForm1 form(table_, dialogs_);
    DialogTexts before, after;
    WithFileDialog([&] { form.ButtonOpenSource->click(); },
                   [&](QFileDialog& dialog) {
                     // An empty title marks the first poll. That poll records the old texts and
                     // switches the language while the dialog is open; later polls must not switch
                     // again or overwrite `before`.
                     if (before.title.empty()) {
                       before = TextsOf(dialog);
                       TPLanguageDispatcher::Instance().SetLanguage(row.to);
                     }
                     // Read again on every poll, because the dialog may take up the new language
                     // only once its events have been handled. In the first row polling goes on
                     // until the title is "Open", the label "Look in:" and so on, all six
                     // together.
                     after = TextsOf(dialog);
                     return after == row.after;
                   });
    EXPECT_EQ(before, row.before);
    EXPECT_EQ(after, row.after);
  }
}

TEST_F(QtTranslationsTest, TheConfirmationsButtonsSpeakTheWindowsLanguage) {
  const TPQtGuiBridge bridge;
  struct Row {
    int language;
    const char* yes;
    const char* no;
  };
  for (const Row& row : {Row{LANGUAGE_GERMAN, "Ja", "Nein"}, Row{LANGUAGE_ENGLISH, "Yes", "No"}}) {
    SCOPED_TRACE(row.language);
    TPLanguageDispatcher::Instance().SetLanguage(row.language);
    std::string yes, no;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box) return;
      // Both texts are read before the click below, which closes the box.
      yes = Unmarked(box->button(QMessageBox::Yes)->text());
      no = Unmarked(box->button(QMessageBox::No)->text());
      box->button(QMessageBox::No)->click();
    });
    poll.start(10);
    // Blocks until the poll clicks No, hence the false answer.
    EXPECT_FALSE(AskConfirmation("Go on?", false));
    EXPECT_EQ(yes, row.yes);
    EXPECT_EQ(no, row.no);
  }
}

// The program's own start: the language of its command line or of the registry reaches Qt's
// texts in the window's open dialog.
TEST(QtTranslationsShellTest, TheLanguageOfTheStartReachesTheOpenDialog) {
  RegisterMorvaneMessages();
  struct Row {
    const char* registryLanguage;  // nullptr: no registry file
    std::vector<std::string> arguments;
    DialogTexts expected;
  };
  const Row rows[] = {
      {nullptr, {}, kEnglishOpen},
      {nullptr, {"-l", "2"}, kGermanOpen},
      {"2", {}, kGermanOpen},
  };
  for (const Row& row : rows) {
    // The three rows are traced as "registry -", "-l 2" and "registry 2".
    SCOPED_TRACE(row.arguments.empty() ? "registry " + std::string(row.registryLanguage ? row.registryLanguage : "-")
                                       : "-l " + row.arguments.back());
    // A new folder for each row, so the registry file of one row can't set the language of
    // another.
    TestSupport::TempDir dir;
    TestSupport::ScopedEnv env;
    env.Set("QT_QPA_PLATFORM", "offscreen");
    env.Set(Platform::RegistryDirVariable, dir.Path("reg"));
    std::filesystem::create_directories(dir.Path("reg"));
    if (row.registryLanguage) {
      std::ofstream(dir.Path("reg/registry.ini"))
          << "[HKEY_LOCAL_MACHINE\\Software\\Keldrun\\Defaults]\nLanguage=" << row.registryLanguage << "\n";
    }
    ReadDefaultDirectors({.programFolder = dir.Path("install"), .registryDir = dir.Path("reg"), .isWritable = {},
                          .tempOwner = {}});
    // The config path is asked for only after ReadDefaultDirectors has set the folders from this
    // row's directory.
    std::filesystem::create_directories(ProgramFolders().config);
    DialogTexts shown;
    {
      TPQtProgramShell shell;
      ASSERT_TRUE(shell.Open(ChooseDisplay()));
      QTimer poll;
      QObject::connect(&poll, &QTimer::timeout, [&] {
        for (QWidget* window : QApplication::topLevelWidgets()) {
          auto* form = dynamic_cast<TForm1*>(window);
          if (form == nullptr || !form->isVisible()) continue;
          // The click below runs the dialog in a nested event loop. If this timer still ran there,
          // it would find the visible form again and click the button a second time.
          poll.stop();
          shown = TextsOfDialogShownBy([form] { form->ButtonOpenSource->click(); });
          // Closing the window lets Run return, here with 0.
          form->close();
          return;
        }
      });
      poll.start(5);
      TPConverterTable table;
      TPConsoleFront console(STDERR_FILENO);
      EXPECT_EQ(shell.Run(row.arguments, table, console), 0);
    }
    // Folders, quiet mode and language are global to the process; resetting them keeps a German
    // row from colouring the next row or a later test.
    ClearProgramFolders();
    QuietMode = false;
    TPLanguageDispatcher::Instance().SetLanguage(LANGUAGE_ENGLISH);
    EXPECT_EQ(shown, row.expected);
  }
}

// Qt's German catalogue as the package installs it.
std::string InstalledGermanCatalogue() {
  return QLibraryInfo::path(QLibraryInfo::TranslationsPath).toStdString() + "/qtbase_de.qm";
}

TEST_F(QtTranslationsTest, AFolderWithoutAUsableCatalogueLeavesQtEnglish) {
  // The "copied" row needs this file as its source, so without it the test stops here with a clear
  // message.
  ASSERT_TRUE(std::filesystem::exists(InstalledGermanCatalogue())) << "qt6-translations-l10n is installed";
  TestSupport::TempDir dir;
  std::filesystem::create_directory(dir.Path("empty"));
  std::filesystem::create_directory(dir.Path("garbage"));
  std::ofstream(dir.Path("garbage/qtbase_de.qm")) << "not a catalogue";
  std::filesystem::create_directory(dir.Path("copied"));
  // The counterpart to the failing rows: a real catalogue in a folder of the test's own loads, so
  // the other rows fail because of what their folder holds. "missing" is never created.
  std::filesystem::copy_file(InstalledGermanCatalogue(), dir.Path("copied/qtbase_de.qm"));
  struct Row {
    const char* folder;
    bool loaded;
    const char* lookIn;
  };
  for (const Row& row : {Row{"missing", false, "Look in:"}, Row{"empty", false, "Look in:"},
                         Row{"garbage", false, "Look in:"}, Row{"copied", true, "Suchen in:"}}) {
    SCOPED_TRACE(row.folder);
    TestSupport::ScopedRecordingLog log;
    TPQtTranslations translations(dir.Path(row.folder));
    EXPECT_EQ(translations.Follow(LANGUAGE_GERMAN), row.loaded);
    // Qt hands back the source text when no installed translator knows it, so a failed load shows
    // as "Look in:".
    EXPECT_EQ(QCoreApplication::translate("QFileDialog", "Look in:").toStdString(), row.lookIn);
    // Taken before the switch to English, so the entries stem from the German attempt alone.
    const auto entries = log.Take();
    // An assertion that stops the test, since entries[0] is read below.
    ASSERT_EQ(entries.size(), row.loaded ? 0u : 1u);
    if (!row.loaded) {
      // Information for whoever wonders why, never an error, and not in the window's view.
      EXPECT_EQ(entries[0].priority, LOG_INFO);
      // Masks out the one flag, so further flags on the entry don't matter.
      EXPECT_EQ(entries[0].flags & LOG_FLAG_NOVIEW, LOG_FLAG_NOVIEW);
      EXPECT_NE(entries[0].text.find(dir.Path(row.folder) + "/qtbase_de.qm"), std::string::npos);
    }
    // English succeeds even where German could not be loaded, and in the "copied" row it must also
    // take the German texts away again: "Suchen in:" goes back to "Look in:".
    EXPECT_TRUE(translations.Follow(LANGUAGE_ENGLISH));
    EXPECT_EQ(QCoreApplication::translate("QFileDialog", "Look in:").toStdString(), "Look in:");
  }
}

}  // namespace
}  // namespace Morvane::Forms
