/*
 * Loads small probe libraries, whose paths come from macros, and checks lookup, moving, closing
 * and the error texts. A failed call is judged by its result and by the text that Error() then
 * holds.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "Platform/SharedLibrary.h"

namespace {

using Platform::TPSharedLibrary;

TEST(SharedLibrary, OpensByAbsolutePathAndFindsNames) {
  TPSharedLibrary library;
  ASSERT_TRUE(library.Open(MORVANE_SHARED_PROBE)) << library.Error();
  auto* answer = reinterpret_cast<int (*)()>(library.Find("SharedProbeAnswer"));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);

  EXPECT_EQ(library.Find("SharedProbeMissing"), nullptr);
  // A failed lookup leaves the library open and names the missing symbol in the error text.
  EXPECT_NE(library.Error().find("SharedProbeMissing"), std::string::npos) << library.Error();

  // Moving hands the open library over: the source counts as closed, and the new owner finds the
  // name until Close, after which lookups give null.
  TPSharedLibrary moved(std::move(library));
  EXPECT_FALSE(library.IsOpen());
  EXPECT_NE(moved.Find("SharedProbeAnswer"), nullptr);
  moved.Close();
  EXPECT_EQ(moved.Find("SharedProbeAnswer"), nullptr);
}

TEST(SharedLibrary, RefusesWhatItCannotLoadWithTheLoadersText) {
  struct Case {
    std::string path;
    std::string inError;  // part of the text the caller logs
    const char* why;
  };
  const std::string folder = std::filesystem::path(MORVANE_SHARED_PROBE).parent_path();
  const std::string file = std::filesystem::path(MORVANE_SHARED_PROBE).filename();
  const Case cases[] = {
      {file, "not an absolute path", "a bare name is never searched for"},
      {"./" + file, "not an absolute path", "nor one relative to the current folder"},
      {"", "not an absolute path", "empty"},
      {folder + "/no-such-library.so", "no-such-library.so", "missing file"},
      {MORVANE_SHARED_PROBE_UNRESOLVED, "SharedProbeNowhere", "every symbol bound at load"},
  };
  // The current folder holds the probe, so a relative name would be found if it were searched.
  const std::string before = std::filesystem::current_path();
  // The current folder belongs to the whole process, so it is set back after the loop; otherwise
  // later tests would run in the probe's folder.
  ASSERT_EQ(chdir(folder.c_str()), 0);
  for (const Case& c : cases) {
    TPSharedLibrary library;
    EXPECT_FALSE(library.Open(c.path)) << c.why;
    EXPECT_FALSE(library.IsOpen()) << c.why;
    EXPECT_NE(library.Error().find(c.inError), std::string::npos) << c.why << ": " << library.Error();
  }
  ASSERT_EQ(chdir(before.c_str()), 0);
}

}  // namespace
