#pragma once
// The program's folders, worked out once at start-up from the suite's
// registry key, XDG folders and the optional "Brevask.ini" next to the
// program, then read by everyone. `ReadDefaultDirectors` and
// `ClearProgramFolders` run on the main thread before other threads start;
// afterwards the folders are only read, from any thread.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "Platform/Registry.h"

// Each folder ends in "/" once set (the program folder always, the others
// after `ReadDefaultDirectors`).
struct TPProgramFolders {
  std::string program;        // the folder of the program file
  std::string temp;           // per user, mode 0700; empty when a refused one has no replacement
  std::string install;
  std::string config;
  std::string commonConfig;
  std::string ostrivoConfig;  // the suite's own configuration folder
  std::string log;
  std::string project;
  std::string measurement;
  std::string report;
  std::string parameter;
};

// What `ReadDefaultDirectors` reads from outside, replaceable by tests.
struct TPFolderSources {
  std::string programFolder;  // empty: the folder of the running program
  std::string registryDir;    // empty: Platform::RegistryDirectory()
  std::function<bool(const std::string&)> isWritable;  // empty: Platform::IsFolderWritable
  // The user the temporary folder must belong to; empty: the process's effective user.
  std::optional<unsigned> tempOwner;
};

inline constexpr const char* FoldersRegistryKey = "\\SOFTWARE\\Keldrun\\Ostrivo\\GlobalSettings";
inline constexpr const char* FoldersIniFile = "Brevask.ini";
inline constexpr const char* FoldersIniSection = "Folders";
inline constexpr size_t MaxExpandedLength = 1024;

const TPProgramFolders& ProgramFolders();

// Empties every folder text (start-up, before `ReadDefaultDirectors`).
void ClearProgramFolders();

// Fills the folders and creates the missing ones. The temporary folder is used only when it
// is a folder itself (no symbolic link), owned by the user and with mode 0700; otherwise a
// new private folder beside it (its name followed by "." and six characters) takes its place,
// and the refusal is logged (on stderr before the log exists); it is empty when no such
// folder can be made.
void ReadDefaultDirectors(const TPFolderSources& sources = {});

// The folders as "name=folder" lines, named as the INI keys are ("ProgramDir"
// for the program folder).
std::string FormatFolderTable(const TPProgramFolders& folders);

// The value, else an empty text.
std::string ReadRegistryText(const Platform::TPRegistryKey& registry, const std::string& name);

// `ReadRegistryText` with "\" turned into "/"; `defaultValue` when that is
// empty; a non-empty text gets a trailing "/"; then `ExpandEnvironmentText`.
std::string ReadRegistryFolder(const Platform::TPRegistryKey& registry, const std::string& name,
                               const std::string& defaultValue);

// A text containing "%" with its environment variables expanded; the program
// folder when the result would exceed `MaxExpandedLength` characters. Other
// texts are returned unchanged.
std::string ExpandEnvironmentText(const std::string& text);

// A text beginning with "./" or ".\" becomes the program folder followed by
// the rest; others are returned unchanged.
std::string ResolveProgramRelative(const std::string& text);

// Creates the folder and its missing parents; false for an empty path or when
// the folder does not exist afterwards.
bool CreateFolderPath(const std::string& path);
