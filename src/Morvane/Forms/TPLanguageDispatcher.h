#pragma once
// Switches the language of every form: sets the message catalogue's language, puts Qt's own
// texts (file dialogs, standard buttons) into it while an application exists, and tells each
// registered form, which takes its captions from the catalogue again. A form registers itself
// at construction (after its first translation) and leaves at destruction. GUI thread only.
#include <vector>

#include "Morvane/Forms/TPQtTranslations.h"

namespace Morvane::Forms {

class TPTranslatedForm {
 public:
  virtual ~TPTranslatedForm() = default;
  // Takes every caption from the catalogue in its current language.
  virtual void Retranslate() = 0;
};

class TPLanguageDispatcher {
 public:
  static TPLanguageDispatcher& Instance();

  void Register(TPTranslatedForm* form);
  void Unregister(TPTranslatedForm* form);
  // LANGUAGE_ENGLISH or LANGUAGE_GERMAN (any other value: English).
  void SetLanguage(int language);

 private:
  std::vector<TPTranslatedForm*> forms_;
  TPQtTranslations qtTexts_;
};

}  // namespace Morvane::Forms
