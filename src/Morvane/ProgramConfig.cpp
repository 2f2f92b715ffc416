// The program configuration file.
#include "Morvane/ProgramConfig.h"

#include <atomic>
#include <filesystem>

#include "Common/Runtime/TPLog.h"
#include "Morvane/CommandLine.h"
#include "Morvane/ConverterLoop.h"
#include "Morvane/ConverterState.h"
#include "Morvane/ConverterTable.h"
#include "Morvane/Export/AsciiFormat.h"
#include "Morvane/MorvaneMessages.h"
#include "Morvane/XmlFiles.h"
#include "Morvane/RunActivity.h"
#include "Platform/FileSystem.h"

namespace Morvane {

// ReadOptions overwrites this and Save writes it back, so it belongs to the stored options
// although it lives outside TPConverterState. When Load skips ReadOptions because sources were
// found, the file's value is not taken over.
bool CompressBlockValues = true;

namespace {

// Not owning: the setter stores the bare pointer and nothing here deletes it, so null has to be
// set before the object goes.
std::atomic<TPProgramConfig*> currentConfig{nullptr};

// Stands in for an absent MinVersionRequired. As '9' sorts after the '1' of "1.0", a section
// without the value is refused.
constexpr const char* kMissingVersion = "9.9";
// The root a settings file may have besides its section's own name.
constexpr const char* kSettingsRoot = "Settings";

// A section that is not there (null) is refused like one that asks for too high a version.
bool SectionAccepted(Common::TPXMLNode* section) {
  return section != nullptr &&
         VersionAccepted(section->GetValueString("MinVersionRequired", kMissingVersion, false));
}

// Both values get the same text, so a section written here passes VersionAccepted at the next
// load.
void WriteVersions(Common::TPXMLNode* section) {
  section->SetValue("ConfigVersion", kConfigVersion);
  section->SetValue("MinVersionRequired", kConfigVersion);
}

// Whether `path` (links followed) is there but no regular file: a folder, FIFO, socket or
// device. Looked at without opening it: the open of a FIFO would wait for a writer.
bool PresentButNotRegular(const std::string& path) {
  // The overload with an error code answers false instead of throwing, so a path that cannot be
  // looked at does not count as a folder.
  std::error_code error;
  return NotARegularFile(path) || std::filesystem::is_directory(path, error);
}

// Copies the root of the settings file at `path` into `node`, named `name`, when the file loads
// and its root is `name` or "Settings". Otherwise `node` stays and the answer says why.
std::string CopySettingsFile(const std::string& path, Common::TPXMLNode* node, const char* name) {
  std::error_code error;
  // The checks run before the load so that each gets its own message; `node` is not touched until
  // all of them have passed.
  if (NotARegularFile(path)) return MorvaneText(kSettingsFileNotRegular);
  if (const std::string absent = NoFileCause(path); !absent.empty()) return absent;
  // On an error file_size answers the largest value, not 0, so a file whose size cannot be had is
  // not called empty but goes on to the load, which gives its cause.
  if (std::filesystem::file_size(path, error) == 0 && !error) return MorvaneText(kSettingsFileEmpty);
  std::string cause;
  const std::unique_ptr<Common::TPXMLConfig> loaded = LoadXmlFile(path, cause);
  if (loaded == nullptr) return cause;
  const std::string root = loaded->Root()->GetMyName();
  // For the section "WAVE", a root "WAVE" or "Settings" is taken, while a root "ASCII" is refused
  // with a text naming the root found and both accepted ones.
  if (root != name && root != kSettingsRoot) {
    return CFormat(MorvaneText(kSettingsFileOtherRoot).c_str(), root.c_str(), name, kSettingsRoot);
  }
  Common::TPXMLNode::CopyFromNode(node, loaded->Root(), false);
  // The file's root may have been "Settings"; with the section's own name set after the copy, a
  // lookup such as "Converter/ASCII" still finds the node.
  node->SetMyName(name);
  return {};
}

// The Warning on a configuration file that did not read: its cause and what is used instead;
// empty when the file was read or there was none.
std::string FallbackWarning(const std::string& path, const Common::SPXMLLoadReport& report) {
  using Common::TPXMLLoadFallback;
  if (report.fallback == TPXMLLoadFallback::None) return {};
  const std::string backup = path + Common::kXMLBackupSuffix;
  // Worked out ahead of the cases, though only the texts for files set aside and for an unusable
  // backup take it.
  const std::string backupCause = XmlReadCause(report.backupOutcome, report.backupError);
  std::string instead;
  // One text is picked: the backup was used, the files were set aside, the backup was tried in
  // vain, or, with no backup tried, the defaults are used. It becomes the last part of the warning
  // built below.
  if (report.fallback == TPXMLLoadFallback::Backup) {
    instead = CFormat(MorvaneText(kConfigBackupUsed).c_str(), backup.c_str());
  } else if (report.fallback == TPXMLLoadFallback::SetAside) {
    instead = CFormat(MorvaneText(kConfigSetAside).c_str(), backup.c_str(), backupCause.c_str(),
                      report.setAside.c_str(), report.backupSetAside.c_str());
  } else if (report.backupTried) {
    instead = CFormat(MorvaneText(kConfigBackupNotUsed).c_str(), backup.c_str(), backupCause.c_str());
  } else {
    instead = MorvaneText(kConfigDefaultsUsed);
  }
  return CFormat(MorvaneText(kConfigNotUsed).c_str(), path.c_str(),
                 XmlReadCause(report.outcome, report.error).c_str(), instead.c_str());
}

}  // namespace

// The comparison is of text, not of numbers: "0.9" and "1.0" pass, "1.1" does not, and neither
// does "10.0", because '0' sorts after '.'.
bool VersionAccepted(const std::string& minVersionRequired) { return minVersionRequired <= kConfigVersion; }

TPProgramConfig* CurrentProgramConfig() { return currentConfig.load(); }
void SetCurrentProgramConfig(TPProgramConfig* config) { currentConfig.store(config); }

bool TPProgramConfig::Load(const std::string& path, const TPCommandLine& line, bool sourcesFound,
                           TPConverterState& state, const TPConverterTable& table, std::FILE* err) {
  // Set before the first check, so Path() and SettingsFileOf name the file even when Load answers
  // false.
  path_ = path;
  // Returning here leaves config_ unset on a fresh object, and Save answers false without a
  // document.
  if (PresentButNotRegular(path)) {
    LogFormat(LOG_ERROR, LOG_CLASS_SYSTEM, 0, QuietMode.load() ? 0 : LOG_FLAG_MSGBOX, MorvaneText(kConfigNotRegular),
              path.c_str());
    return false;
  }
  // A FIFO, socket or device at the backup's name is never read, and a save keeps no backup
  // rather than replace it (TPXMLConfig::WriteFileSafely).
  const std::string backup = path + Common::kXMLBackupSuffix;
  // An odd file at the backup's name only brings a warning; the load of the main file goes on.
  const Platform::TPFileNode backupNode = Platform::LookAtFile(backup);
  if (Platform::IsSpecialFile(backupNode.kind)) {
    LogWarningTo(err, CFormat(MorvaneText(kConfigBackupNotRegular).c_str(), backup.c_str(),
                              FileKindName(backupNode).c_str()));
  }
  const TPRunActivity activity(kDoingConfig, path);
  Common::SPXMLConfigSettings settings;
  settings.fileName = path;
  settings.callerReports = true;  // one Warning names the file, its cause and what is used instead
  // The document is read by this constructor, so the load report must be fetched after it and
  // before anything else is done with the document.
  config_ = std::make_unique<Common::TPXMLConfig>(settings);
  const std::string fallback = FallbackWarning(path, config_->LastLoadReport());
  if (!fallback.empty()) LogWarningTo(err, fallback);
  // Done whether or not sources were found, since the export options come from the command line.
  // ReadOptions runs later and, when it does, sets the destination file name anew.
  TakeExportSettings(line, state, err);

  Common::TPXMLNode* header = config_->GetNode(nullptr, "Header", true);
  // A missing Version section comes back as null, which SectionAccepted refuses.
  const bool versionAccepted = SectionAccepted(header->GetChild("Version"));
  Common::TPXMLNode* converter = config_->GetNode(nullptr, "Converter", true);
  converter->GetChild("Options", true);
  oldHdbFileVersion_ = converter->GetValueBool("OldHdbFileVersion", false, false);
  if (!sourcesFound) ReadOptions(state);
  // Both sections must be accepted. A Converter section just created has no MinVersionRequired,
  // falls back to "9.9" and so loads no channel list.
  if (versionAccepted && SectionAccepted(converter) && table.loadChannelList) {
    table.loadChannelList(converter->GetChild("Channels", true));
    channelListLoaded_ = true;
  }
  return true;
}

// Handles one export only: the first that is switched on, in the order ASCII, DIADEM, WAVE. With
// both ASCII and WAVE on, the WAVE section is neither filled nor selected.
void TPProgramConfig::TakeExportSettings(const TPCommandLine& line, TPConverterState& state, std::FILE* err) {
  struct Export {
    bool on;
    const char* path;
    const char* name;
    DestinationFormat format;  // the ASCII section's FileType decides instead
  };
  const Export exports[] = {{line.exportAscii, "Converter/ASCII", "ASCII", DestinationFormat::Csv},
                            {line.exportTdm, "Converter/DIADEM", "DIADEM", DestinationFormat::Tdm},
                            {line.exportWave, "Converter/WAVE", "WAVE", DestinationFormat::Wave}};
  for (const Export& entry : exports) {
    if (!entry.on) continue;
    Common::TPXMLNode* node = config_->GetNode(nullptr, entry.path, true);
    if (!line.settingsFileName.empty()) {
      const TPRunActivity activity(kDoingSettings, line.settingsFileName);
      // When the file is not used, the section keeps what the configuration file gave it, and the
      // export format is still selected below.
      const std::string problem = CopySettingsFile(line.settingsFileName, node, entry.name);
      if (problem.empty()) {
        // SettingsFileOf later compares this address, so it stays meaningful only while config_
        // keeps the node.
        settingsNode_ = node;
        settingsFile_ = line.settingsFileName;
      } else {
        LogWarningTo(err, CFormat(MorvaneText(kSettingsFileNotUsed).c_str(), line.settingsFileName.c_str(),
                                  problem.c_str()));
      }
    }
    // The destination name is held across FormatClick and put back into both fields, so selecting
    // the format cannot change it.
    const std::string remembered = state.commonDestinationFile;
    if (entry.format == DestinationFormat::Csv) {
      // A missing FileType counts as "CSV". A text other than the three below calls no FormatClick
      // and leaves the state's format as it was.
      const std::string fileType = node->GetValueString("FileType", "CSV", false);
      if (fileType == "XML") state.FormatClick(DestinationFormat::Xml);
      if (fileType == "ASCII") state.FormatClick(DestinationFormat::Txt);
      if (fileType == "CSV") state.FormatClick(DestinationFormat::Csv);
    } else {
      state.FormatClick(entry.format);
    }
    state.commonDestinationFile = remembered;
    state.destinationEdit = remembered;
    return;
  }
}

// Compares by address, not by name: a copy of the section, another section or null gets the
// configuration file's path.
const std::string& TPProgramConfig::SettingsFileOf(const Common::TPXMLNode* node) const {
  return node != nullptr && node == settingsNode_ ? settingsFile_ : path_;
}

std::string SettingsFileOf(const Common::TPXMLNode* node) {
  const TPProgramConfig* config = CurrentProgramConfig();
  return config != nullptr ? config->SettingsFileOf(node) : std::string();
}

// Each option has its own default for a file that lacks it. These names must match the ones Save
// writes, or a stored option would not come back.
void TPProgramConfig::ReadOptions(TPConverterState& state) {
  Common::TPXMLNode* options = config_->GetNode(nullptr, "Converter/Options", true);
  CompressBlockValues = options->GetValueBool("CompressBlockValues", true, false);
  state.useChannelList = options->GetValueBool("UseChannelList", true, false);
  state.saveChannels = options->GetValueBool("SaveChannelList", true, false);
  state.autoAppend = options->GetValueBool("AutoAppend", true, false);
  state.useTessaryConfig = options->GetValueBool("UseTessaryConfig", true, false);
  state.collectSimilarChannels = options->GetValueBool("CollectSimilarChannels", false, false);
  state.autoIgnore = options->GetValueBool("AutoIgnore", false, false);
  state.meanValuePrecision = options->GetValueInt("MeanValuePrecision", 3, false);
  // The stored flag becomes 1 or 0, and the enabling of the destination follows it; Save turns any
  // value other than 0 back into true.
  state.destinationType = options->GetValueBool("SameDestFile", false, false) ? 1 : 0;
  state.saveDestinationEnabled = state.destinationType == 1;
  state.commonDestinationFile = options->GetValueString("DestFileName", "", false);
  state.destinationEdit = state.commonDestinationFile;
}

bool TPProgramConfig::Save(const TPConverterState& state, bool hasParameters, const TPConverterTable& table) {
  if (!config_) return false;
  // Answers true because leaving the file alone is the intended result of such a run, not a failed
  // save.
  if (!state.saveChannels && hasParameters) return true;
  config_->GetNode(nullptr, "", true)->SetMyName("Config");
  WriteVersions(config_->GetNode(nullptr, "Header/Version", true));
  Common::TPXMLNode* converter = config_->GetNode(nullptr, "Converter", true);
  WriteVersions(converter);
  // The value read by Load goes back unchanged; the state has no part in it.
  converter->SetValueBool("OldHdbFileVersion", oldHdbFileVersion_);
  converter->RemoveChild("SaveOldHdbFileVersion");
  // With parameters the Options section stays as loaded, so the choices of a command-line run do
  // not replace the stored ones.
  if (!hasParameters) {
    Common::TPXMLNode* options = converter->GetChild("Options", true);
    options->SetValueBool("CompressBlockValues", CompressBlockValues);
    options->SetValueBool("UseChannelList", state.useChannelList);
    options->SetValueBool("SaveChannelList", state.saveChannels);
    options->SetValueBool("AutoAppend", state.autoAppend);
    options->SetValueBool("UseTessaryConfig", state.useTessaryConfig);
    options->SetValueBool("CollectSimilarChannels", state.collectSimilarChannels);
    options->SetValueBool("AutoIgnore", state.autoIgnore);
    options->SetValueInt("MeanValuePrecision", state.meanValuePrecision);
    options->SetValueBool("SameDestFile", state.destinationType != 0);
    // Takes the edit's text rather than commonDestinationFile; ReadOptions fills both from this
    // one value.
    options->SetValue("DestFileName", state.destinationEdit);
  }
  if (state.saveChannels) {
    Common::TPXMLNode* channels = converter->GetChild("Channels", true);
    if (table.storeChannelList) table.storeChannelList(channels);
  }
  // Comes after the document was updated: the nodes in memory then hold the new values although
  // the file does not.
  if (config_->IsReadOnly()) return false;
  return config_->Save(false);
}

}  // namespace Morvane
