/*
 * Turns the command line into a ServerConfig and either prepares the certificate folder or runs
 * the server until SIGINT or SIGTERM. Arguments are read twice, first for configuration files and
 * then for the flags that override them. Logging and SSL are set up before either command does its
 * work. For "run" the server starts first, then the optional control socket, then the line with
 * the ports is printed; shutdown goes in the reverse order. The exit code is 2 for a bad command
 * line or configuration and 1 when a command fails to start or finish its work.
 */
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/Core/LogWriters.h"
#include "common/Core/Logging.h"
#include "common/Core/WorkLoop.h"
#include "common/Net/SSLContext.h"
#include "tools/account-server/AccountServer.h"
#include "tools/account-server/CertificateAuthority.h"
#include "tools/account-server/ControlSocket.h"

namespace {

using tarvo::AccountServer::ServerConfig;

constexpr char kUsage[] = R"(Usage: account-server [OPTIONS] [run|init-ca]

A Velmora account server for tests and local runs: node sign-in over TLS,
accounts, devices and invitations, certificates over HTTPS, the UDP probe.

Commands:
  run                     serve (the default)
  init-ca                 make the test root and the server's certificate in
                          the CA folder when they are missing, then exit;
                          nodes trust <ca-dir>/root.pem as their ssl/root.pem

Options (each overrides the same key of the configuration file):
  --config FILE           JSON configuration: "host", "bind", "tls_ports",
                          "https_port", "probe_port", "relay_port", "hello"
                          {"proto", "ping"}, "cert_days", "methods", "ca_dir",
                          "state_file", "accounts", "keys", "banners",
                          "signing_key_file", "control"
  --host NAME             public name in the server's certificate (localhost)
  --bind ADDRESS          address to listen on (0.0.0.0)
  --tls-ports P1,P2       TLS ports of the node links (12063,12064)
  --https-port N          HTTPS port of the node registration forms (8063)
  --probe-port N          UDP probe port (5002)
  --relay-port N          relay port (12065)
  --cert-days N           lifetime of node certificates in days (30)
  --hello-proto N         "proto" of the hello (4)
  --ping N                keep-alive interval the nodes are told, seconds (30)
  --ca-dir DIR            folder of root.pem/root.key, server.pem/server.key (./ca)
  --state-file FILE       keep accounts, keys, nodes and invitations in FILE
  --signing-key-file FILE the 8-character key that signs HTTPS forms; else
                          the environment variable VELMORA_REQUEST_SIGNING_KEY
  --control unix:PATH     line-JSON control socket for scripts
  --log-level N           1 errors ... 5 trace (3)
  --help                  this text

Ports may be 0 to let the system choose one. Passwords are kept only as
salted hashes and never logged.
)";

// Splits the text at commas and replaces `ports` with the numbers found. For "12063,12064" the
// first piece ends at 5 and the next starts at 6; it ends at 11, the length, so start becomes 12
// and the loop ends. Text after a number or a value outside 0 to 65535 fails the whole list, and
// `ports` may then hold the pieces before it.
bool ParsePorts(const char* text, std::vector<int>& ports) {
  ports.clear();
  const std::string list = text;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    const std::string part = list.substr(start, end - start);
    char* stop = nullptr;
    const long port = std::strtol(part.c_str(), &stop, 10);
    if (!stop || *stop != '\0' || port < 0 || port > 65535) return false;
    ports.push_back(static_cast<int>(port));
    start = end + 1;
  }
  return !ports.empty();
}

// The handler does no more than set this flag, since very little may be done inside a signal
// handler. The type makes the write atomic with respect to signals, and volatile makes the main
// loop read it afresh.
volatile std::sig_atomic_t stop_requested = 0;
void OnSignal(int) { stop_requested = 1; }

}  // namespace

