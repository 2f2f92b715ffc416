// What the settings button of the window asks for.
#include "Morvane/SettingsDialogRequest.h"

#include "Morvane/ConverterLoop.h"
#include "Morvane/ProgramConfig.h"

namespace Morvane {

// The format picks the dialog's kind and its section; the three text formats share
// "Converter/ASCII" and differ only in fileType.
std::optional<TPSettingsDialogRequest> PrepareSettingsDialog(DestinationFormat format,
                                                              const TPConverterTable& table) {
  // Checked first, because the nodes asked for below belong to the current configuration.
  if (CurrentProgramConfig() == nullptr) return std::nullopt;
  TPSettingsDialogRequest request;
  switch (format) {
    case DestinationFormat::Csv:
    case DestinationFormat::Txt:
    case DestinationFormat::Xml:
      request.kind = TPSettingsDialogKind::Ascii;
      request.node = SettingsNode("Converter/ASCII");
      // Csv gives 0, Txt 1 and, as the only case left here, Xml 2.
      request.fileType = format == DestinationFormat::Csv ? 0 : format == DestinationFormat::Txt ? 1 : 2;
      break;
    case DestinationFormat::Tdm:
      request.kind = TPSettingsDialogKind::Tdm;
      request.node = SettingsNode("Converter/DIADEM");
      break;
    case DestinationFormat::Wave:
      request.kind = TPSettingsDialogKind::Wave;
      request.node = SettingsNode("Converter/WAVE");
      PrepareWaveSettings(table);
      break;
    default:
      return std::nullopt;
  }
  // A request that is returned therefore has a node that is not null.
  if (request.node == nullptr) return std::nullopt;
  return request;
}

}  // namespace Morvane
