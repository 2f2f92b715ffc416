// The program's main function.
#include "Morvane/ProgramMain.h"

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
#include "Common/ValueStreams/CommonMessages.h"
#include "Config/TPChannel.h"
#include "HDB/Engine/THDBDataBase.h"
#include "Morvane/ConversionFront.h"
#include "Morvane/ConverterLoop.h"
#include "Morvane/ConverterProgress.h"
#include "Morvane/ConverterRun.h"
#include "Morvane/Export/AsciiExportTexts.h"
#include "Morvane/Export/WaveExportTexts.h"
#include "Morvane/Import/ImporterMessages.h"
#include "Morvane/MemoryTier.h"
#include "Morvane/MorvaneMessages.h"
#include "Morvane/RunActivity.h"
#include "Platform/Debugger.h"
#include "Platform/Descriptors.h"
#include "Platform/StandardHandles.h"
#include "Platform/StopSignal.h"
#include "Platform/VirtualMemory.h"

namespace Morvane {

namespace {

constexpr int kNiceness = 5;
constexpr int64_t kLogFileLimit = 0xA00000;  // 10 MiB
constexpr const char* kLogName = "Morvane";

// A run without the window. A display that was asked for and not reached is warned about once
// the run's language is known.
int RunHeadless(const std::vector<std::string>& arguments, const TPConverterTable& table, TPConsoleFront& front,
                const TPDisplayChoice& display) {
  const TPCommandLine line = StartRun(arguments, table, stderr);
  if (display.window) LogWarningTo(stderr, UnreachableDisplayWarning(display));
  return RunConverter(line, table, front, stdout, stderr);
}

}  // namespace

int ProgramMain(int argc, char** argv, const TPConverterTable& table, TPWindowShell* shell) {
  // Before any file is opened: a closed stdout or stderr must not become the log file.
  Platform::OpenClosedStandardHandles();
  Platform::InstallStopSignalHandlers();
  Platform::FitHeapToAddressSpaceLimit();
  // A write beyond `ulimit -f` fails with EFBIG, reported like a full disk, and one into a pipe
  // whose reader has gone with EPIPE, instead of ending the process by SIGXFSZ or SIGPIPE.
  Platform::IgnoreFileSizeSignal();
  Platform::IgnoreBrokenPipeSignal();
  // A multi-part database keeps the files of its parts open: the hard limit, not the usual soft
  // one of 1,024, bounds how many.
  Platform::RaiseOpenFileLimit();
  setpriority(PRIO_PROCESS, 0, kNiceness);
  InitTimerResolution();
  TaskObjectsStartup();
  StartFastTimer();
  InstallGlobalUnhandledExceptionFilter();
  LoadFileUtilsApis();
  LoadFileInfoApis();
  StartMemCollector();
  RegisterCommonMessageTables();
  // The channel-type texts, and the channels that values of stored configurations decode into.
  Client::ChannelModelStartup();
  HDB::HDBDataBaseStartup();
  ReadDefaultDirectors();
  // Development builds leave a summary of the memory the pools still hold at exit in the log
  // folder ("Allocated.txt").
  if (DevelopmentDiagnostics.load())
    Common::SetMemoryLeakSummaryFolder(ProgramFolders().log, [](const std::string& path) {
      OwnFileNotRegular("memory summary file", path);
    });
  RegisterMorvaneMessages();
  RegisterProgressMessages();
  RegisterAsciiExportMessages();
  RegisterImporterMessages();
  RegisterWaveExportMessages();
  int code = kExitException;
  const TPDisplayChoice display = shell ? ChooseDisplay() : TPDisplayChoice{};
  const bool window = display.window && shell->Open(display);
  {
    TPConsoleFront front(STDERR_FILENO);
    GlobalLog.store(new TPConsoleLog(kLogName, kLogFileLimit, &front));
    if (shell) shell->LogStarted();
    ApplyMemoryTier(SelectMemoryTier(PhysicalMemory(), Platform::DebuggerAttached()));
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    const TPRunActivity activity(kDoingRun);
    try {
      code = window ? shell->Run(arguments, table, front) : RunHeadless(arguments, table, front, display);
    } catch (...) {
      ReportException(std::current_exception(), __FILE__, "ProgramMain", __LINE__);
      code = kExitException;
    }
    if (Platform::StopRequested()) code = ReportStopped(code, window && shell->ClosedByStop());
    front.Finish();
    delete GlobalLog.exchange(nullptr);
  }
  if (window) shell->Close();
  if (table.clearChannelList) table.clearChannelList();
  StopMemCollector();
  StopFastTimer();
  Common::UninstallMemoryManager();
  return code;
}

}  // namespace Morvane
