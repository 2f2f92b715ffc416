#pragma once
// Qt's own texts (file dialogs, standard buttons, context menus) in the window's language: Qt's
// catalogue "qtbase" of that language installed on the application. English needs none. The
// installed translator is a child of the application and goes with it; without an application
// nothing is installed. A catalogue that cannot be loaded leaves Qt's texts English and is
// noted in the log as information. GUI thread only.
#include <QPointer>
#include <QString>
#include <QTranslator>
#include <string>

namespace Morvane::Forms {

class TPQtTranslations {
 public:
  // `folder`: where the catalogues lie; empty: Qt's own translations folder.
  explicit TPQtTranslations(const std::string& folder = {});

  // Puts Qt's texts into `language` (LANGUAGE_GERMAN; any other value: English), replacing the
  // catalogue of the language before. True when Qt's texts are in that language now.
  bool Follow(int language);

 private:
  QString folder_;
  QPointer<QTranslator> installed_;  // the German catalogue on the application, while there is one
};

}  // namespace Morvane::Forms
