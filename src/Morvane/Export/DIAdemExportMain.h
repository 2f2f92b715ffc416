#pragma once
// The TDM export's file: created and laid out for the rows (equidistant: one group with the
// waveform properties; block: one group per row with its time-stamp channel), and saved and
// closed at the end. Every library code counts; a failure is logged once with its code. GUI
// thread, within one export.
#include <string>

#include "Morvane/Export/DIAdemSamples.h"
#include "Morvane/Export/DIAdemSettings.h"

namespace Morvane {

// The waveform increment and unit the file states (in the current language); a Warning when
// they are derived from Interval because the settings' pair does not equal it.
SPWaveformInterval ExportWaveformInterval(const SPDIAdemConfig& config);

// Creates the file object at `destination` ("Keldrun TDM-Export") and lays out the context's
// rows, filling their handles. False after a TDM_FILE_OPEN_ERROR line with the first failing
// code; the file object is then closed unsaved.
bool OpenDIAdemFile(TTdmLibrary& library, const std::string& destination, TPDIAdemContext& context,
                    const SPWaveformInterval& waveform, DDCFileHandle& file);

// Saves the file when `save` and closes it. False after a TDM_FILE_WRITE_ERROR line with the
// first failing code.
bool CloseDIAdemFile(TTdmLibrary& library, const std::string& destination, DDCFileHandle file, bool save);

}  // namespace Morvane
