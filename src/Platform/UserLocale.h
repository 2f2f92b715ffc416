#pragma once
// The user's regional formats as the C library holds them for the locale that
// the environment names (LC_ALL, LC_TIME, LANG, ...), without changing the
// process's own locale. Callable from any thread.
#include <string>

namespace Platform {

struct LocaleFormats {
  std::string dateFormat;        // the short date, strftime-style ("%d.%m.%Y")
  std::string timeFormat;        // the time of day, strftime-style, "%r" already expanded
  std::string decimalSeparator;  // "." or ","
  std::string amString;          // day-half designators of a 12-hour clock
  std::string pmString;
};

// The formats of the user's locale, or of the C locale when that cannot be loaded.
LocaleFormats ReadUserLocaleFormats();

}  // namespace Platform
