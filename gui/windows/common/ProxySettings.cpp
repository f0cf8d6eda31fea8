/*
 * Builds, reads, writes and checks the client's proxy records, builds the parameters of a device
 * connection, and translates compression names and numbers. Flags travel as the texts "true" and
 * "false" in the JSON but are mostly bool in the proxy record, so FromJson and ToJson convert at
 * that border. Neither reading nor creating a record validates it; IsValid is a separate step for
 * the caller. The functions share no state.
 */
#include "gui/windows/common/ProxySettings.h"

#include "common/Core/Tools.h"
#include "common/JSON/Helpers.h"

namespace tarvo::control {

namespace {

const char* FlagText(bool flag) { return flag ? "true" : "false"; }

// The member when it is an object; a missing one, null or any other shape
// counts as absent.
const Json::Value* ObjectMember(const Json::Value& json, const char* name) {
  if (!json.isObject()) return nullptr;
  const Json::Value* member = json.find(name, name + std::char_traits<char>::length(name));
  return member && (member->isObject() || member->isNull()) ? member : nullptr;
}

}  // namespace

std::shared_ptr<const ProxySettings> ProxySettings::CreateDefault() { return std::make_shared<ProxySettings>(); }

// The initializer below is positional, so its order must follow the fields of the struct; two
// swapped texts would still compile. password_stored is not listed and keeps its default, false.
std::shared_ptr<const ProxySettings> ProxySettings::Create(bool enabled, const std::string& proxy_type,
                                                           const std::string& host, const std::string& port,
                                                           const std::string& dns, bool auth_enabled,
                                                           const std::string& user, const std::string& password) {
  return std::make_shared<ProxySettings>(
      ProxySettings{enabled, proxy_type, host, port, dns, auth_enabled, user, password});
}

std::shared_ptr<const ProxySettings> ProxySettings::FromJson(const Json::Value& json) {
  auto record = std::make_shared<ProxySettings>();
  if (const Json::Value* settings = ObjectMember(json, "proxy_settings")) {
    // Only the exact text "true" switches a flag on; a text such as "1" or "True" reads as false.
    record->enabled = JSON::MemberText(*settings, "enabled") == "true";
    record->proxy_type = JSON::MemberText(*settings, "proxy_type");
    record->host = JSON::MemberText(*settings, "proxy_host");
    record->port = JSON::MemberText(*settings, "proxy_port");
    // The check keeps the default "true" when the member is absent, while a "proxy_dns" that is
    // present but empty replaces it.
    if (settings->isMember("proxy_dns")) record->dns = JSON::MemberText(*settings, "proxy_dns");
  }
  if (const Json::Value* auth = ObjectMember(json, "proxy_auth")) {
    record->auth_enabled = JSON::MemberText(*auth, "enabled") == "true";
    record->user = JSON::MemberText(*auth, "proxy_user");
    record->password = JSON::MemberText(*auth, "proxy_passwd");
    record->password_stored = JSON::MemberText(*auth, "proxy_passwd_stored") == "true";
  }
  return record;
}

// Both groups are written even when the proxy or its authentication is off, so the stored host and
// user survive being disabled.
Json::Value ProxySettings::ToJson(const ProxySettings& record) {
  Json::Value json(Json::objectValue);
  Json::Value& settings = json["proxy_settings"];
  settings["enabled"] = FlagText(record.enabled);
  settings["proxy_type"] = record.proxy_type;
  settings["proxy_host"] = record.host;
  settings["proxy_port"] = record.port;
  settings["proxy_dns"] = record.dns;
  Json::Value& auth = json["proxy_auth"];
  auth["enabled"] = FlagText(record.auth_enabled);
  auth["proxy_user"] = record.user;
  auth["proxy_passwd"] = record.password;
  auth["proxy_passwd_stored"] = FlagText(record.password_stored);
  return json;
}

// A disabled proxy passes whatever its type, host and port hold, so the default record with type
// "none" is valid; enabling it without choosing a type is not. The port is text and only has to be
// non-empty.
bool ProxySettings::IsValid(const ProxySettings& record) {
  if (record.enabled) {
    if (record.proxy_type != "http" && record.proxy_type != "socks4" && record.proxy_type != "socks5") return false;
    if (record.host.empty() || record.port.empty()) return false;
    if (record.dns != "true" && record.dns != "false" && !record.dns.empty()) return false;
  }
  // Authentication makes sense only on top of an enabled proxy and needs a user name; an empty
  // password is accepted.
  if (record.auth_enabled && (!record.enabled || record.user.empty())) return false;
  return true;
}

std::shared_ptr<ConnectParameters> ConnectParameters::CreateDefault() { return std::make_shared<ConnectParameters>(); }

std::shared_ptr<ConnectParameters> ConnectParameters::Create(const std::string& device_id,
                                                             const std::string& server_node_id,
                                                             const std::string& client_node_id,
                                                             const std::string& compression, const std::string& crypt,
                                                             const std::string& reconnect) {
  // The trailing false is keep_device, which is no parameter here, so records from Create and
  // FromJson start without it.
  return std::make_shared<ConnectParameters>(
      ConnectParameters{device_id, server_node_id, client_node_id, compression, crypt, reconnect, false});
}

std::shared_ptr<ConnectParameters> ConnectParameters::FromJson(const Json::Value& json) {
  return Create(JSON::MemberText(json, "id_device"), JSON::MemberText(json, "id_comp_server"),
                JSON::MemberText(json, "id_comp_client"), JSON::MemberText(json, "compress"),
                JSON::MemberText(json, "crypt"), JSON::MemberText(json, "reconnect"));
}

// 0 stands for "no" and for any unknown name alike, so a caller cannot tell the two apart.
// "bestsize" also gives 0 unless NormalizeCompressionName has first turned it into "zlib", which
// gives 1.
int CompressionFromString(const std::string& name) {
  if (name == "zlib") return 1;
  if (name == "lz4") return 2;
  return 0;
}

std::string CompressionToString(int number) {
  switch (number) {
    case 0:
      return "no";
    case 1:
      return "zlib";
    case 2:
      return "lz4";
    default:
      // A number outside 0 to 2 becomes the default name, so converting it back can give a
      // different number: 7 never returns as 7.
      return DefaultCompressionName();
  }
}

std::string NormalizeCompressionName(const std::string& name) {
  if (name == "bestsize") return "zlib";
  if (name == "bestspeed") return "lz4";
  return name;
}

std::string DefaultCompressionName() { return Core::Tools::DefaultCompressionName(); }

// Derived from the name, so the two defaults cannot drift apart; a default name that
// CompressionFromString does not know would give 0.
int DefaultCompressionType() { return CompressionFromString(DefaultCompressionName()); }

}  // namespace tarvo::control
