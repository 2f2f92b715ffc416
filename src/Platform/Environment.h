#pragma once
// The process's environment: variables, the user's and the machine's standard
// folders (XDG base directories) and the running program's own file. Reads
// only; any thread, as long as nobody changes the environment meanwhile.
#include <cstddef>
#include <optional>
#include <string>

namespace Platform {

// The variable's value; nothing when it is not set.
std::optional<std::string> GetEnvironmentValue(const std::string& name);

// Replaces each "%NAME%" of a set variable by its value, left to right. An
// unknown name and a lone "%" stay as written; the closing "%" of an unknown
// name may open the next one. Names are case-sensitive. Nothing when the
// result would be longer than `maxLength` characters.
std::optional<std::string> ExpandEnvironmentStrings(const std::string& text, size_t maxLength);

// Standard folders in place of the Windows special folders.
enum class TPSpecialFolder {
  UserData,         // $XDG_DATA_HOME, else $HOME/.local/share (the user's application data)
  UserDocuments,    // $XDG_DOCUMENTS_DIR, else $HOME/Documents
  UserConfig,       // $XDG_CONFIG_HOME, else $HOME/.config
  UserState,        // $XDG_STATE_HOME, else $HOME/.local/state
  UserCache,        // $XDG_CACHE_HOME, else $HOME/.cache
  CommonData,       // first entry of $XDG_DATA_DIRS, else /usr/local/share
  CommonDocuments,  // none: Linux has no folder of documents shared by all users
};

// The folder without a trailing "/", or empty when it is not available.
// Relative values of the variables are ignored, as the XDG rules say.
std::string SpecialFolderPath(TPSpecialFolder folder);

// $TMPDIR when it is an absolute path, else "/tmp"; no trailing "/".
std::string SystemTempFolder();

// The real user ID of the process.
unsigned CurrentUserId();

// The effective user ID of the process: the owner of the files it creates.
unsigned EffectiveUserId();

// The absolute path of the running program's file, empty when unknown.
std::string ExecutablePath();

}  // namespace Platform
