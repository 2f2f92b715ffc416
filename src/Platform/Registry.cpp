/*
 * Presents one section of an INI file as a registry key. OpenRegistryKey loads the file, joins
 * root and path into a section name and wraps the section it finds; ReadString then looks values
 * up in it.
 */
#include "Platform/Registry.h"

#include "Platform/Environment.h"

namespace Platform {

namespace {

constexpr char KeySeparator = '\\';

// "\A\B\" becomes "A\B": inner separators stay, and a path of separators alone becomes empty.
std::string TrimSeparators(const std::string& path) {
  const size_t first = path.find_first_not_of(KeySeparator);
  if (first == std::string::npos) return {};
  return path.substr(first, path.find_last_not_of(KeySeparator) - first + 1);
}

}  // namespace

std::string RegistryDirectory() {
  const std::optional<std::string> dir = GetEnvironmentValue(RegistryDirVariable);
  // A variable set to an empty string counts as unset.
  return dir && !dir->empty() ? *dir : DefaultRegistryDir;
}

std::optional<std::string> TPRegistryKey::ReadString(const std::string& name) const {
  // The lookup ignores ASCII case only if the section's names are stored in lower case.
  const auto found = values_.find(AsciiLower(name));
  if (found == values_.end()) return std::nullopt;
  return found->second;
}

std::optional<TPRegistryKey> OpenRegistryKey(const std::string& root, const std::string& path,
                                             const std::string& registryDir) {
  const std::optional<TPIniFile> file = TPIniFile::Load(registryDir + "/" + RegistryFileName);
  if (!file) return std::nullopt;
  std::string keyPath = TrimSeparators(root);
  const std::string subKey = TrimSeparators(path);
  // Without a subkey the root alone names the section, with no trailing separator.
  if (!subKey.empty()) keyPath += KeySeparator + subKey;
  const TPIniSection* values = file->Section(keyPath);
  if (!values) return std::nullopt;
  return TPRegistryKey(*values);
}

}  // namespace Platform
