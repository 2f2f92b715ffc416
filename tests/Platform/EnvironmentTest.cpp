/*
 * Checks how %NAME% references are expanded and how the user, shared and temporary folders follow
 * from environment variables. Each test first sets or unsets the variables it depends on through
 * its own ScopedEnv and then compares the results, so the order of changes and calls within a test
 * matters. The last test also checks the user id and the path of the running program.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "Platform/Environment.h"
#include "support/ScopedEnv.h"

namespace {

using Platform::TPSpecialFolder;

// A variable set to empty expands to nothing, while an unset one keeps its text. In
// "a%%MORVANE_A%" the first percent sign finds no name before the next one and stays, and the
// second opens the name, giving "a%alpha".
TEST(Environment, ExpandsKnownVariablesAndKeepsTheRest) {
  TestSupport::ScopedEnv env;
  env.Set("MORVANE_A", "alpha");
  env.Set("MORVANE_EMPTY", "");
  env.Unset("MORVANE_NONE");
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"%MORVANE_A%", "alpha"},
      {"x%MORVANE_A%y%MORVANE_A%", "xalphayalpha"},
      {"%MORVANE_NONE%", "%MORVANE_NONE%"},              // unknown stays
      {"%MORVANE_NONE%MORVANE_A%", "%MORVANE_NONEalpha"},  // its closing "%" opens the next name
      {"%MORVANE_EMPTY%/x", "/x"},
      {"%morvane_a%", "%morvane_a%"},                    // names are case-sensitive
      {"100%", "100%"},
      {"%%", "%%"},
      {"a%%MORVANE_A%", "a%alpha"},
  };
  for (const Case& c : cases) EXPECT_EQ(Platform::ExpandEnvironmentStrings(c.text, 1024), c.expected) << c.text;
}

TEST(Environment, ExpansionLongerThanTheLimitGivesNothing) {
  TestSupport::ScopedEnv env;
  env.Set("MORVANE_LONG", std::string(1000, 'x'));
  // The limit applies to the expanded text and is inclusive: 1000 + 24 characters just fit, and
  // one more gives no value instead of a cut text.
  EXPECT_EQ(Platform::ExpandEnvironmentStrings("%MORVANE_LONG%" + std::string(24, 'y'), 1024)->size(), 1024u);
  EXPECT_FALSE(Platform::ExpandEnvironmentStrings("%MORVANE_LONG%" + std::string(25, 'y'), 1024).has_value());
  EXPECT_FALSE(Platform::ExpandEnvironmentStrings("%MORVANE_LONG%%MORVANE_LONG%", 1024).has_value());
}

TEST(Environment, SpecialFoldersFollowTheXdgRules) {
  TestSupport::ScopedEnv env;
  env.Set("HOME", "/home/tester");
  // Values from the session running the test would otherwise replace the defaults under HOME.
  for (const char* name : {"XDG_DATA_HOME", "XDG_DOCUMENTS_DIR", "XDG_CONFIG_HOME", "XDG_STATE_HOME",
                           "XDG_CACHE_HOME", "XDG_DATA_DIRS"}) {
    env.Unset(name);
  }
  EXPECT_EQ(Platform::SpecialFolderPath(TPSpecialFolder::UserData), "/home/tester/.local/share");
  EXPECT_EQ(Platform::SpecialFolderPath(TPSpecialFolder::UserDocuments), "/home/tester/Documents");
  EXPECT_EQ(Platform::SpecialFolderPath(TPSpecialFolder::UserConfig), "/home/tester/.config");
  EXPECT_EQ(Platform::SpecialFolderPath(TPSpecialFolder::UserState), "/home/tester/.local/state");
  EXPECT_EQ(Platform::SpecialFolderPath(TPSpecialFolder::UserCache), "/home/tester/.cache");
  EXPECT_EQ(Platform::SpecialFolderPath(TPSpecialFolder::CommonData), "/usr/local/share");
  EXPECT_EQ(Platform::SpecialFolderPath(TPSpecialFolder::CommonDocuments), "");

  env.Set("XDG_DATA_HOME", "/data/home");
  env.Set("XDG_CONFIG_HOME", "relative/config");  // relative values are ignored
  // The first absolute entry wins, so "relative" is skipped and /opt/share is taken.
  env.Set("XDG_DATA_DIRS", "relative:/opt/share:/usr/share");
  EXPECT_EQ(Platform::SpecialFolderPath(TPSpecialFolder::UserData), "/data/home");
  EXPECT_EQ(Platform::SpecialFolderPath(TPSpecialFolder::UserConfig), "/home/tester/.config");
  EXPECT_EQ(Platform::SpecialFolderPath(TPSpecialFolder::CommonData), "/opt/share");

  // An absolute XDG_DATA_HOME needs no HOME, but the documents folder was derived from it and
  // becomes empty.
  env.Unset("HOME");
  EXPECT_EQ(Platform::SpecialFolderPath(TPSpecialFolder::UserData), "/data/home");
  EXPECT_EQ(Platform::SpecialFolderPath(TPSpecialFolder::UserDocuments), "");
}

TEST(Environment, SystemTempFolderAndProgramFile) {
  TestSupport::ScopedEnv env;
  env.Set("TMPDIR", "/var/tmp");
  EXPECT_EQ(Platform::SystemTempFolder(), "/var/tmp");
  // A relative TMPDIR is ignored in favour of /tmp.
  env.Set("TMPDIR", "tmp");
  EXPECT_EQ(Platform::SystemTempFolder(), "/tmp");
  EXPECT_EQ(Platform::CurrentUserId(), getuid());

  const std::string program = Platform::ExecutablePath();
  ASSERT_FALSE(program.empty());
  EXPECT_EQ(program.front(), '/');
  // This ties the test to the name of its executable; renaming the build target means changing it
  // here too.
  EXPECT_EQ(program.substr(program.rfind('/') + 1), "test_platform");
}

}  // namespace
