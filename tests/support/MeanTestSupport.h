#pragma once
// Helpers of the mean store tests.
#include <map>
#include <sstream>
#include <string>

namespace MeanTest {

// The words "name=value" of a line of the mean oracles (checker, model), by name.
inline std::map<std::string, std::string> LineFields(const std::string& line) {
  std::map<std::string, std::string> fields;
  std::istringstream words(line);
  std::string word;
  while (words >> word) {
    const size_t equals = word.find('=');
    if (equals != std::string::npos) fields[word.substr(0, equals)] = word.substr(equals + 1);
  }
  return fields;
}

}  // namespace MeanTest
