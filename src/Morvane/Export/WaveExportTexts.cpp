// The WAVE export's log texts.
#include "Morvane/Export/WaveExportTexts.h"

#include <iterator>

#include "Common/Runtime/TPStringTranslator.h"

namespace Morvane {

namespace {

// Key, English, German.
const char* const kWaveExportMessages[] = {
    kWaveNoChannels, "The group holds no channel for a WAVE file: nothing is exported.",
    "Die Gruppe enthält keinen Kanal für eine WAVE-Datei: es wird nichts exportiert.",
    kWaveOrderListKept, "The configurations of %d of %d channels did not arrive: the WAVE order list is kept as it was.",
    "Die Konfigurationen von %d von %d Kanälen kamen nicht an: die WAVE-Reihenfolge bleibt unverändert.",
    kWaveFlatRange, "Channel '%s': the range %s .. %s cannot scale samples; its samples are written as 0.",
    "Kanal '%s': der Bereich %s .. %s kann keine Abtastwerte skalieren; sie werden als 0 geschrieben.",
    kWaveRateRefused, "The WAVE sample rate %lld lies outside 1 .. 1000000000 per second.",
    "Die WAVE-Abtastrate %lld liegt außerhalb von 1 .. 1000000000 pro Sekunde.",
    kWaveByteRateRefused, "The WAVE byte rate %lld does not fit into its 32-bit field.",
    "Die WAVE-Byterate %lld passt nicht in ihr 32-Bit-Feld.",
    kWaveBlockAlignRefused, "The WAVE block align %lld does not fit into its 16-bit field.",
    "Die WAVE-Blockausrichtung %lld passt nicht in ihr 16-Bit-Feld.",
    kWaveSizeLimit, "The WAVE file '%s' would pass %lld bytes of samples, more than its size fields hold.",
    "Die WAVE-Datei '%s' würde %lld Bytes an Abtastwerten überschreiten, mehr als ihre Größenfelder fassen.",
    kWaveUnknownGroup, "The database knows no read group %lld: nothing is exported.",
    "Die Datenbank kennt keine Lesegruppe %lld: es wird nichts exportiert.",
    kWaveConfigsMissing, "The configurations of %d of %d channels did not arrive: the WAVE export is abandoned.",
    "Die Konfigurationen von %d von %d Kanälen kamen nicht an: der WAVE-Export wird abgebrochen.",
    kWaveWriteFailed, "The file '%s' could not be written: %s",
    "Die Datei '%s' konnte nicht geschrieben werden: %s",
    kWaveExportFailed, "The WAVE export to '%s' and '%s' failed; older files of these names were kept.",
    "Der WAVE-Export nach '%s' und '%s' ist fehlgeschlagen; ältere Dateien dieser Namen bleiben erhalten.",
    kWavePlaceFailed, "The description '%s' is new, but the WAVE file '%s' could not be put in place: %s",
    "Die Beschreibung '%s' ist neu, aber die WAVE-Datei '%s' konnte nicht abgelegt werden: %s",
    kWaveReadStalled, "Reading the window from %s did not finish within %lld ms.",
    "Das Lesen des Fensters ab %s endete nicht innerhalb von %lld ms.",
    kWaveReadRefused, "The database refused to read the window from %s.",
    "Die Datenbank hat das Lesen des Fensters ab %s abgelehnt.",
    kWaveReadFailed, "Reading the window from %s failed with the result %d.",
    "Das Lesen des Fensters ab %s schlug mit dem Ergebnis %d fehl.",
    kWaveReadOverflow, "The values of %lld ns from %s exceed the read buffer's full count of %d values.",
    "Die Werte von %lld ns ab %s überschreiten die Füllgrenze des Lesepuffers von %d Werten.",
    kWaveCollectOverflow, "The collected values exceed their buffer's limit of %d values.",
    "Die gesammelten Werte überschreiten die Grenze ihres Puffers von %d Werten.",
    kWaveRangeRefused, "Channel '%s': the database refused to measure its range (%d); the configured range is kept.",
    "Kanal '%s': die Datenbank hat die Bereichsmessung abgelehnt (%d); der konfigurierte Bereich bleibt.",
    kWaveRangeFailed, "Channel '%s': its range could not be measured; the configured range is kept.",
    "Kanal '%s': der Bereich konnte nicht gemessen werden; der konfigurierte Bereich bleibt.",
    kWaveNoRanges, "No channel's range could be measured: every channel keeps its configured range.",
    "Für keinen Kanal konnte der Bereich gemessen werden: jeder Kanal behält seinen konfigurierten Bereich.",
};

}  // namespace

// Supplies the WAVE export's log texts in English and German through the program's translator. The
// table is flat, three strings to a message: key, English, German. Its length divided by three
// gives the number of messages, at present 60 / 3 = 20. The division drops a remainder silently,
// so an entry with a missing string would shift every later key and text; add or remove messages
// as whole triples. Registration has to run before the first WaveText call for these texts to be
// found.
void RegisterWaveExportMessages() {
  GlobalTranslator().AddStringArray(kWaveExportMessages, static_cast<int>(std::size(kWaveExportMessages) / 3), 2);
}

// Looks the key up in the translator at each call and returns the text as a string of its own.
// Callers hand it to LogFormat as the format, so a message's placeholders must agree in type and
// order with the arguments at its call, and in both languages. The read overflow message, for
// instance, takes %lld, %s and %d, and its caller passes the window length as long long, the start
// time as text and the full count as int. A translation that moved %s to the front would read the
// wrong arguments, so word order has to bend to the placeholders.
std::string WaveText(const char* key) { return GlobalTranslator().Translate(key); }

}  // namespace Morvane
