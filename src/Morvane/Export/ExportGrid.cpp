#include "Morvane/Export/ExportGrid.h"

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <utility>

#include "Common/Runtime/TPLog.h"
#include "Common/Text/StringUtils.h"
#include "Common/Values/PayloadRecord.h"
#include "Common/Xml/TPXMLNode.h"
#include "Morvane/Export/AsciiFormat.h"
#include "Morvane/MorvaneMessages.h"

namespace Morvane {

namespace {

// The day count the time reader gives a duration must fit 16 signed bits.
constexpr __int128 kFirstDayTooLong = 32'768;

// The designators of a duration in their ISO 8601 order: the date's, then after "T" the time's.
constexpr std::array<char, 6> kDesignators = {'Y', 'M', 'D', 'H', 'M', 'S'};
constexpr size_t kFirstTimeDesignator = 3;
constexpr size_t kSeconds = 5;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The index after the digits that begin at `at`.
size_t SkipDigits(const std::string& text, size_t at) {
  while (at < text.size() && IsDigit(text[at])) ++at;
  return at;
}

// The digits of a duration's numbers by their designators, when `text` is a duration with its
// parts in the ISO 8601 order, each a whole number but the seconds, which may have a fraction
// after a dot, and a minus allowed before each number (the exports refuse it); none otherwise.
std::optional<std::array<std::string, 6>> DurationParts(const std::string& text) {
  std::array<std::string, 6> parts;
  size_t at = text.rfind('-', 0) == 0 ? 1 : 0;
  if (at >= text.size() || text[at] != 'P') return std::nullopt;
  size_t next = 0;  // the first designator still allowed
  size_t end = kFirstTimeDesignator;
  for (++at; at < text.size(); ++at) {
    if (text[at] == 'T' && end == kFirstTimeDesignator) {
      next = kFirstTimeDesignator;
      end = kDesignators.size();
      continue;
    }
    if (text[at] == '-') ++at;
    const size_t digits = at;
    at = SkipDigits(text, at);
    if (at == digits) return std::nullopt;
    const std::string number = text.substr(digits, at - digits);
    const bool fraction = at < text.size() && text[at] == '.';
    if (fraction) {
      const size_t fractionDigits = at + 1;
      at = SkipDigits(text, fractionDigits);
      if (at == fractionDigits) return std::nullopt;
    }
    if (at == text.size()) return std::nullopt;
    size_t designator = next;
    while (designator < end && kDesignators[designator] != text[at]) ++designator;
    if (designator == end || (fraction && designator != kSeconds)) return std::nullopt;
    parts[designator] = number;
    next = designator + 1;
  }
  return parts;
}

// The form the time reader takes for a duration.
bool IsDurationForm(const std::string& text) {
  return text.size() >= 2 && (text[0] == 'P' || text.rfind("-P", 0) == 0);
}

// Whether the time reader takes `text` as it is meant: a well-formed duration, or another form
// the reader reads.
bool TakenAsMeant(const std::string& text) {
  if (IsDurationForm(text)) return DurationParts(text).has_value();
  TPUTCTime time;
  return time.FromString(text);
}

// The whole days of a well-formed duration, its numbers held below 10^18 each; years and
// months count as the time reader counts them.
__int128 WholeDays(const std::array<std::string, 6>& parts) {
  constexpr __int128 kHeld = 1'000'000'000'000'000'000;
  constexpr __int128 kDaysPerYear = 365;
  constexpr __int128 kDaysPerMonth = 30;
  constexpr __int128 kSecondsPerDay = kNsPerDay / kNsPerSecond;
  __int128 numbers[6] = {};
  for (size_t i = 0; i < 6; ++i) {
    for (const char digit : parts[i]) numbers[i] = std::min(numbers[i] * 10 + (digit - '0'), kHeld);
  }
  const auto& [years, months, days, hours, minutes, seconds] = numbers;
  return years * kDaysPerYear + months * kDaysPerMonth + days +
         (hours * 3'600 + minutes * 60 + seconds) / kSecondsPerDay;
}

// Why the time reader does not take `text` as it is meant (`read`: it read a time from it).
TPIntervalFault IntervalFault(const std::string& text, bool read) {
  const std::optional<std::array<std::string, 6>> parts = IsDurationForm(text) ? DurationParts(text) : std::nullopt;
  if (parts) {
    if (read) return TPIntervalFault::None;
    return WholeDays(*parts) >= kFirstDayTooLong ? TPIntervalFault::TooLong : TPIntervalFault::NumberTooLarge;
  }
  if (read && !IsDurationForm(text)) return TPIntervalFault::None;
  // The text as it was meant: without blanks around it, in upper case, with a dot for a comma.
  constexpr const char* kBlanks = " \t\r\n";
  constexpr const char* kLowerCase = "abcdefghijklmnopqrstuvwxyz";
  const size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string::npos) return TPIntervalFault::NoDuration;
  const std::string trimmed = text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
  if (!TakenAsMeant(TranslateChars(trimmed, std::string(kLowerCase) + ",", "ABCDEFGHIJKLMNOPQRSTUVWXYZ.")))
    return TPIntervalFault::NoDuration;
  if (trimmed.size() != text.size()) return TPIntervalFault::Blank;
  if (text.find_first_of(kLowerCase) != std::string::npos) return TPIntervalFault::LowerCase;
  return TPIntervalFault::Comma;
}

const char* FaultKey(TPIntervalFault fault) {
  switch (fault) {
    case TPIntervalFault::Blank: return kIntervalBlank;
    case TPIntervalFault::LowerCase: return kIntervalLowerCase;
    case TPIntervalFault::Comma: return kIntervalComma;
    case TPIntervalFault::TooLong: return kIntervalTooLong;
    case TPIntervalFault::NumberTooLarge: return kIntervalNumberTooLarge;
    case TPIntervalFault::NoDuration:
    case TPIntervalFault::None: break;
  }
  return kIntervalNoDuration;
}

}  // namespace

SPExportInterval ReadExportInterval(Common::TPXMLNode* parameter) {
  SPExportInterval result;
  if (!parameter->GetAttribute("Interval", result.text)) return result;
  TPUTCTime interval;
  result.fault = IntervalFault(result.text, parameter->GetAttributeTime("Interval", interval));
  if (result.fault != TPIntervalFault::None) return result;
  result.ns = interval.count;
  // The time parser makes a duration negative by its leading "-" only and reads past a minus
  // before a number; in a grid interval that minus is taken as meant.
  const size_t sign = result.text.rfind("-P", 0) == 0 ? 1 : 0;
  const bool inner = IsDurationForm(result.text) && result.text.find('-', sign + 1) != std::string::npos;
  if (inner && result.ns > 0) result.ns = -result.ns;
  return result;
}

bool AcceptExportInterval(const SPExportInterval& interval, const std::string& settingsFile,
                          const std::string& destination) {
  if (interval.fault != TPIntervalFault::None) {
    // The settings are read once for each export: a run over several sources warns once.
    static std::set<std::pair<std::string, std::string>> warned;
    if (warned.emplace(settingsFile, interval.text).second) {
      LogWarningTo(stderr, CFormat(MorvaneText(kIntervalUnreadable).c_str(), interval.text.c_str(),
                                   settingsFile.c_str(), MorvaneText(FaultKey(interval.fault)).c_str()));
    }
    return true;
  }
  if (interval.ns > 0) return true;
  LogFormat(LOG_ERROR, LOG_CLASS_SYSTEM, 0, 0, MorvaneText(kIntervalRefused), interval.text.c_str(),
            settingsFile.c_str(), static_cast<long long>(interval.ns), destination.c_str());
  return false;
}

TPUTCTime GridStep(const TPUTCTime& time, int64_t ns) {
  TPUTCTime stepped = time;
  stepped.count = Client::SaturateToInt64(static_cast<__int128>(time.count) + ns);
  return stepped;
}

}  // namespace Morvane
