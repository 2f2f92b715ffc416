/*
 * Turns the compiled-in version numbers into display text and a development-build verdict.
 * GetFileVersion gathers the numbers, FormatProgramVersion and IsDevelopmentVersion interpret
 * whatever version they are given, and the last two functions keep this program's results in
 * statics filled on first use.
 */
#include "Common/Runtime/ProgramVersion.h"

#include <cstdio>

#include "Common/Runtime/BuildInfo.h"

namespace {

// A third number of 1 to 98 marks a development or beta build.
bool IsBetaRange(uint16_t third) { return third >= 1 && third <= 98; }

}  // namespace

std::string FormatProgramVersion(const TPFileVersion& v) {
  if (!v.readable) return "?.?.?.?";
  // The longest result, four five-digit numbers with separators and suffix, takes 28 characters
  // plus the terminator.
  char text[64];
  // Tested first, so a version with both flags set is shown as a pre-release.
  if (v.preRelease) {
    std::snprintf(text, sizeof text, "%d.%d.%d.%d %s", v.major, v.minor, v.third, v.fourth,
                  IsBetaRange(v.third) ? "Beta" : "RC");
  } else if (v.specialBuild) {
    std::snprintf(text, sizeof text, "%d.%d.0.%d.%d SB", v.major, v.minor, v.fourth, v.third);
  } else {
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", v.major, v.minor, v.third, v.fourth);
  }
  return text;
}

bool IsDevelopmentVersion(const TPFileVersion& v, bool includePrerelease) {
  if (!v.readable || v.specialBuild) return false;
  const bool development = IsBetaRange(v.third);
  // Third numbers 0 and 99 upwards count only with the flag; 17 is development even without it.
  const bool prerelease = !IsBetaRange(v.third) && v.preRelease;
  return development || (includePrerelease && prerelease);
}

TPFileVersion GetFileVersion() {
  TPFileVersion v;
  v.major = BuildInfo::VersionMajor;
  v.minor = BuildInfo::VersionMinor;
  v.third = BuildInfo::VersionThird;
  v.fourth = BuildInfo::VersionFourth;
  v.preRelease = BuildInfo::PreRelease;
  v.specialBuild = BuildInfo::SpecialBuild;
  return v;
}

const std::string& GetProgramVersion() {
  static const std::string text = FormatProgramVersion(GetFileVersion());
  return text;
}

bool IsDevelopmentBuild(bool includePrerelease) {
  // One static per answer, because a single one would freeze the first caller's argument.
  static const bool development = IsDevelopmentVersion(GetFileVersion(), false);
  static const bool withPrerelease = IsDevelopmentVersion(GetFileVersion(), true);
  return includePrerelease ? withPrerelease : development;
}
