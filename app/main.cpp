// Program entry: for now the program reports its version and build kind.
#include <cstdio>

#include "Common/ProgramVersion.h"
#include "Common/TPException.h"
#include "Common/UTCTime.h"

int main() {
  InitTimerResolution();
  InstallGlobalUnhandledExceptionFilter();
  std::printf("Morvane %s (%s build)\n", GetProgramVersion().c_str(),
              IsDevelopmentBuild(true) ? "development" : "release");
  return 0;
}
