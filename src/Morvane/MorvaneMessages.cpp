// The program's message tables and the help text.
#include "Morvane/MorvaneMessages.h"

#include "Common/Runtime/TPStringTranslator.h"
#include "Morvane/CommandLine.h"
#include "Morvane/Export/AsciiFormat.h"
#include "Platform/FileSystem.h"

namespace Morvane {

namespace {

// ConverterLoop MESSAGES: key, English, German.
const char* const kConverterLoopMessages[] = {
    "UNSUPPORTED_SOURCE_FORMAT", "Filetyp of '%s' is not supported.", "Datei '%s' hat ein nicht unterstütztes Format.",
    "FILE_READ_ERROR", "File '%s' cannot be read.", "Datei '%s' kann nicht gelesen werden.",
    "FILE_CONFIG_READ_ERROR", "Configuration for file '%s' cannot be read.",
    "Konfiguration für Datei '%s' kann nicht gelesen werden.",
    "TDM_FILE_OPEN_ERROR", "File '%s' cannot be opened. TDM-Error %i", "Datei '%s' kann nicht geöffnet werden. TDM-Fehler %i",
    "TDM_FILE_WRITE_ERROR", "File '%s' cannot be written. TDM-Error %i",
    "Datei '%s' kann nicht geschrieben werden. TDM-Fehler %i",
    "FILE_OPEN_ERROR", "File '%s' cannot be opened.", "Datei '%s' kann nicht geöffnet werden.",
    "FILE_CLOSE_ERROR", "File '%s' cannot be closed.", "Datei '%s' kann nicht geschlossen werden.",
    "OPEN_DWK_FILE", "Open DWK file '%s'", "Öffne DWK Datei '%s'",
    "READ_DWK_FILE", "Read DWK file", "Lese DWK Datei",
    "DWK_FILE_INFO", "DWK file contains %d channels within timerange %s - %s",
    "DWK Datei enthält %d Kanäle und Messdaten im Zeitbereich %s - %s",
    "RECOGNIZED_CHANNELS", "Number of recognized channels %d", "Anzahl erkannter Kanäle %d",
    "CLOSE_DWK_FILE", "DWK file closed", "DWK Datei geschlossen",
    "READ_INFO", "Values read: %d, values written: %d", "Gelesene Messdaten: %d, Geschriebene Messdaten: %d",
    "READ_HDS_FILE", "Read HDS/HDD file", "Lese HDS/HDD Datei",
    "OPEN_HDS_FILE", "Open HDS/HDD file '%s'", "Öffne HDS/HDD Datei '%s'",
    "HDS_FILE_OPENED", "HDS/HDD file '%s' opened", "HDS/HDD Datei '%s' geöffnet",
    "CLOSE_HDS_FILE", "Close HDS/HDD file", "Schliesse HDS/HDD Datei",
    "HDS_FILE_CLOSED", "HDS/HDD file closed", "HDS/HDD Datei geschlossen",
    "HDS_FILE_INFO", "HDS/HDD file contains %d channels within timerange %s - %s",
    "HDS/HDD Datei enthält %d Kanäle und Messdaten im Zeitbereich %s - %s",
    kHdsFileNoValue, "HDS/HDD file contains %d channels and no value",
    "HDS/HDD Datei enthält %d Kanäle und keine Messdaten",
    "FILE_READONLY", "Could not open file %s to write. File is read only.",
    "Die Datei %s kann nicht zum Schreiben geöffnet werden. Die Datei ist schreibgeschützt.",
    "CREATE_FILE_FAILED", "Could not create file %s.", "Die Datei %s kann nicht erzeugt werden.",
    "WRONG_TIME", "Could not open file %s, time of values is not in usable range.",
    "Die Datei %s kann nicht geöffnet werden, die Zeitstempel der Daten sind nicht im gültigen Bereich",
    "READ_CHANNEL_CONFIG", "Read channel configuration", "Lese Kanal Konfiguration",
};

// MainWindow MESSAGES.
const char* const kMainWindowMessages[] = {
    "SOME_FILES_SELECTED", "more than 1 file selected", "Mehrere Dateien ausgewählt",
    "NOT_ALL_FILES_CONVERTED", "Not all files could be converted correctly.",
    "Nicht alle Dateien konnten fehlerfrei konvertiert werden.",
    "FILE_NOT_OPENED", "Could not open file %s. File may be in used or corrupted.",
    "Die Datei kann nicht geöffnet werden %s. Die Datei ist möglicherweise in Benutzung oder Defekt.",
    "PATH_DOESNT_EXISTS", "Path of destination '%s' doesn't exists.", "Pfad der Zieldatei '%s' existiert nicht.",
    "SELECT_STORAGEGROUP_CAPTION", "Select", "Auswahl",
    "SELECT_STORAGEGROUP_LABEL", "Selection of the storage group to be converted",
    "Auswahl der zu konvertierenden Speichergruppe",
    "CONVERT_WITH_ERROR",
    "Not all files could be converted correctly.\nAdditional information is available in the log file.",
    "Nicht alle Dateien konnten fehlerfrei konvertiert werden.\nWeitergehende Informationen stehen in der Logdatei.",
    "NO_SOURCE_FOUND", "No source file found: %s", "Keine Quelldatei gefunden: %s",
};

// The program's own texts.
const char* const kProgramMessages[] = {
    kOptionValueNotRead, "Option %s takes no value: '%s' is not read as a source file.",
    "Option %s erwartet keinen Wert: '%s' wird nicht als Quelldatei gelesen.",
    kDestinationMissing, "Option -d needs a destination file name.", "Option -d braucht den Namen einer Zieldatei.",
    kOutputBesideSource, "Option -e has no value: the output goes beside the source.",
    "Option -e hat keinen Wert: die Ausgabe wird neben die Quelldatei geschrieben.",
    kDataBaseSourceToDwk, "A .hds source is exported as a DWK file: '%s' is written, not the database named with -d.",
    "Eine .hds Quelldatei wird als DWK Datei exportiert: '%s' wird geschrieben, nicht die mit -d genannte Datenbank.",
    kArgumentNotOption, "'%s' is no option (its second character is not a letter a to z) and is ignored.",
    "'%s' ist keine Option (ihr zweites Zeichen ist kein Buchstabe a bis z) und wird ignoriert.",
    kSettingsFileNotUsed, "The settings file '%s' is not used: %s. The export takes the settings stored in the "
    "configuration file.",
    "Die Einstellungsdatei '%s' wird nicht verwendet: %s. Der Export nimmt die in der Konfigurationsdatei "
    "gespeicherten Einstellungen.",
    kSettingsFileMissing, "there is no file of that name", "es gibt keine Datei dieses Namens",
    kSettingsFileIsKind, "it is %s, not a regular file", "sie ist %s, keine reguläre Datei",
    kSettingsFileNotRegular, "it is not a regular file (but a FIFO, socket or device)",
    "sie ist keine reguläre Datei (sondern eine FIFO, ein Socket oder ein Gerät)",
    kSettingsFileIsFolder, "it is a folder", "sie ist ein Ordner",
    kSettingsFileEmpty, "it is empty", "sie ist leer",
    kSettingsFileMalformed, "it is not well-formed XML", "sie ist kein wohlgeformtes XML",
    kSettingsFileUnreadable, "it cannot be read", "sie kann nicht gelesen werden",
    kSettingsFileOtherRoot, "its root element is <%s>, not <%s> or <%s>",
    "ihr Wurzelelement ist <%s>, nicht <%s> oder <%s>",
    kSourceKindSkipped, "'%s' is of another kind than the first source: it and the rest of '%s' are not converted.",
    "'%s' ist von anderer Art als die erste Quelldatei: sie und der Rest von '%s' werden nicht konvertiert.",
    kExportOptionIgnored, "Option %s applies only to .hds sources and is ignored.",
    "Option %s gilt nur für .hds Quelldateien und wird ignoriert.",
    kTdmNotAvailable, "Option %s is ignored: the DIAdem export is not available, its library '%s' was not found.",
    "Option %s wird ignoriert: der DIAdem Export ist nicht verfügbar, seine Bibliothek '%s' wurde nicht gefunden.",
    kTdmNotAvailableWritten,
    "Option %s is ignored: the DIAdem export is not available, its library '%s' was not found. Written instead: %s.",
    "Option %s wird ignoriert: der DIAdem Export ist nicht verfügbar, seine Bibliothek '%s' wurde nicht gefunden. "
    "Stattdessen geschrieben: %s.",
    kTdmIntervalDerived, "The TDM settings state %d '%s' for a grid of %lld ns: the file states %s %s instead.",
    "Die TDM-Einstellungen nennen %d '%s' für ein Raster von %lld ns: die Datei nennt stattdessen %s %s.",
    kIntervalUnreadable, "The Interval '%s' in the settings file '%s' cannot be read: %s. The export uses 1 minute "
    "(PT1M).",
    "Das Intervall '%s' in der Einstellungsdatei '%s' ist nicht lesbar: %s. Der Export verwendet 1 Minute (PT1M).",
    kIntervalRefused, "The Interval '%s' in the settings file '%s' is %lld ns; the export needs one longer than 0 ns: "
    "nothing is written to '%s'.",
    "Das Intervall '%s' in der Einstellungsdatei '%s' beträgt %lld ns; der Export braucht eines über 0 ns: nach '%s' "
    "wird nichts geschrieben.",
    kIntervalBlank, "it begins or ends with a blank", "es beginnt oder endet mit einem Leerzeichen",
    kIntervalLowerCase, "its letters must be upper case (P, Y, M, D, T, H, S)",
    "seine Buchstaben müssen groß geschrieben sein (P, Y, M, D, T, H, S)",
    kIntervalComma, "its decimal sign must be a dot, not a comma", "sein Dezimalzeichen muss ein Punkt sein, kein Komma",
    kIntervalTooLong, "it is 32,768 days or longer; the reader takes up to 32,767 days and a part of a day",
    "es ist 32.768 Tage oder länger; gelesen werden bis zu 32.767 Tage und ein Teil eines Tages",
    kIntervalNumberTooLarge, "its seconds are above 2,147,483,647, the largest number the reader takes",
    "seine Sekunden sind mehr als 2.147.483.647, die größte Zahl, die gelesen wird",
    kIntervalNoDuration, "it is no duration such as PT1M, PT0.5S or P1DT2H (the parts in this order, a fraction only "
    "in the seconds)",
    "es ist keine Dauer wie PT1M, PT0.5S oder P1DT2H (die Teile in dieser Reihenfolge, ein Bruchteil nur bei den "
    "Sekunden)",
    kTdmExportFailed, "The TDM export to '%s' failed: %s. Nothing of it is saved; an older file of that name is kept.",
    "Der TDM-Export nach '%s' ist fehlgeschlagen: %s. Nichts davon wird gespeichert; eine ältere Datei dieses Namens bleibt.",
    kTdmReasonTimeOut, "a read did not finish within a minute", "ein Lesen wurde nicht innerhalb einer Minute fertig",
    kTdmReasonRefused, "the database refused a read", "die Datenbank hat ein Lesen abgelehnt",
    kTdmReasonReadFailed, "a read failed or was ended from outside", "ein Lesen ist fehlgeschlagen oder wurde von außen beendet",
    kTdmReasonOverflow, "the values of one instant exceed the read buffer's full count",
    "die Werte eines Zeitpunkts übersteigen die Füllgrenze des Lesepuffers",
    kTdmReasonBuffer, "the values to be written exceed the collection buffer", "die zu schreibenden Werte übersteigen den Sammelpuffer",
    kTdmReasonWrite, "the file could not be written", "die Datei konnte nicht geschrieben werden",
    kTdmValuesClamped,
    "%lld values of channel '%s' lie outside -2147483647 to 2147483647 and are limited to that range.",
    "%lld Werte des Kanals '%s' liegen außerhalb von -2147483647 bis 2147483647 und werden auf diesen Bereich "
    "begrenzt.",
    kConvertDisabled, "Nothing is converted: %s", "Es wird nichts konvertiert: %s",
    kNotAvailableInBuild, "%s is not available in this build", "%s ist in diesem Build nicht verfügbar",
    kDialogDefault, "No display: %s takes its default answer: %s",
    "Keine Anzeige: %s nimmt die Vorgabe: %s",
    kConfigNotSaved, "The configuration file %s is in use by another run and is not saved.",
    "Die Konfigurationsdatei %s wird von einem anderen Lauf benutzt und nicht gespeichert.",
    kConfigNotUsed, "The configuration file '%s' cannot be used: %s. %s",
    "Die Konfigurationsdatei '%s' ist nicht verwendbar: %s. %s",
    kConfigBackupUsed, "Its backup '%s' is used instead.", "Stattdessen wird ihre Sicherung '%s' verwendet.",
    kConfigSetAside,
    "Its backup '%s' cannot be used either: %s. The file was set aside as '%s' and its backup as '%s'; the "
    "default settings are used.",
    "Ihre Sicherung '%s' ist auch nicht verwendbar: %s. Die Datei wurde als '%s' und ihre Sicherung als '%s' "
    "beiseitegelegt; es gelten die Standardeinstellungen.",
    kConfigBackupNotUsed, "Its backup '%s' cannot be used either: %s. The default settings are used.",
    "Ihre Sicherung '%s' ist auch nicht verwendbar: %s. Es gelten die Standardeinstellungen.",
    kConfigDefaultsUsed, "The default settings are used.", "Es gelten die Standardeinstellungen.",
    kConfigBackupNotRegular,
    "The backup '%s' of the configuration file is %s, not a regular file: it is neither read nor replaced, and a "
    "save keeps no backup.",
    "Die Sicherung '%s' der Konfigurationsdatei ist %s, keine reguläre Datei: sie wird weder gelesen noch ersetzt, "
    "und beim Speichern bleibt keine Sicherung.",
    kValuesLost, "Values of '%s' were lost: %s", "Messdaten von '%s' gingen verloren: %s",
    kDerivedLost, "Derived data of '%s' were lost: %s", "Abgeleitete Daten von '%s' gingen verloren: %s",
    kDataBaseNotOpened, "The database '%s' could not be opened: %s", "Die Datenbank '%s' konnte nicht geöffnet werden: %s",
    kDataBaseInUse, "The database '%s' could not be opened: another run of the program or another program is using it.",
    "Die Datenbank '%s' konnte nicht geöffnet werden: ein anderer Lauf des Programms oder ein anderes Programm verwendet sie.",
    kDataBaseNotRead, "The database '%s' could not be read: %s", "Die Datenbank '%s' konnte nicht gelesen werden: %s",
    kConversionException, "The conversion of '%s' ended with an exception: %s",
    "Die Konvertierung von '%s' endete mit einer Ausnahme: %s",
    kDataBaseWait, "Still waiting for the database '%s' (%s).", "Warte noch auf die Datenbank '%s' (%s).",
    kRunStopped, "The conversion was stopped by %s. The unfinished export was removed and older files kept.",
    "Die Konvertierung wurde durch %s angehalten. Der unfertige Export wurde entfernt und ältere Dateien behalten.",
    kRunStoppedImport, "The conversion was stopped by %s. The database keeps the values stored before the stop.",
    "Die Konvertierung wurde durch %s angehalten. Die Datenbank behält die vor dem Anhalten gespeicherten Messdaten.",
    kRunStoppedBetween, "The conversion was stopped by %s.", "Die Konvertierung wurde durch %s angehalten.",
    kRunEndedAtOnce,
    "The conversion was ended at once by a second %s. An unfinished export is left as a hidden temporary file "
    "beside its destination, which the next run to that destination removes; a database keeps the values its "
    "flushes stored.",
    "Die Konvertierung wurde durch ein zweites %s sofort beendet. Ein unfertiger Export bleibt als versteckte "
    "temporäre Datei neben seinem Ziel, die der nächste Lauf zu diesem Ziel entfernt; eine Datenbank behält die "
    "Messdaten, die ihre Sicherungen gespeichert haben.",
    kWindowClosed, "The window was closed by %s.", "Das Fenster wurde durch %s geschlossen.",
    kStoppedCause, "the conversion was stopped", "die Konvertierung wurde angehalten",
    kStaleTemporaryRemoved, "Removed '%s', a temporary file that an earlier run left unfinished.",
    "'%s' entfernt, eine temporäre Datei, die ein früherer Lauf unfertig hinterließ.",
    kSourceIsFolder,
    "No source file found: '%s' is a folder. Give its MemExportConfig.xml or its .memexport files instead.",
    "Keine Quelldatei gefunden: '%s' ist ein Ordner. Stattdessen seine MemExportConfig.xml oder seine .memexport "
    "Dateien angeben.",
    kSourceNotRegular, "The source '%s' is not a regular file (but a FIFO, socket or device) and is not read.",
    "Die Quelldatei '%s' ist keine reguläre Datei (sondern eine FIFO, ein Socket oder ein Gerät) und wird nicht "
    "gelesen.",
    kNoSourceFoundReason, "No source file found: %s (its folder cannot be read: %s)",
    "Keine Quelldatei gefunden: %s (ihr Ordner kann nicht gelesen werden: %s)",
    kSourceLinkBroken, "The source '%s' is a symbolic link whose target cannot be reached.",
    "Die Quelldatei '%s' ist ein symbolischer Verweis, dessen Ziel nicht erreichbar ist.",
    kFileNotRegular, "The file '%s' is not a regular file (but a FIFO, socket or device) and is not read.",
    "Die Datei '%s' ist keine reguläre Datei (sondern eine FIFO, ein Socket oder ein Gerät) und wird nicht gelesen.",
    kDataBaseNameTooLong,
    "The multi-part database name '%s' is too long (%s bytes): its part files' names would pass 255 bytes. The "
    "longest .hdd name that works has %s bytes.",
    "Der Name der mehrteiligen Datenbank '%s' ist zu lang (%s Bytes): die Namen ihrer Teildateien wären länger als "
    "255 Bytes. Der längste mögliche .hdd-Name hat %s Bytes.",
    kPartPlaceNotRegular,
    "The multi-part database '%s' cannot be written: '%s', where one of its part files goes, is %s, not a regular "
    "file. Nothing is written.",
    "Die mehrteilige Datenbank '%s' kann nicht geschrieben werden: '%s', wo eine ihrer Teildateien hinkommt, ist %s, "
    "keine reguläre Datei. Es wird nichts geschrieben.",
    kSingleFileDataBaseUsed,
    "'%s' exists: the values go into this single-file database, not into the multi-part database '%s'.",
    "'%s' existiert: die Messdaten kommen in diese einteilige Datenbank, nicht in die mehrteilige Datenbank '%s'.",
    kHelpNotWritten, "The help text could not be written: %s", "Der Hilfetext konnte nicht geschrieben werden: %s",
    kExportOverSource, "The export to '%s' is refused: that is its source '%s' itself. Nothing is written.",
    "Der Export nach '%s' wird abgelehnt: das ist seine Quelldatei '%s' selbst. Es wird nichts geschrieben.",
    kDataBaseHoldsNoValue,
    "The database '%s' holds no value: its export holds no value, and the times of its range are left empty.",
    "Die Datenbank '%s' enthält keine Messdaten: ihr Export enthält keine Messdaten, die Zeiten seines Bereichs "
    "bleiben leer.",
    kDestinationIsFolder, "The destination '%s' is a folder: name a file instead. Nothing is written.",
    "Das Ziel '%s' ist ein Ordner: stattdessen eine Datei angeben. Es wird nichts geschrieben.",
    kDestinationNotRegular, "The destination '%s' is %s, not a regular file: name a file instead. Nothing is written.",
    "Das Ziel '%s' ist %s, keine reguläre Datei: stattdessen eine Datei angeben. Es wird nichts geschrieben.",
    kKindFolder, "a folder", "ein Ordner",
    kKindFifo, "a FIFO", "eine FIFO",
    kKindSocket, "a socket", "ein Socket",
    kKindCharacterDevice, "a character device", "ein zeichenorientiertes Gerät",
    kKindBlockDevice, "a block device", "ein blockorientiertes Gerät",
    kKindLinkTo, "a symbolic link to %s", "ein symbolischer Verweis auf %s",
    kConfigNotRegular,
    "The configuration file '%s' is not a regular file: it is neither read nor replaced, and nothing is converted.",
    "Die Konfigurationsdatei '%s' ist keine reguläre Datei: sie wird weder gelesen noch ersetzt, und es wird nichts "
    "konvertiert.",
    kThreadNotStarted, "its thread %s could not be started (%s)", "ihr Thread %s konnte nicht gestartet werden (%s)",
    kOutOfMemory,
    "Out of memory while %s. The run ends here: older files are kept, a file it was writing is left unfinished "
    "(the next run removes an unfinished export; a database keeps what it had stored).",
    "Kein Speicher mehr beim %s. Der Lauf endet hier: ältere Dateien bleiben, eine Datei, die er schrieb, bleibt "
    "unfertig (der nächste Lauf entfernt einen unfertigen Export; eine Datenbank behält, was sie gespeichert hatte).",
    kDoingRun, "running the program", "Ausführen des Programms",
    kDoingConfig, "reading the configuration file '%s'", "Lesen der Konfigurationsdatei '%s'",
    kDoingSettings, "reading the settings file '%s'", "Lesen der Einstellungsdatei '%s'",
    kDoingConversion, "converting '%s' into '%s'", "Konvertieren von '%s' nach '%s'",
};

// Taking the table by reference to an array lets the compiler deduce N, the count of its strings,
// so no row count has to be kept by hand when rows are added. A plain pointer would not match this
// parameter. The arrays have static storage, so the pointers in them stay valid until the program
// ends.
template <size_t N>
void Register(const char* const (&table)[N]) {
  // Each row is a key and its two texts, so N / 3 is the number of rows: the window's table has 24
  // strings and registers 8 rows. The division drops a remainder without a message. Adjacent
  // literals join into one string, so a comma lost between two texts would leave 23 strings,
  // register 7 rows and shift every later key into a text column. Long texts rely on the same
  // joining, so a line end without a comma inside a text is intended.
  GlobalTranslator().AddStringArray(table, static_cast<int>(N / 3), 2);
}

// The help's rows: label, English, German (empty: the English text).
struct THelpRow {
  // An empty label marks a line without an option, such as a heading; HelpText then writes the
  // words alone, without a tab before them.
  const char* label;
  // Must be filled in each row, since it is also what a German reader gets when the German text is
  // empty.
  const char* english;
  // Use "" and not a null pointer for a missing translation: HelpRows reads the first character
  // without testing the pointer.
  const char* german;
};

// The order of the rows is the order of the printed help. These texts carry no keys and do not go
// through the translator, so the help does not depend on RegisterMorvaneMessages having run. The
// table is local to this file and HelpRows alone reads it, so adding a row here describes an
// option but does not make the program accept one.
const THelpRow kHelpRows[] = {
    {"", "Call", "Aufruf"},
    {"", "Morvane filename1 filename2 [-d filename] [ -i ] [ -m] [-u] [-c filename] [-q]", ""},
    {"", "Commandline options", "Kommandozeilenparameter:"},
    {"- filenameX", "Source filename(s) to convert", "Dateiname(n) der zu konvertierenden Datei(en)"},
    {"- -d filename", "As option the (common) destination filename ",
     "Optional die (gemeinsame) Zieldatei in die konvertiert werden soll."},
    // A .hdd source is refused: the exports take .hds sources only.
    {"-a", "Option to convert into ASCII format. Only for .hds input files.",
     "Option für die Konvertierung ins ASCII format. Nur für .hds Quelldateien möglich."},
    {"-x", "Option to convert into DIAdem-TDM format. Only for .hds input files.", ""},
    {"-o", "Option to disable channellist and use original handles",
     "Option um Kanalliste zu deaktivieren und direkt die original Handles zu verwenden."},
    {"-i", "Option to ignore unknown channels", "Option um nicht bekannte Kanäle automatisch zu ignorieren"},
    {"-m", "Option to add unknown channels manually (with confirmation) to channellist",
     "Option um nicht bekannte Kanäle manuell (Nachfrage) in die Kanalliste zu übernehmen"},
    {"-t", "Option to collect similar channels", ""},
    {"-u", "Option to not save the channellist at exit", "Option um die Kanalliste beim Beenden nicht zu speichern"},
    {"-c filename", "As option the filename with the channellist configuration",
     "Optional die Kanalliste in / aus angegebener Datei zu speichern / laden"},
    {"-v", "Option to run invisible", "Option um Programfester nicht anzuzeigen."},
    {"-p n", "Option to set trend optimization for ( n = 1 (low) .. 8 (high) ) sample rate.",
     "Option für die Trend Optimierung für ( n = 1 (langsame) .. 8 (schnelle)) Abtastrate."},
    {"-l n", "Option to set language. 1 = English, 2 = German",
     "Option für die Sprachauswahl. 1 = Englisch, 2 = Deutsch"},
};

}  // namespace

// Has to run before MorvaneText or FileKindName is used, since both look their texts up in the
// catalogue filled here. No key occurs in two of the tables, so the order of the three calls does
// not matter; a new key has to be unique across all of them to keep that so. Both texts of a row
// take the same conversions in the same order, because a caller passes one list of arguments
// whichever language is set. A translation that swapped a %s and a %lld would make the formatting
// read the wrong argument.
void RegisterMorvaneMessages() {
  // Most keys of this table are written as literals, while the header repeats some of them as
  // constants, such as kTdmFileOpenError for "TDM_FILE_OPEN_ERROR". The compiler does not tie the
  // two together: renaming one side alone compiles, but the lookup by the constant no longer finds
  // the row.
  Register(kConverterLoopMessages);
  // The same holds here for kNoSourceFound, kNotAllFilesConverted and kFileNotOpened, whose keys
  // stand in this table as literals.
  Register(kMainWindowMessages);
  // This table holds whole messages and also pieces made to fill a %s of another message. With
  // kSettingsFileEmpty as its reason, kSettingsFileNotUsed reads "The settings file 'a.xml' is not
  // used: it is empty. The export takes ...". Such pieces start in lower case and have no full
  // stop, as the outer message supplies it. The German pieces agree with their noun: "sie" for the
  // settings file, "es" for the interval. A piece can therefore not be reused for another noun
  // without checking its German text.
  Register(kProgramMessages);
}

// The text is looked up at each call, so it follows the language set at that moment; a string kept
// from an earlier call stays in the old language. The result is still the raw text with its %s and
// %d in place: the caller formats it, with arguments that match the types and order in the table.
std::string MorvaneText(const char* key) {
  const std::string text = GlobalTranslator().Translate(key);
  // Because a blank replaces an empty text, the result is never empty. A caller cannot detect a
  // missing key with empty(), and a message with a missing text shows up as a blank and not as an
  // error.
  return text.empty() ? std::string(" ") : text;
}

// Works in two steps: the switch picks the key for the kind, then the text is looked up and, for a
// link, wrapped in a second text. The result is a phrase without a full stop, meant for the middle
// of a sentence: kSettingsFileIsKind turns "a FIFO" into "it is a FIFO, not a regular file". An
// empty result means that the node has no such phrase, never that a text is missing, since
// MorvaneText does not return an empty string.
std::string FileKindName(const Platform::TPFileNode& node) {
  const char* key = nullptr;
  // A kind added to TPFileKind needs a case here, either with a key of its own or among those that
  // return empty, because the lookup below relies on the switch having set the key.
  switch (node.kind) {
    case Platform::TPFileKind::Fifo: key = kKindFifo; break;
    case Platform::TPFileKind::Socket: key = kKindSocket; break;
    case Platform::TPFileKind::CharacterDevice: key = kKindCharacterDevice; break;
    case Platform::TPFileKind::BlockDevice: key = kKindBlockDevice; break;
    // A folder gets a phrase just as the special files do, so a link to one gives "a symbolic link
    // to a folder". A caller that has its own message for folders, such as kDestinationIsFolder,
    // has to test the kind first and cannot count on an empty result here.
    case Platform::TPFileKind::Folder: key = kKindFolder; break;
    // These two return before the link flag is looked at. A node marked as a link with the kind
    // Regular or Missing therefore gives an empty string too, and not "a symbolic link to" with
    // nothing after it.
    case Platform::TPFileKind::Missing:
    case Platform::TPFileKind::Regular: return {};
  }
  // Looked up before the link is considered, because both results need it: alone for a plain node,
  // or as the argument of the link's text. Keeping it in a variable also keeps the characters
  // behind c_str() alive during the formatting.
  const std::string kind = MorvaneText(key);
  // The catalogue text of kKindLinkTo is itself the format, so its one %s has to stay in both
  // languages. For a link to a socket, English gives "a symbolic link to a socket" and German "ein
  // symbolischer Verweis auf ein Socket".
  return node.link ? CFormat(MorvaneText(kKindLinkTo).c_str(), kind.c_str()) : kind;
}

// Takes the error as a number and does not read errno itself, since translating and formatting the
// message may change errno on the way. A caller should save errno right after the failed call,
// before it builds the text: in one call expression, the order in which the two arguments are
// evaluated is not fixed.
std::string WithSystemReason(const std::string& text, int error) {
  // 0 stands for "no system reason", so a caller can pass its error value on without testing it
  // first, and no parentheses appear with a meaningless reason in them.
  if (error == 0) return text;
  // The reason is joined on and does not pass through a format, so a percent sign in it or in a
  // file name already placed in the text does no harm. For the same reason the text has to be
  // fully formatted before it comes here; a %s still in it would be shown as it is.
  return text + " (" + Platform::SystemErrorText(error) + ")";
}

// Chooses the words by the argument and not by the translator's current language, so help can be
// produced in either language without changing that setting. The value 2 selects German, as in the
// help for -l; 1 and every other number, including 0 and negative ones, give English. Nothing is
// rejected. The pairs hold strings of their own, so a caller may change or keep them without
// touching the table.
std::vector<std::pair<std::string, std::string>> HelpRows(int language) {
  std::vector<std::pair<std::string, std::string>> rows;
  for (const THelpRow& row : kHelpRows) {
    // The fallback works row by row, so German help can contain English lines. With language 2,
    // the row for -a is German, while -x and -t have an empty German text and come out in English.
    // The label is the same in both languages.
    rows.emplace_back(row.label, (language == 2 && row.german[0] != '\0') ? row.german : row.english);
  }
  return rows;
}

// Joins the rows of HelpRows into one text, one line for each row, so both forms of the help share
// their wording, order and fallback. English starts with the lines "Call", the call's pattern and
// "Commandline options", followed by "- filenameX", a tab and "Source filename(s) to convert".
std::string HelpText(int language) {
  std::string text;
  // The vector returned by HelpRows is a temporary, but the range-based for keeps it alive until
  // the loop ends, so the references to label and words stay valid in the body.
  for (const auto& [label, words] : HelpRows(language)) {
    // The tab separates the option from its words and is written only after a label. Without this
    // test, the headings would begin with a tab and be indented like a description.
    if (!label.empty()) text += label + "\t";
    text += words;
    // Added after each row, the last one included, so the text already ends with a line break and
    // whoever prints it needs no further one.
    text += '\n';
  }
  return text;
}

}  // namespace Morvane
