#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/Core/Semaphore.h"
#include "common/JSON/Connection.h"
#include "common/Net/SSLContext.h"
#include "tools/account-server/ServerConfig.h"

// What the account-server benchmarks share: a server alone in a child
// process (so that its memory is measured apart), its control socket, and
// nodes that sign in to it over TLS on loopback.
namespace velmora::bench::account {

double Seconds(std::chrono::steady_clock::time_point start);
// Resident kilobytes of a process.
long ResidentKb(pid_t pid);

// Forks a server on 127.0.0.1 with the authority in `ca_dir` (made there
// first when missing) and a control socket at <folder>/control; `adjust`
// changes its configuration. Call before any thread is made: the child
// never sees the parent's threads. The child's pid, or -1.
pid_t StartServer(const std::string& folder, const std::string& ca_dir,
                  void (*adjust)(tarvo::AccountServer::ServerConfig&));
// The TLS port the child wrote, waiting for it.
int ServerPort(const std::string& folder);
void StopServer(pid_t child);

// The line-JSON control socket of a server.
class Control {
 public:
  explicit Control(const std::string& path);
  ~Control();
  bool ok() const { return handle_ >= 0; }
  Json::Value Call(const Json::Value& request);

 private:
  int handle_ = -1;
};

// One simulated node: its identity, a TLS link and the framed connection over it.
struct Node {
  std::string nid;
  std::string email;
  std::string identity;
  tarvo::SSL::ContextPtr context;
  std::shared_ptr<tarvo::JSON::Connection> connection;
  std::atomic<int> pushes{0};
  // Posted when "pushes" goes from 0 to 1, when set.
  tarvo::Core::Semaphore* first_push = nullptr;
  std::atomic<int> refusals{0};  // answers with an error word to requests sent without a tag of its own

  // Sends a request with a tag of its own and waits for its answer (null
  // after 30 s).
  Json::Value Request(Json::Value packet);
  // Called by the connection's handler for answers to Request.
  void Answered(const Json::Value& packet);

 private:
  std::mutex lock_;  // guards answers_ and next_tag_
  std::condition_variable answered_;
  std::map<std::string, Json::Value> answers_;
  int next_tag_ = 1;
};

// Connects and sends a login once the hello came; `answered` is posted
// with the login's answer, `failures` counts failed sign-ins.
bool SignIn(Node& node, int port, tarvo::Core::Semaphore& answered, std::atomic<int>& failures);
// Signs one node in and waits for the answer; false when it failed.
bool SignInAndWait(Node& node, int port);
// Accounts of `per_account` nodes ("<prefix>-<k>@example.test"), each node
// registered with the same request.
std::vector<std::unique_ptr<Node>> RegisterNodes(Control& control, int count, int per_account,
                                                 const std::string& prefix, const std::string& csr,
                                                 const std::string& key);
void CloseAll(std::vector<std::unique_ptr<Node>>& nodes);

}  // namespace velmora::bench::account
