#pragma once
// The importers' message table (English, German) and the rule every importer follows once its
// destination database is open: a failure keeps what was stored, closes the database cleanly,
// never deletes it and says that it is incomplete. Registered once at start-up.
#include <functional>
#include <string>

namespace Morvane {

// Keys of the importers' table.
inline constexpr const char* kDestIncomplete = "DEST_INCOMPLETE";
inline constexpr const char* kExportNameInvalid = "MEMEXPORT_NAME_INVALID";
inline constexpr const char* kStatusFileUnreadable = "STATUS_FILE_UNREADABLE";
inline constexpr const char* kChannelConfigNotUsed = "CHANNEL_CONFIG_NOT_USED";
inline constexpr const char* kDeviceIdMadeUp = "DEVICE_ID_MADE_UP";
inline constexpr const char* kFixedNameAmbiguous = "FIXED_NAME_AMBIGUOUS";
inline constexpr const char* kDataBaseStopped = "DATABASE_STOPPED";
inline constexpr const char* kConfigRefused = "CONFIG_REFUSED";
inline constexpr const char* kNoValueMade = "NO_VALUE_MADE";
inline constexpr const char* kImportSummary = "IMPORT_SUMMARY";
inline constexpr const char* kStorageGroupsNone = "STORAGE_GROUPS_NONE";
inline constexpr const char* kStorageGroupListUnusable = "STORAGE_GROUP_LIST_UNUSABLE";
inline constexpr const char* kGroupNameFileNotUsed = "GROUP_NAME_FILE_NOT_USED";
inline constexpr const char* kStorageGroupNoExport = "STORAGE_GROUP_NO_EXPORT";
inline constexpr const char* kStorageGroupNoSpan = "STORAGE_GROUP_NO_SPAN";
inline constexpr const char* kStorageGroupsSeveral = "STORAGE_GROUPS_SEVERAL";
inline constexpr const char* kStorageGroupChosen = "STORAGE_GROUP_CHOSEN";
inline constexpr const char* kStorageGroupCancelled = "STORAGE_GROUP_CANCELLED";
inline constexpr const char* kLegacyLibraryMissing = "LEGACY_LIBRARY_MISSING";
inline constexpr const char* kLegacyFileReason = "LEGACY_FILE_REASON";
inline constexpr const char* kLegacyValuesRefused = "LEGACY_VALUES_REFUSED";
inline constexpr const char* kLegacyTextCut = "LEGACY_TEXT_CUT";
inline constexpr const char* kLegacyTypeNotCarried = "LEGACY_TYPE_NOT_CARRIED";
inline constexpr const char* kLegacyValuesLeftOut = "LEGACY_VALUES_LEFT_OUT";
inline constexpr const char* kLegacyValuesMerged = "LEGACY_VALUES_MERGED";
inline constexpr const char* kLegacyConfigMissing = "LEGACY_CONFIG_MISSING";
inline constexpr const char* kLegacyPartRemoved = "LEGACY_PART_REMOVED";
inline constexpr const char* kServiceConfigNotUsed = "SERVICE_CONFIG_NOT_USED";
inline constexpr const char* kRingDescriptionUnusable = "RING_DESCRIPTION_UNUSABLE";
inline constexpr const char* kRingFolders = "RING_FOLDERS";
inline constexpr const char* kRingFilesNone = "RING_FILES_NONE";
inline constexpr const char* kRingFilesEmpty = "RING_FILES_EMPTY";
inline constexpr const char* kRingNoneRegistered = "RING_NONE_REGISTERED";
inline constexpr const char* kRingFilesRefused = "RING_FILES_REFUSED";
inline constexpr const char* kRingRangeEmpty = "RING_RANGE_EMPTY";
inline constexpr const char* kRingEntrySkipped = "RING_ENTRY_SKIPPED";
inline constexpr const char* kRingSetChanged = "RING_SET_CHANGED";
inline constexpr const char* kRingFileShrank = "RING_FILE_SHRANK";
inline constexpr const char* kRingFilesSuperseded = "RING_FILES_SUPERSEDED";
inline constexpr const char* kRingFolderUnreadable = "RING_FOLDER_UNREADABLE";
inline constexpr const char* kConfigFolderUnreadable = "CONFIG_FOLDER_UNREADABLE";
inline constexpr const char* kConfigRootWithoutChannel = "CONFIG_ROOT_WITHOUT_CHANNEL";

// Registers the table with the process's catalogue.
void RegisterImporterMessages();

// The text of `key` in the current language; a single blank for a key without text.
std::string ImporterText(const char* key);

// The importer rule at the end of a conversion. Closes the conversion's database when one is
// set (FILE_CLOSE_ERROR with `dest` when the close fails, which fails the result); when the
// destination had been opened (`opened`) and the result is false, logs DEST_INCOMPLETE with
// `dest` and `source`. Answers the result; never deletes a file.
bool FinishImport(bool result, bool opened, const std::string& dest, const std::string& source);
// The same with the importer's own close (true when there was nothing to close).
bool FinishImport(bool result, bool opened, const std::string& dest, const std::string& source,
                  const std::function<bool()>& close);

}  // namespace Morvane
