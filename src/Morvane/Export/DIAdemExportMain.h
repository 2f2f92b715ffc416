#pragma once
// The TDM export's file: created and laid out for the rows (equidistant: one group with the
// waveform properties; block: one group per row with its time-stamp channel), and saved and
// closed at the end. Every library code counts; a failure is logged once with its code. GUI
// thread, within one export.
#include <functional>
#include <string>

#include "Morvane/Export/DIAdemSamples.h"
#include "Morvane/Export/DIAdemSettings.h"
#include "Morvane/Export/ExportChannelConfigs.h"
#include "Morvane/Export/ExportReadLoop.h"

namespace Common {
class TPXMLNode;
}

namespace Morvane {

// The waveform increment and unit the file states (in the current language); a Warning when
// they are derived from Interval because the IntervalValue or IntervalUnit the settings state
// does not give it (missing keys take their defaults silently).
SPWaveformInterval ExportWaveformInterval(const SPDIAdemConfig& config);

// Creates the file object at `destination` ("Keldrun TDM-Export") and lays out the context's
// rows, filling their handles. False after a TDM_FILE_OPEN_ERROR line with the first failing
// code; the file object is then closed unsaved.
bool OpenDIAdemFile(TTdmLibrary& library, const std::string& destination, TPDIAdemContext& context,
                    const SPWaveformInterval& waveform, DDCFileHandle& file);

// Saves the file when `save` and closes it. False after a TDM_FILE_WRITE_ERROR line with the
// first failing code.
bool CloseDIAdemFile(TTdmLibrary& library, const std::string& destination, DDCFileHandle file, bool save);

// What an export reads from and writes through, with the waits and clock tests inject.
struct SPDIAdemExportSeams {
  TPExportDatabase& database;
  TTdmLibrary& library;
  SPCollectWaits configWaits;
  std::function<void(uint16_t)> wait;
  std::function<int64_t()> nowNs;
  int64_t timeoutNs = 60'000'000'000;
  // Progress as (done, total): (pass, passes) at each block pass's start, else (percent, 100);
  // the conversion driver's UpdateProgress when empty.
  std::function<void(uint64_t, uint64_t)> progress;
  // The read buffer's full count and the window's value limit (tests force overflows).
  int32_t fullCount = 393'216;
  // The database file read: neither file of the pair may be it, nor a folder (RefuseExportDestination).
  std::string source{};
};

// Exports the read group over start..end into the TDM pair at `destination` with the settings
// of `node` (Converter/DIADEM): equidistant rows on the grid, or every value with its time
// stamp (block mode). True when the pair was saved. Any failure is one Error line; the file is
// then closed unsaved, so an older pair stays. `context` is emptied and left released.
bool ConvertToDIAdem(const std::string& destination, int64_t groupId, const TPUTCTime& start, const TPUTCTime& end,
                     Common::TPXMLNode* node, const SPDIAdemExportSeams& seams, TPDIAdemContext& context);

}  // namespace Morvane
