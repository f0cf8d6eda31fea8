/*
 * Runs a server in a forked child and drives it from the parent, over a control socket and over
 * TLS links that behave like nodes. StartServer leaves a port file and a control socket in its
 * folder; ServerPort and Control poll for those, so they may be called before the child is ready.
 * RegisterNodes gets certificates through Control, and SignIn then opens a link whose handler
 * answers the hello, counts pushes and hands tagged answers to Node::Request. Handler and caller
 * meet through semaphores, atomics and the node's own lock.
 */
#include "bench/account-server/BenchServer.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "common/JSON/Helpers.h"
#include "common/Net/SSLTransport.h"
#include "common/Net/testing/LoopbackPair.h"
#include "testing/WaitUntil.h"
#include "tools/account-server/AccountServer.h"
#include "tools/account-server/CertificateAuthority.h"
#include "tools/account-server/ControlSocket.h"

namespace velmora::bench::account {

using namespace tarvo;

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

long ResidentKb(pid_t pid) {
  // The kernel's line reads like "VmRSS:     5120 kB"; atol skips the blanks after the six
  // characters of the name and stops at the unit, giving 5120. A process that is gone gives 0.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

pid_t StartServer(const std::string& folder, const std::string& ca_dir, void (*adjust)(AccountServer::ServerConfig&)) {
  std::string error;
  // Runs in the parent, so the authority's files exist before the fork and before the caller loads
  // them.
  if (!AccountServer::CertificateAuthority::Initialize(ca_dir, "localhost", error)) {
    std::fprintf(stderr, "no authority: %s\n", error.c_str());
    return -1;
  }
  const pid_t child = ::fork();
  if (child != 0) return child;
  AccountServer::ServerConfig config;
  config.bind = "127.0.0.1";
  config.tls_ports = {0};
  config.https_port = -1;
  config.probe_port = -1;
  config.relay_port = -1;
  config.ca_dir = ca_dir;
  config.hello_ping = 300;
  if (adjust) adjust(config);
  auto server = AccountServer::AccountServer::Create(config);
  AccountServer::ControlSocket control(server);
  if (!server->Start(error) || !control.Start(folder + "/control", error)) {
    std::fprintf(stderr, "server: %s\n", error.c_str());
    // _exit skips the exit handlers and stdio buffers the child inherited from the parent.
    _exit(1);
  }
  // The temporary stream is closed at the end of this statement, and only then does the rename
  // show the file under its final name, so a reader never finds a half-written port.
  std::ofstream(folder + "/port.tmp") << server->TlsPort(0);
  std::rename((folder + "/port.tmp").c_str(), (folder + "/port").c_str());
  // The child never returns into the caller's code; the server and control socket live on this
  // stack frame until StopServer kills the process.
  for (;;) ::pause();
}

int ServerPort(const std::string& folder) {
  int port = 0;
  // The port stays 0 when no file came within 30 seconds; callers test for that.
  velmora::test::WaitUntil([&] { return static_cast<bool>(std::ifstream(folder + "/port") >> port); },
                           std::chrono::seconds(30));
  return port;
}

void StopServer(pid_t child) {
  // kill would take 0 as the whole process group and -1 as every process it may signal, so a
  // failed start must stop here.
  if (child <= 0) return;
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

Control::Control(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  velmora::test::WaitUntil(
      [&] {
        // Each try takes a new socket, because one whose connect failed is not reliably usable
        // again.
        const int handle = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(handle, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
          handle_ = handle;
          return true;
        }
        ::close(handle);
        return false;
      },
      std::chrono::seconds(30));
}

Control::~Control() {
  if (handle_ >= 0) ::close(handle_);
}

Json::Value Control::Call(const Json::Value& request) {
  const std::string line = JSON::ToString(request);
  ::send(handle_, line.data(), line.size(), MSG_NOSIGNAL);
  std::string reply;
  // Reading byte by byte up to the newline leaves nothing of a later reply behind in a buffer.
  char byte = 0;
  while (::recv(handle_, &byte, 1, 0) == 1 && byte != '\n') reply += byte;
  Json::Value value;
  JSON::Parse(reply, value);
  return value;
}

Json::Value Node::Request(Json::Value packet) {
  std::unique_lock lock(lock_);
  // Tags run "n-1", "n-2" and so on; the handler in SignIn knows answers to Request by that "n-"
  // prefix.
  const std::string tag = "n-" + std::to_string(next_tag_++);
  packet["tag"] = tag;
  connection->Send(packet);
  Json::Value answer;
  // The wait releases lock_, which lets Answered store the packet. An answer is looked up by tag,
  // so one meant for another waiter is left in the map.
  answered_.wait_for(lock, std::chrono::seconds(30), [&] {
    const auto found = answers_.find(tag);
    if (found == answers_.end()) return false;
    answer = found->second;
    answers_.erase(found);
    return true;
  });
  return answer;
}

void Node::Answered(const Json::Value& packet) {
  std::lock_guard lock(lock_);
  answers_[JSON::MemberText(packet, "tag")] = packet;
  answered_.notify_all();
}

// False means that no login is under way and `answered` will not be posted; a login the server
// refuses raises `failures` too, but posts `answered`.
bool SignIn(Node& node, int port, Core::Semaphore& answered, std::atomic<int>& failures) {
  const int socket = Net::Testing::ConnectLoopback(port);
  auto transport = socket >= 0 ? Net::CreateSSLTransportWithSharedContext("as", socket, node.context, false) : nullptr;
  if (!transport) {
    if (socket >= 0) ::close(socket);
    ++failures;
    return false;
  }
  if (node.connection) node.connection->Close();
  node.connection = JSON::Connection::Create(transport, "as", "n-");
  // The handler keeps the node's address, so a node must outlive its connection's callbacks.
  Node* target = &node;
  node.connection->Launch(
      [target, &answered, &failures](const std::string& cmd, const std::string& tag, const Json::Value& packet) {
        if (cmd == "hello") {
          Json::Value login;
          login["cmd"] = "login";
          login["tag"] = "n-login";
          login["email"] = target->email;
          login["proto"] = 4;
          // An explicit empty object, since a default Json::Value would be sent as null.
          login["x_node"]["node"]["devs"] = Json::Value(Json::objectValue);
          target->connection->Send(login);
        } else if (cmd == "login") {
          // Counted before the post, so that whoever wakes on `answered` already sees the failure.
          if (JSON::MemberText(packet, "err") != "OK") ++failures;
          answered.Post();
        } else if (cmd == "inf_acc") {
          if (target->pushes++ == 0 && target->first_push) target->first_push->Post();
        } else if (packet.isMember("err") && tag.rfind("n-", 0) == 0) {
          target->Answered(packet);
        } else if (packet.isMember("err")) {
          ++target->refusals;
        }
      },
      [](const boost::system::error_code&) {}, nullptr);
  return true;
}

bool SignInAndWait(Node& node, int port) {
  Core::Semaphore answered;
  std::atomic<int> failures{0};
  return SignIn(node, port, answered, failures) && answered.TimedWait(30000) && failures == 0;
}

std::vector<std::unique_ptr<Node>> RegisterNodes(Control& control, int count, int per_account,
                                                 const std::string& prefix, const std::string& csr,
                                                 const std::string& key) {
  std::vector<std::unique_ptr<Node>> nodes;
  for (int index = 0; index < count; ++index) {
    // With ten nodes per account, index 23 falls in account 2, which was created at index 20.
    const std::string email = prefix + "-" + std::to_string(index / per_account) + "@example.test";
    Json::Value request;
    if (index % per_account == 0) {
      request["op"] = "account";
      request["email"] = email;
      request["password"] = "bench password";
      control.Call(request);
    }
    // Starts afresh so that the account's password does not go along with the registration.
    request = Json::Value();
    request["op"] = "register";
    request["email"] = email;
    request["hid"] = prefix + "-hid-" + std::to_string(index);
    request["csr"] = csr;
    const Json::Value reply = control.Call(request);
    auto node = std::make_unique<Node>();
    node->nid = reply["nid"].asString();
    node->email = email;
    // The nodes share one key, which spares a key generation for each; only the certificates are
    // issued one by one.
    node->identity = reply["certificate"].asString() + key;
    node->context = SSL::CreateContext(node->identity, "");
    nodes.push_back(std::move(node));
  }
  return nodes;
}

void CloseAll(std::vector<std::unique_ptr<Node>>& nodes) {
  for (auto& node : nodes) {
    if (node->connection) node->connection->Close();
  }
}

}  // namespace velmora::bench::account
