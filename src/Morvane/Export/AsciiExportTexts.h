#pragma once
// The words the CSV and plain-text export writes into its files (the 37-row MESSAGES table, in
// English and German) and the log texts of the text exports (a table of their own). Both are
// registered once at start-up; lookups take the current language at the moment of writing.
#include <string>
#include <vector>

namespace Morvane {

// Log texts of the text exports.
inline constexpr const char* kAsciiFormatRefused = "ASCII_FORMAT_REFUSED";
inline constexpr const char* kAsciiConfigsMissing = "ASCII_CONFIGS_MISSING";
inline constexpr const char* kAsciiValueWithoutConfig = "ASCII_VALUE_WITHOUT_CONFIG";
inline constexpr const char* kAsciiGroupMissing = "ASCII_GROUP_MISSING";
inline constexpr const char* kAsciiExportFailedKept = "ASCII_EXPORT_FAILED_KEPT";
inline constexpr const char* kAsciiExportFailedNoFile = "ASCII_EXPORT_FAILED_NO_FILE";
inline constexpr const char* kAsciiFileExtRefused = "ASCII_FILE_EXT_REFUSED";
// Causes of a failed export, the second text of its Error line.
inline constexpr const char* kAsciiCauseTimeOut = "ASCII_CAUSE_TIME_OUT";
inline constexpr const char* kAsciiCauseRefused = "ASCII_CAUSE_READ_REFUSED";
inline constexpr const char* kAsciiCauseReadFailed = "ASCII_CAUSE_READ_FAILED";
inline constexpr const char* kAsciiCauseReadStopped = "ASCII_CAUSE_READ_STOPPED";
inline constexpr const char* kAsciiCauseOverflow = "ASCII_CAUSE_OVERFLOW";
inline constexpr const char* kAsciiCauseIntervalFull = "ASCII_CAUSE_INTERVAL_FULL";
inline constexpr const char* kAsciiCauseWrite = "ASCII_CAUSE_WRITE";
inline constexpr const char* kAsciiCauseCommit = "ASCII_CAUSE_COMMIT";
inline constexpr const char* kAsciiCauseChannels = "ASCII_CAUSE_CHANNELS";

// Rows of the file-text table.
inline constexpr int kAsciiExportTextRows = 37;

// The keys of the file-text table in table order.
std::vector<std::string> AsciiExportTextKeys();

// Registers both tables with the process's catalogue. Start-up, last stage.
void RegisterAsciiExportMessages();

// The text of `key` in the current language (empty for a key without text).
std::string AsciiText(const char* key);

// Logs that the export to `destination` failed writing, with the system's text of `error`, and
// left no file (an Error).
void LogExportWriteFailed(const std::string& destination, int error);

}  // namespace Morvane
