#pragma once
// ConvertRingData: the registered ring files of a ring-data set into one database over a range,
// and the driver's rows for ring-data sources (the probe that registers the set, the conversion
// that takes it, the start of the measurement software). Runs on the thread that drives the
// conversion.
#include <cstdint>
#include <string>

#include "Common/Time/UTCTime.h"
#include "Morvane/ConverterTable.h"
#include "Morvane/Import/RingDataSet.h"

namespace Morvane {

// Orders the set's files, leaves out superseded ones, reads every file selected for from..to
// into the new database `dest` and gives each channel met its configuration valid from `from`.
// `rawSamples` is the decoder's flag (CompressBlockValues). True when everything was stored;
// after the open, a failure keeps what was stored and says so (DEST_INCOMPLETE). Ends with a
// summary line.
bool ConvertRingData(TPRingDataSet& set, const std::string& source, const std::string& dest, TPUTCTime from,
                     TPUTCTime to, uint8_t meanCode, bool rawSamples);

// Starts `<install folder>Ostrivo d=<dest>`; false (logged) when it does not start.
bool StartMeasurementSoftware(const std::string& dest);

// Fills the table's ring-data rows; the probe and the conversion share one set.
void AddRingDataRows(TPConverterTable& table);

}  // namespace Morvane
