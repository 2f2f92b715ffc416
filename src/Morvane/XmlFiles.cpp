#include "Morvane/XmlFiles.h"

#include "Morvane/Export/AsciiFormat.h"
#include "Morvane/MorvaneMessages.h"
#include "Platform/FileSystem.h"

namespace Morvane {

std::string XmlReadCause(Common::TPXMLReadOutcome outcome, const std::string& error) {
  const bool damaged = outcome == Common::TPXMLReadOutcome::Damaged;
  const std::string reason = MorvaneText(damaged ? kSettingsFileMalformed : kSettingsFileUnreadable);
  return error.empty() ? reason : reason + " (" + error + ")";
}

std::string XmlReadCause(Common::TPXMLConfig& loaded) {
  return XmlReadCause(loaded.LastReadOutcome(), loaded.LastReadError());
}

std::unique_ptr<Common::TPXMLConfig> LoadXmlFile(const std::string& path, std::string& cause) {
  cause.clear();
  if (!Platform::FileExists(path)) {
    // A FIFO, socket or device is named for what it is; it is never opened.
    const Platform::TPFileNode node = Platform::LookAtFile(path);
    cause = Platform::IsSpecialFile(node.kind)
                ? CFormat(MorvaneText(kSettingsFileIsKind).c_str(), FileKindName(node).c_str())
                : MorvaneText(kSettingsFileMissing);
    return nullptr;
  }
  Common::SPXMLConfigSettings settings;
  settings.fileName = path;
  settings.readOnly = true;
  settings.callerReports = true;
  auto config = std::make_unique<Common::TPXMLConfig>(settings);
  if (!config->Error() && config->Root() != nullptr && config->LastReadOutcome() == Common::TPXMLReadOutcome::Read) {
    return config;
  }
  cause = XmlReadCause(*config);
  return nullptr;
}

}  // namespace Morvane