int main(int argc, char** argv) {
  ServerConfig config;
  std::string command = "run";
  int log_level = tarvo::Core::Logging::kInfo;
  std::string error;
  // The configuration file first, so that flags override it wherever they stand.
  for (int index = 1; index + 1 < argc; ++index) {
    // A --config that stands last has no value; the loop bound skips it here and the next loop
    // reports it. Several files are applied in the order given.
    if (std::strcmp(argv[index], "--config") == 0 &&
        !tarvo::AccountServer::LoadConfigFile(argv[index + 1], config, error)) {
      std::fprintf(stderr, "account-server: %s\n", error.c_str());
      return 2;
    }
  }
  for (int index = 1; index < argc; ++index) {
    const std::string option = argv[index];
    if (option == "--help" || option == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // Commands take no value, so they are handled before the check for one. The last command given
    // wins.
    if (option == "run" || option == "init-ca") {
      command = option;
      continue;
    }
    if (index + 1 >= argc) {
      std::fprintf(stderr, "account-server: %s needs a value (see --help)\n", option.c_str());
      return 2;
    }
    // Moves past the value as well, so it is not taken for an option in the next round.
    const char* value = argv[++index];
    Json::Value json;
    bool ok = true;
    // The first loop has loaded the file. This empty branch just keeps the option from being
    // refused as unknown; loading again here would undo flags that stand before it.
    if (option == "--config") {
    } else if (option == "--host") {
      config.host = value;
    } else if (option == "--bind") {
      config.bind = value;
    } else if (option == "--tls-ports") {
      ok = ParsePorts(value, config.tls_ports);
    } else if (option == "--https-port") {
      config.https_port = std::atoi(value);
    } else if (option == "--probe-port") {
      config.probe_port = std::atoi(value);
    } else if (option == "--relay-port") {
      config.relay_port = std::atoi(value);
    } else if (option == "--cert-days") {
      config.cert_days = std::atoi(value);
    } else if (option == "--hello-proto") {
      config.hello_proto = std::atoi(value);
    } else if (option == "--ping") {
      config.hello_ping = std::atoi(value);
    } else if (option == "--ca-dir") {
      config.ca_dir = value;
    } else if (option == "--state-file") {
      config.state_file = value;
    } else if (option == "--signing-key-file") {
      // Goes through the same function as the configuration file's keys, which can fail with a
      // text of its own in `error`.
      json["signing_key_file"] = value;
      ok = tarvo::AccountServer::ApplyConfigJson(json, config, error);
    } else if (option == "--control") {
      config.control = value;
    } else if (option == "--log-level") {
      log_level = std::atoi(value);
    } else {
      ok = false;
    }
    if (!ok) {
      std::fprintf(stderr, "account-server: bad option %s %s %s\n", option.c_str(), value, error.c_str());
      return 2;
    }
  }

  // The logger is given this object's address, so it is static and stays valid after main's locals
  // are gone.
  static tarvo::Core::Logging::FileWriter console;
  console.Attach(stderr);
  tarvo::Core::Logging::AddWriter(&console, 0);
  tarvo::Core::Logging::SetLevel(log_level, 0);
  tarvo::SSL::Initialize();

  // Ends before a server is created, so init-ca opens no ports.
  if (command == "init-ca") {
    if (!tarvo::AccountServer::CertificateAuthority::Initialize(config.ca_dir, config.host, error)) {
      std::fprintf(stderr, "account-server: %s\n", error.c_str());
      return 1;
    }
    std::printf("%s/root.pem is the root the nodes trust.\n", config.ca_dir.c_str());
    return 0;
  }

  const std::string control = config.control;
  std::shared_ptr<tarvo::AccountServer::AccountServer> server = tarvo::AccountServer::AccountServer::Create(config);
  if (!server->Start(error)) {
    std::fprintf(stderr, "account-server: %s\n", error.c_str());
    return 1;
  }
  std::unique_ptr<tarvo::AccountServer::ControlSocket> control_socket;
  if (!control.empty()) {
    control_socket = std::make_unique<tarvo::AccountServer::ControlSocket>(server);
    const std::string prefix = "unix:";
    // rfind from position 0 matches the prefix at the very start only: "unix:/tmp/a.sock" passes
    // "/tmp/a.sock" on. Without the prefix Start is not called, and an empty `error` gives way to
    // the hint about the form. The server is already running here, so it is stopped before
    // leaving.
    if (control.rfind(prefix, 0) != 0 || !control_socket->Start(control.substr(prefix.size()), error)) {
      std::fprintf(stderr, "account-server: control socket: %s\n", error.empty() ? "use unix:PATH" : error.c_str());
      server->Stop();
      return 1;
    }
  }
  // These are the ports really in use, which differ from the configured ones where those were 0.
  std::printf("listening: tls %d,%d https %d probe %d\n", server->TlsPort(0), server->TlsPort(1), server->HttpsPort(),
              server->ProbePort());
  // Output to a pipe or file is buffered, and a script waiting for the line above would not see it
  // without the flush.
  std::fflush(stdout);
  // A handled signal makes pause return, and the loop below then sees the flag.
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  while (!stop_requested) ::pause();
  // The control socket was built on the server, so it stops while the server is still running.
  if (control_socket) control_socket->Stop();
  server->Stop();
  return 0;
}
