#include "Platform/IniFile.h"

#include <fstream>
#include <iterator>
#include <sstream>

namespace Platform {

namespace {

constexpr const char* Blanks = " \t\r";

std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(Blanks);
  if (first == std::string::npos) return {};
  const size_t last = text.find_last_not_of(Blanks);
  return text.substr(first, last - first + 1);
}

std::string Unquote(const std::string& value) {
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
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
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
      section = &file.sections_[AsciiLower(Trim(line.substr(1, close - 1)))];
      continue;
    }
    const size_t equals = line.find('=');
    if (!section || equals == std::string::npos) continue;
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
