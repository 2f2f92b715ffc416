#pragma once
// A source database for the WAVE settings: three block channels of the WAVE kind named "mic"
// (0x71), "Bass" (0x72) and "alpha" (0x74), and a float channel "Level" (0x73). Kept apart from
// the Qt units (the engine's headers use names that Qt defines as macros).
#include <string>

namespace SettingsDialogTest {

// Writes `base`.hds.
void WriteWaveSourceDataBase(const std::string& base);

}  // namespace SettingsDialogTest
