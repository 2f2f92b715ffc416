#include "Common/Runtime/ProgramVersion.h"

#include <gtest/gtest.h>

namespace {

TPFileVersion Version(uint16_t a, uint16_t b, uint16_t c, uint16_t d, bool pre, bool special) {
  TPFileVersion v;
  v.major = a;
  v.minor = b;
  v.third = c;
  v.fourth = d;
  v.preRelease = pre;
  v.specialBuild = special;
  return v;
}

struct VersionCase {
  TPFileVersion version;
  const char* text;
  bool development;
  bool developmentWithPrerelease;
};

TEST(ProgramVersion, TextAndBuildKind) {
  TPFileVersion unreadable;
  unreadable.readable = false;
  const VersionCase cases[] = {
      // A beta: pre-release bit with the third number in 1..98.
      {Version(2, 4, 17, 311, true, false), "2.4.17.311 Beta", true, true},
      // A release candidate: pre-release bit with a release number.
      {Version(2, 4, 99, 311, true, false), "2.4.99.311 RC", false, true},
      // A special build moves the third number to the end and is never development.
      {Version(2, 4, 3, 311, false, true), "2.4.0.311.3 SB", false, false},
      {Version(3, 1, 5, 0, false, false), "3.1.5.0", true, true},
      {Version(3, 1, 0, 0, false, false), "3.1.0.0", false, false},
      {Version(3, 1, 0, 0, true, false), "3.1.0.0 RC", false, true},
      {unreadable, "?.?.?.?", false, false},
  };
  for (const VersionCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormatProgramVersion(c.version), c.text);
    EXPECT_EQ(IsDevelopmentVersion(c.version, false), c.development);
    EXPECT_EQ(IsDevelopmentVersion(c.version, true), c.developmentWithPrerelease);
  }
}

TEST(ProgramVersion, ThisBuildMatchesItsNumbers) {
  const TPFileVersion v = GetFileVersion();
  EXPECT_EQ(GetProgramVersion(), FormatProgramVersion(v));
  EXPECT_EQ(IsDevelopmentBuild(false), IsDevelopmentVersion(v, false));
  EXPECT_EQ(IsDevelopmentBuild(true), IsDevelopmentVersion(v, true));
}

}  // namespace
