/*
 * Fills a ServerConfig from a JSON file and, for the signing key, from the environment.
 * LoadConfigFile parses the text and hands it to ApplyConfigJson, which changes just the settings
 * the JSON names, so whatever the caller put in the config beforehand serves as the defaults.
 * ApplyConfigEnvironment fills the signing key only while it is empty, so it belongs after the
 * file is loaded if the file's key is to win.
 */
#include "tools/account-server/ServerConfig.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/JSON/Helpers.h"

namespace tarvo::AccountServer {
namespace {

// Holds for both sources of the key; the error text in ReadSigningKeyFile spells the number out
// and has to change with it.
constexpr size_t kSigningKeyLength = 8;

// An absent member counts as success and leaves `target` alone. A quoted number such as "443" is
// refused, not converted.
bool ReadInt(const Json::Value& json, const char* name, int& target, std::string& error) {
  if (!json.isMember(name)) return true;
  if (!json[name].isInt()) {
    error = std::string("\"") + name + "\" must be a number";
    return false;
  }
  target = json[name].asInt();
  return true;
}

bool ReadString(const Json::Value& json, const char* name, std::string& target, std::string& error) {
  if (!json.isMember(name)) return true;
  if (!json[name].isString()) {
    error = std::string("\"") + name + "\" must be a text";
    return false;
  }
  target = json[name].asString();
  return true;
}

bool ReadArray(const Json::Value& json, const char* name, Json::Value& target, std::string& error) {
  if (!json.isMember(name)) return true;
  if (!json[name].isArray()) {
    error = std::string("\"") + name + "\" must be an array";
    return false;
  }
  target = json[name];
  return true;
}

// Only the first line counts. An empty file fails in getline and is reported as unreadable, while
// a blank first line gets as far as the length check. `key` is written only on success.
bool ReadSigningKeyFile(const std::string& path, std::string& key, std::string& error) {
  std::ifstream file(path);
  std::string line;
  if (!file || !std::getline(file, line)) {
    error = "cannot read the signing key file " + path;
    return false;
  }
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  // Trailing spaces and carriage returns are gone by now: "abcdefgh\r" from a CRLF file is 9
  // characters and passes as 8. A leading space still counts.
  if (line.size() != kSigningKeyLength) {
    error = "the signing key must be 8 characters";
    return false;
  }
  key = line;
  return true;
}

}  // namespace

// Settings are written as they are read, so after a false return `config` may hold a mix of new
// and earlier values.
bool ApplyConfigJson(const Json::Value& json, ServerConfig& config, std::string& error) {
  if (!json.isObject()) {
    error = "the configuration must be a JSON object";
    return false;
  }
  Json::Value tls_ports, methods;
  // The chain stops at the first failure, so `error` names the first bad member in this order.
  bool ok = ReadString(json, "host", config.host, error) && ReadString(json, "bind", config.bind, error) &&
            ReadInt(json, "https_port", config.https_port, error) &&
            ReadInt(json, "probe_port", config.probe_port, error) &&
            ReadInt(json, "relay_port", config.relay_port, error) &&
            ReadInt(json, "cert_days", config.cert_days, error) &&
            ReadInt(json, "password_iterations", config.password_iterations, error) &&
            ReadInt(json, "event_history", config.event_history, error) &&
            ReadInt(json, "event_history_bytes", config.event_history_bytes, error) && ReadString(json, "ca_dir", config.ca_dir, error) &&
            ReadString(json, "state_file", config.state_file, error) &&
            ReadString(json, "control", config.control, error) &&
            ReadArray(json, "accounts", config.accounts, error) && ReadArray(json, "keys", config.keys, error) &&
            ReadArray(json, "banners", config.banners, error) && ReadArray(json, "tls_ports", tls_ports, error) &&
            ReadArray(json, "methods", methods, error);
  if (ok && json.isMember("hello")) {
    ok = json["hello"].isObject() && ReadInt(json["hello"], "proto", config.hello_proto, error) &&
         ReadInt(json["hello"], "ping", config.hello_ping, error);
    // ReadInt has already named a bad "proto" or "ping"; its message is kept.
    if (!ok && error.empty()) error = "\"hello\" must be an object";
  }
  // Null means the member was absent. An empty array is not null, so [] clears the list where
  // leaving the member out keeps it.
  if (ok && !tls_ports.isNull()) {
    config.tls_ports.clear();
    for (const Json::Value& port : tls_ports) {
      if (!port.isInt()) {
        error = "\"tls_ports\" must hold numbers";
        return false;
      }
      config.tls_ports.push_back(port.asInt());
    }
  }
  if (ok && !methods.isNull()) {
    config.methods.clear();
    for (const Json::Value& method : methods) config.methods.push_back(JSON::StringForm(method));
  }
  if (ok && json.isMember("signing_key_file")) {
    ok = json["signing_key_file"].isString() &&
         ReadSigningKeyFile(json["signing_key_file"].asString(), config.signing_key, error);
  }
  return ok;
}

bool LoadConfigFile(const std::string& path, ServerConfig& config, std::string& error) {
  std::ifstream file(path);
  if (!file) {
    error = "cannot read " + path;
    return false;
  }
  std::ostringstream text;
  text << file.rdbuf();
  Json::Value json;
  if (!JSON::Parse(text.str(), json)) {
    error = path + " is not JSON";
    return false;
  }
  return ApplyConfigJson(json, config, error);
}

void ApplyConfigEnvironment(ServerConfig& config) {
  if (!config.signing_key.empty()) return;
  const char* key = std::getenv("VELMORA_REQUEST_SIGNING_KEY");
  // A key of another length is ignored without a report, and the signing key stays empty.
  if (key && std::string(key).size() == kSigningKeyLength) config.signing_key = key;
}

}  // namespace tarvo::AccountServer
