#pragma once
// The XML document of the text export, written piece by piece as bytes (every tab, line feed
// and blank is part of the format): prolog, root and Header, per section a Data element with
// its Config elements and its Measurement elements or Block-form Value elements, and the root
// end. Each writer returns false on a short or failed write. GUI thread, within one export.
#include <cstdint>
#include <string>

#include "Common/Time/UTCTime.h"

namespace Common {
class TPStream;
}
namespace Client {
class TPValue;
}

namespace Morvane {

struct SPAsciiConfig;
class TPAsciiExportContext;

// The schema beside the program, named in the root element.
inline constexpr const char* kXmlSchemaFile = "KeldrunDataExport.xsd";

// Prolog, root start (the schema in `installFolder`) and Header element.
bool WriteXmlHeader(Common::TPStream& stream, const SPAsciiConfig& config, const std::string& sourceName,
                    const TPUTCTime& begin, const TPUTCTime& end, const std::string& installFolder);
bool WriteXmlDataBegin(Common::TPStream& stream);
bool WriteXmlDataEnd(Common::TPStream& stream);
bool WriteXmlExportEnd(Common::TPStream& stream);

// The Config element of one row (nothing, true, beyond the rows), or of every row.
bool WriteXmlConfig(Common::TPStream& stream, unsigned rowIndex, const TPAsciiExportContext& context);
bool WriteXmlConfigs(Common::TPStream& stream, const TPAsciiExportContext& context);

// A Measurement element's start (the line time, 1 ns later in Equidistant mode) and end.
bool WriteXmlMeasurementBegin(Common::TPStream& stream, const TPUTCTime& time, const SPAsciiConfig& config);
bool WriteXmlMeasurementEnd(Common::TPStream& stream);

// One Value element; `kind` "Avg", "Min", "Max" or null; blockForm false gives the
// Measurement form.
bool WriteXmlValue(Common::TPStream& stream, const Client::TPValue* value, uint8_t rowType, const char* kind,
                   bool valueState, bool blockForm);

// One State element per named bit, each after `indent`.
bool WriteXmlStates(Common::TPStream& stream, uint64_t state, const std::string& indent);

}  // namespace Morvane
