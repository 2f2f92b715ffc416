#pragma once
// Runs an independent reference script from tests/oracles with Debian's
// Python and returns what it printed. The script gets `input` on stdin.
#include <string>
#include <vector>

namespace TestSupport {

struct OracleResult {
  int exitCode = -1;
  std::string output;  // stdout of the script
};

OracleResult RunOracle(const std::string& script, const std::vector<std::string>& args,
                       const std::string& input = {});

// Runs any program found on PATH (xmllint, openssl, sox) the same way.
OracleResult RunProgram(const std::vector<std::string>& argv, const std::string& input = {});

}  // namespace TestSupport
