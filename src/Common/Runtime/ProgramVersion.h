#pragma once
// The program's version text and build kind, computed once from the version
// numbers CMake compiles in. Safe to call from any thread.
#include <cstdint>
#include <string>

// A file version major.minor.third.fourth with the flag bits that matter here.
struct TPFileVersion {
  uint16_t major = 0;
  uint16_t minor = 0;
  uint16_t third = 0;
  uint16_t fourth = 0;
  bool preRelease = false;
  bool specialBuild = false;
  bool readable = true;  // false: no version information could be read
};

// The version text of `version`: "2.4.17.311 Beta", "2.4.99.311 RC",
// "2.4.0.311.3 SB", "3.1.0.0", or "?.?.?.?" when it is not readable.
std::string FormatProgramVersion(const TPFileVersion& version);

// Whether `version` is a development build; with includePrerelease also a
// release-numbered pre-release. A special build never is.
bool IsDevelopmentVersion(const TPFileVersion& version, bool includePrerelease);

// This program's version as built.
TPFileVersion GetFileVersion();

// The version text of this program.
const std::string& GetProgramVersion();

// Whether this program is a development build (switches on diagnostics).
bool IsDevelopmentBuild(bool includePrerelease);
