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

// Rows of the file-text table.
inline constexpr int kAsciiExportTextRows = 37;

// The keys of the file-text table in table order.
std::vector<std::string> AsciiExportTextKeys();

// Registers both tables with the process's catalogue. Start-up, last stage.
void RegisterAsciiExportMessages();

// The text of `key` in the current language (empty for a key without text).
std::string AsciiText(const char* key);

}  // namespace Morvane
