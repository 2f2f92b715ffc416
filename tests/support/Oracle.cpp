/*
 * Runs a child process to its end with standard input and output redirected to files in a
 * temporary directory, then returns its exit code and what it printed. Running a script only puts
 * the interpreter and the script's path before the arguments and takes the same route.
 */
#include "Oracle.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "TempDir.h"

extern char** environ;

namespace TestSupport {

OracleResult RunProgram(const std::vector<std::string>& argv, const std::string& input) {
  OracleResult result;
  // The input goes through a file so that large inputs cannot dead-lock on pipes.
  TempDir dir;
  const std::string inPath = dir.Path("stdin");
  const std::string outPath = dir.Path("stdout");
  {
    // The enclosing block closes this stream, which flushes the input to disk before the child
    // opens it.
    std::ofstream in(inPath, std::ios::binary);
    in.write(input.data(), static_cast<std::streamsize>(input.size()));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, inPath.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // exitCode keeps its default of -1 here, which marks a program that never started.
    result.output = "cannot start " + argv[0];
    return result;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal reports 128 plus its number, as shells do: signal 9 gives 137.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::ifstream out(outPath, std::ios::binary);
  result.output.assign(std::istreambuf_iterator<char>(out), std::istreambuf_iterator<char>());
  return result;
}

OracleResult RunOracle(const std::string& script, const std::vector<std::string>& args,
                       const std::string& input) {
  std::vector<std::string> argv{MORVANE_PYTHON, std::string(MORVANE_ORACLE_DIR) + "/" + script};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, input);
}

}  // namespace TestSupport
