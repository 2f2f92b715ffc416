/*
 * Turns INI text into a map of sections, each a map of names to values, and answers lookups from
 * it. Load reads the whole file and hands its text to Parse, which does the splitting. Keys are
 * stored through AsciiLower, so Section and Value put theirs through it before they search.
 */
#include "Platform/IniFile.h"

#include <algorithm>
#include <cstdint>
#include <sstream>

#include "Platform/FileSystem.h"

namespace Platform {

namespace {

// The carriage return is here because getline cuts at the line feed only, which leaves it at the
// end of CR LF lines.
constexpr const char* Blanks = " \t\r";

std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(Blanks);
  if (first == std::string::npos) return {};
  const size_t last = text.find_last_not_of(Blanks);
  return text.substr(first, last - first + 1);
}

std::string Unquote(const std::string& value) {
  // The size test keeps a lone quote character from counting as both the opening and the closing
  // one.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

}  // namespace

std::string AsciiLower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::optional<TPIniFile> TPIniFile::Load(const std::string& path) {
  // Never waits: a FIFO or device in the file's place fails the open at once.
  const int handle = OpenFile(path, {.read = true, .regularOnly = true, .followLinks = true});
  if (handle < 0) return std::nullopt;
  const int64_t size = FileSize(handle);
  // A negative size becomes 0 so that the length cannot wrap round; the next line then fails the
  // load.
  std::string text(static_cast<size_t>(std::max<int64_t>(size, 0)), '\0');
  const bool read = size >= 0 && ReadFile(handle, text.data(), size) == size;
  CloseFile(handle);
  if (!read) return std::nullopt;
  return Parse(text);
}

TPIniFile TPIniFile::Parse(const std::string& text) {
  TPIniFile file;
  TPIniSection* section = nullptr;
  std::istringstream in(text);
  for (std::string raw; std::getline(in, raw);) {
    const std::string line = Trim(raw);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      const size_t close = line.rfind(']');
      if (close == std::string::npos) continue;
      // A section named again adds to its first map. The pointer stays valid because std::map
      // never moves its elements on insertion.
      section = &file.sections_[AsciiLower(Trim(line.substr(1, close - 1)))];
      continue;
    }
    // The first equals sign splits, so a=b=c gives a the value b=c.
    const size_t equals = line.find('=');
    if (!section || equals == std::string::npos) continue;
    // Trimming comes before unquoting, so blanks inside the quotes survive.
    section->emplace(AsciiLower(Trim(line.substr(0, equals))), Unquote(Trim(line.substr(equals + 1))));
  }
  return file;
}

const TPIniSection* TPIniFile::Section(const std::string& name) const {
  const auto found = sections_.find(AsciiLower(name));
  return found == sections_.end() ? nullptr : &found->second;
}

std::optional<std::string> TPIniFile::Value(const std::string& section, const std::string& name) const {
  const TPIniSection* values = Section(section);
  if (!values) return std::nullopt;
  const auto found = values->find(AsciiLower(name));
  if (found == values->end()) return std::nullopt;
  return found->second;
}

}  // namespace Platform
