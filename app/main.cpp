// Program entry: for now the program reports its version and build kind.
#include <cstdio>

#include "Common/BlockMemManager.h"
#include "Common/ProgramVersion.h"
#include "Common/TPMemCollectorThread.h"
#include "Common/TPProcessUsage.h"
#include "Common/TPException.h"
#include "Common/UTCTime.h"

int main() {
  InitTimerResolution();
  TaskObjectsStartup();
  StartFastTimer();
  InstallGlobalUnhandledExceptionFilter();
  StartMemCollector();
  std::printf("Morvane %s (%s build)\n", GetProgramVersion().c_str(),
              IsDevelopmentBuild(true) ? "development" : "release");
  StopMemCollector();
  StopFastTimer();
  Common::UninstallMemoryManager();
  return 0;
}
