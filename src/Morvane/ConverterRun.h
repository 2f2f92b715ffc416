#pragma once
// One run of the program from its arguments to its exit code: the language, the command
// line, the configuration file, the conversion and the exit code (0 converted or help written,
// 1 nothing or not everything converted, a help text that could not be written, or stopped
// by a signal). Headless: progress and dialogs go through the
// front, help and the run's own messages to the given streams.
#include <cstdio>
#include <string>
#include <vector>

#include "Common/Runtime/TPMemoLog.h"
#include "Morvane/CommandLine.h"
#include "Morvane/ConverterTable.h"

namespace Morvane {

class TPConversionFront;
class TPConverterState;
class TPProgramConfig;

inline constexpr int kExitConverted = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitException = 3;

// The language in the registry value "Language" of the defaults key: 2 or above German, else
// English (also without key or value).
int RegistryLanguage();

int RunConverter(const std::vector<std::string>& arguments, const TPConverterTable& table, TPConversionFront& front,
                 std::FILE* out, std::FILE* err);

// The steps a windowed run shares: the language (registry, then command line) and the parsed
// command line with its notes reported; the run after them; the configuration file's path;
// Convert's rule, its Error logged when it fails.
TPCommandLine StartRun(const std::vector<std::string>& arguments, const TPConverterTable& table, std::FILE* err);
int RunConverter(const TPCommandLine& line, const TPConverterTable& table, TPConversionFront& front, std::FILE* out,
                 std::FILE* err);
std::string ConfigPath(const TPCommandLine& line);
// The end of a run: the configuration file written back (a failed or stopped conversion's
// channels included), with a Warning on `err` when another run holds the file.
void SaveProgramConfig(TPProgramConfig& config, const TPConverterState& state, bool hasParameters,
                       const TPConverterTable& table, std::FILE* err);
bool ConvertEnabledOrLogged(const TPConverterState& state);
// A conversion returned false: NOT_ALL_FILES_CONVERTED logged, CONVERT_WITH_ERROR in a box
// unless QuietMode (CONVERT_WITH_ERROR_NO_LOG, with the log file and why it did not open, when
// the program's log has no file). Nothing after a stop signal: ReportStopped says it.
void ReportNotAllConverted();
// The end of a run that a stop signal asked to stop: RUN_STOPPED, or WINDOW_CLOSED for a window
// that it closed while no conversion ran, logged as an Error (echoed on stderr); the exit code
// `code` becomes, a success turning into kExitFailed.
int ReportStopped(int code, bool windowClosed = false);

// The program's log: its file, and every Error-or-worse line and every Warning (as its
// "Warning: " line) echoed through the front, but for lines that ask for a box (the box rule
// reports them), debug marks, Warnings kept from the view and lines already shown
// (LOG_FLAG_SHOWN).
class TPConsoleLog : public TPMemoLog {
 public:
  TPConsoleLog(const std::string& name, int64_t maxFileSize, TPConversionFront* front);

 protected:
  void Output(TPLogEntry* entry) override;

 private:
  TPConversionFront* front_;
};

}  // namespace Morvane
