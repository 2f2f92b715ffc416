// The settings dialogs' rules that need no widgets.
#include "Morvane/SettingsDialogRules.h"

#include <array>
#include <utility>

namespace Morvane {

namespace {

// Character and the letter of its escape.
constexpr std::array<std::pair<char, char>, 8> kEscapes{{
    {'\n', 'n'}, {'\r', 'r'}, {'\t', 't'}, {'\a', 'a'}, {'\b', 'b'}, {'\v', 'v'}, {'\f', 'f'}, {'\\', '\\'},
}};

}  // namespace

// The backslash is in the table itself, so a stored backslash followed by 'n' is shown with two
// backslashes and is not read back as a line feed.
std::string EscapeText(const std::string& text) {
  std::string shown;
  shown.reserve(text.size());
  for (const char c : text) {
    char letter = 0;
    for (const auto& [character, escape] : kEscapes) {
      if (character == c) letter = escape;
    }
    if (letter != 0) {
      shown += '\\';
      shown += letter;
    } else {
      shown += c;
    }
  }
  return shown;
}

std::string UnescapeText(const std::string& text) {
  std::string stored;
  stored.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char character = 0;
    bool escaped = false;
    // A backslash in the last place has no letter after it and is copied as it is.
    if (text[i] == '\\' && i + 1 < text.size()) {
      for (const auto& [c, letter] : kEscapes) {
        if (letter == text[i + 1]) {
          character = c;
          escaped = true;
        }
      }
    }
    if (escaped) {
      stored += character;
      // Steps over the escape's letter. Two backslashes and an 'n' thus give one backslash and an
      // 'n', because the second backslash is already used up.
      ++i;
    } else {
      stored += text[i];
    }
  }
  return stored;
}

// Widened to 64 bits before multiplying, as a few seconds in nanoseconds already exceed 32 bits. A
// unit beyond the table counts as kSecondUnit.
int64_t IntervalOfShown(int32_t value, size_t unit) {
  return static_cast<int64_t>(value) * kIntervalUnits[unit < kIntervalUnits.size() ? unit : kSecondUnit].nanoseconds;
}

}  // namespace Morvane
