// Program entry: start-up in its order, one headless conversion run, and the exit routines in
// reverse order. The process runs at nice 5 from before its first thread, so every thread
// inherits it.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "Common/Memory/BlockMemManager.h"
#include "Common/Runtime/FileUtils.h"
#include "Common/Runtime/ProgramFolders.h"
#include "Common/Runtime/TPException.h"
#include "Common/Runtime/TPFastUTCTimer.h"
#include "Common/Runtime/TPLog.h"
#include "Common/Runtime/TPMemCollectorThread.h"
#include "Common/Runtime/TPProcessUsage.h"
#include "Common/Time/UTCTime.h"
#include "Common/ValueStreams/CommonMessages.h"
#include "HDB/Engine/THDBDataBase.h"
#include "Morvane/ConversionFront.h"
#include "Morvane/ConverterRun.h"
#include "Morvane/MemoryTier.h"
#include "Morvane/MorvaneMessages.h"
#include "Platform/Debugger.h"

namespace {

constexpr int kNiceness = 5;
constexpr int64_t kLogFileLimit = 0xA00000;  // 10 MiB
constexpr const char* kLogName = "Morvane";

}  // namespace

int main(int argc, char** argv) {
  setpriority(PRIO_PROCESS, 0, kNiceness);
  InitTimerResolution();
  TaskObjectsStartup();
  StartFastTimer();
  InstallGlobalUnhandledExceptionFilter();
  LoadFileUtilsApis();
  LoadFileInfoApis();
  StartMemCollector();
  RegisterCommonMessageTables();
  HDB::HDBDataBaseStartup();
  ReadDefaultDirectors();
  Morvane::RegisterMorvaneMessages();
  int code = Morvane::kExitException;
  {
    Morvane::TPConsoleFront front(STDERR_FILENO);
    GlobalLog.store(new Morvane::TPConsoleLog(kLogName, kLogFileLimit, &front));
    Morvane::ApplyMemoryTier(Morvane::SelectMemoryTier(Morvane::PhysicalMemory(), Platform::DebuggerAttached()));
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    try {
      code = Morvane::RunConverter(arguments, Morvane::BuiltConverterTable(), front, stdout, stderr);
    } catch (...) {
      ReportException(std::current_exception(), __FILE__, "main", __LINE__);
      code = Morvane::kExitException;
    }
    front.Finish();
    delete GlobalLog.exchange(nullptr);
  }
  StopMemCollector();
  StopFastTimer();
  Common::UninstallMemoryManager();
  return code;
}
