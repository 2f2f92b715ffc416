#include "Common/Runtime/ProgramFolders.h"

#include <sys/stat.h>

#include <exception>
#include <optional>
#include <utility>

#include "Common/Runtime/FileUtils.h"
#include "Common/Runtime/TPException.h"
#include "Common/Runtime/TPLog.h"
#include "Platform/Environment.h"
#include "Platform/FileSystem.h"
#include "Platform/IniFile.h"

namespace {

using Platform::TPSpecialFolder;

// Set by `ReadDefaultDirectors` on the main thread before other threads start.
TPProgramFolders folders;

constexpr char PathDelimiter = '/';
constexpr mode_t FolderMode = 0777;      // narrowed by the umask
constexpr mode_t TempFolderMode = 0700;  // the temporary folder is the user's alone
constexpr const char* SuiteFolder = "Ostrivo/";
constexpr const char* TempSubfolder = "Ostrivo/Temp/";
constexpr const char* SharedTempPrefix = "Ostrivo-";  // + user ID, in the system's temporary folder

// The INI keys in the order they are applied, and the folders they set.
const std::pair<const char*, std::string TPProgramFolders::*> FolderKeys[] = {
    {"TempDir", &TPProgramFolders::temp},
    {"InstallDir", &TPProgramFolders::install},
    {"ConfigDir", &TPProgramFolders::config},
    {"OstrivoConfigDir", &TPProgramFolders::ostrivoConfig},
    {"CommonConfigDir", &TPProgramFolders::commonConfig},
    {"LogDir", &TPProgramFolders::log},
    {"DefaultProjectDir", &TPProgramFolders::project},
    {"DefaultMeasurementDir", &TPProgramFolders::measurement},
    {"DefaultReportDir", &TPProgramFolders::report},
    {"DefaultParameterDir", &TPProgramFolders::parameter},
};

std::string IncludeTrailingDelimiter(std::string text) {
  if (text.empty() || text.back() != PathDelimiter) text += PathDelimiter;
  return text;
}

bool IsRelative(const std::string& folder) { return folder.empty() || folder.front() != PathDelimiter; }

// Folder values in the files may be written the Windows way.
std::string SlashesFromBackslashes(std::string text) {
  for (char& c : text) {
    if (c == '\\') c = PathDelimiter;
  }
  return text;
}

std::string AsciiUpper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

std::string SpecialFolderOr(TPSpecialFolder folder, const std::string& fallback) {
  const std::string path = Platform::SpecialFolderPath(folder);
  return path.empty() ? fallback : path;
}

// A base of relative folders: absolute, with a trailing "/".
std::string Base(const std::string& folder) { return IncludeTrailingDelimiter(Platform::FullPath(folder)); }

std::string Under(const std::string& base, const std::string& folder) {
  return IsRelative(folder) ? base + folder : folder;
}

std::string ProgramFolderOf(const TPFolderSources& sources) {
  if (!sources.programFolder.empty()) return IncludeTrailingDelimiter(sources.programFolder);
  const std::string program = Platform::ExecutablePath();
  const size_t slash = program.rfind(PathDelimiter);
  if (slash == std::string::npos) return IncludeTrailingDelimiter(Platform::CurrentFolder());
  return program.substr(0, slash + 1);
}

// Fills every folder but the program and the temporary folder from the
// registry key (an absent key reads like one without values). Answers whether
// the key asks for personal folders.
bool ReadRegistryFolders(const Platform::TPRegistryKey& registry, const TPFolderSources& sources) {
  TPProgramFolders& f = folders;
  f.install = ReadRegistryFolder(registry, "InstallDir", f.program);
  const std::string installBase = Base(f.install);
  const std::string commonData = SpecialFolderOr(TPSpecialFolder::CommonData, f.install);

  const std::string relPathBase = AsciiUpper(ReadRegistryText(registry, "RelPathBase"));
  const bool personal = relPathBase == "PERSONAL";
  std::string appData = installBase;
  std::string documents = installBase;
  std::string machine = installBase;
  if (personal) {
    appData = Base(SpecialFolderOr(TPSpecialFolder::UserData, f.install));
    documents = Base(SpecialFolderOr(TPSpecialFolder::UserDocuments, f.install));
    if (documents == installBase) documents = appData;
    machine = Base(commonData);
  } else if (relPathBase == "COMMON") {
    appData = Base(commonData);
    documents = Base(SpecialFolderOr(TPSpecialFolder::CommonDocuments, f.install));
    machine = documents;
  }

  // Log and configuration folders that would lie in an install folder we
  // cannot write go to the user's XDG folders instead.
  const bool installWritable = (sources.isWritable ? sources.isWritable : Platform::IsFolderWritable)(installBase);
  const auto writableBase = [&](const std::string& base, TPSpecialFolder userFolder) {
    if (installWritable || base != installBase) return base;
    const std::string user = Platform::SpecialFolderPath(userFolder);
    return user.empty() ? base : Base(user) + SuiteFolder;
  };
  const std::string logBase = writableBase(appData, TPSpecialFolder::UserState);
  const std::string configDocuments = writableBase(documents, TPSpecialFolder::UserConfig);
  const std::string configMachine = writableBase(machine, TPSpecialFolder::UserConfig);

  f.log = Under(logBase, ReadRegistryFolder(registry, "LogDir", "Log"));
  const std::string config = ReadRegistryFolder(registry, "ConfigDir", "Config");
  const std::string suiteConfig = ReadRegistryFolder(registry, "OstrivoConfigDir", config);
  f.commonConfig = Under(configMachine, config);
  f.config = Under(configDocuments, config);
  f.ostrivoConfig = Under(configDocuments, suiteConfig);
  f.project = Under(documents, ReadRegistryFolder(registry, "DefaultProjectDir", "Projects"));
  f.measurement = Under(documents, ReadRegistryFolder(registry, "DefaultMeasurementDir", "Data"));
  f.report = Under(documents, ReadRegistryFolder(registry, "DefaultReportDir", "Reports"));
  f.parameter = Under(documents, ReadRegistryFolder(registry, "DefaultParameterDir", "Parameter"));
  return personal;
}

// Per user: personal folders keep it in the user's data folder, the others in
// the user's cache (a machine-wide folder would be shared); without either,
// a folder of this user in the system's temporary folder.
std::string TempFolder(bool personal) {
  const std::string base =
      Platform::SpecialFolderPath(personal ? TPSpecialFolder::UserData : TPSpecialFolder::UserCache);
  if (!base.empty()) return IncludeTrailingDelimiter(base) + TempSubfolder;
  return IncludeTrailingDelimiter(Platform::SystemTempFolder()) + SharedTempPrefix +
         std::to_string(Platform::CurrentUserId()) + PathDelimiter;
}

void ApplyIniOverrides() {
  const std::string path = folders.program + FoldersIniFile;
  const std::optional<Platform::TPIniFile> ini = Platform::TPIniFile::Load(path);
  if (!ini) {
    OwnFileNotRegular("folder settings file", path);
    return;
  }
  for (const auto& [name, member] : FolderKeys) {
    const std::optional<std::string> value = ini->Value(FoldersIniSection, name);
    if (!value) continue;
    const std::string expanded = ExpandEnvironmentText(SlashesFromBackslashes(*value));
    // An empty value would name the root folder: it leaves the folder as it is.
    if (expanded.empty()) continue;
    folders.*member = ResolveProgramRelative(IncludeTrailingDelimiter(expanded));
  }
}

const char* RefusalReason(Platform::TPFolderPrivacy privacy) {
  switch (privacy) {
    case Platform::TPFolderPrivacy::SymbolicLink: return "it is a symbolic link";
    case Platform::TPFolderPrivacy::NotAFolder: return "it is no folder";
    case Platform::TPFolderPrivacy::ForeignOwner: return "it belongs to another user";
    case Platform::TPFolderPrivacy::OpenMode: return "its mode is not 0700";
    case Platform::TPFolderPrivacy::Missing:
    case Platform::TPFolderPrivacy::Private: break;
  }
  return "";
}

// The temporary folder, made with mode 0700 (parents included) when missing and then looked
// at as it is, without following a link. A folder that is not the user's alone stays as it
// is; a new private folder beside it takes its place. One that cannot be made stays as
// computed, like the other folders.
std::string PrivateTempFolder(const std::string& folder, unsigned owner) {
  if (folder.empty()) return folder;
  const std::string path = folder.back() == PathDelimiter ? folder.substr(0, folder.size() - 1) : folder;
  Platform::CreateFolders(path, TempFolderMode);
  const Platform::TPFolderPrivacy privacy = Platform::CheckPrivateFolder(path, owner);
  if (privacy == Platform::TPFolderPrivacy::Private || privacy == Platform::TPFolderPrivacy::Missing) return folder;
  // The folders are read more than once at start-up: a refusal already reported keeps its
  // private folder.
  static std::pair<std::string, std::string> refused;
  if (refused.first == folder && !refused.second.empty() &&
      Platform::CheckPrivateFolder(refused.second, owner) == Platform::TPFolderPrivacy::Private) {
    return IncludeTrailingDelimiter(refused.second);
  }
  const std::string fresh = Platform::CreateUniqueFolder(path + ".");
  refused = {folder, fresh};
  std::string text = "Temporary folder " + folder + " refused: " + RefusalReason(privacy);
  text += fresh.empty() ? "; no private folder can be made beside it" : "; using " + fresh + "/";
  LogStringOrStderr(LOG_WARNING, LOG_CLASS_SECURITY, text, 0);
  return fresh.empty() ? fresh : IncludeTrailingDelimiter(fresh);
}

void CreateMissingFolders(const TPFolderSources& sources) {
  folders.temp = PrivateTempFolder(folders.temp, sources.tempOwner.value_or(Platform::EffectiveUserId()));
  for (const std::string* folder : {&folders.install, &folders.config, &folders.ostrivoConfig, &folders.log,
                                    &folders.project, &folders.measurement, &folders.report, &folders.parameter}) {
    CreateFolderPath(*folder);
  }
}

}  // namespace

