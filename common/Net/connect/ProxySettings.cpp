/*
 * Turns a control payload into a typed proxy record and judges whether it can be used. The two
 * steps are separate: FromJson fills in defaults and accepts incomplete input, so a caller must
 * ask IsValid before relying on the record.
 */
#include "common/Net/connect/ProxySettings.h"

namespace tarvo {

std::shared_ptr<ProxySettings> ProxySettings::CreateDefault() { return std::make_shared<ProxySettings>(); }

std::shared_ptr<ProxySettings> ProxySettings::FromJson(const Json::Value& payload) {
  auto record = CreateDefault();
  if (payload.isObject() && payload.isMember("settings")) {
    const Json::Value& settings = payload["settings"];
    record->enabled = settings["enabled"].asBool();
    record->type = settings["type"].asString();
    record->host = settings["host"].asString();
    record->port = settings["port"].asString();
    // Without the isMember test an absent "dns" would read as false and override the default of
    // true.
    if (settings.isMember("dns")) record->dns = settings["dns"].asBool();
  }
  if (payload.isObject() && payload.isMember("auth")) {
    const Json::Value& auth = payload["auth"];
    record->auth_enabled = auth["enabled"].asBool();
    record->user = auth["user"].asString();
    record->passwd = auth["passwd"].asString();
  }
  return record;
}

bool ProxySettings::IsValid() const {
  if (enabled) {
    const bool known_type = type == "http" || type == "socks4" || type == "socks5";
    if (!known_type || host.empty() || port.empty()) return false;
  }
  // Applies to a disabled proxy as well.
  if (auth_enabled && user.empty()) return false;
  return true;
}

}  // namespace tarvo
