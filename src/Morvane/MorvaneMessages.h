#pragma once
// The message tables of the program: the converter's (ConverterLoop), the window's
// (MainWindow) and the program's own keys. Registered once at start-up.
#include <string>

namespace Platform {
struct TPFileNode;
}

namespace Morvane {

// Keys of the program's own texts.
inline constexpr const char* kOptionValueNotRead = "OPTION_VALUE_NOT_READ";
inline constexpr const char* kDestinationMissing = "DESTINATION_MISSING";
inline constexpr const char* kOutputBesideSource = "OUTPUT_BESIDE_SOURCE";
inline constexpr const char* kDataBaseSourceToDwk = "DATABASE_SOURCE_TO_DWK";
inline constexpr const char* kArgumentNotOption = "ARGUMENT_NOT_OPTION";
inline constexpr const char* kSettingsFileNotUsed = "SETTINGS_FILE_NOT_USED";
inline constexpr const char* kSettingsFileMissing = "SETTINGS_FILE_MISSING";
inline constexpr const char* kSettingsFileNotRegular = "SETTINGS_FILE_NOT_REGULAR";
inline constexpr const char* kSettingsFileIsKind = "SETTINGS_FILE_IS_KIND";  // FileKindName in its %s
inline constexpr const char* kSettingsFileIsFolder = "SETTINGS_FILE_IS_FOLDER";
inline constexpr const char* kSettingsFileEmpty = "SETTINGS_FILE_EMPTY";
inline constexpr const char* kSettingsFileMalformed = "SETTINGS_FILE_MALFORMED";
inline constexpr const char* kSettingsFileUnreadable = "SETTINGS_FILE_UNREADABLE";
inline constexpr const char* kSettingsFileOtherRoot = "SETTINGS_FILE_OTHER_ROOT";
inline constexpr const char* kSourceKindSkipped = "SOURCE_KIND_SKIPPED";
inline constexpr const char* kExportOptionIgnored = "EXPORT_OPTION_IGNORED";
inline constexpr const char* kTdmNotAvailable = "TDM_NOT_AVAILABLE";
inline constexpr const char* kTdmNotAvailableWritten = "TDM_NOT_AVAILABLE_WRITTEN";
inline constexpr const char* kTdmIntervalDerived = "TDM_INTERVAL_DERIVED";
inline constexpr const char* kIntervalUnreadable = "INTERVAL_UNREADABLE";
inline constexpr const char* kIntervalRefused = "INTERVAL_REFUSED";
inline constexpr const char* kIntervalBlank = "INTERVAL_BLANK";
inline constexpr const char* kIntervalLowerCase = "INTERVAL_LOWER_CASE";
inline constexpr const char* kIntervalComma = "INTERVAL_COMMA";
inline constexpr const char* kIntervalTooLong = "INTERVAL_TOO_LONG";
inline constexpr const char* kIntervalNumberTooLarge = "INTERVAL_NUMBER_TOO_LARGE";
inline constexpr const char* kIntervalNoDuration = "INTERVAL_NO_DURATION";
inline constexpr const char* kTdmExportFailed = "TDM_EXPORT_FAILED";
inline constexpr const char* kTdmReasonTimeOut = "TDM_REASON_TIME_OUT";
inline constexpr const char* kTdmReasonRefused = "TDM_REASON_REFUSED";
inline constexpr const char* kTdmReasonReadFailed = "TDM_REASON_READ_FAILED";
inline constexpr const char* kTdmReasonOverflow = "TDM_REASON_OVERFLOW";
inline constexpr const char* kTdmReasonBuffer = "TDM_REASON_BUFFER";
inline constexpr const char* kTdmReasonWrite = "TDM_REASON_WRITE";
inline constexpr const char* kTdmValuesClamped = "TDM_VALUES_CLAMPED";
inline constexpr const char* kConvertDisabled = "CONVERT_DISABLED";
inline constexpr const char* kNotAvailableInBuild = "NOT_AVAILABLE_IN_BUILD";
inline constexpr const char* kDialogDefault = "DIALOG_DEFAULT";
inline constexpr const char* kConfigNotSaved = "CONFIG_NOT_SAVED";
inline constexpr const char* kConfigNotUsed = "CONFIG_NOT_USED";
inline constexpr const char* kConfigBackupUsed = "CONFIG_BACKUP_USED";
inline constexpr const char* kConfigSetAside = "CONFIG_SET_ASIDE";
inline constexpr const char* kConfigBackupNotUsed = "CONFIG_BACKUP_NOT_USED";
inline constexpr const char* kConfigDefaultsUsed = "CONFIG_DEFAULTS_USED";
inline constexpr const char* kConfigBackupNotRegular = "CONFIG_BACKUP_NOT_REGULAR";
inline constexpr const char* kValuesLost = "VALUES_LOST";
inline constexpr const char* kDerivedLost = "DERIVED_DATA_LOST";
inline constexpr const char* kDataBaseNotOpened = "DATABASE_NOT_OPENED";
inline constexpr const char* kDataBaseInUse = "DATABASE_IN_USE";
inline constexpr const char* kDataBaseNotRead = "DATABASE_NOT_READ";
inline constexpr const char* kConversionException = "CONVERSION_EXCEPTION";
inline constexpr const char* kDataBaseWait = "DATABASE_WAIT";
inline constexpr const char* kRunStopped = "RUN_STOPPED";
inline constexpr const char* kRunStoppedImport = "RUN_STOPPED_IMPORT";
inline constexpr const char* kRunStoppedBetween = "RUN_STOPPED_BETWEEN";
inline constexpr const char* kRunEndedAtOnce = "RUN_ENDED_AT_ONCE";
inline constexpr const char* kWindowClosed = "WINDOW_CLOSED";
inline constexpr const char* kStoppedCause = "STOPPED_CAUSE";
inline constexpr const char* kStaleTemporaryRemoved = "STALE_TEMPORARY_REMOVED";
inline constexpr const char* kSourceIsFolder = "SOURCE_IS_FOLDER";
inline constexpr const char* kSourceNotRegular = "SOURCE_NOT_REGULAR";
inline constexpr const char* kSourceLinkBroken = "SOURCE_LINK_BROKEN";
inline constexpr const char* kNoSourceFoundReason = "NO_SOURCE_FOUND_REASON";
inline constexpr const char* kFileNotRegular = "FILE_NOT_REGULAR";
inline constexpr const char* kDataBaseNameTooLong = "DATABASE_NAME_TOO_LONG";
inline constexpr const char* kPartPlaceNotRegular = "PART_PLACE_NOT_REGULAR";
inline constexpr const char* kSingleFileDataBaseUsed = "SINGLE_FILE_DATABASE_USED";
inline constexpr const char* kHelpNotWritten = "HELP_NOT_WRITTEN";
inline constexpr const char* kExportOverSource = "EXPORT_OVER_SOURCE";
inline constexpr const char* kDataBaseHoldsNoValue = "DATABASE_HOLDS_NO_VALUE";
inline constexpr const char* kDestinationIsFolder = "DESTINATION_IS_FOLDER";
inline constexpr const char* kDestinationNotRegular = "DESTINATION_NOT_REGULAR";
// What a node is, for a message's "%s": FIFO, socket, devices, and a link to one of them.
inline constexpr const char* kKindFolder = "KIND_FOLDER";
inline constexpr const char* kKindFifo = "KIND_FIFO";
inline constexpr const char* kKindSocket = "KIND_SOCKET";
inline constexpr const char* kKindCharacterDevice = "KIND_CHARACTER_DEVICE";
inline constexpr const char* kKindBlockDevice = "KIND_BLOCK_DEVICE";
inline constexpr const char* kKindLinkTo = "KIND_LINK_TO";
inline constexpr const char* kConfigNotRegular = "CONFIG_NOT_REGULAR";
inline constexpr const char* kThreadNotStarted = "THREAD_NOT_STARTED";
inline constexpr const char* kOutOfMemory = "OUT_OF_MEMORY";
inline constexpr const char* kDoingRun = "DOING_RUN";
inline constexpr const char* kDoingConfig = "DOING_CONFIG";
inline constexpr const char* kDoingSettings = "DOING_SETTINGS";
inline constexpr const char* kDoingConversion = "DOING_CONVERSION";

// Keys of the converter's table used here.
inline constexpr const char* kHdsFileNoValue = "HDS_FILE_NO_VALUE";
inline constexpr const char* kTdmFileOpenError = "TDM_FILE_OPEN_ERROR";
inline constexpr const char* kTdmFileWriteError = "TDM_FILE_WRITE_ERROR";

// Keys of the window's table used here.
inline constexpr const char* kNoSourceFound = "NO_SOURCE_FOUND";
inline constexpr const char* kNotAllFilesConverted = "NOT_ALL_FILES_CONVERTED";
inline constexpr const char* kFileNotOpened = "FILE_NOT_OPENED";

// Registers the three tables with the process's catalogue.
void RegisterMorvaneMessages();

// The text of `key` in the current language; a single blank for a key without text.
std::string MorvaneText(const char* key);

// What a FIFO, socket or device is, in the current language ("a FIFO", "a symbolic link to a
// socket"); empty for other nodes.
std::string FileKindName(const Platform::TPFileNode& node);

// `text` with the system's reason for the errno value `error` after it in parentheses
// ("Could not create file /a/x.dwk. (Read-only file system)"); `text` alone when `error` is 0.
std::string WithSystemReason(const std::string& text, int error);

}  // namespace Morvane
