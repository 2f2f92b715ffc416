#include <gtest/gtest.h>

#include <cerrno>

#include "Platform/Process.h"

namespace {

TEST(Process, FailuresAnswerZeroWithTheReason) {
  struct Case {
    const char* program;
    const char* folder;
    int error;
  };
  const Case cases[] = {
      {"python3", "", EINVAL},                      // not an absolute path
      {"/nonexistent/program", "", ENOENT},
      {"/usr/bin/python3", "/nonexistent/folder", ENOENT},
  };
  for (const Case& c : cases) {
    int error = 0;
    EXPECT_EQ(Platform::StartProcess(c.program, {"-c", "pass"}, c.folder, error), 0) << c.program;
    EXPECT_EQ(error, c.error) << c.program;
  }
}

}  // namespace
