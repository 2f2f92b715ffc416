#pragma once
// Helpers of the time tests: a time zone and format settings pinned for one
// scope, and a compact view of a time's fields for comparisons.
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>

#include "Common/Text/FormatSettings.h"
#include "Common/Time/UTCTime.h"
#include "Platform/LocalZone.h"

namespace TimeTest {

// Sets TZ for the scope and restores what was there before.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) previous_ = old;
    Platform::SetLocalTimeZone(tz);
  }
  ~ScopedTimeZone() { Platform::SetLocalTimeZone(previous_ ? previous_->c_str() : nullptr); }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> previous_;
};

// ISO-like date and 24-hour time with "." as decimal separator, for the scope.
class ScopedFormatSettings {
 public:
  explicit ScopedFormatSettings(const TPFormatSettings& settings = {"%Y-%m-%d", "%H:%M:%S", ".", "AM", "PM"})
      : previous_(GetFormatSettings()) {
    SetFormatSettings(settings);
  }
  ~ScopedFormatSettings() { SetFormatSettings(previous_); }
  ScopedFormatSettings(const ScopedFormatSettings&) = delete;
  ScopedFormatSettings& operator=(const ScopedFormatSettings&) = delete;

 private:
  TPFormatSettings previous_;
};

// The time proper as one comparable record.
struct Proper {
  int64_t count;
  int zone;
  int daylight;
  int flags;
  bool operator==(const Proper&) const = default;
};

inline Proper ProperOf(const TPUTCTime& t) { return {t.count, t.zone, t.daylight, t.flags}; }

inline std::ostream& operator<<(std::ostream& out, const Proper& p) {
  return out << "{count " << p.count << ", zone " << p.zone << ", daylight " << p.daylight << ", flags 0x"
             << std::hex << p.flags << std::dec << "}";
}

constexpr int kAbsolute = TPUTCTime::FlagValid;
constexpr int kDuration = TPUTCTime::FlagValid | TPUTCTime::FlagDuration;
constexpr int64_t kNsPerHour = 3'600 * kNsPerSecond;

inline TPUTCTime Absolute(int64_t count, int zone = 0, int daylight = 0) {
  TPUTCTime t = TPUTCTime::MinTime();
  t.count = count;
  t.zone = static_cast<int8_t>(zone);
  t.daylight = static_cast<int8_t>(daylight);
  return t;
}

inline TPUTCTime Duration(int64_t count) {
  TPUTCTime t = TPUTCTime::ZeroTime();
  t.count = count;
  return t;
}

}  // namespace TimeTest
