#pragma once
// The program configuration file ("Morvane.xml" in the configuration folder, or option c):
// loaded when a run starts, its options read into the state unless the command line found
// sources, the channel list loaded when both version sections are accepted; written back at
// the end of a run. Owns the process's settings document between the two.
#include <cstdio>
#include <memory>
#include <string>

#include "Common/Xml/TPXMLConfig.h"

namespace Morvane {

class TPConverterState;
struct TPCommandLine;
struct TPConverterTable;

inline constexpr const char* kProgramConfigName = "Morvane.xml";
inline constexpr const char* kConfigVersion = "1.0";

// A section's "MinVersionRequired" is accepted when it is not greater than "1.0" byte-wise.
bool VersionAccepted(const std::string& minVersionRequired);

class TPProgramConfig {
 public:
  // Loads `path` (made by the first save when missing; one that does not read: a Warning on `err`
  // naming its cause and what is used instead); takes over the export settings file
  // named on the command line (a file that is not used: a Warning on `err`); reads the options
  // into `state` unless `sourcesFound`; loads the channel list through the table's row when the
  // versions are accepted. False, with an Error (in a box unless QuietMode), for a `path` that is
  // there but no regular file (a folder, FIFO, socket or device): nothing is loaded or saved.
  bool Load(const std::string& path, const TPCommandLine& line, bool sourcesFound, TPConverterState& state,
            const TPConverterTable& table, std::FILE* err = stderr);
  // Writes the state back and saves. A run with parameters and without channel-list saving
  // writes nothing. False when the file was not saved (another run holds it, it could not be
  // read, or the save failed).
  bool Save(const TPConverterState& state, bool hasParameters, const TPConverterTable& table);

  Common::TPXMLConfig* Config() const { return config_.get(); }
  const std::string& Path() const { return path_; }
  // The file the settings of `node` came from: the settings file named on the command line
  // for the section it was copied into, else this configuration file.
  const std::string& SettingsFileOf(const Common::TPXMLNode* node) const;
  // Whether the file is held by another run: it is read, but nothing is saved over it.
  bool HeldElsewhere() const { return config_ && config_->IsHeldElsewhere(); }
  bool ChannelListLoaded() const { return channelListLoaded_; }
  bool OldHdbFileVersion() const { return oldHdbFileVersion_; }

 private:
  void TakeExportSettings(const TPCommandLine& line, TPConverterState& state, std::FILE* err);
  void ReadOptions(TPConverterState& state);

  std::unique_ptr<Common::TPXMLConfig> config_;
  std::string path_;
  const Common::TPXMLNode* settingsNode_ = nullptr;  // the section the settings file was copied into
  std::string settingsFile_;
  bool oldHdbFileVersion_ = false;
  bool channelListLoaded_ = false;
};

// The process's program configuration while a run holds it; null otherwise.
TPProgramConfig* CurrentProgramConfig();
void SetCurrentProgramConfig(TPProgramConfig* config);
// The file the settings of `node` came from in the current program configuration; empty
// outside a run.
std::string SettingsFileOf(const Common::TPXMLNode* node);

// Process-wide flag read by the device readers; true at start.
extern bool CompressBlockValues;

}  // namespace Morvane
