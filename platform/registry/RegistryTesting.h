#pragma once

// Helpers for tests of code that uses the registry: machine keys to fill,
// and a run of the command-line tool as a second process (machine roots:
// testing/).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/Registry.h"

namespace platform::registry::test_support {

struct ToolRun {
  int exit_code = -1;
  std::string output;  // standard output and standard error
  // Bytes the program read through read calls (files, pipes): a count of
  // its work that does not depend on the machine's speed.
  uint64_t bytes_read = 0;
};

// Opens the machine key `path`, made with every key on its way when missing;
// a failure fails the calling test.
inline Key CreateMachineKey(std::u16string_view path) {
  Key key;
  EXPECT_EQ(Key::Create(Hive::kLocalMachine, path, KEY_ALL_ACCESS, key), ERROR_SUCCESS);
  return key;
}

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
  if (child <= 0) return run;
  // Its counters are read once it has ended but before it is reaped.
  siginfo_t ended{};
  if (waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOWAIT) == 0) {
    std::ifstream io("/proc/" + std::to_string(child) + "/io");
    for (std::string name; io >> name;) {
      if (name == "rchar:") io >> run.bytes_read;
    }
  }
  int status = 0;
  if (waitpid(child, &status, 0) == child && WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  return run;
}

}  // namespace platform::registry::test_support
