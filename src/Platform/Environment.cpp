/*
 * Answers questions about the process's surroundings from environment variables, user IDs and
 * /proc. Variable lookups go through GetEnvironmentValue, and the folder functions accept only
 * absolute values from it before they fall back. SpecialFolderPath maps each folder kind to
 * XdgFolder or FirstDataDir, or to an empty path.
 */
#include "Platform/Environment.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace Platform {

namespace {

constexpr char VariableMark = '%';

bool IsAbsolute(const std::string& path) { return !path.empty() && path.front() == '/'; }

// The variable when it holds an absolute path, else $HOME + `homeRelative`.
std::string XdgFolder(const char* variable, const char* homeRelative) {
  if (variable) {
    const std::optional<std::string> value = GetEnvironmentValue(variable);
    if (value && IsAbsolute(*value)) return *value;
  }
  const std::optional<std::string> home = GetEnvironmentValue("HOME");
  // Without an absolute HOME there is nothing to build on, and the folder counts as not available.
  if (!home || !IsAbsolute(*home)) return {};
  return *home + homeRelative;
}

std::string FirstDataDir() {
  const std::optional<std::string> dirs = GetEnvironmentValue("XDG_DATA_DIRS");
  if (dirs) {
    size_t start = 0;
    while (start <= dirs->size()) {
      // find gives npos for the last entry, which min turns into the end of the text.
      // "share::/opt/share" skips the relative "share" and the empty entry, then returns
      // "/opt/share".
      const size_t end = std::min(dirs->find(':', start), dirs->size());
      const std::string entry = dirs->substr(start, end - start);
      if (IsAbsolute(entry)) return entry;
      start = end + 1;
    }
  }
  return "/usr/local/share";
}

}  // namespace

std::optional<std::string> GetEnvironmentValue(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  // Copied, because a later change of the environment may invalidate getenv's pointer. A variable
  // set to nothing gives an empty string, not nullopt.
  return std::string(value);
}

std::optional<std::string> ExpandEnvironmentStrings(const std::string& text, size_t maxLength) {
  std::string result;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t open = text.find(VariableMark, pos);
    const size_t close = open == std::string::npos ? open : text.find(VariableMark, open + 1);
    // No opening mark, or one without a partner: the rest is copied as it stands.
    if (close == std::string::npos) {
      result.append(text, pos);
      break;
    }
    result.append(text, pos, open - pos);
    const std::string name = text.substr(open + 1, close - open - 1);
    const std::optional<std::string> value = name.empty() ? std::nullopt : GetEnvironmentValue(name);
    if (value) {
      // The value goes straight to the result and is not scanned again, so marks inside it stay
      // and expansion cannot recurse.
      result += *value;
      pos = close + 1;
    } else {
      // Unknown: the first "%" stays, and the second may open the next name.
      result += VariableMark;
      result += name;
      // With HOME=/home/u, "100%25 %HOME%" first finds the unknown name "25 " and keeps "%25 ";
      // the mark after it then opens HOME, which gives "100%25 /home/u".
      pos = close;
    }
    // Tested in each round so that growth stops early; the test after the loop covers the tail
    // appended before the break.
    if (result.size() > maxLength) return std::nullopt;
  }
  if (result.size() > maxLength) return std::nullopt;
  return result;
}

std::string SpecialFolderPath(TPSpecialFolder folder) {
  switch (folder) {
    case TPSpecialFolder::UserData:
      return XdgFolder("XDG_DATA_HOME", "/.local/share");
    case TPSpecialFolder::UserDocuments:
      return XdgFolder("XDG_DOCUMENTS_DIR", "/Documents");
    case TPSpecialFolder::UserConfig:
      return XdgFolder("XDG_CONFIG_HOME", "/.config");
    case TPSpecialFolder::UserState:
      return XdgFolder("XDG_STATE_HOME", "/.local/state");
    case TPSpecialFolder::UserCache:
      return XdgFolder("XDG_CACHE_HOME", "/.cache");
    case TPSpecialFolder::CommonData:
      return FirstDataDir();
    case TPSpecialFolder::CommonDocuments:
      return {};
  }
  return {};
}

std::string SystemTempFolder() {
  const std::optional<std::string> tmp = GetEnvironmentValue("TMPDIR");
  return tmp && IsAbsolute(*tmp) ? *tmp : "/tmp";
}

unsigned CurrentUserId() { return static_cast<unsigned>(getuid()); }

unsigned EffectiveUserId() { return static_cast<unsigned>(geteuid()); }

std::string ExecutablePath() {
  std::error_code error;
  // The kernel's own link to the running file, so neither argv[0] nor the current folder matters.
  const std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string() : path.string();
}

}  // namespace Platform
