#pragma once

#include <json/value.h>

#include <memory>
#include <string>

// The desktop client's copy of the service's proxy settings, the record of
// one device connection it asks for, and the compression names. Records are
// made whole and never changed afterwards, so threads share them freely.
namespace tarvo::control {

struct ProxySettings {
  bool enabled = false;
  std::string proxy_type = "none";
  std::string host;
  std::string port;
  std::string dns = "true";  // "true", "false" or empty
  bool auth_enabled = false;
  std::string user;
  std::string password;
  // The service holds a password it does not hand out ("proxy_passwd_stored"
  // of its answer); never sent back.
  bool password_stored = false;

  static std::shared_ptr<const ProxySettings> CreateDefault();
  static std::shared_ptr<const ProxySettings> Create(bool enabled, const std::string& proxy_type,
                                                     const std::string& host, const std::string& port,
                                                     const std::string& dns, bool auth_enabled,
                                                     const std::string& user, const std::string& password);
  // From the client's layout ({"proxy_settings": {...}, "proxy_auth":
  // {...}}, flags as texts). Members read as text; null gives the default
  // record. A JSON that is not an object, or a "proxy_settings" or
  // "proxy_auth" that is neither object nor null, counts as missing.
  static std::shared_ptr<const ProxySettings> FromJson(const Json::Value& json);
  static Json::Value ToJson(const ProxySettings& record);
  static bool IsValid(const ProxySettings& record);
};

struct ConnectParameters {
  std::string device_id;
  std::string server_node_id;
  std::string client_node_id;
  std::string compression;
  std::string crypt;
  std::string reconnect;  // "true", "false" or empty
  bool keep_device = false;

  static std::shared_ptr<ConnectParameters> CreateDefault();
  static std::shared_ptr<ConnectParameters> Create(const std::string& device_id, const std::string& server_node_id,
                                                   const std::string& client_node_id, const std::string& compression,
                                                   const std::string& crypt, const std::string& reconnect);
  // "id_device", "id_comp_server", "id_comp_client", "compress", "crypt",
  // "reconnect" read as text.
  static std::shared_ptr<ConnectParameters> FromJson(const Json::Value& json);
};

// 0 "no", 1 "zlib", 2 "lz4"; exact names. Unknown names give 0, unknown
// numbers the default name.
int CompressionFromString(const std::string& name);
std::string CompressionToString(int number);
// "bestsize" is "zlib", "bestspeed" "lz4"; anything else unchanged.
std::string NormalizeCompressionName(const std::string& name);
std::string DefaultCompressionName();
int DefaultCompressionType();

}  // namespace tarvo::control
