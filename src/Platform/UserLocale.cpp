/*
 * Loads the environment's locale into a separate locale object, copies five of its formats out and
 * frees it, so the process's own locale stays as it is.
 */
#include "Platform/UserLocale.h"

#include <langinfo.h>
#include <locale.h>

namespace Platform {

namespace {

// The search goes on behind the inserted text, so a replacement that itself held "%r" could not
// loop forever.
std::string ExpandTwelveHourTime(std::string format, const std::string& twelveHourFormat) {
  const std::string marker = "%r";
  for (size_t at = format.find(marker); at != std::string::npos;
       at = format.find(marker, at + twelveHourFormat.size()))
    format.replace(at, marker.size(), twelveHourFormat);
  return format;
}

}  // namespace

LocaleFormats ReadUserLocaleFormats() {
  locale_t locale = newlocale(LC_ALL_MASK, "", static_cast<locale_t>(nullptr));
  if (!locale) locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  // With no locale object at all, fixed formats stand in.
  if (!locale) return {"%m/%d/%y", "%H:%M:%S", ".", "AM", "PM"};
  LocaleFormats formats;
  formats.dateFormat = nl_langinfo_l(D_FMT, locale);
  formats.timeFormat = ExpandTwelveHourTime(nl_langinfo_l(T_FMT, locale), nl_langinfo_l(T_FMT_AMPM, locale));
  formats.decimalSeparator = nl_langinfo_l(RADIXCHAR, locale);
  formats.amString = nl_langinfo_l(AM_STR, locale);
  formats.pmString = nl_langinfo_l(PM_STR, locale);
  freelocale(locale);
  return formats;
}

}  // namespace Platform
