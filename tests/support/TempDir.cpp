/*
 * Creates a uniquely named folder through mkdtemp and deletes its tree on destruction.
 */
#include "TempDir.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace TestSupport {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/morvane-test-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable, terminated copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
  root_ = buffer.data();
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Filesystem errors are dropped here, as throwing from a destructor would terminate.
  std::filesystem::remove_all(root_, ignored);
}

}  // namespace TestSupport
