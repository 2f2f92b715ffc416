#pragma once
// A read-only INI file: "[section]" lines and "name=value" lines below them.
// Section and value names compare without regard to ASCII case; names and
// values are trimmed of blanks and tabs, and one pair of double or single
// quotes around a value is removed. Lines starting with ";" or "#", lines
// without "=" and values before the first section are ignored; of a name
// given twice in a section the first counts. Immutable once loaded; any thread.
#include <map>
#include <optional>
#include <string>

namespace Platform {

// The values of one section, by lower-case name.
using TPIniSection = std::map<std::string, std::string>;

class TPIniFile {
 public:
  // The file's sections; nothing when the file cannot be read or is no regular file (links
  // followed), which is refused without waiting: a FIFO never holds the caller.
  static std::optional<TPIniFile> Load(const std::string& path);
  static TPIniFile Parse(const std::string& text);

  // The section; nothing when the file has none of that name.
  const TPIniSection* Section(const std::string& name) const;

  // The value; nothing when the section or the name is missing.
  std::optional<std::string> Value(const std::string& section, const std::string& name) const;

 private:
  std::map<std::string, TPIniSection> sections_;  // by lower-case name
};

// The ASCII text with A-Z turned into a-z.
std::string AsciiLower(std::string text);

}  // namespace Platform