const TPProgramFolders& ProgramFolders() { return folders; }

void ClearProgramFolders() { folders = TPProgramFolders(); }

void ReadDefaultDirectors(const TPFolderSources& sources) {
  GuardCall("ReadDefaultDirectors", [&] {
    folders.program = ProgramFolderOf(sources);
    const std::string registryDir = sources.registryDir.empty() ? Platform::RegistryDirectory() : sources.registryDir;
    const std::optional<Platform::TPRegistryKey> key =
        Platform::OpenRegistryKey(Platform::LocalMachineRoot, FoldersRegistryKey, registryDir);
    if (!key) OwnFileNotRegular("registry file", registryDir + "/" + Platform::RegistryFileName);
    const bool personal = ReadRegistryFolders(key ? *key : Platform::TPRegistryKey({}), sources);
    folders.temp = TempFolder(personal);
    ApplyIniOverrides();
  });
  CreateMissingFolders(sources);
}

std::string FormatFolderTable(const TPProgramFolders& table) {
  std::string text = "ProgramDir=" + table.program + "\n";
  for (const auto& [name, member] : FolderKeys) text += std::string(name) + "=" + table.*member + "\n";
  return text;
}

std::string ReadRegistryText(const Platform::TPRegistryKey& registry, const std::string& name) {
  return registry.ReadString(name).value_or(std::string());
}

std::string ReadRegistryFolder(const Platform::TPRegistryKey& registry, const std::string& name,
                               const std::string& defaultValue) {
  std::string folder = SlashesFromBackslashes(ReadRegistryText(registry, name));
  if (folder.empty()) folder = defaultValue;
  if (!folder.empty()) folder = IncludeTrailingDelimiter(folder);
  return ExpandEnvironmentText(folder);
}

std::string ExpandEnvironmentText(const std::string& text) {
  if (text.find('%') == std::string::npos) return text;
  return Platform::ExpandEnvironmentStrings(text, MaxExpandedLength).value_or(folders.program);
}

std::string ResolveProgramRelative(const std::string& text) {
  if (text.size() < 2 || text[0] != '.' || (text[1] != '/' && text[1] != '\\')) return text;
  return folders.program + text.substr(2);
}

bool CreateFolderPath(const std::string& path) { return Platform::CreateFolders(path, FolderMode); }
