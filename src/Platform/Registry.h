#pragma once
// The registry in place of the Windows one: read-only string values in the
// INI-style file "registry.ini" of the registry folder, one section per key
// named by its full path ("HKEY_LOCAL_MACHINE\SOFTWARE\..."). Key paths and
// value names compare without regard to ASCII case; a missing file or section
// is a missing key. docs/registry.md describes the file. Any thread.
#include <optional>
#include <string>
#include <utility>

#include "Platform/IniFile.h"

namespace Platform {

inline constexpr const char* RegistryFileName = "registry.ini";
inline constexpr const char* RegistryDirVariable = "KELDRUN_REGISTRY_DIR";
inline constexpr const char* DefaultRegistryDir = "/etc/keldrun";
inline constexpr const char* LocalMachineRoot = "HKEY_LOCAL_MACHINE";

// $KELDRUN_REGISTRY_DIR when set and not empty, else "/etc/keldrun".
std::string RegistryDirectory();

// An opened key: a copy of its values, independent of the file afterwards.
class TPRegistryKey {
 public:
  explicit TPRegistryKey(TPIniSection values) : values_(std::move(values)) {}

  // The value; nothing when the key has no value of that name.
  std::optional<std::string> ReadString(const std::string& name) const;

 private:
  TPIniSection values_;
};

// Opens the key `path` ("\SOFTWARE\Keldrun\...", leading and trailing "\"
// optional) under `root` for reading; nothing when it does not exist.
std::optional<TPRegistryKey> OpenRegistryKey(const std::string& root, const std::string& path,
                                             const std::string& registryDir = RegistryDirectory());

}  // namespace Platform
