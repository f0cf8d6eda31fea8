// Sign-ins per second and the fan-out of one device change ("inf_acc") to
// every node of an account, against the account server in a child process
// on loopback, with the server's memory per signed-in node. The baseline of
// the sign-ins is the bare TLS handshake with the same certificates.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "common/Core/Semaphore.h"
#include "common/JSON/Connection.h"
#include "common/JSON/Helpers.h"
#include "common/Net/SSLTransport.h"
#include "common/Net/identity/NodeIdentity.h"
#include "common/Net/testing/LoopbackPair.h"
#include "tools/account-server/AccountServer.h"
#include "tools/account-server/CertificateAuthority.h"
#include "tools/account-server/ControlSocket.h"

namespace {

using namespace tarvo;

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Resident kilobytes of a process.
long ResidentKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// The server, alone in the child so that its memory can be measured apart.
[[noreturn]] void RunServer(const std::string& folder) {
  AccountServer::ServerConfig config;
  config.bind = "127.0.0.1";
  config.tls_ports = {0};
  config.https_port = -1;
  config.probe_port = -1;
  config.ca_dir = folder + "/ca";
  config.hello_ping = 300;
  config.event_history = 0;  // no copies of frames kept for tests to wait on
  std::string error;
  auto server = AccountServer::AccountServer::Create(config);
  AccountServer::ControlSocket control(server);
  if (!server->Start(error) || !control.Start(folder + "/control", error)) {
    std::fprintf(stderr, "server: %s\n", error.c_str());
    _exit(1);
  }
  std::ofstream(folder + "/port") << server->TlsPort(0);
  for (;;) ::pause();
}

class Control {
 public:
  explicit Control(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    for (int attempt = 0; attempt < 600 && handle_ < 0; ++attempt) {
      const int handle = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (::connect(handle, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        handle_ = handle;
      } else {
        ::close(handle);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  }
  ~Control() { ::close(handle_); }
  bool ok() const { return handle_ >= 0; }

  Json::Value Call(const Json::Value& request) {
    const std::string line = JSON::ToString(request);
    ::send(handle_, line.data(), line.size(), MSG_NOSIGNAL);
    std::string reply;
    char byte = 0;
    while (::recv(handle_, &byte, 1, 0) == 1 && byte != '\n') reply += byte;
    Json::Value value;
    JSON::Parse(reply, value);
    return value;
  }

 private:
  int handle_ = -1;
};

// One simulated node: a TLS link and the framed connection over it.
struct Node {
  std::string nid;
  std::string email;
  std::string identity;
  SSL::ContextPtr context;
  std::shared_ptr<JSON::Connection> connection;
  std::atomic<int> pushes{0};
};

bool SignIn(Node& node, int port, Core::Semaphore& answered, std::atomic<int>& failures) {
  const int socket = Net::Testing::ConnectLoopback(port);
  auto transport = socket >= 0 ? Net::CreateSSLTransportWithSharedContext("as", socket, node.context, false) : nullptr;
  if (!transport) {
    if (socket >= 0) ::close(socket);
    ++failures;
    return false;
  }
  node.connection = JSON::Connection::Create(transport, "as", "n-");
  Node* target = &node;
  node.connection->Launch(
      [target, &answered, &failures](const std::string& cmd, const std::string&, const Json::Value& packet) {
        if (cmd == "hello") {
          Json::Value login;
          login["cmd"] = "login";
          login["tag"] = "n-login";
          login["email"] = target->email;
          login["proto"] = 4;
          login["x_node"]["node"]["devs"] = Json::Value(Json::objectValue);
          target->connection->Send(login);
        } else if (cmd == "login") {
          if (JSON::MemberText(packet, "err") != "OK") ++failures;
          answered.Post();
        } else if (cmd == "inf_acc") {
          ++target->pushes;
        }
      },
      [](const boost::system::error_code&) {}, nullptr);
  return true;
}

// Accounts of `per_account` nodes ("<prefix>-<k>@example.test"), each node
// registered with the same request.
std::vector<std::unique_ptr<Node>> RegisterNodes(Control& control, int count, int per_account, const std::string& prefix,
                                                 const std::string& csr, const std::string& key) {
  std::vector<std::unique_ptr<Node>> nodes;
  for (int index = 0; index < count; ++index) {
    const std::string email = prefix + "-" + std::to_string(index / per_account) + "@example.test";
    Json::Value request;
    if (index % per_account == 0) {
      request["op"] = "account";
      request["email"] = email;
      request["password"] = "bench password";
      control.Call(request);
    }
    request = Json::Value();
    request["op"] = "register";
    request["email"] = email;
    request["hid"] = prefix + "-hid-" + std::to_string(index);
    request["csr"] = csr;
    const Json::Value reply = control.Call(request);
    auto node = std::make_unique<Node>();
    node->nid = reply["nid"].asString();
    node->email = email;
    node->identity = reply["certificate"].asString() + key;
    node->context = SSL::CreateContext(node->identity, "");
    nodes.push_back(std::move(node));
  }
  return nodes;
}

// Signs every node in, a few at once as the acceptor allows; the seconds it took.
double SignInAll(std::vector<std::unique_ptr<Node>>& nodes, int port, std::atomic<int>& failures) {
  Core::Semaphore answered;
  const auto start = std::chrono::steady_clock::now();
  constexpr size_t kInFlight = 16;
  size_t started = 0, done = 0;
  while (done < nodes.size()) {
    while (started < nodes.size() && started - done < kInFlight) {
      if (!SignIn(*nodes[started++], port, answered, failures)) ++done;
    }
    if (!answered.TimedWait(30000)) break;
    ++done;
  }
  return Seconds(start);
}

void CloseAll(std::vector<std::unique_ptr<Node>>& nodes) {
  for (auto& node : nodes) {
    if (node->connection) node->connection->Close();
  }
}

// Bare TLS handshakes with a node certificate, for the baseline.
double HandshakesPerSecond(const std::string& identity, const std::string& server_identity, int count) {
  auto client = SSL::CreateContext(identity, "");
  auto server = SSL::CreateContext(server_identity, "");
  const auto start = std::chrono::steady_clock::now();
  for (int index = 0; index < count; ++index) Net::Testing::MakeTransportPair(server, client);
  return count / Seconds(start);
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
  // "--nodes N" measures another number of nodes.
  const int nodes_count = argc > 2 && std::strcmp(argv[1], "--nodes") == 0 ? std::max(2, std::atoi(argv[2]))
                          : smoke                                            ? 2
                                                                             : 1000;
  const int fanout_rounds = smoke ? 1 : 10;
  // The child never sees the parent's threads: fork before any is made.
  std::string pattern = (std::filesystem::temp_directory_path() / "account-bench-XXXXXX").string();
  const std::string folder = ::mkdtemp(pattern.data()) ? pattern : "";
  std::string error;
  SSL::Initialize();
  if (folder.empty() || !AccountServer::CertificateAuthority::Initialize(folder + "/ca", "localhost", error)) {
    std::fprintf(stderr, "no authority: %s\n", error.c_str());
    return 1;
  }
  const pid_t child = ::fork();
  if (child == 0) RunServer(folder);

  int status_code = 1;
  {
    Control control(folder + "/control");
    AccountServer::CertificateAuthority authority;
    if (!control.ok() || !authority.Load(folder + "/ca", error)) {
      std::fprintf(stderr, "the server did not start\n");
    } else {
      SSL::TrustSettings trust = SSL::DefaultTrustSettings();
      const std::string root = authority.root_pem();
      trust.root_certificate = [root] { return root; };
      SSL::SetTrustSettings(trust);
      int port = 0;
      std::ifstream(folder + "/port") >> port;

      std::string csr, key;
      SSL::GenerateCSR(2048, "bench-hid", "_", csr, key);
      const long resident_empty = ResidentKb(child);

      // Sign-ins of nodes in accounts of ten, the usual shape.
      std::vector<std::unique_ptr<Node>> spread = RegisterNodes(control, nodes_count, 10, "spread", csr, key);
      std::atomic<int> failures{0};
      const double spread_seconds = SignInAll(spread, port, failures);
      if (!smoke) std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the online pushes settle
      const long resident_spread = ResidentKb(child);
      const double handshakes =
          HandshakesPerSecond(spread.front()->identity, authority.server_identity(), smoke ? 2 : 200);
      CloseAll(spread);

      // One account of every node: each sign-in is told to all of them.
      std::vector<std::unique_ptr<Node>> nodes = RegisterNodes(control, nodes_count, nodes_count, "one", csr, key);
      const double one_account_seconds = SignInAll(nodes, port, failures);

      // Fan-out: one node reports a device; every node of the account hears it.
      double fanout_total = 0;
      int fanout_complete = 0;
      for (int round = 0; round < fanout_rounds; ++round) {
        for (auto& node : nodes) node->pushes = 0;
        Json::Value report;
        report["cmd"] = "inf_nod";
        report["x_node"]["diff"] = true;
        report["x_node"]["node"]["devs"]["dev-" + std::to_string(round)]["st"] = "onl";
        report["x_node"]["node"]["devs"]["dev-" + std::to_string(round)]["info"]["name"] = "dongle";
        const auto sent = std::chrono::steady_clock::now();
        nodes[0]->connection->Send(report);
        for (int wait = 0; wait < 30000; ++wait) {
          int reached = 0;
          for (auto& node : nodes) reached += node->pushes > 0;
          if (reached == nodes_count) {
            fanout_total += Seconds(sent);
            ++fanout_complete;
            break;
          }
          std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
      }

      std::printf("Account server on loopback, %d nodes (server in its own process)\n", nodes_count);
      std::printf("  sign-ins, accounts of 10 nodes: %8.0f /s (TLS with client certificate, hello, login, answer) | "
                  "bare TLS handshakes, one at a time (baseline): %8.0f /s | ratio %.2f\n",
                  nodes_count / spread_seconds, handshakes, nodes_count / spread_seconds / handshakes);
      std::printf("  sign-ins, one account of %d:   %8.0f /s (each told to every node signed in before)\n",
                  nodes_count, nodes_count / one_account_seconds);
      std::printf("  failed sign-ins: %d\n", failures.load());
      std::printf("  inf_acc fan-out to %d nodes: %8.1f ms per device change (%d of %d rounds complete), %8.0f "
                  "pushes/s\n",
                  nodes_count, fanout_complete ? 1000 * fanout_total / fanout_complete : 0.0, fanout_complete,
                  fanout_rounds, fanout_complete ? nodes_count * fanout_complete / fanout_total : 0.0);
      std::printf("  server memory: %ld KiB with no node, %ld KiB with %d signed in (accounts of 10), %.1f KiB per "
                  "signed-in node\n",
                  resident_empty, resident_spread, nodes_count,
                  static_cast<double>(resident_spread - resident_empty) / nodes_count);
      status_code = failures == 0 && fanout_complete == fanout_rounds ? 0 : 1;
      CloseAll(nodes);
    }
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return status_code;
}
