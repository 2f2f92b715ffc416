// One run of the program.
#include "Morvane/ConverterRun.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>

#include "Common/Runtime/MessageBoxes.h"
#include "Common/Runtime/ProgramFolders.h"
#include "Common/Runtime/TPException.h"
#include "Common/Runtime/TPLog.h"
#include "Common/Runtime/TPStringTranslator.h"
#include "Morvane/CommandLine.h"
#include "Morvane/ConversionFront.h"
#include "Morvane/ConverterLoop.h"
#include "Morvane/ConverterState.h"
#include "Morvane/Export/TdmLibrary.h"
#include "Morvane/MorvaneMessages.h"
#include "Morvane/ProgramConfig.h"
#include "Platform/FileSystem.h"
#include "Platform/Registry.h"
#include "Platform/StopSignal.h"

namespace Morvane {

namespace {

constexpr const char* kDefaultsKey = "\\Software\\Keldrun\\Defaults";

// The text of a note in the current language, with its arguments.
std::string NoteText(const TPCommandLineNote& note) {
  // The format may use at most three string arguments. Three are passed each time, with "" for a
  // missing one, and printf ignores those the format does not use.
  const std::string format = MorvaneText(note.key.c_str());
  const auto argument = [&note](size_t n) { return note.arguments.size() > n ? note.arguments[n].c_str() : ""; };
  // This first pass only measures. A format error gives a negative size, which ends as an empty
  // text.
  const int size = std::snprintf(nullptr, 0, format.c_str(), argument(0), argument(1), argument(2));
  std::string text(size > 0 ? static_cast<size_t>(size) : 0, '\0');
  // The extra byte is the string's own terminator: a text of 5 characters is written with a limit
  // of 6.
  std::snprintf(text.data(), text.size() + 1, format.c_str(), argument(0), argument(1), argument(2));
  return text;
}

// Logs the notes; Warnings also go to `err` (the log echoes Errors itself).
void ReportNotes(const TPCommandLine& line, std::FILE* err) {
  for (const TPCommandLineNote& note : line.notes) {
    const std::string text = NoteText(note);
    // A larger priority number is a less severe entry, so this branch takes Warnings and whatever
    // ranks below them.
    if (note.priority > LOG_ERROR) {
      LogWarningTo(err, text);
      continue;
    }
    LogString(note.priority, LOG_CLASS_SYSTEM, text, 0);
    // Without a global log nothing would echo the Error, so it is printed directly.
    if (GlobalLog.load() == nullptr) std::fprintf(err, "%s\n", text.c_str());
  }
}

void LogError(const char* key, const std::string& argument) {
  LogFormat(LOG_ERROR, LOG_CLASS_SYSTEM, 0, 0, MorvaneText(key), argument.c_str());
}

// Flushes the help text written to `out`; false, after an Error naming the system's reason
// (on `err` too when no log echoes it), when any of it could not be written.
bool HelpWritten(std::FILE* out, std::FILE* err) {
  // Cleared so that an errno left by earlier work is not named as the reason.
  errno = 0;
  const bool flushed = std::fflush(out) == 0;
  if (flushed && std::ferror(out) == 0) return true;
  // When an earlier write failed but this flush did not, the stream's error flag is set while
  // errno is still 0; EIO then stands in as the reason.
  const int error = errno != 0 ? errno : EIO;
  const std::string text = NoteText({LOG_ERROR, kHelpNotWritten, {Platform::SystemErrorText(error)}});
  LogString(LOG_ERROR, LOG_CLASS_SYSTEM, text, 0);
  if (GlobalLog.load() == nullptr) std::fprintf(err, "%s\n", text.c_str());
  return false;
}

}  // namespace

std::string ConfigPath(const TPCommandLine& line) {
  if (!line.configFileName.empty()) return line.configFileName;
  return ProgramFolders().config + kProgramConfigName;
}

TPCommandLine StartRun(const std::vector<std::string>& arguments, const TPConverterTable& table, std::FILE* err) {
  const int registryLanguage = RegistryLanguage();
  // The registry language is in force while the command line is parsed. The line's own language
  // replaces it before any note is turned into text, so notes appear in the language the user
  // chose.
  GlobalTranslator().SetLanguage(registryLanguage);
  std::error_code error;
  // The error_code form does not throw; if the current folder cannot be read, the parser gets an
  // empty path.
  const std::string current = std::filesystem::current_path(error).string();
  const bool tdm = table.tdmAvailable && table.tdmAvailable();
  TPCommandLine line = ParseCommandLine(arguments, registryLanguage, tdm, SearchFolder, current, TdmLibraryPath());
  GlobalTranslator().SetLanguage(line.language);
  // Formatted only after the language is set, and handed over as finished texts, one for each
  // signal.
  Platform::SetImmediateStopLines(NoteText({LOG_ERROR, kRunEndedAtOnce, {"SIGINT"}}),
                                  NoteText({LOG_ERROR, kRunEndedAtOnce, {"SIGTERM"}}));
  ReportNotes(line, err);
  return line;
}

void ReportNotAllConverted() {
  // A stopped run is reported by ReportStopped, so it gets no second Error here.
  if (Platform::StopRequested()) return;
  LogFormat(LOG_ERROR, LOG_CLASS_SYSTEM, 0, 0, MorvaneText(kNotAllFilesConverted));
  // Quiet mode drops only the message box; the log line above is already written.
  if (QuietMode.load()) return;
  // The box points to the log file only when the run has one.
  const auto* log = dynamic_cast<const TPMemoLog*>(GlobalLog.load());
  const std::string problem = log != nullptr ? log->FileProblem() : std::string();
  // A non-empty problem can only come from a non-null log, so the dereference in the second branch
  // holds even though the cast may give null.
  ShowErrorMessage(problem.empty() ? MorvaneText("CONVERT_WITH_ERROR")
                                   : NoteText({LOG_ERROR, kConvertWithErrorNoLog, {log->FileName(0), problem}}));
}

int ReportStopped(int code, bool windowClosed) {
  const TPStoppedWork work = StoppedWork();
  // A closed window takes precedence over whatever work was under way.
  const char* key = windowClosed                       ? kWindowClosed
                    : work == TPStoppedWork::Export   ? kRunStopped
                    : work == TPStoppedWork::DataBase ? kRunStoppedImport
                                                      : kRunStoppedBetween;
  LogFormat(LOG_ERROR, LOG_CLASS_SYSTEM, 0, 0, MorvaneText(key), Platform::StopSignalName());
  // A stop turns success into failure, but an exit code that already tells of something else is
  // kept.
  return code == kExitConverted ? kExitFailed : code;
}

bool ConvertEnabledOrLogged(const TPConverterState& state) {
  if (state.ConvertEnabled()) return true;
  LogError(kConvertDisabled, "no common destination file is given");
  return false;
}

int RegistryLanguage() {
  const auto key = Platform::OpenRegistryKey(Platform::LocalMachineRoot, kDefaultsKey);
  if (!key) return LANGUAGE_ENGLISH;
  const auto value = key->ReadString("Language");
  int number = 0;
  // from_chars accepts leading digits and ignores the rest, so "2x" reads as 2, while an empty or
  // non-numeric value falls back to English.
  if (!value || std::from_chars(value->data(), value->data() + value->size(), number).ec != std::errc()) {
    return LANGUAGE_ENGLISH;
  }
  // 2 and above choose German; 1, 0 and negative numbers choose English.
  return number >= 2 ? LANGUAGE_GERMAN : LANGUAGE_ENGLISH;
}

int RunConverter(const std::vector<std::string>& arguments, const TPConverterTable& table, TPConversionFront& front,
                 std::FILE* out, std::FILE* err) {
  return RunConverter(StartRun(arguments, table, err), table, front, out, err);
}

int RunConverter(const TPCommandLine& line, const TPConverterTable& table, TPConversionFront& front, std::FILE* out,
                 std::FILE* err) {
  TPConverterState state;
  // Preset before the command line and the configuration are applied to the state.
  state.FormatClick(DestinationFormat::Hds);
  // Requested help goes to `out` and succeeds if it could be written. A call without sources
  // prints the same text to `err` and fails.
  if (line.help) {
    std::fputs(HelpText(line.language).c_str(), out);
    return HelpWritten(out, err) ? kExitConverted : kExitFailed;
  }
  if (line.sources.empty()) {
    std::fputs(HelpText(line.language).c_str(), err);
    return kExitFailed;
  }
  if (line.destinationRefused) return kExitFailed;

  QuietMode = line.quietMode;
  state.ApplyCommandLine(line);
  TPProgramConfig config;
  if (!config.Load(ConfigPath(line), line, true, state, table, err)) return kExitFailed;
  // The global points at a local object, so it must be reset before this function returns. A
  // failed Load leaves earlier, before it is set.
  SetCurrentProgramConfig(&config);
  int code = kExitFailed;
  if (ConvertEnabledOrLogged(state)) {
    // ConvertFiles takes its sources and common destination from these globals, so they are filled
    // before the call and emptied after it, leaving nothing for a next run.
    SourceFileList = state.sources;
    CommonDestinationFile = state.commonDestinationFile;
    SetConversionFront(&front);
    const bool converted = ConvertFiles(state.Options(true), table);
    SetConversionFront(nullptr);
    if (!converted) ReportNotAllConverted();
    code = converted ? kExitConverted : kExitFailed;
    SourceFileList.clear();
    CommonDestinationFile.clear();
    // Saved after a failed conversion too; the outcome of the save does not change the exit code.
    SaveProgramConfig(config, state, true, table, err);
  }
  SetCurrentProgramConfig(nullptr);
  return code;
}

void SaveProgramConfig(TPProgramConfig& config, const TPConverterState& state, bool hasParameters,
                       const TPConverterTable& table, std::FILE* err) {
  // HeldElsewhere is asked only after Save has failed. A failure for another reason gets no
  // Warning from here.
  if (!config.Save(state, hasParameters, table) && config.HeldElsewhere()) {
    LogWarningTo(err, NoteText({LOG_WARNING, kConfigNotSaved, {config.Path()}}));
  }
}

TPConsoleLog::TPConsoleLog(const std::string& name, int64_t maxFileSize, TPConversionFront* front)
    : TPMemoLog(0, name, false, nullptr, false, maxFileSize), front_(front) {}

void TPConsoleLog::Output(TPLogEntry* entry) {
  // Entries flagged for a message box or as shown are not echoed, and neither is anything without
  // a front.
  if (front_ != nullptr && entry != nullptr && (entry->flags & (LOG_FLAG_MSGBOX | LOG_FLAG_SHOWN)) == 0) {
    if (entry->priority <= LOG_ERROR) {
      // LOG_FLAG_NOVIEW does not silence Errors; it holds back Warnings only.
      front_->EchoLogLine(entry->text);
    } else if (entry->priority == LOG_WARNING && (entry->flags & LOG_FLAG_NOVIEW) == 0) {
      front_->EchoLogLine(WarningLine(entry->text));
    }
  }
  // Runs whatever was decided above, so the echo never replaces the base log's own handling of the
  // entry.
  TPMemoLog::Output(entry);
}

}  // namespace Morvane
