// The importers' message table and their closing rule.
#include "Morvane/Import/ImporterMessages.h"

#include "Common/Runtime/TPLog.h"
#include "Common/Runtime/TPStringTranslator.h"
#include "Morvane/ConverterLoop.h"
#include "Morvane/MorvaneMessages.h"

namespace Morvane {

namespace {

// Key, English, German.
const char* const kImporterMessages[] = {
    kDestIncomplete, "Destination '%s' holds only part of the data of '%s'.",
    "Ziel '%s' enthält nur einen Teil der Daten von '%s'.",
    kExportNameInvalid, "The name of '%s' gives no valid time span (__fromtime__ ... __totime__ ...).",
    "Der Name von '%s' ergibt keinen gültigen Zeitbereich (__fromtime__ ... __totime__ ...).",
    kStatusFileUnreadable, "The device status file '%s' cannot be used: %s.",
    "Die Gerätestatusdatei '%s' ist nicht verwendbar: %s.",
    kChannelConfigNotUsed, "The channel configuration '%s' is not used: %s.",
    "Die Kanalkonfiguration '%s' wird nicht verwendet: %s.",
    kDeviceIdMadeUp, "No device id for the export tree '%s': the made-up id %s is used.",
    "Keine Geräte-ID für den Exportbaum '%s': die erfundene ID %s wird verwendet.",
    kFixedNameAmbiguous, "Several entries match '%s': %s", "Mehrere Einträge passen zu '%s': %s",
    kDataBaseStopped, "The database stopped taking values while '%s' was read.",
    "Die Datenbank nahm keine Messdaten mehr an, während '%s' gelesen wurde.",
    kConfigRefused, "The database refused the configuration of channel 0x%s of '%s'.",
    "Die Datenbank lehnte die Konfiguration von Kanal 0x%s aus '%s' ab.",
    kNoValueMade, "'%s' holds %s records but none became a value: %s",
    "'%s' enthält %s Datensätze, aber keiner wurde zum Messwert: %s",
    kImportSummary, "'%s' %s: %s", "'%s' %s: %s",
    kStorageGroupsNone, "'%s' holds no readable storage group.", "'%s' enthält keine lesbare Speichergruppe.",
    kStorageGroupListUnusable, "The storage-group list '%s' cannot be used: %s.",
    "Die Speichergruppenliste '%s' ist nicht verwendbar: %s.",
    kGroupNameFileNotUsed, "The name file '%s' of storage group %s is not used: %s. The group is called '%s'.",
    "Die Namensdatei '%s' der Speichergruppe %s wird nicht verwendet: %s. Die Gruppe heißt '%s'.",
    kStorageGroupNoExport, "The storage group '%s' of '%s' holds no memory export in '%s'.",
    "Die Speichergruppe '%s' von '%s' enthält keinen Speicherexport in '%s'.",
    kStorageGroupNoSpan, "The memory exports of the storage group '%s' in '%s' give no time span (start not before end).",
    "Die Speicherexporte der Speichergruppe '%s' in '%s' ergeben keinen Zeitbereich (Beginn nicht vor Ende).",
    kStorageGroupsSeveral, "'%s' holds several storage groups (%s); the first is converted, the main window chooses another.",
    "'%s' enthält mehrere Speichergruppen (%s); die erste wird konvertiert, das Hauptfenster wählt eine andere.",
    kStorageGroupChosen, "Storage group %s '%s' is converted from '%s' over %s - %s.",
    "Speichergruppe %s '%s' wird aus '%s' im Bereich %s - %s konvertiert.",
    kStorageGroupCancelled, "No storage group of '%s' was chosen.", "Keine Speichergruppe von '%s' wurde gewählt.",
    kLegacyLibraryMissing, "The legacy-format library '%s' cannot be used, legacy files are not converted: %s",
    "Die Bibliothek für Altdateien '%s' ist nicht nutzbar, Altdateien werden nicht konvertiert: %s",
    kLegacyFileReason, "Legacy file '%s': %s", "Altdatei '%s': %s",
    kLegacyValuesRefused, "Channel %s: the database refused %s values.",
    "Kanal %s: die Datenbank lehnte %s Messdaten ab.",
    kLegacyTextCut, "Channel %s: a text of more than 255 bytes was cut: %s",
    "Kanal %s: ein Text mit mehr als 255 Bytes wurde gekürzt: %s",
    kLegacyTypeNotCarried, "Channel %s: values of type %s are not carried by legacy files.",
    "Kanal %s: Messdaten vom Typ %s werden von Altdateien nicht übernommen.",
    kLegacyValuesLeftOut,
    "Channel %s '%s': values left out: %s (legacy files hold numbers only, no texts, times or complex values).",
    "Kanal %s '%s': ausgelassene Messdaten: %s (Altdateien enthalten nur Zahlen, keine Texte, Zeiten oder komplexen "
    "Werte).",
    kLegacyValuesMerged,
    "Channel %s '%s': values merged into the value before them in the same millisecond: %s (legacy times are read "
    "to the millisecond).",
    "Kanal %s '%s': mit dem Messwert davor in derselben Millisekunde zusammengelegte Messdaten: %s (Zeiten von "
    "Altdateien werden auf die Millisekunde gelesen).",
    kLegacyConfigMissing, "The configuration of a channel of '%s' did not arrive.",
    "Die Konfiguration eines Kanals von '%s' kam nicht an.",
    kLegacyPartRemoved, "Part '%s' of the failed split was removed.",
    "Teil '%s' der fehlgeschlagenen Aufteilung wurde entfernt.",
    kServiceConfigNotUsed, "The service configuration '%s' is not used: %s. New channels get new IDs.",
    "Die Dienstkonfiguration '%s' wird nicht verwendet: %s. Neue Kanäle erhalten neue IDs.",
    kRingDescriptionUnusable, "The ring-data description '%s' cannot be used: %s.",
    "Die Ringdaten-Beschreibung '%s' ist nicht verwendbar: %s.",
    kRingFolders, "Ring data of '%s': configurations in '%s', ring files in '%s'.",
    "Ringdaten von '%s': Konfigurationen in '%s', Ringdateien in '%s'.",
    kRingFilesNone, "No ring file of '%s' matches '%s' in '%s'.",
    "Keine Ringdatei von '%s' passt zu '%s' in '%s'.",
    kRingFilesEmpty, "The ring files of '%s' hold no entry.", "Die Ringdateien von '%s' enthalten keinen Eintrag.",
    kRingNoneRegistered, "No ring file of '%s' can be registered (%s found, %s refused, %s without a value): %s",
    "Keine Ringdatei von '%s' kann registriert werden (%s gefunden, %s abgelehnt, %s ohne Messwert): %s",
    kRingFilesRefused, "%s ring files of '%s' were refused: %s", "%s Ringdateien von '%s' wurden abgelehnt: %s",
    kRingRangeEmpty, "The range %s - %s of '%s' holds no value.", "Der Bereich %s - %s von '%s' enthält keinen Messwert.",
    kRingEntrySkipped, "An entry of %s bytes at 0x%s of '%s' was skipped.",
    "Ein Eintrag von %s Bytes bei 0x%s von '%s' wurde übersprungen.",
    kRingSetChanged, "The ring data of '%s' changed since it was chosen: it is read again.",
    "Die Ringdaten von '%s' haben sich seit der Auswahl geändert: sie werden neu gelesen.",
    kRingFileShrank,
    "The ring file '%s' holds %s bytes, fewer than the %s bytes listed for it: the values of the missing bytes are "
    "not converted.",
    "Die Ringdatei '%s' enthält %s Bytes, weniger als die für sie aufgelisteten %s Bytes: die Messdaten der fehlenden "
    "Bytes werden nicht konvertiert.",
    kRingFilesSuperseded,
    "%s of the %s ring files of '%s' are not read: each is superseded by a file of the same start and tag that ends "
    "later or is not smaller.",
    "%s der %s Ringdateien von '%s' werden nicht gelesen: jede wird von einer Datei mit gleichem Beginn und gleicher "
    "Kennung abgelöst, die später endet oder nicht kleiner ist.",
    kRingFolderUnreadable, "The ring files of '%s' cannot be looked for: their folder '%s' cannot be read (%s).",
    "Die Ringdateien von '%s' können nicht gesucht werden: ihr Ordner '%s' kann nicht gelesen werden (%s).",
    kConfigFolderUnreadable,
    "The channel configurations of '%s' cannot be read: their folder '%s' cannot be read (%s).",
    "Die Kanalkonfigurationen von '%s' können nicht gelesen werden: ihr Ordner '%s' kann nicht gelesen werden (%s).",
    kConfigRootWithoutChannel, "its root element <%s> holds no element <Channel>",
    "ihr Wurzelelement <%s> enthält kein Element <Channel>",
};

}  // namespace

// The table has static storage and holds pointers to string constants, so the pointers handed over
// stay valid for the rest of the process.
void RegisterImporterMessages() {
  // The array is flat, three strings a message, so its size divided by 3 is the number of
  // messages, and the 2 equals the number of texts after each key. Six strings make two messages;
  // five would count as one, and a string missing in the middle would shift each later key onto a
  // text. Several long texts are written as adjacent literals that the compiler joins, so a comma
  // forgotten between two entries also joins them without an error and breaks the groups of three.
  GlobalTranslator().AddStringArray(kImporterMessages, static_cast<int>(std::size(kImporterMessages) / 3), 2);
}

// The callers pass the returned text to LogFormat as its format, so the number and order of the %s
// in each language must match the arguments at the call. kRingFileShrank, for example, takes the
// file name, the bytes held and the bytes listed, in that order in both languages. The string is
// returned by value; as a temporary in the call it lives until LogFormat returns. Changing a
// text's placeholders means changing its callers and the other language with it.
std::string ImporterText(const char* key) { return MorvaneText(key); }

// The form for importers that write through the driver's ConvertDataBase. It only supplies the
// close step; the order of closing and logging is kept in the overload below, so both forms follow
// the same rule. ConvertRingData also calls it after a failed open, with both flags false.
bool FinishImport(bool result, bool opened, const std::string& dest, const std::string& source) {
  // A null ConvertDataBase counts as a successful close, and the short circuit keeps CloseHdsFile
  // from being called then. The lambda captures nothing and reads the global when the other
  // overload runs it, not when it is built.
  return FinishImport(result, opened, dest, source, [] { return ConvertDataBase == nullptr || CloseHdsFile(); });
}

// Closing comes before the decision about the message, because a failed close can still turn a
// good result into a bad one. The close function must not be empty: calling an empty std::function
// throws.
bool FinishImport(bool result, bool opened, const std::string& dest, const std::string& source,
                  const std::function<bool()>& close) {
  // Runs whatever result and opened say, so a failed conversion still has its stored part closed,
  // and a database left set after a failed open is closed as well.
  if (!close()) {
    LogConversionError("FILE_CLOSE_ERROR", dest);
    // Set before the test below, so a conversion that went well until its close logs two messages:
    // FILE_CLOSE_ERROR for the destination, then DEST_INCOMPLETE.
    result = false;
  }
  // With opened false nothing is said here about a partial destination: in ConvertRingData the
  // failed open has already been logged by LogOpenError. With opened true and result true after a
  // good close, nothing is logged either.
  if (opened && !result) {
    // Destination first, then source, as the two %s of the text expect; swapping them would
    // compile and name the wrong file as incomplete.
    LogFormat(LOG_ERROR, LOG_CLASS_SYSTEM, 0, 0, ImporterText(kDestIncomplete), dest.c_str(), source.c_str());
  }
  // This can be false where the caller passed true, so the caller must go on with the returned
  // value. ConvertRingData assigns it to its own result before it picks "complete" or "incomplete"
  // for the summary line.
  return result;
}

}  // namespace Morvane
