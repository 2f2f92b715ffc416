#pragma once
// The regional date, time and decimal formats of display texts and exports,
// read once from the user's locale. Formats are strftime-style patterns; the
// fields understood are %d %e %m %y %Y %H %I %M %S %p and the shorthands
// %D %F %R %T; any other field is copied as written.
#include <string>

struct TPFormatSettings {
  std::string shortDateFormat;
  std::string longTimeFormat;
  std::string decimalSeparator;
  std::string timeAMString;
  std::string timePMString;
};

// The settings in use; the first call reads the user's locale.
const TPFormatSettings& GetFormatSettings();

// Replaces the settings in use (tests pin theirs). Only while no other thread formats.
void SetFormatSettings(const TPFormatSettings& settings);

// The date in the short date format, as the class library's `DateToStr` gives it.
std::string DateToStr(int year, int month, int day);

// The time of day in the long time format, as the class library's `TimeToStr` gives it.
std::string TimeToStr(int hour, int minute, int second);
