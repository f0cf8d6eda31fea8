#pragma once

#include <json/value.h>

#include <functional>
#include <string>
#include <vector>

#include "tools/account-server/PasswordHash.h"

namespace tarvo::AccountServer {

// Everything the server is started with: a JSON file's keys (named as in the
// members' comments) with command-line flags over them. Defaults are those a
// local run needs.
struct ServerConfig {
  std::string host = "localhost";  // "host": the public name in the server's certificate
  std::string bind = "0.0.0.0";    // "bind"
  std::vector<int> tls_ports{12063, 12064};  // "tls_ports", tried by nodes in this order
  int https_port = 8063;   // "https_port"
  int probe_port = 5002;   // "probe_port" (UDP)
  int relay_port = 12065;  // "relay_port"; below 0 runs no relay (as for the other ports)
  int hello_proto = 4;     // "hello": {"proto", "ping"}
  int hello_ping = 30;
  int cert_days = 30;  // "cert_days"
  std::vector<std::string> methods{"tcp", "udp", "relay"};  // "methods"
  std::string ca_dir = "./ca";  // "ca_dir"
  std::string state_file;       // "state_file"; empty keeps state in memory only
  Json::Value accounts{Json::arrayValue};  // "accounts": [{"email", "password" or "password_hash", "confirmed"}]
  Json::Value keys{Json::arrayValue};      // "keys": [{"key", "email", "state"}]
  Json::Value banners{Json::arrayValue};   // "banners": [{"id", "text", "url", "severity", "valid"}]
  // The 8 characters that sign HTTPS forms: read from "signing_key_file",
  // else from the environment variable VELMORA_REQUEST_SIGNING_KEY. Without
  // one, HTTPS refuses every form.
  std::string signing_key;
  std::string control;  // "control": "unix:PATH" of the line-JSON control socket
  // "event_history": how many events (frames in and out, ...) are kept for
  // "wait"; 0 keeps none, for measurements.
  int event_history = 10000;
  // "event_history_bytes": the memory those events may take at most.
  int event_history_bytes = 64 << 20;
  // "password_iterations": the PBKDF2 work factor of passwords hashed from now on.
  int password_iterations = PasswordHash::kDefaultIterations;
  // The check of a form's password against the stored hash, on the form's
  // own thread. Tests hold it to see the loop serve nodes meanwhile.
  std::function<bool(const std::string& password, const std::string& stored)> verify_password =
      PasswordHash::Verify;
};

// Applies the members `json` has; false, with `error`, for a member of the
// wrong type or a signing-key file that cannot be read.
bool ApplyConfigJson(const Json::Value& json, ServerConfig& config, std::string& error);
// Reads and applies a JSON file.
bool LoadConfigFile(const std::string& path, ServerConfig& config, std::string& error);
// Takes the signing key from the environment when none was configured.
void ApplyConfigEnvironment(ServerConfig& config);

}  // namespace tarvo::AccountServer
