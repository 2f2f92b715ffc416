// Program entry: start-up in its order, for now a report of the version and build kind, and
// the exit routines in reverse order.
#include <cstdio>
#include <filesystem>
#include <string>

#include "Common/Memory/BlockMemManager.h"
#include "Common/Runtime/FileUtils.h"
#include "Common/Runtime/ProgramVersion.h"
#include "Common/Runtime/TPException.h"
#include "Common/Runtime/TPFastUTCTimer.h"
#include "Common/Runtime/TPLog.h"
#include "Common/Runtime/TPMemCollectorThread.h"
#include "Common/Runtime/TPMemoLog.h"
#include "Common/Runtime/TPProcessUsage.h"
#include "Common/Time/UTCTime.h"
#include "Common/ValueStreams/CommonMessages.h"
#include "Platform/Environment.h"

namespace {

constexpr int64_t kLogFileLimit = 0xA00000;  // 10 MiB
constexpr const char* kFallbackLogName = "Morvane";

// The program file's name without folder and extension.
std::string ProgramName() {
  const std::string path = Platform::ExecutablePath();
  const std::string name = std::filesystem::path(path).stem().string();
  return name.empty() ? kFallbackLogName : name;
}

// The program's log, in the log folder, with its hidden window where there is a GUI.
void StartLog() {
  GlobalLog.store(new TPMemoLog(0, ProgramName(), false, nullptr, false, kLogFileLimit));
}

// No other thread logs any more.
void StopLog() { delete GlobalLog.exchange(nullptr); }

}  // namespace

int main() {
  InitTimerResolution();
  TaskObjectsStartup();
  StartFastTimer();
  InstallGlobalUnhandledExceptionFilter();
  LoadFileUtilsApis();
  LoadFileInfoApis();
  StartMemCollector();
  RegisterCommonMessageTables();
  StartLog();
  std::printf("Morvane %s (%s build)\n", GetProgramVersion().c_str(),
              IsDevelopmentBuild(true) ? "development" : "release");
  StopLog();
  StopMemCollector();
  StopFastTimer();
  Common::UninstallMemoryManager();
  return 0;
}
