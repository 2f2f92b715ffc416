/*
 * Turns a path into a loaded read-only XML document, or into the words that say why there is none.
 * LoadXmlFile asks NoFileCause first and builds a config only when that answer is empty. If the
 * load then fails, XmlReadCause words the cause from the outcome and error text the config kept.
 */
#include "Morvane/XmlFiles.h"

#include <filesystem>

#include "Morvane/Export/AsciiFormat.h"
#include "Morvane/MorvaneMessages.h"
#include "Platform/FileSystem.h"

namespace Morvane {

std::string XmlReadCause(Common::TPXMLReadOutcome outcome, const std::string& error) {
  // Any outcome other than Damaged gets the "unreadable" wording.
  const bool damaged = outcome == Common::TPXMLReadOutcome::Damaged;
  const std::string reason = MorvaneText(damaged ? kSettingsFileMalformed : kSettingsFileUnreadable);
  return error.empty() ? reason : reason + " (" + error + ")";
}

std::string XmlReadCause(Common::TPXMLConfig& loaded) {
  return XmlReadCause(loaded.LastReadOutcome(), loaded.LastReadError());
}

std::string NoFileCause(const std::string& path) {
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(path, error);
  // A missing name, or a plain file where the path needs a folder, goes on to the missing-file
  // text below; other errors, such as denied access, carry the system's text.
  if (error && error != std::errc::no_such_file_or_directory && error != std::errc::not_a_directory) {
    return XmlReadCause(Common::TPXMLReadOutcome::Unreadable, Platform::SystemErrorText(error.value()));
  }
  if (error || !std::filesystem::exists(status)) return MorvaneText(kSettingsFileMissing);
  if (std::filesystem::is_directory(status)) return MorvaneText(kSettingsFileIsFolder);
  // A FIFO, socket or device is named for what it is; it is never opened.
  const Platform::TPFileNode node = Platform::LookAtFile(path);
  if (Platform::IsSpecialFile(node.kind)) return CFormat(MorvaneText(kSettingsFileIsKind).c_str(), FileKindName(node).c_str());
  return {};
}

std::unique_ptr<Common::TPXMLConfig> LoadXmlFile(const std::string& path, std::string& cause) {
  cause = NoFileCause(path);
  if (!cause.empty()) return nullptr;
  Common::SPXMLConfigSettings settings;
  settings.fileName = path;
  settings.readOnly = true;
  settings.callerReports = true;
  auto config = std::make_unique<Common::TPXMLConfig>(settings);
  if (!config->Error() && config->Root() != nullptr && config->LastReadOutcome() == Common::TPXMLReadOutcome::Read) {
    return config;
  }
  // Taken before the return, because the config that holds the outcome is destroyed with it.
  cause = XmlReadCause(*config);
  return nullptr;
}

}  // namespace Morvane
