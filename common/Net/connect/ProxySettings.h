#pragma once

#include <json/value.h>

#include <memory>
#include <string>

// The user's choice of proxy as the service keeps it: the "settings" and
// "auth" objects of the control commands "set_proxy_settings" and
// "get_proxy_settings", stored in the registry values "proxy_settings" and
// "proxy_auth" and read by every TCP connector when it is made.
namespace tarvo {

class ProxySettings {
 public:
  static std::shared_ptr<ProxySettings> CreateDefault();
  // A default record filled from {"settings": {...}, "auth": {...}}. Throws
  // Json::LogicError ("Value is not convertible to bool.") when a flag is a
  // text or a container, which ends the handling of the command.
  static std::shared_ptr<ProxySettings> FromJson(const Json::Value& payload);

  // An enabled proxy needs a known type, a host and a port; enabled
  // authentication needs a user (the password may be empty).
  bool IsValid() const;

  bool enabled = false;
  std::string type = "none";  // "none", "http", "socks4" or "socks5"
  std::string host;
  std::string port;
  bool dns = true;  // the proxy resolves the targets' names
  bool auth_enabled = false;
  std::string user;
  std::string passwd;
};

}  // namespace tarvo
