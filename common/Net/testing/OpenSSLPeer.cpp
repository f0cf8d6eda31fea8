/*
 * Runs the openssl program as a child process, with one pipe into its standard input and one out
 * of its output and errors. WaitFor moves what the child prints into output_ and searches all of
 * it, so text that arrived during an earlier call still matches. Nothing else reads that pipe, so
 * output() shows just what WaitFor has gathered.
 */
#include "common/Net/testing/OpenSSLPeer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>

#include "common/Net/testing/LoopbackPair.h"

namespace tarvo::Net::Testing {

OpenSSLPeer::OpenSSLPeer(const std::vector<std::string>& arguments) {
  // This holds for the whole process: writing to a child that has exited then makes Write return
  // false instead of ending the test.
  std::signal(SIGPIPE, SIG_IGN);
  int input[2], output[2];
  // Close-on-exec keeps these ends out of other programs the process starts, where a stray copy of
  // a write end would hide the end of the stream. The copies dup2 makes for the child lack the
  // flag.
  if (pipe2(input, O_CLOEXEC) != 0) return;
  if (pipe2(output, O_CLOEXEC) != 0) return;
  // Built before the fork, since a child forked from a threaded process may not safely allocate
  // memory.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>("openssl"));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(input[0], 0);
    dup2(output[1], 1);
    dup2(output[1], 2);
    execv("/usr/bin/openssl", argv.data());
    // Unlike exit, this skips the exit handlers and buffered output copied from the parent.
    _exit(127);
  }
  close(input[0]);
  // While the parent held this write end, read could not report the end of the child's output.
  close(output[1]);
  input_ = input[1];
  output_pipe_ = output[0];
}

OpenSSLPeer::~OpenSSLPeer() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (input_ >= 0) close(input_);
  if (output_pipe_ >= 0) close(output_pipe_);
}

bool OpenSSLPeer::Write(const std::string& text) {
  return input_ >= 0 && write(input_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

void OpenSSLPeer::CloseInput() {
  if (input_ >= 0) close(input_);
  input_ = -1;
}

bool OpenSSLPeer::WaitFor(const std::string& text, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (output_.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || output_pipe_ < 0) return false;
    pollfd descriptor{output_pipe_, POLLIN, 0};
    // A time-out or an interrupted poll goes back to the loop's head, which checks the deadline
    // again.
    if (poll(&descriptor, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t got = read(output_pipe_, buffer, sizeof(buffer));
    if (got <= 0) {
      close(output_pipe_);
      output_pipe_ = -1;
      return output_.find(text) != std::string::npos;
    }
    output_.append(buffer, static_cast<size_t>(got));
  }
  return true;
}

int OpenSSLPeer::Wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  const pid_t done = waitpid(pid_, &status, 0);
  // The child is reaped, and its number may be reused; clearing it keeps the destructor from
  // killing a stranger.
  pid_ = -1;
  return done > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::unique_ptr<OpenSSLPeer> StartOpenSSLServer(const std::vector<std::string>& arguments, int& port) {
  constexpr int kPorts = 5;
  for (int attempt = 0; attempt < kPorts; ++attempt) {
    port = FreeLoopbackPort();
    std::vector<std::string> command = {"s_server", "-4", "-accept", std::to_string(port)};
    command.insert(command.end(), arguments.begin(), arguments.end());
    auto server = std::make_unique<OpenSSLPeer>(command);
    // A server that cannot bind exits, which ends this wait early; the failed peer is destroyed
    // before the next port is tried.
    if (server->WaitFor("ACCEPT")) return server;
  }
  return nullptr;
}

}  // namespace tarvo::Net::Testing
