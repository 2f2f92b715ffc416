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
};

}  // namespace

void RegisterWaveExportMessages() {
  GlobalTranslator().AddStringArray(kWaveExportMessages, static_cast<int>(std::size(kWaveExportMessages) / 3), 2);
}

std::string WaveText(const char* key) { return GlobalTranslator().Translate(key); }

}  // namespace Morvane
