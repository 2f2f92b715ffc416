// Qt's own texts in the window's language.
#include "Morvane/Forms/TPQtTranslations.h"

#include <QCoreApplication>
#include <QDir>
#include <QLibraryInfo>
#include <memory>

#include "Common/Runtime/TPLog.h"
#include "Common/Runtime/TPStringTranslator.h"

namespace Morvane::Forms {

namespace {

constexpr const char* kGermanCatalogue = "qtbase_de";

}  // namespace

TPQtTranslations::TPQtTranslations(const std::string& folder)
    : folder_(folder.empty() ? QLibraryInfo::path(QLibraryInfo::TranslationsPath) : QString::fromStdString(folder)) {}

bool TPQtTranslations::Follow(int language) {
  // Only German has a catalogue: one installed is the German one.
  if (language == LANGUAGE_GERMAN && installed_) return true;
  // Removing the translator tells every widget; Qt's own texts are English without one.
  delete installed_.data();
  if (language != LANGUAGE_GERMAN) return true;
  QCoreApplication* application = QCoreApplication::instance();
  if (application == nullptr) return false;
  auto translator = std::make_unique<QTranslator>();
  if (!translator->load(kGermanCatalogue, folder_)) {
    const QString file = QDir(folder_).filePath(QString(kGermanCatalogue) + ".qm");
    LogPrintf(LOG_INFO, LOG_CLASS_SYSTEM, 0, LOG_FLAG_NOVIEW,
              "Qt's German texts not loaded from %s: Qt's own dialog texts stay English",
              file.toStdString().c_str());
    return false;
  }
  translator->setParent(application);
  installed_ = translator.release();
  QCoreApplication::installTranslator(installed_);
  return true;
}

}  // namespace Morvane::Forms
