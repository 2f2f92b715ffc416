// Switches the language of every form.
#include "Morvane/Forms/TPLanguageDispatcher.h"

#include <algorithm>

#include "Common/Runtime/TPStringTranslator.h"

namespace Morvane::Forms {

TPLanguageDispatcher& TPLanguageDispatcher::Instance() {
  static TPLanguageDispatcher dispatcher;
  return dispatcher;
}

void TPLanguageDispatcher::Register(TPTranslatedForm* form) { forms_.push_back(form); }

void TPLanguageDispatcher::Unregister(TPTranslatedForm* form) { std::erase(forms_, form); }

void TPLanguageDispatcher::SetLanguage(int language) {
  GlobalTranslator().SetLanguage(language == LANGUAGE_GERMAN ? LANGUAGE_GERMAN : LANGUAGE_ENGLISH);
  qtTexts_.Follow(language);
  // A form may register or leave while another retranslates.
  const auto forms = forms_;
  for (TPTranslatedForm* form : forms) form->Retranslate();
}

}  // namespace Morvane::Forms
