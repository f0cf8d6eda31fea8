/*
 * Runs a Python gateway as a child process and talks to it through two pipes and a record file.
 * The constructor passes the script as an argument and waits for "ready" on the child's output;
 * Requests reads the record back. Closing the child's input is the signal to end, which the
 * destructor gives before it waits.
 */
#include "common/Net/NATT/testing/ScriptedGateway.h"

#include "common/Core/JsonText/JsonText.h"
#include "testing/WaitUntil.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>

namespace tarvo::Net::NATT::Testing {

IPv4 UniqueLoopbackAddress() {
  static std::atomic<uint32_t> counter{0};
  const uint32_t pid = static_cast<uint32_t>(getpid());
  const uint32_t count = counter++;
  return IPv4((127u << 24) | ((2 + pid % 250) << 16) | (((pid / 250) % 250) << 8) | (1 + count % 250));
}

ScriptedGateway::ScriptedGateway(const Json::Value& script) : address_(UniqueLoopbackAddress()) {
  // A folder of its own: runs side by side never share the record.
  record_path_ = folder_ / "requests";
  const std::string script_text = tarvo::Core::JsonText::WriteCompact(script);
  int to_child[2];
  int from_child[2];
  if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) return;
  child_ = fork();
  if (child_ == 0) {
    // dup2's copies lose the close-on-exec flag, so the pipes reach Python just as its standard
    // input and output.
    dup2(to_child[0], STDIN_FILENO);
    dup2(from_child[1], STDOUT_FILENO);
    const std::string address = address_.to_string();
    execl("/usr/bin/python3", "python3", NATT_SCRIPTED_GATEWAY, address.c_str(), record_path_.c_str(),
          script_text.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // The parent must drop the child's ends: otherwise a child that dies early would not show as end
  // of file below.
  close(to_child[0]);
  close(from_child[1]);
  input_ = to_child[1];
  output_ = from_child[0];
  // Interrupted waits are retried; the pipe stays open until the end, so
  // that a late write never breaks the gateway.
  std::string received;
  // The text may arrive in pieces, so it is collected. A silent child is given about 10 seconds
  // (1000 polls of 10 ms).
  for (int rounds = 0; rounds < 1000 && received.find("ready\n") == std::string::npos; ++rounds) {
    pollfd wait{output_, POLLIN, 0};
    const int polled = poll(&wait, 1, 10);
    if (polled < 0 && errno != EINTR) break;
    if (polled <= 0) continue;
    char buffer[64];
    const ssize_t length = read(output_, buffer, sizeof(buffer));
    if (length == 0 || (length < 0 && errno != EINTR)) break;
    if (length > 0) received.append(buffer, static_cast<size_t>(length));
  }
  ready_ = received.find("ready\n") != std::string::npos;
}

ScriptedGateway::~ScriptedGateway() {
  if (input_ >= 0) close(input_);
  if (output_ >= 0) close(output_);
  if (child_ > 0) {
    int status = 0;
    // It ends when its input closes; a hung one is killed after a second.
    const bool ended =
        velmora::test::WaitUntil([&] { return waitpid(child_, &status, WNOHANG) != 0; }, std::chrono::seconds(1));
    if (!ended) {
      kill(child_, SIGKILL);
      waitpid(child_, &status, 0);
    }
  }
}

std::vector<Json::Value> ScriptedGateway::Requests() const {
  std::vector<Json::Value> requests;
  std::ifstream file(record_path_);
  for (std::string line; std::getline(file, line);) {
    Json::Value value;
    // A line that does not parse is skipped, and a record that does not exist yet gives an empty
    // list.
    if (tarvo::Core::JsonText::Read(line, value) == tarvo::Core::JsonText::ReadResult::kRead) {
      requests.push_back(value);
    }
  }
  return requests;
}

}  // namespace tarvo::Net::NATT::Testing
