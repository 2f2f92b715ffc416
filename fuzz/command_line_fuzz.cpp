// Argument vectors for the command line (arguments split at zero bytes; the first byte picks
// the language before the parse and whether the DIAdem export exists). The search is a stub
// over a fixed folder. Whatever the arguments, the parse ends with one format, a precision of
// 1 to 8, a language of 1 or 2, and absolute sources of one kind (a first source without extension aside) in their sorted order.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "Morvane/CommandLine.h"

namespace {

std::vector<Morvane::TPPatternMatch> StubSearch(const std::string& folder, const std::string& pattern) {
  static const Morvane::TPPatternMatch kEntries[] = {
      {"a.dwk", false}, {"B.DWK", false}, {"c.hds", false}, {"d.dwk", true},  {"e", false},
      {"f.memexport", false}, {"MemExportConfig.xml", false}, {"g.ExternalDataStorage-xml", false}};
  std::vector<Morvane::TPPatternMatch> found;
  if (folder.empty() || folder[0] != '/') FuzzSupport::Fail();
  for (const auto& entry : kEntries) {
    if (Morvane::WildcardMatch(pattern, entry.name)) found.push_back(entry);
  }
  return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int language = (data[0] & 1) ? 2 : 1;
  const bool tdm = (data[0] & 2) != 0;
  std::vector<std::string> arguments;
  std::string current;
  for (size_t i = 1; i < size; ++i) {
    if (data[i] == 0) {
      arguments.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  if (size > 1) arguments.push_back(current);
  const Morvane::TPCommandLine line = Morvane::ParseCommandLine(arguments, language, tdm, StubSearch, "/cur");
  const int format = static_cast<int>(line.format);
  if (format < 0 || format > static_cast<int>(Morvane::DestinationFormat::Wave)) FuzzSupport::Fail();
  if (line.meanValuePrecision < 1 || line.meanValuePrecision > 8) FuzzSupport::Fail();
  if (line.language != 1 && line.language != 2) FuzzSupport::Fail();
  if (line.destinationType != 0 && line.destinationType != 1) FuzzSupport::Fail();
  if (!std::is_sorted(line.sources.begin(), line.sources.end(), Morvane::SourceNameLess)) FuzzSupport::Fail();
  for (const std::string& source : line.sources) {
    if (source.empty() || source[0] != '/') FuzzSupport::Fail();
    const std::string extension = Morvane::LowerAscii(Morvane::FileExtension(source));
    if (!extension.empty() && extension != line.sourceExtension) FuzzSupport::Fail();
  }
  if (line.exportTdm && !tdm) FuzzSupport::Fail();
  return 0;
}
