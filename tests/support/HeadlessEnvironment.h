#pragma once
// The arguments of env(1) that take away every variable that would send the program into its
// window branch (tests/support/headless_env.py names the same three).
#include <string>
#include <vector>

namespace TestSupport {

inline std::vector<std::string> UnsetDisplayArguments() {
  return {"-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "QT_QPA_PLATFORM"};
}

}  // namespace TestSupport
