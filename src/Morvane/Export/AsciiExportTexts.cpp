// The file texts of the text exports and their log texts.
#include "Morvane/Export/AsciiExportTexts.h"

#include <iterator>

#include "Common/Runtime/TPLog.h"
#include "Common/Runtime/TPStringTranslator.h"
#include "Morvane/Export/AsciiFormat.h"
#include "Platform/FileSystem.h"

namespace Morvane {

namespace {

// ASCIIExportMain MESSAGES: key, English, German.
const char* const kAsciiExportMessages[] = {
    "FILE_HEADER_FILENAME", "Filename", "Dateiname",
    "FILE_HEADER_SOURCE", "Source", "Measurement file",
    "FILE_HEADER_COUNT", "Number of channels", "Kanalanzahl",
    "FILE_HEADER_TYPE", "Type of export", "Art des Exports",
    "FILE_HEADER_TYPE_BLOCK", "block", "Block",
    "FILE_HEADER_TYPE_EQUISISTANT", "equidistant", "Äquidistant",
    "FILE_HEADER_TYPE_ADAPTIVE", "adaptive", "Adaptiv",
    "FILE_HEADER_TIME", "Export time", "Exportzeit",
    "FILE_HEADER_STARTTIME", "Start time", "Startzeit",
    "FILE_HEADER_ENDTIME", "End time", "Endzeit",
    "FILE_HEADER_TIMEZONE", "Time zone", "Zeitzone",
    "FILE_HEADER_LOCALTIME", "Local time zone", "Lokale Zeitzone",
    "FILE_HEADER_DEVICETIME", "Source time zone", "Daten Zeitzone",
    "FILE_HEADER_UTCTIME", "UTC time", "UTC Zeit",
    "FILE_HEADER_NAME", "Channel name", "Kanalname",
    "FILE_HEADER_UNIT", "Unit", "Einheit",
    "FILE_HEADER_COMMENT", "Comment", "Kommentar",
    "FILE_HEADER_LOCATION", "Location", "Ort",
    "FILE_HEADER_MIN", "Scope min", "Gültigkeitsbereich von",
    "FILE_HEADER_MAX", "Scope max", "Gültigkeitsbereich bis",
    "FILE_HEADER_END", "End", "Ende",
    "BLOCK_HEADER_DATE", "Date", "Datum",
    "BLOCK_HEADER_TIME", "Time", "Zeit",
    "BLOCK_HEADER_VALUE", "value", "Wert",
    "BLOCK_HEADER_MEAN", "average", "Mittelwert",
    "BLOCK_HEADER_MIN", "minimum", "Minimum",
    "BLOCK_HEADER_MAX", "maximum", "Maximum",
    "VALUE_STATE_FORCED", "Forced", "Erzwungen",
    "VALUE_STATE_INVALID", "Invalid", "Ungültig",
    "VALUE_STATE_CONFIG_ERROR", "ConfigError", "KonfigFehler",
    "VALUE_STATE_HW_FAILURE", "HWFailure", "HWFehler",
    "VALUE_STATE_WIREBREAK", "Wirebreak", "Drahtbruch",
    "VALUE_STATE_OVERRANGE", "Overrange", "ObererMB",
    "VALUE_STATE_UNDERRANGE", "Underrange", "UntererMB",
    "VALUE_STATE_INFINITE", "Infinite", "Unendlich",
    "VALUE_STATE_INCOMPLETE", "Incomplete", "Unvollständig",
    "VALUE_STATE_INTERMITTENT", "Intermittent", "Unterbrochen",
};
// Each row is three consecutive strings, key, English, German, so 37 rows must make 111 entries. A
// row added without raising kAsciiExportTextRows, or a row that lost one of its texts, stops the
// build here. Without this check the loop in AsciiExportTextKeys could run past the array or pick
// up texts as keys. The order inside a row is not checked.
static_assert(std::size(kAsciiExportMessages) == kAsciiExportTextRows * 3);

// The text exports' log texts.
const char* const kAsciiExportLogMessages[] = {
    kAsciiFormatRefused, "Channel '%s': the number format '%s' cannot be used; '%%f' is used instead.",
    "Kanal '%s': das Zahlenformat '%s' ist nicht verwendbar; stattdessen wird '%%f' verwendet.",
    kAsciiConfigsMissing, "The configurations of %d of %d channels did not arrive: the export is abandoned.",
    "Die Konfigurationen von %d von %d Kanälen kamen nicht an: der Export wird abgebrochen.",
    kAsciiValueWithoutConfig, "A value of channel %lld without configuration was skipped.",
    "Ein Messwert von Kanal %lld ohne Konfiguration wurde übergangen.",
    kAsciiGroupMissing, "The channel group %lld of the export does not exist: the export is abandoned.",
    "Die Kanalgruppe %lld des Exports existiert nicht: der Export wird abgebrochen.",
    kAsciiExportFailedKept, "The export to '%s' failed: %s. The older file was kept.",
    "Der Export nach '%s' ist fehlgeschlagen: %s. Die vorhandene Datei bleibt erhalten.",
    kAsciiExportFailedNoFile, "The export to '%s' failed: %s. No file was written.",
    "Der Export nach '%s' ist fehlgeschlagen: %s. Es wurde keine Datei geschrieben.",
    kAsciiFileExtRefused, "The file extension '%s' holds '/' or a NUL character: no file is written.",
    "Die Dateiendung '%s' enthält '/' oder ein NUL-Zeichen: es wird keine Datei geschrieben.",
    kAsciiCauseTimeOut, "a read did not finish within %lld ms", "ein Lesevorgang endete nicht innerhalb von %lld ms",
    kAsciiCauseRefused, "the database refused to start a read", "die Datenbank hat einen Lesevorgang abgelehnt",
    kAsciiCauseReadFailed, "a read failed with code %d", "ein Lesevorgang schlug mit Code %d fehl",
    kAsciiCauseReadStopped, "a read was stopped (code %d)", "ein Lesevorgang wurde angehalten (Code %d)",
    kAsciiCauseOverflow, "one instant holds more values than a read takes (%d)",
    "ein Zeitpunkt hält mehr Werte, als ein Lesevorgang aufnimmt (%d)",
    kAsciiCauseIntervalFull, "the interval buffer is full", "der Intervallpuffer ist voll",
    kAsciiCauseWrite, "writing failed: %s", "das Schreiben schlug fehl: %s",
    kAsciiCauseCommit, "the file could not be put in place: %s", "die Datei konnte nicht abgelegt werden: %s",
    kAsciiCauseChannels, "the channel list is incomplete", "die Kanalliste ist unvollständig",
};

}  // namespace

// Has to run before the first AsciiText call, because the lookups go to the global translator and
// not to the arrays above.
void RegisterAsciiExportMessages() {
  // The 2 is the number of texts after the key, so a row spans 1 + 2 = 3 strings. Adding a
  // language means changing this argument, the factor 3 in the size check and the stride in
  // AsciiExportTextKeys together.
  GlobalTranslator().AddStringArray(kAsciiExportMessages, kAsciiExportTextRows, 2);
  // The log table has no row constant; its count comes from the array itself, here 48 strings / 3
  // = 16 rows. The division drops a remainder silently, so every entry needs its key and both
  // texts or all later rows shift.
  GlobalTranslator().AddStringArray(kAsciiExportLogMessages, static_cast<int>(std::size(kAsciiExportLogMessages) / 3), 2);
}

// Only the file-text table is listed; the keys of the log texts are not part of the result.
std::vector<std::string> AsciiExportTextKeys() {
  std::vector<std::string> keys;
  // The key is every third string: row 2 reads index 6, FILE_HEADER_COUNT. The size check above
  // keeps the highest index, 36 * 3 = 108, inside the array.
  for (int row = 0; row < kAsciiExportTextRows; ++row) keys.emplace_back(kAsciiExportMessages[row * 3]);
  return keys;
}

// Nothing is cached here: each call asks the translator again. For the log keys the result is a
// printf format, so the caller must pass arguments that match its directives in number, type and
// order.
std::string AsciiText(const char* key) { return GlobalTranslator().Translate(key); }

// Builds the message in two stages, because the cause is itself a translated format. With the
// English texts and a full disk the inner one gives "writing failed: No space left on device",
// which then becomes the second text of "The export to '...' failed: ... No file was written."
void LogExportWriteFailed(const std::string& destination, int error) {
  // The temporaries behind the c_str() pointers live only to the end of this statement, so the
  // finished cause is kept in a string of its own.
  const std::string cause = CFormat(AsciiText(kAsciiCauseWrite).c_str(), Platform::SystemErrorText(error).c_str());
  // Both languages name the destination first and the cause second. A translation that swapped the
  // two %s would swap the contents too.
  LogFormat(LOG_ERROR, LOG_CLASS_SYSTEM, 0, 0, AsciiText(kAsciiExportFailedNoFile), destination.c_str(), cause.c_str());
}

}  // namespace Morvane
