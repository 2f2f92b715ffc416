#pragma once
// What the settings button of the window asks for: the dialog of the checked export format
// with its configuration node, created when missing (and, for WAVE, the channel order filled
// from the first source first). The dialogs themselves belong to the window.
#include <optional>

#include "Morvane/CommandLine.h"
#include "Morvane/ConverterTable.h"

namespace Morvane {

enum class TPSettingsDialogKind { Ascii, Tdm, Wave };

struct TPSettingsDialogRequest {
  TPSettingsDialogKind kind = TPSettingsDialogKind::Ascii;
  Common::TPXMLNode* node = nullptr;
  int fileType = 0;        // ASCII: 0 CSV, 1 TXT, 2 XML
  int timeBaseChoice = 1;  // ASCII: the full choice of time bases
};

// Nothing for the database and legacy formats, or without a program configuration.
std::optional<TPSettingsDialogRequest> PrepareSettingsDialog(DestinationFormat format,
                                                              const TPConverterTable& table);

}  // namespace Morvane
