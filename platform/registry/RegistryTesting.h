#pragma once

// Helpers for tests of code that uses the registry: a throw-away machine
// root, and a run of the command-line tool as a second process.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/machine/MachineRoot.h"

namespace platform::registry::test_support {

// Points VELMORA_MACHINE at a new empty folder and removes it again.
class ScopedMachineRoot {
 public:
  ScopedMachineRoot() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmora-machine-XXXXXX").string();
    path_ = mkdtemp(pattern.data()) ? pattern : std::string();
    const char* previous = getenv(kMachineRootVariable);
    had_previous_ = previous != nullptr;
    if (previous) previous_ = previous;
    setenv(kMachineRootVariable, path_.c_str(), 1);
  }
  ~ScopedMachineRoot() {
    if (had_previous_) {
      setenv(kMachineRootVariable, previous_.c_str(), 1);
    } else {
      unsetenv(kMachineRootVariable);
    }
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  ScopedMachineRoot(const ScopedMachineRoot&) = delete;
  ScopedMachineRoot& operator=(const ScopedMachineRoot&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string previous_;
  bool had_previous_ = false;
};

struct ToolRun {
  int exit_code = -1;
  std::string output;  // standard output and standard error
};

// Runs `program` with `arguments` (no shell) in the current machine root.
inline ToolRun RunProgram(const std::string& program, const std::vector<std::string>& arguments) {
  ToolRun run;
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return run;
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    dup2(pipe_fds[1], STDOUT_FILENO);
    dup2(pipe_fds[1], STDERR_FILENO);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(pipe_fds[1]);
  char buffer[4096];
  for (ssize_t length; (length = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) run.output.append(buffer, length);
  close(pipe_fds[0]);
  int status = 0;
  if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  return run;
}

}  // namespace platform::registry::test_support
