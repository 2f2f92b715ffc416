// Case-insensitive collation of UTF-8 texts under the user's locale.
#include "Common/Text/AnsiStrIComp.h"

#include <clocale>
#include <cstdlib>
#include <cwchar>
#include <cwctype>
#include <locale.h>
#include <string>

#include "Common/Text/Utf8Convert.h"

namespace {

// A variable that is set but empty counts as not set.
bool EnvironmentNamesLocale() {
  for (const char* name : {"LC_ALL", "LC_COLLATE", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

locale_t CollationLocale() {
  // Made once, on the first call, and kept for the life of the process. A locale that the
  // environment names but the system lacks makes `newlocale` fail, and the next choice is tried.
  // If all fail the result is null, and the callers use the functions without a locale argument.
  static const locale_t locale = [] {
    constexpr int mask = LC_COLLATE_MASK | LC_CTYPE_MASK;
    locale_t made = EnvironmentNamesLocale() ? newlocale(mask, "", static_cast<locale_t>(nullptr)) : nullptr;
    if (!made) made = newlocale(mask, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (!made) made = newlocale(mask, "C", static_cast<locale_t>(nullptr));
    return made;
  }();
  return locale;
}

std::wstring Lowered(std::string_view text, locale_t locale) {
  std::wstring lowered;
  lowered.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const Utf8Char c = DecodeUtf8Char(text.data() + at, text.size() - at);
    const auto wide = static_cast<wint_t>(c.codePoint);
    lowered.push_back(static_cast<wchar_t>(locale ? towlower_l(wide, locale) : towlower(wide)));
    // The loop ends only because an invalid byte also has a length of at least 1.
    at += c.length;
  }
  return lowered;
}

}  // namespace

int AnsiStrIComp(std::string_view a, std::string_view b) {
  const locale_t locale = CollationLocale();
  const std::wstring left = Lowered(a, locale);
  const std::wstring right = Lowered(b, locale);
  // Both comparisons stop at the first null character, so anything after an embedded one is
  // ignored.
  return locale ? wcscoll_l(left.c_str(), right.c_str(), locale) : wcscmp(left.c_str(), right.c_str());
}
