/*
 * Launches a child with posix_spawn and leaves the waiting to a detached thread. StartProcess
 * first prepares the file actions (closing descriptors, changing folder), the argument array and
 * the signals to reset. The first call that gives a nonzero errno value ends the start with a
 * return of 0.
 */
#include "Platform/Process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "Platform/StopSignal.h"

extern char** environ;

namespace Platform {

namespace {

constexpr int FirstInheritedHandleToClose = 3;  // after stdin, stdout, stderr
constexpr int kSignalsIgnoredForWrites[] = {SIGXFSZ, SIGPIPE};

void ReapWhenDone(pid_t child) {
  int status = 0;
  // A signal can interrupt the wait; without the repeat the child would then stay a zombie.
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

// posix_spawn's file actions, released however the start ends.
class SpawnActions {
 public:
  SpawnActions() { valid_ = posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnActions() {
    if (valid_) posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;

  // 0 or an errno value.
  int Prepare(const std::string& workingFolder) {
    if (!valid_) return ENOMEM;
    if (const int rc = posix_spawn_file_actions_addclosefrom_np(&actions_, FirstInheritedHandleToClose)) return rc;
    if (workingFolder.empty()) return 0;
    return posix_spawn_file_actions_addchdir_np(&actions_, workingFolder.c_str());
  }
  const posix_spawn_file_actions_t* Get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool valid_ = false;
};

}  // namespace

pid_t StartProcess(const std::string& program, const std::vector<std::string>& arguments,
                   const std::string& workingFolder, int& error) {
  error = 0;
  // The child changes folder before it executes the program, so a relative path would be looked up
  // from `workingFolder`.
  if (program.empty() || program.front() != '/') {
    error = EINVAL;
    return 0;
  }
  SpawnActions actions;
  if ((error = actions.Prepare(workingFolder)) != 0) return 0;

  std::vector<char*> argv;
  // Room for the path, the arguments and the closing null: 2 arguments make 4 entries. The
  // pointers lead into the caller's strings, which outlive the spawn call.
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  // The signals the program ignores for itself go back to their default action.
  posix_spawnattr_t attributes;
  if ((error = posix_spawnattr_init(&attributes)) != 0) return 0;
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, unlike one with a handler. Without the reset, a
  // child writing to a closed pipe would get EPIPE instead of being ended by SIGPIPE.
  for (const int signal : kSignalsIgnoredForWrites) {
    if (SignalIgnoredHere(signal)) sigaddset(&defaults, signal);
  }
  error = posix_spawnattr_setsigdefault(&attributes, &defaults);
  if (error == 0) error = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  pid_t child = 0;
  if (error == 0) error = posix_spawn(&child, program.c_str(), actions.Get(), &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) return 0;
  try {
    std::thread(ReapWhenDone, child).detach();
  } catch (const std::system_error&) {
    // No thread for the reaper: the child stays a zombie until this process ends.
  }
  return child;
}

}  // namespace Platform
