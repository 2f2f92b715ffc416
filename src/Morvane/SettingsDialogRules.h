#pragma once
// The settings dialogs' rules that need no widgets: the escaped form in which the separator and
// affix texts are shown and typed, and the interval a shown value and unit stand for
// (ShownInterval, beside IntervalDisplay, gives the shown value and unit).
#include <cstdint>
#include <string>

#include "Morvane/Export/DIAdemSettings.h"

namespace Morvane {

// LF, CR, TAB, BEL, BS, VT and FF as "\n", "\r", "\t", "\a", "\b", "\v", "\f", and a backslash
// as "\\", so that every stored text comes back unchanged through UnescapeText.
std::string EscapeText(const std::string& text);

// One left-to-right scan: "\\" and the seven escapes become their characters; a backslash
// before any other character, or at the end, stays as it is.
std::string UnescapeText(const std::string& text);

// The interval `value` units of kIntervalUnits[unit] stand for, ns.
int64_t IntervalOfShown(int32_t value, size_t unit);

}  // namespace Morvane
