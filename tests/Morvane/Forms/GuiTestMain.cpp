// The main of the window tests. The first application of a process sets every locale category
// from the environment; as in the program's own start, number texts go back to C at once, so
// that every later test formats numbers for files as the program does. Listing the tests needs
// no application (nor a display).
//
// CTest runs the tests in parallel, one process each: every process gets folders of its own
// for the configuration, state, data, cache and registry (below the shared home the test
// environment names), so that no two tests write one Morvane.xml or log at once.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "Morvane/Forms/TPQtApplication.h"

namespace {

class TPOwnFolders {
 public:
  TPOwnFolders() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return;
    std::string pattern = std::string(home) + "/run-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return;
    root_ = pattern;
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) {
      Own(name, root_ + "/" + name);
    }
    if (std::getenv("KELDRUN_REGISTRY_DIR") != nullptr) Own("KELDRUN_REGISTRY_DIR", root_ + "/reg");
  }
  ~TPOwnFolders() {
    std::error_code ignored;
    if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
  }
  TPOwnFolders(const TPOwnFolders&) = delete;
  TPOwnFolders& operator=(const TPOwnFolders&) = delete;

 private:
  static void Own(const char* name, const std::string& folder) {
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    setenv(name, folder.c_str(), 1);
  }
  std::string root_;
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  const TPOwnFolders folders;
  {
    int qtArgc = 1;
    Morvane::Forms::TPQtApplication first(qtArgc, argv);
    std::setlocale(LC_NUMERIC, "C");
  }
  return RUN_ALL_TESTS();
}
