#include "Morvane/StaleTemporaries.h"

#include <functional>
#include <regex>

#include "Morvane/ConverterLoop.h"
#include "Morvane/Export/AsciiFormat.h"
#include "Morvane/MorvaneMessages.h"
#include "Platform/FileSystem.h"
#include "Platform/PendingFile.h"

namespace Morvane {

namespace {

// The name part of the legacy-format library's temporaries and of the TDM library's working
// files: a longer file name is cut to this many bytes so that their names fit NAME_MAX
// (docs/legacy-format.md, docs/tdm-format.md).
constexpr size_t kDwkLongestName = 247;
constexpr size_t kTdmLongestName = 194;

std::string NameOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Removes the unheld files of `path`'s folder that `chosen` names, each with a Warning.
void RemoveStale(const std::string& path, const std::function<bool(const std::string&)>& chosen) {
  // The folder as the path gives it, so that the removed files are named as the path is.
  const std::string folder = path.substr(0, path.find_last_of('/') + 1);
  for (const std::string& removed : Platform::RemoveUnheldFiles(folder, chosen)) {
    WarnUser(CFormat(MorvaneText(kStaleTemporaryRemoved).c_str(), removed.c_str()));
  }
}

// The same for the names "." + the name of `path` (cut to `longestName` bytes) + "." and a rest
// that `rest` matches whole.
void RemoveStaleWithRest(const std::string& path, size_t longestName, const std::regex& rest) {
  const std::string stem = "." + Platform::ShortenedName(NameOf(path), longestName) + ".";
  RemoveStale(path, [&](const std::string& name) {
    return name.size() > stem.size() && name.compare(0, stem.size(), stem) == 0 &&
           std::regex_match(name.begin() + static_cast<std::ptrdiff_t>(stem.size()), name.end(), rest);
  });
}

}  // namespace

void RemoveStalePendingFiles(const std::string& finalPath) {
  RemoveStale(finalPath, [&](const std::string& name) { return Platform::PendingFile::IsTemporaryName(name, finalPath); });
}

void RemoveStaleDwkTemporaries(const std::string& path) {
  static const std::regex kRest("[A-Za-z0-9]{6}");
  RemoveStaleWithRest(path, kDwkLongestName, kRest);
}

void RemoveStaleTdmWorkFiles(const std::string& tdmPath) {
  static const std::regex kRest(R"([0-9]+\.[0-9]+\.(tdx\.tmp|tdm\.tmp|c[0-9]+\.spill))");
  RemoveStaleWithRest(tdmPath, kTdmLongestName, kRest);
}

}  // namespace Morvane
