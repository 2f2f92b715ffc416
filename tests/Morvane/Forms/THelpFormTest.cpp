// The help form: its 16 rows in both languages, its size, on top, and that everything fits.
#include "Morvane/Forms/THelpForm.h"

#include <gtest/gtest.h>

#include <QLabel>

#include "Common/Runtime/TPStringTranslator.h"
#include "Morvane/Forms/TPQtApplication.h"

namespace Morvane::Forms {
namespace {

// Builds one help form and switches the dispatcher between English and German while it stays open,
// so the texts and the layout are checked on a form that must follow the language rather than on a
// fresh one. The dispatcher is a single shared instance, which is why the language is set before
// the form is made and put back at the end.
TEST(HelpForm, SixteenRowsInTheDispatchersLanguage) {
  int argc = 1;
  char name[] = "test";
  char* argv[] = {name, nullptr};
  TPQtApplication application(argc, argv);
  TPLanguageDispatcher::Instance().SetLanguage(LANGUAGE_ENGLISH);
  THelpForm help;
  help.show();
  EXPECT_EQ(help.size(), QSize(566, 432));
  EXPECT_TRUE(help.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  // Stops the test on a wrong count, since the table below indexes rows up to 15.
  ASSERT_EQ(help.Rows().size(), 16u);
  struct Expected {
    size_t row;
    const char* label;
    const char* english;
    const char* german;
  };
  // Row 6 expects the same English text in both languages.
  const Expected rows[] = {
      {0, "", "Call", "Aufruf"},
      {2, "", "Commandline options", "Kommandozeilenparameter:"},
      {3, "- filenameX", "Source filename(s) to convert", "Dateiname(n) der zu konvertierenden Datei(en)"},
      {5, "-a", "Option to convert into ASCII format. Only for .hds input files.",
       "Option für die Konvertierung ins ASCII format. Nur für .hds Quelldateien möglich."},
      {6, "-x", "Option to convert into DIAdem-TDM format. Only for .hds input files.",
       "Option to convert into DIAdem-TDM format. Only for .hds input files."},
      {15, "-l n", "Option to set language. 1 = English, 2 = German",
       "Option für die Sprachauswahl. 1 = Englisch, 2 = Deutsch"},
  };
  for (const int language : {LANGUAGE_ENGLISH, LANGUAGE_GERMAN}) {
    TPLanguageDispatcher::Instance().SetLanguage(language);
    const bool german = language == LANGUAGE_GERMAN;
    EXPECT_EQ(help.windowTitle().toStdString(), german ? "Parameter" : "Options");
    for (const auto& row : rows) {
      SCOPED_TRACE(row.row);
      EXPECT_EQ(help.Rows()[row.row].first->text().toStdString(), row.label);
      EXPECT_EQ(help.Rows()[row.row].second->text().toStdString(), german ? row.german : row.english);
    }
    // Lets the layout work queued by the new texts run before sizes are measured.
    QCoreApplication::processEvents();
    for (const auto& [label, text] : help.Rows()) {
      EXPECT_GE(label->width(), label->sizeHint().width()) << label->text().toStdString();
      EXPECT_GE(text->height(), text->heightForWidth(text->width())) << text->text().toStdString();
      // Maps the text's bottom edge into the form's coordinates: a text 20 high at y 400 ends at
      // 420, inside the height of 432.
      EXPECT_LE(text->mapTo(&help, QPoint(0, text->height())).y(), help.height()) << text->text().toStdString();
    }
  }
  TPLanguageDispatcher::Instance().SetLanguage(LANGUAGE_ENGLISH);
}

}  // namespace
}  // namespace Morvane::Forms
